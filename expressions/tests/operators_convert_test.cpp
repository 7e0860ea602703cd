/*
 * Checks ConvertConstant, which turns the raw bytes of one data type into those of another and
 * reports whether it converted, overflowed and stayed exact. The main table builds source bytes
 * from a number or a BCD text, converts them, and compares the output, rendered as text by its
 * target type, together with the three flags. Two smaller tests cover the scale given for a BCD
 * target and the type pairs that are refused, which must leave the output area untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "expressions/operators.h"
#include "expressions/tests/operator_nodes.h"

namespace korvel {
namespace {

using namespace testing_nodes;

// A source value of a type written into a 34-byte area.
struct Source {
  // Held by value so that a table row can carry its own source. The area is as large as a BCD, the
  // widest type used here, and starts zeroed, so bytes behind a shorter value are defined.
  std::uint8_t Bytes[34] = {};
};

// The number travels as a double, so integers are exact only up to 2^53; OfLarge serves values
// beyond that. It must also fit the chosen type, because casting an out-of-range double to an
// integer is undefined in C++.
Source Of(TDataType type, double v) {
  Source s;
  switch (type) {
    case dtBoolean:
    case dtSmallInt:
      // Booleans are stored in two bytes, like small integers.
      StoreNative(s.Bytes, static_cast<std::int16_t>(v));
      break;
    case dtWord:
      StoreNative(s.Bytes, static_cast<std::uint16_t>(v));
      break;
    case dtInteger:
    case dtDate:
      StoreNative(s.Bytes, static_cast<std::int32_t>(v));
      break;
    case dtLargeInt:
      StoreNative(s.Bytes, static_cast<std::int64_t>(v));
      break;
    default:
      // Serves the types stored as a double, in the table floats and timestamps. A BCD source has
      // to come from OfBcd instead.
      StoreNative(s.Bytes, v);
      break;
  }
  return s;
}

Source OfBcd(const char* text) {
  Source s;
  StoreBcd(s.Bytes, BcdOf(text));
  return s;
}

Source OfLarge(std::int64_t v) {
  Source s;
  // 9007199254740993 is 2^53 + 1. Passed through a double it would become 9007199254740992, and
  // the inexact case in the table would turn into the exact one.
  StoreNative(s.Bytes, v);
  return s;
}

// The converted value as text by the target type (BCD: its currency count).
std::string Show(TDataType type, const std::uint8_t* out) {
  auto node = Node(type, type == dtBcd ? 34 : 8);
  // Copies 34 bytes whatever the type, so out must point to a full area of that size even for a
  // two-byte result.
  std::memcpy(node->Value(), out, 34);
  return Render(*node);
}

// Overflow and Exact are never both true in the table. Both false means that the value changed
// without leaving the range, as when 2.75 becomes 2.
struct ConvertCase {
  TDataType From;
  Source Value;
  TDataType To;
  const char* Expected;
  bool Overflow;
  bool Exact;
};

TEST(OperatorsConvertTest, Table) {
  const double nan = std::nan("");
  // Out-of-range values saturate, but small -1 to word keeps its 16 bits as 65535 without
  // overflow, whereas integer -1 gives 0 with it. BCD 1000000000000000 overflows a large integer
  // because its count, 10^19, does not fit in 64 bits. Timestamps are rounded to a whole
  // millisecond and then floored to a day: 63763199999999.6 reaches day 738000, 63763199999999
  // stays in 737999, and -1 falls on day -1.
  const ConvertCase cases[] = {
      {dtInteger, Of(dtInteger, 40000), dtSmallInt, "32767", true, false},
      {dtInteger, Of(dtInteger, -40000), dtSmallInt, "-32768", true, false},
      {dtInteger, Of(dtInteger, 1234), dtSmallInt, "1234", false, true},
      {dtSmallInt, Of(dtSmallInt, -1), dtWord, "65535", false, false},
      {dtSmallInt, Of(dtSmallInt, 7), dtWord, "7", false, true},
      {dtWord, Of(dtWord, 40000), dtSmallInt, "32767", true, false},
      {dtWord, Of(dtWord, 40000), dtInteger, "40000", false, true},
      {dtInteger, Of(dtInteger, -1), dtWord, "0", true, false},
      {dtInteger, Of(dtInteger, 70000), dtWord, "65535", true, false},
      {dtBoolean, Of(dtBoolean, 1), dtInteger, "1", false, true},
      {dtBoolean, Of(dtBoolean, 0), dtLargeInt, "0", false, true},
      {dtSmallInt, Of(dtSmallInt, 2), dtBoolean, "1", false, false},
      {dtLargeInt, Of(dtLargeInt, 0), dtBoolean, "0", false, true},
      {dtInteger, Of(dtInteger, 1), dtBoolean, "1", false, true},
      // Floats truncate toward zero.
      {dtFloat, Of(dtFloat, 2.75), dtInteger, "2", false, false},
      {dtFloat, Of(dtFloat, -2.75), dtInteger, "-2", false, false},
      {dtFloat, Of(dtFloat, 3), dtInteger, "3", false, true},
      {dtFloat, Of(dtFloat, -0.5), dtWord, "0", false, false},
      {dtFloat, Of(dtFloat, 3e9), dtInteger, "2147483647", true, false},
      {dtFloat, Of(dtFloat, 1e300), dtLargeInt, "9223372036854775807", true, false},
      {dtFloat, Of(dtFloat, -1e300), dtLargeInt, "-9223372036854775808", true, false},
      {dtFloat, Of(dtFloat, 9223372036854775808.0), dtLargeInt, "9223372036854775807", true, false},
      {dtFloat, Of(dtFloat, -9223372036854775808.0), dtLargeInt, "-9223372036854775808", false,
       true},
      // NaN gives 0 with the overflow flag, for every integer type.
      {dtFloat, Of(dtFloat, nan), dtSmallInt, "0", true, false},
      {dtFloat, Of(dtFloat, nan), dtWord, "0", true, false},
      {dtFloat, Of(dtFloat, nan), dtInteger, "0", true, false},
      {dtFloat, Of(dtFloat, nan), dtLargeInt, "0", true, false},
      {dtFloat, Of(dtFloat, 1e300), dtSmallInt, "32767", true, false},
      {dtFloat, Of(dtFloat, -1e300), dtWord, "0", true, false},
      {dtFloat, Of(dtFloat, 1e300), dtWord, "65535", true, false},
      {dtFloat, Of(dtFloat, -1e300), dtInteger, "-2147483648", true, false},
      // BCD takes part as its currency count.
      {dtBcd, OfBcd("12.5"), dtInteger, "12", false, false},
      {dtBcd, OfBcd("-12"), dtSmallInt, "-12", false, true},
      {dtBcd, OfBcd("99999.9999"), dtSmallInt, "32767", true, false},
      {dtBcd, OfBcd("1.00001"), dtInteger, "1", false, false},
      {dtBcd, OfBcd("1000000000000000"), dtLargeInt, "9223372036854775807", true, false},
      {dtBcd, OfBcd("-1000000000000000"), dtInteger, "-2147483648", true, false},
      {dtBcd, OfBcd("1.5"), dtFloat, "1.5", false, true},
      {dtBcd, OfBcd("0.1"), dtFloat, "0.10000000000000001", false, true},
      {dtBcd, OfBcd("1.23456"), dtFloat, "1.2345999999999999", false, false},
      // Integers and floats to BCD: x 10000.
      {dtInteger, Of(dtInteger, 7), dtBcd, "c70000", false, true},
      {dtLargeInt, Of(dtLargeInt, 1e15), dtBcd, "c9223372036854775807", true, false},
      {dtLargeInt, Of(dtLargeInt, -1e15), dtBcd, "c-9223372036854775808", true, false},
      {dtFloat, Of(dtFloat, 0.1), dtBcd, "c1000", false, true},
      {dtFloat, Of(dtFloat, 1.23456), dtBcd, "c12346", false, false},
      {dtFloat, Of(dtFloat, 1e300), dtBcd, "c9223372036854775807", true, false},
      {dtFloat, Of(dtFloat, -1e300), dtBcd, "c-9223372036854775808", true, false},
      {dtFloat, Of(dtFloat, nan), dtBcd, "c0", true, false},
      {dtSmallInt, Of(dtSmallInt, -3), dtFloat, "-3", false, true},
      {dtLargeInt, OfLarge(9007199254740993), dtFloat, "9007199254740992", false, false},
      {dtLargeInt, OfLarge(9007199254740992), dtFloat, "9007199254740992", false, true},
      // Dates and timestamps.
      {dtDate, Of(dtDate, 738000), dtTimestamp, "63763200000000", false, true},
      {dtTimestamp, Of(dtTimestamp, 63763200000000.0), dtDate, "738000", false, true},
      {dtTimestamp, Of(dtTimestamp, 63763200000001.0), dtDate, "738000", false, false},
      {dtTimestamp, Of(dtTimestamp, 63763199999999.6), dtDate, "738000", false, false},
      {dtTimestamp, Of(dtTimestamp, 63763199999999.0), dtDate, "737999", false, false},
      {dtTimestamp, Of(dtTimestamp, -1.0), dtDate, "-1", false, false},
      {dtTimestamp, Of(dtTimestamp, 1e300), dtDate, "2147483647", true, false},
      {dtTimestamp, Of(dtTimestamp, -1e300), dtDate, "-2147483648", true, false},
      {dtTimestamp, Of(dtTimestamp, nan), dtDate, "0", true, false},
  };
  for (const auto& c : cases) {
    std::uint8_t out[34] = {};
    // Scale 4 matches the ten-thousandths of the currency count, so a BCD target loses nothing
    // beyond what the count itself drops.
    const TConstantConversion report = ConvertConstant(c.From, c.Value.Bytes, c.To, out, 4);
    const std::string trace = "from " + std::to_string(c.From) + " to " + std::to_string(c.To) +
                              " expecting " + c.Expected;
    EXPECT_TRUE(report.Converted) << trace;
    EXPECT_EQ(Show(c.To, out), c.Expected) << trace;
    EXPECT_EQ(report.Overflow, c.Overflow) << trace;
    EXPECT_EQ(report.Exact, c.Exact) << trace;
  }
}

TEST(OperatorsConvertTest, BcdTargetTakesTheScale) {
  std::uint8_t out[34] = {};
  const Source value = Of(dtFloat, 1.25);
  TConstantConversion report = ConvertConstant(dtFloat, value.Bytes, dtBcd, out, 2);
  EXPECT_TRUE(report.Exact);
  // The stored scale needs its own check, since 1.25 and 1.2500 have the same count and Show could
  // not tell them apart.
  EXPECT_EQ(BcdScale(LoadBcd(out)), 2);
  EXPECT_EQ(Show(dtBcd, out), "c12500");
  // One place rounds the count: no longer exact.
  report = ConvertConstant(dtFloat, value.Bytes, dtBcd, out, 1);
  EXPECT_FALSE(report.Exact);
  EXPECT_FALSE(report.Overflow);
  // The tie 1.25 goes to 1.3 here, not to the even 1.2.
  EXPECT_EQ(Show(dtBcd, out), "c13000");
  // A scale no BCD takes.
  report = ConvertConstant(dtFloat, value.Bytes, dtBcd, out, 64);
  // Converted only says that the pair of types is supported. A scale that cannot be met is
  // reported through Overflow instead.
  EXPECT_TRUE(report.Converted);
  EXPECT_TRUE(report.Overflow);
  EXPECT_FALSE(report.Exact);
}

TEST(OperatorsConvertTest, PairsNotConvertedWriteNothing) {
  // Equal types, such as dtInteger to dtInteger, count as not converted too.
  struct Pair {
    TDataType From;
    TDataType To;
  } pairs[] = {
      {dtDate, dtInteger}, {dtFloat, dtBoolean}, {dtBcd, dtBoolean}, {dtTime, dtTimestamp},
      {dtString, dtInteger}, {dtInteger, dtDate}, {dtDate, dtDate}, {dtBoolean, dtFloat},
      {dtInteger, dtString}, {dtFloat, dtTimestamp}, {dtBoolean, dtBcd}, {dtInteger, dtInteger},
  };
  for (const auto& p : pairs) {
    std::uint8_t out[34];
    // A nonzero fill is needed because a stray zero written into a cleared area would go
    // unnoticed.
    std::memset(out, 0x5A, sizeof out);
    // The same bytes serve for every source type, since the pair of types alone must lead to the
    // refusal.
    const Source value = Of(dtInteger, 1);
    const TConstantConversion report = ConvertConstant(p.From, value.Bytes, p.To, out, 0);
    EXPECT_FALSE(report.Converted) << int{p.From} << " to " << int{p.To};
    EXPECT_FALSE(report.Exact);
    for (std::uint8_t b : out) ASSERT_EQ(b, 0x5A);
  }
  // A malformed BCD converts to nothing.
  Source bad = OfBcd("1");
  // In packed decimal a digit takes four bits and runs from 0 to 9, so 0xFF cannot hold two
  // digits.
  bad.Bytes[2] = 0xFF;
  std::uint8_t out[34] = {};
  // The table converts this same pair of types, so Converted can also turn false because of the
  // value.
  EXPECT_FALSE(ConvertConstant(dtBcd, bad.Bytes, dtInteger, out, 0).Converted);
}

}  // namespace
}  // namespace korvel
