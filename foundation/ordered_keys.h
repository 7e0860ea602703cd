#pragma once

// Order-preserving key forms and the byte helpers of index keys.
//
// Every non-string key field is stored as fixed-width big-endian bytes whose
// unsigned byte order (memcmp) is the value order of the field, so the B+tree
// compares keys without knowing their types.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel {

// Key encoders; each writes its fixed width into `destination`.
// 4 bytes: big-endian with the sign bit inverted (integers, dates, times).
void IntegerKey(std::int32_t value, void* destination);
// 2 bytes: big-endian with the sign bit inverted.
void SmallIntKey(std::int16_t value, void* destination);
// 2 bytes: big-endian unchanged (words, booleans).
void WordKey(std::uint16_t value, void* destination);
// 8 bytes: big-endian with the sign bit inverted.
void LargeIntKey(void* destination, std::int64_t value);
// 8 bytes: non-negative values with the sign bit set, negative values with
// every bit inverted; -0.0 gives the key of 0.0. A NaN sorts by its sign bit
// beyond the infinities, so it never shares a key with a number.
void DoubleKey(void* destination, double value);
// 8 bytes, like LargeIntKey: currency is a 64-bit integer of value x 10000.
void CurrencyKey(void* destination, std::int64_t value);

// Compares `count` bytes of a and b as unsigned bytes: -1, 0 or 1, with the
// sign inverted when descending. A missing a gives 1 and a missing b -1 (both
// missing: 0); a count of 0 gives 0.
int CompareBytes(const void* a, const void* b, std::size_t count, bool descending = false);
// Equal leading bytes of two keys, at most count and at most 254 (the largest
// prefix an index page records).
std::size_t CommonPrefixLength(const void* a, const void* b, std::size_t count);
// Zero bytes counted backwards from a key's last byte, at most count and at
// most 254.
std::size_t TrailingZeroCount(const void* lastByte, std::size_t count);
// Zero-fills count bytes.
void ClearBytes(void* destination, std::size_t count);

// The id after `id`: id + 1 for every id (0 gives 1, -5 gives -4), except
// that 2147483647 wraps to 1.
std::int32_t NextId(std::int32_t id);
// -x; the most negative value, which has no positive twin, stays as it is.
std::int32_t NegateInt(std::int32_t x);

// Makes target an exact copy of source: same items and at least the same
// capacity.
template <class T>
void CopyListItems(const std::vector<T>& source, std::vector<T>& target) {
  if (&source == &target) return;
  target.clear();
  target.reserve(source.capacity());
  target.assign(source.begin(), source.end());
}

// Minimum and maximum of two values of one type.
constexpr std::int32_t MaxInt(std::int32_t a, std::int32_t b) { return a > b ? a : b; }
constexpr std::int32_t MinInt(std::int32_t a, std::int32_t b) { return a < b ? a : b; }
constexpr std::int64_t MaxInt64(std::int64_t a, std::int64_t b) { return a > b ? a : b; }
constexpr std::int64_t MinInt64(std::int64_t a, std::int64_t b) { return a < b ? a : b; }
constexpr std::uint16_t MaxWord(std::uint16_t a, std::uint16_t b) { return a > b ? a : b; }
constexpr std::uint16_t MinWord(std::uint16_t a, std::uint16_t b) { return a < b ? a : b; }
constexpr std::int16_t MaxSmallInt(std::int16_t a, std::int16_t b) { return a > b ? a : b; }
constexpr std::int16_t MinSmallInt(std::int16_t a, std::int16_t b) { return a < b ? a : b; }
// Currency: 64-bit integer scaled by 10000, so integer order is value order.
constexpr std::int64_t MaxCurrency(std::int64_t a, std::int64_t b) { return a > b ? a : b; }
constexpr std::int64_t MinCurrency(std::int64_t a, std::int64_t b) { return a < b ? a : b; }
constexpr long double MaxExtended(long double a, long double b) { return a > b ? a : b; }
constexpr long double MinExtended(long double a, long double b) { return a < b ? a : b; }
constexpr std::uint8_t MaxByte(std::uint8_t a, std::uint8_t b) { return a > b ? a : b; }

}  // namespace korvel
