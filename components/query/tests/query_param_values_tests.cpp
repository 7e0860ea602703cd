// Parameter values in the form the statement handle binds.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "components/korvel_params.h"
#include "components/query/query_param_values.h"
#include "foundation/date_time.h"
#include "foundation/native_value.h"
#include "framework/db_errors.h"

namespace korvel::testing {
namespace {

// The value's memory in the machine's own byte order, for comparison with the bytes that Convert
// produces.
template <class T>
std::vector<std::uint8_t> Bytes(T value) {
  std::vector<std::uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}
std::vector<std::uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

// Set gives the parameter its type and value, the rest is what must come out. Value is compared
// only when IsNull is false.
struct TConvertCase {
  const char* Name;
  std::function<void(TParam&)> Set;
  std::uint8_t DataType;
  std::uint8_t SubType;
  bool IsNull;
  std::vector<std::uint8_t> Value;
};

TEST(QueryParamValuesTest, ConvertsEachTypeToItsNativeForm) {
  // Day 738000 at 12:34:56.789, since 45,296,789 ms are 12 h, 34 min and 56.789 s. With both parts
  // non-zero, the date case must drop the time and the time case must drop the day.
  const double when = DateTimeFromParts(738000, 45'296'789);
  std::int32_t day = 0;
  std::int32_t ms = 0;
  ASSERT_TRUE(DateTimeToParts(when, day, ms));
  // The scaled integer 1234567 with four decimals stands for 123.4567. The bcd case must store the
  // same bytes.
  TBcd bcd{};
  CurrencyToBcd(4, bcd, 1234567);
  std::vector<std::uint8_t> bcdBytes(kBcdSize);
  StoreBcd(bcdBytes.data(), bcd);
  // These two lie on either side of the limit: 512 characters are still bound as a string, 513 go
  // as a memo blob.
  const std::string long513(513, 'x');
  const std::string long512(512, 'y');
  // Currency is an integer scaled by 10,000, so 123456 must arrive as the double 12.3456. Plain
  // strings lose trailing blanks and become null when nothing is left: "ab  " gives "ab", "   "
  // gives null. Fixed characters and memos keep their blanks, and blobs keep zero bytes.
  const std::vector<TConvertCase> cases = {
      {"smallint", [](TParam& p) { p.SetAsSmallInt(-7); }, dtSmallInt, 0, false, Bytes<std::int16_t>(-7)},
      {"word", [](TParam& p) { p.SetAsWord(65000); }, dtWord, 0, false, Bytes<std::uint16_t>(65000)},
      {"boolean", [](TParam& p) { p.SetAsBoolean(true); }, dtBoolean, 0, false, Bytes<std::int16_t>(1)},
      {"integer", [](TParam& p) { p.SetAsInteger(-123456); }, dtInteger, 0, false, Bytes<std::int32_t>(-123456)},
      {"autoinc", [](TParam& p) { p.SetDataType(ftAutoInc); p.SetValue(TVariant(5)); }, dtInteger, sbtAutoInc,
       false, Bytes<std::int32_t>(5)},
      {"largeint", [](TParam& p) { p.SetAsLargeInt(-(std::int64_t{1} << 40)); }, dtLargeInt, 0, false,
       Bytes<std::int64_t>(-(std::int64_t{1} << 40))},
      {"float", [](TParam& p) { p.SetAsFloat(2.5); }, dtFloat, 0, false, Bytes<double>(2.5)},
      {"currency", [](TParam& p) { p.SetAsCurrency(123456); }, dtFloat, sbtMoney, false, Bytes<double>(12.3456)},
      {"bcd", [](TParam& p) { p.SetAsBCD(1234567); }, dtBcd, 0, false, bcdBytes},
      {"date", [&](TParam& p) { p.SetAsDate(when); }, dtDate, 0, false, Bytes<std::int32_t>(day)},
      {"time", [&](TParam& p) { p.SetAsTime(when); }, dtTime, 0, false, Bytes<std::int32_t>(ms)},
      {"datetime", [&](TParam& p) { p.SetAsDateTime(when); }, dtTimestamp, 0, false,
       Bytes<double>(EncodeTimestamp(day, ms))},
      {"string trimmed", [](TParam& p) { p.SetAsString("ab  "); }, dtString, 0, false, Text("ab")},
      {"blank string is null", [](TParam& p) { p.SetAsString("   "); }, dtString, 0, true, {}},
      {"empty string is null", [](TParam& p) { p.SetAsString(""); }, dtString, 0, true, {}},
      {"fixed keeps blanks", [](TParam& p) { p.SetDataType(ftFixedChar); p.SetValue(TVariant("a  ")); },
       dtString, sbtFixedChar, false, Text("a  ")},
      {"512 characters stay a string", [&](TParam& p) { p.SetAsString(long512); }, dtString, 0, false,
       Text(long512)},
      {"513 characters become a memo", [&](TParam& p) { p.SetAsString(long513 + "  "); }, dtBlob, sbtMemo,
       false, Text(long513 + "  ")},
      {"memo", [](TParam& p) { p.SetAsMemo("m  "); }, dtBlob, sbtMemo, false, Text("m  ")},
      {"blob", [](TParam& p) { p.SetAsBlob(std::string("\0\1\2", 3)); }, dtBlob, 0, false,
       Text(std::string("\0\1\2", 3))},
      {"graphic", [](TParam& p) { p.SetDataType(ftGraphic); p.SetValue(TVariant("img")); }, dtBlob, sbtGraphic,
       false, Text("img")},
      {"bytes from an array", [](TParam& p) {
         // Each array element becomes one byte, and 255 shows that the whole unsigned range fits.
         p.SetDataType(ftBytes);
         p.SetValue(TVariant::ArrayOf({TVariant(1), TVariant(255)}));
       }, dtBytes, 0, false, {1, 255}},
      {"null integer", [](TParam& p) { p.SetDataType(ftInteger); }, dtInteger, 0, true, {}},
  };
  for (const TConvertCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKORVELParams params;
    // The item starts without a type, so the type in the result comes from the case's Set. The
    // null integer sets a type but no value, which is what makes it null.
    c.Set(*params.CreateParam(ftUnknown, "P", TParamType::ptInput));
    TQueryParamValues values;
    values.Convert(params);
    values.CheckInvariants();
    ASSERT_EQ(values.Params().size(), 1u);
    const TStatementParam& out = values.Params()[0];
    EXPECT_EQ(out.DataType, c.DataType);
    EXPECT_EQ(out.SubType, c.SubType);
    EXPECT_EQ(out.IsNull, c.IsNull);
    if (!c.IsNull) {
      EXPECT_EQ(std::vector<std::uint8_t>(out.Value.begin(), out.Value.end()), c.Value);
    }
  }
}

// A valid parameter stands before the refused one, so an entry already converted would show up if
// the failure left it in the list.
TEST(QueryParamValuesTest, RefusesParametersWithoutUsableType) {
  struct TRefusal {
    TFieldType Type;
    std::string Message;
  };
  // Only ftUnknown is reported as unknown. The others are known types that cannot be bound, and
  // they share a second message.
  const std::vector<TRefusal> refusals = {
      {ftUnknown, "Field 'P' is of an unknown type"},
      {ftCursor, "Field 'P' is of an unsupported type"},
      {ftADT, "Field 'P' is of an unsupported type"},
      {ftIDispatch, "Field 'P' is of an unsupported type"},
      {ftTimeStamp, "Field 'P' is of an unsupported type"},
  };
  for (const TRefusal& r : refusals) {
    SCOPED_TRACE(r.Message);
    TKORVELParams params;
    params.CreateParam(ftInteger, "A", TParamType::ptInput)->SetAsInteger(1);
    params.CreateParam(r.Type, "P", TParamType::ptInput);
    TQueryParamValues values;
    try {
      values.Convert(params);
      // ADD_FAILURE records the failure without throwing, so the check for an empty list below
      // still runs.
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& error) {
      EXPECT_EQ(std::string(error.what()), r.Message);
    }
    EXPECT_TRUE(values.Params().empty());
  }
}

TEST(QueryParamValuesTest, AtMost1023Parameters) {
  TKORVELParams params;
  for (int i = 0; i < 1023; ++i) {
    params.CreateParam(ftInteger, "P" + std::to_string(i), TParamType::ptInput)->SetAsInteger(i);
  }
  TQueryParamValues values;
  values.Convert(params);
  ASSERT_EQ(values.Params().size(), 1023u);
  // 1022 is 3 * 256 + 254, so the low byte, stored first, is 254.
  EXPECT_EQ(values.Params()[1022].Value[0], 1022 % 256);
  // This is parameter number 1024. The values object still holds the 1023 entries of the first
  // call, and the refused call must clear them too.
  params.CreateParam(ftInteger, "P1023", TParamType::ptInput)->SetAsInteger(1);
  EXPECT_THROW(values.Convert(params), EDatabaseError);
  EXPECT_TRUE(values.Params().empty());
}

TEST(QueryParamValuesTest, ItemsOfOneNameShareTheFirstItemsValue) {
  TKORVELParams params;
  TSqlParsePosition at;
  (void)params.ParseSQL("SELECT * FROM T WHERE A = :x OR B = :X", at, true);
  // Parsing makes one item per reference, not per distinct name, and keeps both spellings.
  ASSERT_EQ(params.Count(), 2);
  // A value is set once, through "x", yet both converted entries must hold 42. Names are matched
  // without regard to case here.
  params.ParamByName("x")->SetAsInteger(42);
  TQueryParamValues values;
  values.Convert(params);
  ASSERT_EQ(values.Params().size(), 2u);
  for (const TStatementParam& p : values.Params()) {
    EXPECT_EQ(p.DataType, dtInteger);
    EXPECT_EQ(std::vector<std::uint8_t>(p.Value.begin(), p.Value.end()), Bytes<std::int32_t>(42));
  }
}

}  // namespace
}  // namespace korvel::testing
