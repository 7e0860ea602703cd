#pragma once

// NativeValue: the in-memory and stored form of a field value, by data type.
//
//   1 string      characters and a zero byte within the declared size
//   2 date        int32 day number (1 January of year 1 is day 1)
//   3 BLOB        not a value here; contents live in the BLOB file
//   4 boolean     16-bit, 0 false, anything else true
//   5 small int   int16          12 word         uint16
//   6 integer     int32          18 large int    int64
//   7 float       IEEE double
//   8 BCD         34-byte TBcd
//   9 bytes       raw bytes of the declared size (15 varbytes the same)
//  10 time        int32 milliseconds since midnight
//  11 timestamp   double: day number x 86,400,000 + milliseconds of the day
//
// Currency is an int64 holding the value x 10000; BCD values enter
// arithmetic and index keys through it.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvel {

using TDataType = std::uint8_t;

inline constexpr TDataType dtString = 1;
inline constexpr TDataType dtDate = 2;
inline constexpr TDataType dtBlob = 3;
inline constexpr TDataType dtBoolean = 4;
inline constexpr TDataType dtSmallInt = 5;
inline constexpr TDataType dtInteger = 6;
inline constexpr TDataType dtFloat = 7;
inline constexpr TDataType dtBcd = 8;
inline constexpr TDataType dtBytes = 9;
inline constexpr TDataType dtTime = 10;
inline constexpr TDataType dtTimestamp = 11;
inline constexpr TDataType dtWord = 12;
inline constexpr TDataType dtVarBytes = 15;
inline constexpr TDataType dtLargeInt = 18;

// True for the fourteen codes above.
bool IsKnownDataType(TDataType type);

using TDataSubtype = std::uint8_t;

// String subtypes.
inline constexpr TDataSubtype sbtVarChar = 0;
inline constexpr TDataSubtype sbtFixedChar = 31;  // no trailing-space trimming
inline constexpr TDataSubtype sbtWideChar = 32;
inline constexpr TDataSubtype sbtGuid = 50;
// BLOB subtypes.
inline constexpr TDataSubtype sbtBinary = 0;
inline constexpr TDataSubtype sbtMemo = 22;
inline constexpr TDataSubtype sbtGraphic = 26;
// Integer subtype.
inline constexpr TDataSubtype sbtAutoInc = 29;
// Float subtype.
inline constexpr TDataSubtype sbtMoney = 21;
// Bytes subtype of the RecordHash pseudo field.
inline constexpr TDataSubtype sbtRecordHash = 100;

// A value buffer outside a record must hold the largest value of any type:
// strings, BLOBs, bytes and varbytes reach 513 bytes.
inline constexpr std::size_t kValueBufferSize = 513;

// Native values are host-order (little-endian) in buffers that carry no
// alignment guarantee; these read and write them without aliasing faults.
template <class T>
T LoadNative(const void* source) {
  T value;
  std::memcpy(&value, source, sizeof value);
  return value;
}
template <class T>
void StoreNative(void* destination, T value) {
  std::memcpy(destination, &value, sizeof value);
}

// The 34-byte BCD record: precision (number of digits), sign and scale (top
// bit the sign, low 6 bits the decimal places), then the digits packed two
// per byte, most significant first. Value = digits / 10^scale.
struct TBcd {
  std::uint8_t Precision = 0;
  std::uint8_t SignSpecialPlaces = 0;
  std::uint8_t Fraction[32] = {};
};
static_assert(sizeof(TBcd) == 34, "the BCD record is 34 bytes");
inline constexpr std::size_t kBcdSize = 34;

// The precision a BCD gets when made from currency.
inline constexpr std::uint8_t kBcdCurrencyPrecision = 32;

TBcd LoadBcd(const void* source);
void StoreBcd(void* destination, const TBcd& value);

inline bool BcdIsNegative(const TBcd& value) { return (value.SignSpecialPlaces & 0x80) != 0; }
inline std::uint8_t BcdScale(const TBcd& value) { return value.SignSpecialPlaces & 0x3F; }

// A BCD is well formed when its precision is at most 64 and each of its
// `Precision` digits is 0..9. Everything below refuses malformed records
// (they come from files and the network).
bool IsValidBcd(const TBcd& value);
// True for a well-formed BCD whose digits are all 0 (or precision 0).
bool BcdIsZero(const TBcd& value);

// BCD to currency, rounded half to even at the fifth decimal; 0 when the
// precision is 0. Try... gives false for a malformed BCD or a value beyond
// the currency range; BcdToCurrency raises EConvertError then.
bool TryBcdToCurrency(const TBcd& value, std::int64_t& currency);
std::int64_t BcdToCurrency(const TBcd& value);

// Currency to a BCD of precision 32 with `scale` decimal places (fewer than
// four places round half away from zero). Try... gives false when the value
// does not fit 32 digits at that scale or the scale exceeds 63;
// CurrencyToBcd raises EConvertError then.
bool TryCurrencyToBcd(std::uint8_t scale, TBcd& out, std::int64_t currency);
void CurrencyToBcd(std::uint8_t scale, TBcd& out, std::int64_t currency);

// The nearest double of a well-formed BCD.
bool TryBcdToDouble(const TBcd& value, double& out);
// The BCD's value truncated toward zero; false when malformed or beyond int64.
bool TryBcdToInt64(const TBcd& value, std::int64_t& out);

}  // namespace korvel
