/*
 * Turns integers, currency values and doubles into fixed-width bytes whose memcmp order is the
 * order of the values, and compares, measures and clears such bytes. The encoders first map a
 * value to an unsigned integer that sorts the same way, then pass it to one shared big-endian
 * writer. The comparing and counting helpers work on finished bytes alone and accept null
 * pointers. Destination sizes are not checked, so the caller must provide the full key width.
 */
#include "foundation/ordered_keys.h"

#include <bit>
#include <cstring>
#include <limits>

namespace korvel {

namespace {

constexpr std::size_t kMaxPackedRun = 254;

template <class U>
void StoreBigEndian(U value, void* destination) {
  auto* out = static_cast<std::uint8_t*>(destination);
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(U) - 1 - i)));
  }
}

}  // namespace

void IntegerKey(std::int32_t value, void* destination) {
  // Flipping the sign bit puts negatives below positives: -1 is stored as 7F FF FF FF, 0 as 80 00
  // 00 00.
  StoreBigEndian(static_cast<std::uint32_t>(value) ^ 0x80000000u, destination);
}

void SmallIntKey(std::int16_t value, void* destination) {
  StoreBigEndian(static_cast<std::uint16_t>(static_cast<std::uint16_t>(value) ^ 0x8000u),
                 destination);
}

void WordKey(std::uint16_t value, void* destination) { StoreBigEndian(value, destination); }

void LargeIntKey(void* destination, std::int64_t value) {
  StoreBigEndian(static_cast<std::uint64_t>(value) ^ 0x8000000000000000ull, destination);
}

void DoubleKey(void* destination, double value) {
  constexpr std::uint64_t kSign = 0x8000000000000000ull;
  if (value == 0.0) value = 0.0;  // -0.0 keys as 0.0
  // Negative doubles have larger bit patterns the further they lie below zero, so inverting them
  // restores the order: 1.0 (3FF0...) keys as BFF0..., -1.0 (BFF0...) as 400FFF....
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  // Decided on the sign bit rather than value >= 0, so a NaN lands beyond
  // the infinities instead of among the positive numbers.
  StoreBigEndian((bits & kSign) != 0 ? ~bits : bits | kSign, destination);
}

void CurrencyKey(void* destination, std::int64_t value) { LargeIntKey(destination, value); }

int CompareBytes(const void* a, const void* b, std::size_t count, bool descending) {
  if (a == nullptr) return b == nullptr ? 0 : 1;
  if (b == nullptr) return -1;
  if (count == 0) return 0;
  const int order = std::memcmp(a, b, count);
  if (order == 0) return 0;
  const int sign = order > 0 ? 1 : -1;
  return descending ? -sign : sign;
}

std::size_t CommonPrefixLength(const void* a, const void* b, std::size_t count) {
  if (a == nullptr || b == nullptr) return 0;
  const auto* pa = static_cast<const std::uint8_t*>(a);
  const auto* pb = static_cast<const std::uint8_t*>(b);
  const std::size_t limit = count < kMaxPackedRun ? count : kMaxPackedRun;
  std::size_t n = 0;
  while (n < limit && pa[n] == pb[n]) ++n;
  return n;
}

std::size_t TrailingZeroCount(const void* lastByte, std::size_t count) {
  if (lastByte == nullptr) return 0;
  const auto* p = static_cast<const std::uint8_t*>(lastByte);
  const std::size_t limit = count < kMaxPackedRun ? count : kMaxPackedRun;
  // The walk goes down from lastByte, so count must not exceed the bytes that end there.
  std::size_t n = 0;
  while (n < limit && *(p - n) == 0) ++n;
  return n;
}

void ClearBytes(void* destination, std::size_t count) {
  if (destination != nullptr && count != 0) std::memset(destination, 0, count);
}

std::int32_t NextId(std::int32_t id) {
  if (id == std::numeric_limits<std::int32_t>::max()) return 1;
  return id + 1;
}

std::int32_t NegateInt(std::int32_t x) {
  return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(x));
}

}  // namespace korvel
