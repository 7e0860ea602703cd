/*
 * Checks field type codes and converts packed BCD records to and from currency, double and int64.
 * Reading a BCD goes through BcdToDecimal, which validates the record and yields a TDecimalNumber
 * that the number_text routines round or convert. Writing goes the other way, from currency text
 * to decimal digits to packed nibbles. The Try functions report failure by their result; the
 * others raise an error.
 */
#include "foundation/native_value.h"

#include <string>

#include "foundation/number_text.h"
#include "foundation/sql_literals.h"

namespace korvel {

namespace {

// Two digits in each of the 32 Fraction bytes.
constexpr std::uint8_t kMaxBcdDigits = 64;
// The largest scale that the six bits read by BcdScale can hold.
constexpr std::uint8_t kMaxBcdScale = 63;

// Even indexes are high nibbles, odd ones low. The index is not checked, so it must be below 64.
int BcdDigit(const TBcd& value, int index) {
  const std::uint8_t byte = value.Fraction[index / 2];
  return (index % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
}

// The BCD as a decimal number; false when malformed.
bool BcdToDecimal(const TBcd& value, TDecimalNumber& out) {
  if (!IsValidBcd(value)) return false;
  out.Negative = BcdIsNegative(value);
  out.Digits.clear();
  for (int i = 0; i < value.Precision; ++i) {
    const int digit = BcdDigit(value, i);
    // Leading zeros are dropped without touching the exponent, which counts from the last digit.
    if (out.Digits.empty() && digit == 0) continue;
    out.Digits.push_back(static_cast<char>('0' + digit));
  }
  // Digits 0012300 with scale 4 become "12300" with exponent -4, then "123" with exponent -2,
  // which is 1.23.
  std::int32_t exponent = -static_cast<std::int32_t>(BcdScale(value));
  while (!out.Digits.empty() && out.Digits.back() == '0') {
    out.Digits.pop_back();
    ++exponent;
  }
  out.Exponent = out.Digits.empty() ? 0 : exponent;
  return true;
}

}  // namespace

bool IsKnownDataType(TDataType type) {
  switch (type) {
    case dtString: case dtDate: case dtBlob: case dtBoolean: case dtSmallInt: case dtInteger:
    case dtFloat: case dtBcd: case dtBytes: case dtTime: case dtTimestamp: case dtWord:
    case dtVarBytes: case dtLargeInt:
      return true;
    default:
      return false;
  }
}

// Copies the 34 bytes without validating them; the conversions below do that.
TBcd LoadBcd(const void* source) {
  const auto* bytes = static_cast<const std::uint8_t*>(source);
  TBcd value;
  value.Precision = bytes[0];
  value.SignSpecialPlaces = bytes[1];
  std::memcpy(value.Fraction, bytes + 2, sizeof value.Fraction);
  return value;
}

void StoreBcd(void* destination, const TBcd& value) {
  auto* bytes = static_cast<std::uint8_t*>(destination);
  bytes[0] = value.Precision;
  bytes[1] = value.SignSpecialPlaces;
  std::memcpy(bytes + 2, value.Fraction, sizeof value.Fraction);
}

bool IsValidBcd(const TBcd& value) {
  // Must come before the loop, as a larger precision would index past Fraction.
  if (value.Precision > kMaxBcdDigits) return false;
  for (int i = 0; i < value.Precision; ++i) {
    if (BcdDigit(value, i) > 9) return false;
  }
  return true;
}

bool BcdIsZero(const TBcd& value) {
  if (!IsValidBcd(value)) return false;
  for (int i = 0; i < value.Precision; ++i) {
    if (BcdDigit(value, i) != 0) return false;
  }
  return true;
}

bool TryBcdToCurrency(const TBcd& value, std::int64_t& currency) {
  TDecimalNumber number;
  if (!BcdToDecimal(value, number)) return false;
  return DecimalToInt64(number, 4, TDecimalRounding::HalfEven, currency);
}

std::int64_t BcdToCurrency(const TBcd& value) {
  // Checked separately so that a malformed record and an out-of-range value raise different
  // messages.
  if (!IsValidBcd(value)) RaiseConvertError("Invalid BCD value");
  std::int64_t currency = 0;
  if (!TryBcdToCurrency(value, currency)) RaiseConvertError("BCD overflow");
  return currency;
}

bool TryCurrencyToBcd(std::uint8_t scale, TBcd& out, std::int64_t currency) {
  if (scale > kMaxBcdScale) return false;
  TDecimalNumber number;
  // The formatted text is well formed by construction, so the scan result is not tested.
  ScanDecimalNumber(FormatCurrencyText(currency, '.'), '.', 0, number);
  // Unscaled digits N with value = N / 10^scale.
  std::string digits;
  if (!number.Digits.empty()) {
    const std::int32_t shift = number.Exponent + scale;
    // Enough places: 1.2345 at scale 6 has exponent -4, so shift is 2 and the digits become
    // 1234500.
    if (shift >= 0) {
      if (number.Digits.size() + static_cast<std::size_t>(shift) > kBcdCurrencyPrecision) return false;
      digits = number.Digits;
      digits.append(static_cast<std::size_t>(shift), '0');
    } else {
      // Too few places: 1.2345 at scale 2 rounds to 123. A result of zero leaves digits empty.
      std::int64_t rounded = 0;
      if (!DecimalToInt64(number, scale, TDecimalRounding::HalfAwayFromZero, rounded)) return false;
      if (rounded != 0) {
        digits = std::to_string(rounded < 0 ? -rounded : rounded);
      }
    }
  }
  if (digits.size() > kBcdCurrencyPrecision) return false;
  TBcd bcd;
  bcd.Precision = kBcdCurrencyPrecision;
  bcd.SignSpecialPlaces = scale;
  // A negative amount that rounds to zero gets no sign bit.
  if (!digits.empty() && currency < 0) bcd.SignSpecialPlaces |= 0x80;
  // Right-aligns the digits in the 32 places. Fraction starts zeroed, so the padding needs no
  // writes and the nibbles can be ORed in.
  const std::size_t pad = kBcdCurrencyPrecision - digits.size();
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const std::size_t position = pad + i;
    const auto digit = static_cast<std::uint8_t>(digits[i] - '0');
    if (position % 2 == 0) {
      bcd.Fraction[position / 2] |= static_cast<std::uint8_t>(digit << 4);
    } else {
      bcd.Fraction[position / 2] |= digit;
    }
  }
  out = bcd;
  return true;
}

void CurrencyToBcd(std::uint8_t scale, TBcd& out, std::int64_t currency) {
  if (!TryCurrencyToBcd(scale, out, currency)) RaiseConvertError("BCD overflow");
}

bool TryBcdToDouble(const TBcd& value, double& out) {
  TDecimalNumber number;
  if (!BcdToDecimal(value, number)) return false;
  return DecimalToDouble(number, out);
}

bool TryBcdToInt64(const TBcd& value, std::int64_t& out) {
  TDecimalNumber number;
  if (!BcdToDecimal(value, number)) return false;
  // Drops the fraction: 1.99 gives 1 and -1.99 gives -1.
  return DecimalToInt64(number, 0, TDecimalRounding::TowardZero, out);
}

}  // namespace korvel
