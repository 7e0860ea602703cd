/*
 * Checks how decimal text is read into a TDecimalNumber and turned into integers, currency amounts
 * and doubles. A scanned number is a sign, a digit string without leading or trailing zeros, and a
 * power of ten that scales those digits as a whole number. The conversions then apply the rounding
 * and the range limits. Overflow is a failure, whereas a double too small to represent is a
 * success that yields a signed zero.
 */
#include "foundation/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace korvel {
namespace {

TEST(NumberText, ScanNormalisesDigits) {
  const struct {
    const char* text;
    bool negative;
    const char* digits;
    std::int32_t exponent;
  } cases[] = {
      {"0", false, "", 0},          {"-0.000", true, "", 0},      {"  12.500 ", false, "125", -1},
      {"+1e3", false, "1", 3},      {"0.05", false, "5", -2},     {".5", false, "5", -1},
      {"5.", false, "5", 0},        {"1200", false, "12", 2},     {"-1.5E-7", true, "15", -8},
      {"007", false, "7", 0},
  };
  // For "12.500" the digits 12500 with exponent -3 lose two zeros and become 125 with exponent -1.
  // A zero keeps no digits and exponent 0, but it does keep its sign, as "-0.000" shows.
  for (const auto& c : cases) {
    TDecimalNumber n;
    ASSERT_TRUE(ScanDecimalNumber(c.text, '.', 0, n)) << c.text;
    EXPECT_EQ(n.Negative, c.negative) << c.text;
    EXPECT_EQ(n.Digits, c.digits) << c.text;
    EXPECT_EQ(n.Exponent, c.exponent) << c.text;
  }
  for (const char* bad : {"", " ", "-", ".", "e5", "1e", "1e+", "1.2.3", "1,5", "inf", "NaN", "0x1", "1 2", "--1"}) {
    TDecimalNumber n;
    EXPECT_FALSE(ScanDecimalNumber(bad, '.', 0, n)) << bad;
  }
  TDecimalNumber n;
  // The fourth argument is a second character accepted as the decimal point, not a digit-group
  // separator: the comma test below expects "12,5" read with '.' and ',' to be 12.5, not 125.
  // Passing 0 means there is none, which is why "1,5" is refused above.
  EXPECT_TRUE(ScanDecimalNumber("1,5", '.', ',', n));
  EXPECT_TRUE(ScanDecimalNumber("1,5", ',', 0, n));
  // Absurd exponents are bounded, not overflowed.
  EXPECT_TRUE(ScanDecimalNumber("1e99999999999999999999", '.', 0, n));
  double d = 0;
  // Scanning accepts both extremes, and the conversion tells them apart: too large returns false,
  // too small returns true with 0.
  EXPECT_FALSE(DecimalToDouble(n, d));
  EXPECT_TRUE(ScanDecimalNumber("1e-99999999999999999999", '.', 0, n));
  EXPECT_TRUE(DecimalToDouble(n, d));
  EXPECT_EQ(d, 0.0);
}

TEST(NumberText, RoundingModes) {
  const struct {
    const char* text;
    std::int64_t even, away, toward;
  } cases[] = {
      {"2.5", 2, 3, 2},   {"3.5", 4, 4, 3},   {"-2.5", -2, -3, -2}, {"2.51", 3, 3, 2},
      {"2.49", 2, 2, 2},  {"0.5", 0, 1, 0},   {"0.05", 0, 0, 0},    {"-0.7", -1, -1, 0},
  };
  // "2.51" is no tie, because a non-zero digit follows the 5, so half to even gives 3. "0.05"
  // scans to the digit 5 with exponent -2; that 5 stands in the hundredths, so it must not be
  // taken for a half.
  for (const auto& c : cases) {
    TDecimalNumber n;
    ASSERT_TRUE(ScanDecimalNumber(c.text, '.', 0, n));
    std::int64_t v = 0;
    ASSERT_TRUE(DecimalToInt64(n, 0, TDecimalRounding::HalfEven, v));
    EXPECT_EQ(v, c.even) << c.text;
    ASSERT_TRUE(DecimalToInt64(n, 0, TDecimalRounding::HalfAwayFromZero, v));
    EXPECT_EQ(v, c.away) << c.text;
    ASSERT_TRUE(DecimalToInt64(n, 0, TDecimalRounding::TowardZero, v));
    EXPECT_EQ(v, c.toward) << c.text;
  }
}

TEST(NumberText, IntegerLimits) {
  std::int32_t i32 = 0;
  // The negative range reaches one further than the positive, so the sign has to be known when the
  // magnitude 2147483648 is judged.
  EXPECT_TRUE(TryParseInt32Text("-2147483648", i32));
  EXPECT_EQ(i32, std::numeric_limits<std::int32_t>::min());
  EXPECT_TRUE(TryParseInt32Text(" +2147483647 ", i32));
  EXPECT_EQ(i32, std::numeric_limits<std::int32_t>::max());
  EXPECT_FALSE(TryParseInt32Text("2147483648", i32));
  EXPECT_FALSE(TryParseInt32Text("-2147483649", i32));
  EXPECT_FALSE(TryParseInt32Text("99999999999999999999999", i32));
  std::int64_t i64 = 0;
  EXPECT_TRUE(TryParseInt64Text("-9223372036854775808", i64));
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(TryParseInt64Text("9223372036854775808", i64));
  // This is 2^64, which would wrap round to 0 in an unsigned 64-bit accumulator and pass as a
  // valid number.
  EXPECT_FALSE(TryParseInt64Text("18446744073709551616", i64));
  // Integer text may not have a fraction, even one that is zero.
  EXPECT_FALSE(TryParseInt64Text("1.0", i64));

  // Against a reference at random.
  std::mt19937_64 rng(8);
  for (int i = 0; i < 10000; ++i) {
    const auto v = static_cast<std::int64_t>(rng());
    ASSERT_TRUE(TryParseInt64Text(std::to_string(v), i64));
    ASSERT_EQ(i64, v);
    const auto w = static_cast<std::int32_t>(v);
    ASSERT_TRUE(TryParseInt32Text(std::to_string(w), i32));
    ASSERT_EQ(i32, w);
  }
}

TEST(NumberText, CurrencyLimits) {
  std::int64_t c = 0;
  EXPECT_TRUE(TryParseCurrencyText("922337203685477.5807", '.', 0, c));
  EXPECT_EQ(c, std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(TryParseCurrencyText("922337203685477.58075", '.', 0, c));  // rounds past the top
  // The fifth decimal, 4, rounds down to the maximum itself, so the range is judged after rounding
  // to four places.
  EXPECT_TRUE(TryParseCurrencyText("922337203685477.58074", '.', 0, c));
  // 1e15 is 10^19 ten-thousandths, above the 64-bit maximum of about 9.22 x 10^18.
  EXPECT_FALSE(TryParseCurrencyText("1e15", '.', 0, c));
  EXPECT_EQ(FormatCurrencyText(std::numeric_limits<std::int64_t>::max(), ','), "922337203685477,5807");
}

TEST(NumberText, TinyValuesBecomeSignedZeros) {
  struct Case {
    std::string text;
    bool negative;
  };
  const Case cases[] = {
      {"1e-500", false},
      {"-1e-500", true},
      {"-2,5e-350", true},  // below the smallest subnormal, above the cut-off
      {"7e-100000", false},
      {"0," + std::string(450, '0') + "1", false},
      {"-0," + std::string(450, '0') + "1", true},
  };
  for (const Case& c : cases) {
    double out = 42.0;  // must be overwritten
    ASSERT_TRUE(TryParseFloatText(c.text, ',', 0, out)) << c.text.substr(0, 20);
    EXPECT_EQ(out, 0.0) << c.text.substr(0, 20);
    // -0.0 compares equal to 0.0, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(out), c.negative) << c.text.substr(0, 20);
  }
  TDecimalNumber tiny;
  tiny.Negative = true;
  tiny.Digits = "5";
  tiny.Exponent = -401;
  double out = 1.0;
  ASSERT_TRUE(DecimalToDouble(tiny, out));
  EXPECT_EQ(out, 0.0);
  EXPECT_TRUE(std::signbit(out));
  double huge = 1.0;
  EXPECT_FALSE(TryParseFloatText("1e400", '.', 0, huge));
  EXPECT_FALSE(TryParseFloatText("-1e309", '.', 0, huge));
  // Both failed calls left the output variable as it was.
  EXPECT_EQ(huge, 1.0);
}

// Short texts with a separator other than '.' are read in a local copy, long
// ones by the exact decimal path: both must give the nearest double, at every
// length around the switch.
TEST(NumberText, CommaTextsOfAnyLengthReadLikePointTexts) {
  std::mt19937 random(20261213);
  for (std::size_t length = 2; length <= 140; ++length) {
    for (int round = 0; round < 8; ++round) {
      std::string text;
      if (random() % 2 != 0) text.push_back('-');
      while (text.size() + 1 < length) text.push_back(static_cast<char>('0' + random() % 10));
      const std::size_t digitsFrom = text.empty() || text[0] != '-' ? 0 : 1;
      // Needed for length 2 with a minus sign, where the loop above adds nothing and the text
      // would have no digit at all.
      if (text.size() == digitsFrom) text.push_back('7');
      // The point may land before the first digit or after the last, so forms like ".5" and "5."
      // turn up as well.
      const std::size_t point = digitsFrom + random() % (text.size() - digitsFrom + 1);
      text.insert(point, 1, '.');
      std::string comma = text;
      comma[point] = ',';
      // strtod takes '.' as the decimal point in the "C" locale, which a program starts in;
      // another locale set earlier in the process could change the expected value.
      const double expected = std::strtod(text.c_str(), nullptr);
      double viaPoint = 0;
      double viaComma = 0;
      ASSERT_TRUE(TryParseFloatText(text, '.', 0, viaPoint)) << text;
      ASSERT_TRUE(TryParseFloatText(comma, ',', 0, viaComma)) << comma;
      ASSERT_TRUE(TryParseFloatText(comma, '.', ',', viaComma)) << comma;
      EXPECT_EQ(viaPoint, expected) << text;
      EXPECT_EQ(viaComma, expected) << comma;
      // A leading '+' takes the same copying path.
      double viaPlus = 0;
      if (text[0] != '-') {
        ASSERT_TRUE(TryParseFloatText("+" + comma, ',', 0, viaPlus)) << comma;
        EXPECT_EQ(viaPlus, expected) << comma;
      }
    }
  }
  double out = 0;
  // At 73 and 72 characters these check that long texts are still refused for a second separator
  // or for a comma that was not allowed.
  EXPECT_FALSE(TryParseFloatText(std::string(70, '1') + ",5,", ',', 0, out));
  EXPECT_FALSE(TryParseFloatText(std::string(70, '1') + ",5", '.', 0, out));
}

// A number is read from its view only, never from what follows it in memory.
TEST(NumberText, ScanStopsAtTheEndOfItsView) {
  // The views are cut so that tempting text follows them: "7" is followed by "e3", and "1.5" by
  // "E2", which would turn exponent -1 into 1 if it were read.
  const std::string_view source = "7e3 1.5E2 9e";
  const struct {
    std::string_view text;
    std::string digits;
    std::int32_t exponent;
  } cases[] = {
      {source.substr(0, 1), "7", 0},
      {source.substr(0, 3), "7", 3},
      {source.substr(4, 3), "15", -1},
      {source.substr(10, 1), "9", 0},
  };
  for (const auto& c : cases) {
    TDecimalNumber number;
    ASSERT_TRUE(ScanDecimalNumber(c.text, '.', 0, number)) << c.text;
    EXPECT_EQ(number.Digits, c.digits) << c.text;
    EXPECT_EQ(number.Exponent, c.exponent) << c.text;
  }
  TDecimalNumber number;
  EXPECT_FALSE(ScanDecimalNumber(source.substr(10, 2), '.', 0, number));  // "9e": no exponent digits
}

}  // namespace
}  // namespace korvel
