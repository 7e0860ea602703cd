/*
 * Converts between text and integers, doubles and currency with the separators the caller passes
 * in, independent of locale. ScanDecimalNumber turns text into a sign, a digit string without
 * leading or trailing zeros, and a power of ten; DecimalToInt64 and DecimalToDouble turn that into
 * a value with exact digit handling. Currency parsing takes this route, float parsing tries
 * std::from_chars first and falls back to it, and integer parsing uses the simpler ScanMagnitude.
 * The parsers write their output only on success.
 */
#include "foundation/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace korvel {

namespace {

// Control characters, including the zero byte, count as blank. The cast keeps bytes from 0x80 up
// from comparing as negative and being trimmed.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads [+|-]digits into a magnitude no larger than `limit`.
bool ScanMagnitude(std::string_view text, std::uint64_t limitPositive, std::uint64_t limitNegative,
                   bool& negative, std::uint64_t& magnitude) {
  text = TrimBlanks(text);
  negative = false;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Refuses empty or blank text and a lone sign.
  if (i == text.size()) return false;
  // The limits differ because a signed type reaches one further below zero than above it.
  const std::uint64_t limit = negative ? limitNegative : limitPositive;
  while (i + 1 < text.size() && text[i] == '0') ++i;  // leading zeros carry no value
  // Nineteen digits cannot overflow 64 bits; more is beyond any limit.
  if (text.size() - i > 19) return false;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    // A blank between sign and digits is refused here, as is a decimal point.
    if (!IsDigit(text[i])) return false;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (value > limit) return false;
  magnitude = value;
  return true;
}

constexpr std::uint64_t kInt64Magnitude = std::uint64_t{1} << 63;  // |INT64_MIN|

bool MagnitudeToInt64(bool negative, std::uint64_t magnitude, std::int64_t& out) {
  if (negative) {
    if (magnitude > kInt64Magnitude) return false;
    // 2^63 does not fit in int64_t as a positive number, so the minimum is returned directly
    // instead of being negated.
    out = magnitude == kInt64Magnitude ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude >= kInt64Magnitude) return false;
    out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

// Digits (at most 19 of them) as an unsigned value; false on overflow.
bool DigitsToUnsigned(std::string_view digits, std::uint64_t& out) {
  if (digits.size() > 20) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Twenty digits may or may not fit, so both operations are checked: 18446744073709551615
    // passes and 18446744073709551616 fails at the addition.
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value)) return false;
    if (__builtin_add_overflow(value, digit, &value)) return false;
  }
  out = value;
  return true;
}

}  // namespace

// Returns a view into the caller's characters, so it lives no longer than they do. Text of nothing
// but blanks becomes empty.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Accepts an optional sign, digits with at most one point, and an optional exponent. "5." and ".5"
// are valid; "." and "1e" are not. For "-0.0500e3" the digits are "500" with four fraction places,
// so the exponent is 3 - 4 = -1; removing two zeros leaves "5" with exponent 1, which is -50.
bool ScanDecimalNumber(std::string_view text, char decimalSeparator, char alternateSeparator,
                       TDecimalNumber& out) {
  text = TrimBlanks(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string digits;
  std::int64_t fractionDigits = 0;
  bool sawPoint = false;
  bool sawDigit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      sawDigit = true;
      if (!(digits.empty() && c == '0')) digits.push_back(c);
      if (sawPoint) ++fractionDigits;
      continue;
    }
    // An alternate separator of 0 means there is none; without that test a zero byte in the text
    // would match it.
    const bool isPoint = c == decimalSeparator || (alternateSeparator != 0 && c == alternateSeparator);
    if (isPoint && !sawPoint) {
      sawPoint = true;
      continue;
    }
    // Stops at an exponent letter, a second point or anything else; the check after the exponent
    // refuses whatever is left over.
    break;
  }
  if (!sawDigit) return false;
  // Leading zeros after the point still count as fraction places; they were
  // not pushed, so the digit string and the place count stay consistent.
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negativeExponent = text[i] == '-';
      ++i;
    }
    if (i == text.size() || !IsDigit(text[i])) return false;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Anything this large is an overflow or a zero either way; cap it so
      // the arithmetic below cannot overflow.
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 100'000'000);
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (i != text.size()) return false;

  std::int64_t finalExponent = exponent - fractionDigits;
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++finalExponent;
  }
  // Zero has one form, no digits and exponent 0, though a minus sign is still recorded.
  if (digits.empty()) finalExponent = 0;
  // Keeps the exponent within int32_t for the cast below.
  finalExponent = std::clamp<std::int64_t>(finalExponent, -1'000'000'000, 1'000'000'000);
  out.Negative = negative;
  out.Digits = std::move(digits);
  out.Exponent = static_cast<std::int32_t>(finalExponent);
  return true;
}

// Gives the number times 10^shift as an integer, so a shift of 4 yields currency units. Rounding
// works on the magnitude and the sign is applied last, which makes it symmetric around zero. The
// digit string must have no leading or trailing zeros.
bool DecimalToInt64(const TDecimalNumber& number, std::int32_t shift, TDecimalRounding rounding,
                    std::int64_t& out) {
  const std::string& digits = number.Digits;
  if (digits.empty()) {
    out = 0;
    return true;
  }
  const std::int64_t e = static_cast<std::int64_t>(number.Exponent) + shift;
  const auto n = static_cast<std::int64_t>(digits.size());
  std::uint64_t magnitude = 0;
  if (e >= 0) {
    // The first digit is not zero, so more than 20 places exceeds 64 bits. This also bounds the
    // loop below.
    if (n + e > 20) return false;
    if (!DigitsToUnsigned(digits, magnitude)) return false;
    for (std::int64_t k = 0; k < e; ++k) {
      if (__builtin_mul_overflow(magnitude, std::uint64_t{10}, &magnitude)) return false;
    }
  } else {
    // The last `dropped` digits lie behind the point. For 0.00025 as currency the digits are "25"
    // and e is -1, so whole is "2" and rest is "5".
    const std::int64_t dropped = -e;
    std::string_view whole;
    std::string_view rest;
    char first = '0';
    // At least one zero follows the point before the first digit, so the value is below 0.1 and
    // `first` stays '0', rounding to zero.
    if (dropped > n) {
      rest = {};
    } else {
      whole = std::string_view(digits).substr(0, static_cast<std::size_t>(n - dropped));
      rest = std::string_view(digits).substr(static_cast<std::size_t>(n - dropped));
      first = rest.front();
    }
    if (!DigitsToUnsigned(whole, magnitude)) return false;
    bool up = false;
    if (rounding != TDecimalRounding::TowardZero && first >= '5') {
      // The digit string has no trailing zeros, so anything after the first
      // dropped digit is non-zero.
      const bool aboveHalf = first > '5' || rest.size() > 1;
      if (aboveHalf) {
        up = true;
      } else if (rounding == TDecimalRounding::HalfAwayFromZero) {
        up = true;
      } else {
        // An exact half goes to the even neighbour: 2.5 stays at 2 and 3.5 becomes 4.
        up = (magnitude & 1U) != 0;
      }
    }
    if (up && __builtin_add_overflow(magnitude, std::uint64_t{1}, &magnitude)) return false;
  }
  return MagnitudeToInt64(number.Negative, magnitude, out);
}

bool DecimalToDouble(const TDecimalNumber& number, double& out) {
  // Negative zero is kept, so a tiny negative number underflows to -0.0.
  const double zero = number.Negative ? -0.0 : 0.0;
  if (number.Digits.empty()) {
    out = zero;
    return true;
  }
  // Decimal magnitude: the value lies in [10^(m-1), 10^m).
  const std::int64_t m = static_cast<std::int64_t>(number.Digits.size()) + number.Exponent;
  // Outside these bounds the value is far beyond what a double can hold, so the answer is known
  // without building the text.
  if (m > 310) return false;
  if (m < -400) {
    out = zero;
    return true;
  }
  std::string text;
  text.reserve(number.Digits.size() + 16);
  if (number.Negative) text.push_back('-');
  text += number.Digits;
  text.push_back('e');
  text += std::to_string(number.Exponent);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports overflow and underflow with the same code. A positive m means the value is
  // at least 1, so it must be overflow; otherwise it is too small and becomes zero.
  if (ec == std::errc::result_out_of_range) {
    if (m > 0) return false;
    out = zero;
    return true;
  }
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return false;
  out = value;
  return true;
}

bool TryParseFloatText(std::string_view text, char decimalSeparator, char alternateSeparator,
                       double& out) {
  // Fast path without allocation: check the syntax in place, then let
  // from_chars read the text with the point normalised to '.'.
  text = TrimBlanks(text);
  std::size_t i = 0;
  // The syntax is checked by hand because from_chars would also accept words such as "inf" and
  // "nan".
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t signEnd = i;
  std::size_t point = std::string_view::npos;
  bool sawDigit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      sawDigit = true;
    } else if (point == std::string_view::npos &&
               (c == decimalSeparator || (alternateSeparator != 0 && c == alternateSeparator))) {
      point = i;
    } else {
      break;
    }
  }
  if (!sawDigit) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == text.size() || !IsDigit(text[i])) return false;
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  if (i != text.size()) return false;

  char local[64];
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars does not accept a leading plus sign, so it has to be skipped.
  const bool plusSign = signEnd == 1 && text[0] == '+';
  if ((point != std::string_view::npos && text[point] != '.') || plusSign) {
    if (text.size() < sizeof local) {
      // Works on a copy because the caller's text must not change: "+1,5" becomes "+1.5", read
      // from its second character.
      std::memcpy(local, text.data(), text.size());
      if (point != std::string_view::npos) local[point] = '.';
      begin = local + (plusSign ? 1 : 0);
      end = local + text.size();
    } else {
      begin = nullptr;  // long text: the exact path below
    }
  }
  if (begin != nullptr) {
    double value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec == std::errc() && ptr == end && std::isfinite(value)) {
      out = value;
      return true;
    }
  }
  // Out of range, or text from_chars does not take as it is: the exact
  // decimal path decides between overflow, underflow and a value.
  TDecimalNumber number;
  // For example, "1e400" ends as a failure and "1e-400" as zero.
  if (!ScanDecimalNumber(text, decimalSeparator, alternateSeparator, number)) return false;
  return DecimalToDouble(number, out);
}

bool TryParseCurrencyText(std::string_view text, char decimalSeparator, char alternateSeparator,
                          std::int64_t& out) {
  TDecimalNumber number;
  if (!ScanDecimalNumber(text, decimalSeparator, alternateSeparator, number)) return false;
  // 1.23455 is exactly halfway between 12345 and 12346 units and goes to the even 12346.
  return DecimalToInt64(number, 4, TDecimalRounding::HalfEven, out);
}

bool TryParseInt32Text(std::string_view text, std::int32_t& out) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!ScanMagnitude(text, 2147483647U, 2147483648U, negative, magnitude)) return false;
  // Negating in 64 bits lets -2147483648 through without overflow.
  out = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                           : static_cast<std::int64_t>(magnitude));
  return true;
}

bool TryParseInt64Text(std::string_view text, std::int64_t& out) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  // These limits already guarantee a fit, so MagnitudeToInt64 here just applies the sign.
  if (!ScanMagnitude(text, kInt64Magnitude - 1, kInt64Magnitude, negative, magnitude)) return false;
  return MagnitudeToInt64(negative, magnitude, out);
}

std::string FormatFloatText(double value, char decimalSeparator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  // Negative zero compares equal to 0 as well, so it loses its sign.
  if (value == 0) return "0";

  // The shortest digits that read back to the same double, in scientific
  // form: [-]d[.ddd]e(+|-)xx.
  char buffer[64];
  // 1234.5 comes out as "1.2345e+03", which is split into digits "12345" and exponent 3.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t ePos = sci.find('e');
  std::string digits;
  bool negative = false;
  for (std::size_t i = 0; i < ePos; ++i) {
    if (sci[i] == '-') negative = true;
    else if (IsDigit(sci[i])) digits.push_back(sci[i]);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  {
    std::string_view expText = sci.substr(ePos + 1);
    // from_chars accepts a minus sign but not a plus.
    if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  }

  std::string text;
  if (negative) text.push_back('-');
  // Plain notation covers magnitudes from 0.00001 up to 15 whole digits; anything else uses the E
  // form.
  if (exponent >= -5 && exponent < 15) {
    if (exponent >= 0) {
      // With exponent 3 there are four whole digits: "15" is filled up to 1500, and "12345" is
      // split into 1234 and 5.
      const auto wholeCount = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= wholeCount) {
        text += digits;
        text.append(wholeCount - digits.size(), '0');
      } else {
        text.append(digits, 0, wholeCount);
        text.push_back(decimalSeparator);
        text.append(digits, wholeCount, std::string::npos);
      }
    } else {
      text.push_back('0');
      text.push_back(decimalSeparator);
      // 0.00012 has exponent -4, so three zeros go between the separator and "12".
      text.append(static_cast<std::size_t>(-exponent - 1), '0');
      text += digits;
    }
  } else {
    // Scientific form has no plus sign or padding in the exponent: 1E15, or 1.5E-7 with '.' as the
    // separator.
    text.push_back(digits[0]);
    if (digits.size() > 1) {
      text.push_back(decimalSeparator);
      text.append(digits, 1, std::string::npos);
    }
    text.push_back('E');
    text += std::to_string(exponent);
  }
  return text;
}

std::string FormatCurrencyText(std::int64_t value, char decimalSeparator) {
  const bool negative = value < 0;
  // Subtracting in unsigned arithmetic gives the right magnitude even for the smallest int64,
  // whose negation would overflow.
  const std::uint64_t magnitude =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string text;
  if (negative) text.push_back('-');
  text += std::to_string(magnitude / 10000);
  unsigned fraction = static_cast<unsigned>(magnitude % 10000);
  if (fraction != 0) {
    char places[4];
    // Filled from the right so that leading zeros survive: a fraction of 50 becomes "0050", then
    // "005" after trimming, and 50 units print as 0.005. The trimming stops in time because the
    // fraction is not zero.
    for (int i = 3; i >= 0; --i) {
      places[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    int count = 4;
    while (places[count - 1] == '0') --count;
    text.push_back(decimalSeparator);
    text.append(places, static_cast<std::size_t>(count));
  }
  return text;
}

}  // namespace korvel
