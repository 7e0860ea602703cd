#pragma once

// Locale-independent number text: the scanner and formatters behind the
// engine's float, currency and integer conversions. The caller says which
// character is the decimal separator; nothing here reads the C library's
// locale, so a process-wide setlocale can never change how a stored value
// reads back.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

// A decimal number as scanned from text: (-1 if Negative) x Digits x
// 10^Exponent. Digits holds no leading or trailing zeros; empty means zero.
struct TDecimalNumber {
  bool Negative = false;
  std::string Digits;
  std::int32_t Exponent = 0;
};

// How digits below the last kept place are dropped.
enum class TDecimalRounding {
  HalfEven,          // what the FPU does when storing to an integer
  HalfAwayFromZero,  // decimal text rounding
  TowardZero,
};

// Reads [blanks][+|-]digits[sep digits][(e|E)[+|-]digits][blanks]. Both
// `decimalSeparator` and `alternateSeparator` (when not 0) are accepted as
// the decimal point; at most one point, at least one mantissa digit. No
// thousands separators, no hexadecimal, no "INF" or "NAN".
bool ScanDecimalNumber(std::string_view text, char decimalSeparator, char alternateSeparator,
                       TDecimalNumber& out);

// The number x 10^shift as a signed 64-bit integer, rounded as asked; false
// when it does not fit.
bool DecimalToInt64(const TDecimalNumber& number, std::int32_t shift, TDecimalRounding rounding,
                    std::int64_t& out);

// The nearest double; false when the magnitude is beyond the double range (a
// value too small to represent becomes a zero of the right sign).
bool DecimalToDouble(const TDecimalNumber& number, double& out);

bool TryParseFloatText(std::string_view text, char decimalSeparator, char alternateSeparator,
                       double& out);
// Currency: the value x 10000 rounded half to even at the fifth decimal, as
// the platform's currency parse does; false outside the 64-bit range.
bool TryParseCurrencyText(std::string_view text, char decimalSeparator, char alternateSeparator,
                          std::int64_t& out);
// The text without leading and trailing blanks and control characters.
std::string_view TrimBlanks(std::string_view text);

// Decimal integers with optional sign and surrounding blanks; false when out
// of range or not a whole decimal integer.
bool TryParseInt32Text(std::string_view text, std::int32_t& out);
bool TryParseInt64Text(std::string_view text, std::int64_t& out);

// The general float text: fixed notation when the decimal exponent is in
// -5..14, otherwise d.dddE[-]x; trailing zeros dropped. The digits are the
// shortest that read back to the same double (15 significant digits or fewer
// for any value that came from such text), so a literal never loses a value.
// Non-finite values give "NAN", "INF" and "-INF".
std::string FormatFloatText(double value, char decimalSeparator);
// The currency text: exact, up to four decimals, trailing zeros dropped.
std::string FormatCurrencyText(std::int64_t value, char decimalSeparator);

}  // namespace korvel
