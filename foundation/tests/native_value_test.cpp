/*
 * Checks the numeric codes and sizes of native field values and the conversions between currency,
 * a 64-bit count of ten-thousandths, and the packed decimal TBcd. Values go from currency to TBcd
 * and back, and hand-built TBcd values are compared with 128-bit reference arithmetic. The two
 * directions round ties differently: half away from zero into TBcd, half to even out of it. The
 * Try functions report bad or oversized input by returning false, while their plain counterparts
 * throw EConvertError.
 */
#include "foundation/native_value.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "foundation/sql_literals.h"

namespace korvel {
namespace {

TEST(NativeValue, TypeCodesAndSizes) {
  const std::pair<TDataType, int> codes[] = {
      {dtString, 1}, {dtDate, 2},  {dtBlob, 3},  {dtBoolean, 4},   {dtSmallInt, 5}, {dtInteger, 6},  {dtFloat, 7},
      {dtBcd, 8},    {dtBytes, 9}, {dtTime, 10}, {dtTimestamp, 11}, {dtWord, 12},   {dtVarBytes, 15}, {dtLargeInt, 18}};
  for (const auto& [type, code] : codes) {
    EXPECT_EQ(type, code);
    EXPECT_TRUE(IsKnownDataType(type));
  }
  // The gaps 13, 14, 16 and 17 are as unknown as the values outside 1 to 18, so a plain range
  // check would not do.
  for (int other : {0, 13, 14, 16, 17, 19, 255}) EXPECT_FALSE(IsKnownDataType(static_cast<TDataType>(other)));
  // One byte of precision, one for sign and places, and 32 bytes of digits at two per byte: 64
  // digits at most, which is why a precision of 65 is refused further down.
  EXPECT_EQ(sizeof(TBcd), 34U);
  EXPECT_EQ(kValueBufferSize, 513U);
  EXPECT_EQ(sbtFixedChar, 31);
  EXPECT_EQ(sbtWideChar, 32);
  EXPECT_EQ(sbtGuid, 50);
  EXPECT_EQ(sbtMemo, 22);
  EXPECT_EQ(sbtGraphic, 26);
  EXPECT_EQ(sbtAutoInc, 29);
  EXPECT_EQ(sbtMoney, 21);
}

TEST(NativeValue, CurrencyToBcdLayout) {
  TBcd bcd;
  ASSERT_TRUE(TryCurrencyToBcd(2, bcd, -15000));  // -1.50 at two places
  EXPECT_EQ(bcd.Precision, 32);
  EXPECT_EQ(bcd.SignSpecialPlaces, 0x80 | 2);
  // 32 digits, most significant first: ...000150.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(bcd.Fraction[i], 0) << i;
  // Two places turn -15000 into the digits 150, right-aligned in 32. The 1 is digit 29, the low
  // nibble of byte 14, and the 5 and 0 fill byte 15.
  EXPECT_EQ(bcd.Fraction[14], 0x01);
  EXPECT_EQ(bcd.Fraction[15], 0x50);
  for (int i = 16; i < 32; ++i) EXPECT_EQ(bcd.Fraction[i], 0) << i;

  std::uint8_t bytes[kBcdSize];
  StoreBcd(bytes, bcd);
  EXPECT_EQ(bytes[0], 32);
  EXPECT_EQ(bytes[1], 0x82);
  EXPECT_EQ(bytes[2 + 15], 0x50);
  const TBcd back = LoadBcd(bytes);
  EXPECT_EQ(BcdToCurrency(back), -15000);

  // Zero carries no sign.
  ASSERT_TRUE(TryCurrencyToBcd(2, bcd, -1));  // -0.0001 rounds to 0.00
  // The sign depends on the rounded digits, not on the input: -1 is negative, yet its byte is 2
  // and not 0x82.
  EXPECT_EQ(bcd.SignSpecialPlaces, 2);
  EXPECT_TRUE(BcdIsZero(bcd));
}

TEST(NativeValue, CurrencyBcdRoundTripsAtRandom) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    const auto currency = static_cast<std::int64_t>(rng());
    // A 64-bit amount has up to 19 digits and 17 places append 13 zeros, which fills the 32 digits
    // exactly; one place more could fail.
    const auto scale = static_cast<std::uint8_t>(4 + rng() % 14);  // 4..17 places keep every digit
    TBcd bcd;
    ASSERT_TRUE(TryCurrencyToBcd(scale, bcd, currency)) << currency << " at " << int(scale);
    std::int64_t back = 0;
    ASSERT_TRUE(TryBcdToCurrency(bcd, back));
    ASSERT_EQ(back, currency);
  }
}

TEST(NativeValue, FewerPlacesRoundHalfAwayFromZero) {
  const struct {
    std::int64_t currency;
    std::uint8_t scale;
    std::int64_t back;
  } cases[] = {
      {12345, 2, 12300}, {12350, 2, 12400}, {-12350, 2, -12400}, {12349, 2, 12300},
      {15000, 0, 20000}, {-5000, 0, -10000}, {4999, 0, 0},        {123456, 3, 123460},
  };
  // The case that tells this rule from half to even is -5000 at 0 places: -0.5 becomes -1, where
  // half to even would give 0. The other ties, such as 1.5 to 2, come out alike under both.
  for (const auto& c : cases) {
    TBcd bcd;
    ASSERT_TRUE(TryCurrencyToBcd(c.scale, bcd, c.currency));
    EXPECT_EQ(BcdToCurrency(bcd), c.back) << c.currency << " at " << int(c.scale);
  }
}

// Builds a BCD from a digit string, a scale and a sign, the way another
// writer of the format could.
TBcd MakeBcd(const std::string& digits, std::uint8_t scale, bool negative) {
  TBcd bcd;
  bcd.Precision = static_cast<std::uint8_t>(digits.size());
  bcd.SignSpecialPlaces = static_cast<std::uint8_t>(scale | (negative ? 0x80 : 0));
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const auto d = static_cast<std::uint8_t>(digits[i] - '0');
    // Even positions go to the high nibble, so "12" packs as 0x12 and "5" as 0x50. The OR relies
    // on Fraction starting out as zeros.
    bcd.Fraction[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? d << 4 : d);
  }
  return bcd;
}

TEST(NativeValue, BcdToCurrencyMatchesReferenceAtRandom) {
  std::mt19937_64 rng(17);
  for (int i = 0; i < 20000; ++i) {
    const int count = 1 + static_cast<int>(rng() % 18);
    const auto scale = static_cast<std::uint8_t>(rng() % 19);
    std::string digits;
    for (int k = 0; k < count; ++k) digits.push_back(static_cast<char>('0' + rng() % 10));
    const bool negative = rng() % 2 == 0;
    const TBcd bcd = MakeBcd(digits, scale, negative);
    // Reference: N x 10^4 / 10^scale, rounded half to even, in 128 bits.
    __int128 n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    __int128 scaled = n * 10000;
    __int128 divisor = 1;
    for (int k = 0; k < scale; ++k) divisor *= 10;
    __int128 q = scaled / divisor;
    const __int128 r = scaled % divisor;
    // With digits 15 at scale 5, 150000 / 100000 leaves q = 1 and r = 50000, a tie; q is odd and
    // goes up to 2. Digits 5 at the same scale tie at q = 0, which is even and stays.
    if (2 * r > divisor || (2 * r == divisor && (q & 1) != 0)) ++q;
    std::int64_t got = 0;
    const bool fits = q <= static_cast<__int128>(std::numeric_limits<std::int64_t>::max());
    ASSERT_EQ(TryBcdToCurrency(bcd, got), fits) << digits << " scale " << int(scale);
    if (fits) {
      ASSERT_EQ(got, static_cast<std::int64_t>(negative ? -q : q)) << digits << " scale " << int(scale);
    }
    // Truncation and double forms of the same value.
    std::int64_t whole = 0;
    // This succeeds in every round, even where the currency form overflows, because 18 digits
    // always fit in 64 bits.
    ASSERT_TRUE(TryBcdToInt64(bcd, whole));
    const __int128 truncated = n / divisor;
    ASSERT_EQ(whole, static_cast<std::int64_t>(negative ? -truncated : truncated));
    double asDouble = 0;
    ASSERT_TRUE(TryBcdToDouble(bcd, asDouble));
    const double expected = std::stod((negative ? "-" : "") + digits + "e-" + std::to_string(scale));
    // The comparison is exact: the result must be the very double that std::stod gives for the
    // same decimal text, not merely a close one.
    ASSERT_EQ(asDouble, expected);
  }
}

TEST(NativeValue, MalformedAndOverflowingBcd) {
  TBcd bcd;
  bcd.Precision = 0;
  bcd.Fraction[0] = 0x99;
  EXPECT_EQ(BcdToCurrency(bcd), 0);  // precision 0 is zero whatever follows

  TBcd badNibble = MakeBcd("12", 0, false);
  // The low nibble 0xA is no decimal digit, and it lies within the precision of 2, so it cannot be
  // ignored.
  badNibble.Fraction[0] = 0x1A;
  std::int64_t out = 0;
  EXPECT_FALSE(IsValidBcd(badNibble));
  EXPECT_FALSE(TryBcdToCurrency(badNibble, out));
  EXPECT_THROW(BcdToCurrency(badNibble), EConvertError);

  TBcd tooLong;
  tooLong.Precision = 65;
  EXPECT_FALSE(IsValidBcd(tooLong));
  double d = 0;
  EXPECT_FALSE(TryBcdToDouble(tooLong, d));

  const TBcd huge = MakeBcd(std::string(32, '9'), 0, false);
  EXPECT_FALSE(TryBcdToCurrency(huge, out));
  EXPECT_FALSE(TryBcdToInt64(huge, out));
  EXPECT_THROW(BcdToCurrency(huge), EConvertError);
  ASSERT_TRUE(TryBcdToDouble(huge, d));
  EXPECT_DOUBLE_EQ(d, 1e32);

  // The low nibble past an odd precision is not a digit and is ignored.
  TBcd odd = MakeBcd("5", 0, false);
  odd.Fraction[0] |= 0x0F;
  EXPECT_EQ(BcdToCurrency(odd), 50000);

  // A currency that needs more than 32 digits at the scale does not fit.
  EXPECT_FALSE(TryCurrencyToBcd(20, bcd, std::numeric_limits<std::int64_t>::max()));
  // At 20 places the 19-digit maximum gains 16 zeros and needs 35 digits; at 64 places even a
  // single unit becomes a 1 with 60 zeros.
  EXPECT_FALSE(TryCurrencyToBcd(64, bcd, 1));
  EXPECT_THROW(CurrencyToBcd(20, bcd, std::numeric_limits<std::int64_t>::max()), EConvertError);
}

TEST(NativeValue, LoadAndStoreUnaligned) {
  std::uint8_t bytes[16] = {};
  StoreNative<std::int32_t>(bytes + 1, -2);
  EXPECT_EQ(LoadNative<std::int32_t>(bytes + 1), -2);
  // -2 is 0xFFFFFFFE and its lowest byte comes first, so the stored form is little-endian.
  EXPECT_EQ(bytes[1], 0xFE);
  StoreNative<double>(bytes + 3, 2.5);
  EXPECT_EQ(LoadNative<double>(bytes + 3), 2.5);
}

}  // namespace
}  // namespace korvel
