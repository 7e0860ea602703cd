/*
 * Holds single field values and whole records against required flags and minimum and maximum
 * limits. A field list gives the layout, TFieldValues writes values into a raw record by that
 * layout, and TRecordChecks reads the same record and returns a code with the failing field, or
 * throws when a limit text cannot be converted. The list is shared by both objects and has to be
 * filled before the record is sized from it.
 */
#include "cursor/fields/record_checks.h"

#include <gtest/gtest.h>

#include "cursor/fields/tests/field_test_support.h"
#include "foundation/date_time.h"
#include "foundation/native_value.h"
#include "foundation/sql_literals.h"

namespace korvel {
namespace {

using namespace testing_fields;

// One value for one field and the code expected for it. With KORVEL_NONE the loop does not look at
// the reported field, so only a row that expects an error also demands a field.
struct CheckCase {
  const char* what;
  TFieldDef field;  // with its required flag and limits
  std::vector<std::uint8_t> value;  // empty: null
  ErrorCode code;
};

// Works on its own copy, so a base definition such as integer can serve many rows without carrying
// limits from one to the next. Limits are given as text whatever the field type.
TFieldDef Limited(TFieldDef field, std::string min, std::string max, bool required = false) {
  field.MinValue = std::move(min);
  field.MaxValue = std::move(max);
  field.Required = required;
  return field;
}

// The amount is counted in ten-thousandths: 12400 is 1.24 and falls just under a minimum of 1.25,
// while 12500 meets it. Scale 2 matches the field definitions used with this helper.
std::vector<std::uint8_t> Bcd(std::int64_t currency) {
  TBcd value;
  CurrencyToBcd(2, value, currency);
  std::vector<std::uint8_t> out(kBcdSize);
  StoreBcd(out.data(), value);
  return out;
}

// A text that does not parse is reported as a test failure but does not stop the test, so the
// caller goes on with whatever day holds.
std::int32_t Day(const char* text) {
  std::int32_t day = 0;
  EXPECT_TRUE(TryParseSqlDate(text, day));
  return day;
}

// Both limits are inclusive: with -5 to 10, the value 10 passes, 11 fails the maximum and -6 the
// minimum. A null string is still held against a minimum, but a null integer is not. Booleans rank
// true below false, so a minimum of FALSE turns true away and a maximum of TRUE turns false away.
TEST(RecordChecksTest, EachTypeAgainstItsLimits) {
  const TFieldDef text = Field("S", field_type::kString, 0, 10);
  const TFieldDef integer = Field("I", field_type::kInteger);
  const TFieldDef flag = Field("B", field_type::kBoolean);
  const TFieldDef large = Field("L", field_type::kLargeInt);
  const TFieldDef date = Field("D", field_type::kDate);
  const TFieldDef time = Field("T", field_type::kTime);
  const TFieldDef stamp = Field("TS", field_type::kTimestamp);
  // A limit may lie outside the range of its field: 70000 for a 16-bit word counts in full, so
  // 65535 passes, whereas cut to 16 bits it would be 4464 and refuse that value. Times are
  // milliseconds of the day, so 7 * 3600000 is 07:00 and lies before 08:00.
  const std::vector<CheckCase> cases = {
      {"required and null", Limited(integer, "", "", true), {}, KORVEL_REQDERR},
      {"required string set empty", Limited(text, "", "", true), Text(""), KORVEL_REQDERR},
      {"required with a value", Limited(integer, "", "", true), Raw<std::int32_t>(0), KORVEL_NONE},
      {"null string fails a minimum", Limited(text, "a", ""), {}, KORVEL_MINVALERR},
      {"null string passes a maximum", Limited(text, "", "m"), {}, KORVEL_NONE},
      {"null integer passes a minimum", Limited(integer, "5", "9"), {}, KORVEL_NONE},
      {"string below", Limited(text, "b", "y"), Text("abc"), KORVEL_MINVALERR},
      {"string above", Limited(text, "b", "y"), Text("z"), KORVEL_MAXVALERR},
      {"string at the limits", Limited(text, "b", "y"), Text("b"), KORVEL_NONE},
      {"integer below", Limited(integer, "-5", "10"), Raw<std::int32_t>(-6), KORVEL_MINVALERR},
      {"integer above", Limited(integer, "-5", "10"), Raw<std::int32_t>(11), KORVEL_MAXVALERR},
      {"integer at the maximum", Limited(integer, "-5", "10"), Raw<std::int32_t>(10), KORVEL_NONE},
      {"small integer", Limited(Field("N", field_type::kSmallInt), "0", ""),
       Raw<std::int16_t>(-1), KORVEL_MINVALERR},
      {"word above", Limited(Field("W", field_type::kWord), "", "40000"),
       Raw<std::uint16_t>(40001), KORVEL_MAXVALERR},
      {"word limit beyond 16 bits", Limited(Field("W", field_type::kWord), "", "70000"),
       Raw<std::uint16_t>(65535), KORVEL_NONE},
      // The whole 64-bit maximum counts, not its low 32 bits.
      {"large under a 64-bit maximum", Limited(large, "", "5000000000"),
       Raw<std::int64_t>(4999999999LL), KORVEL_NONE},
      {"large over a 64-bit maximum", Limited(large, "", "5000000000"),
       Raw<std::int64_t>(5000000001LL), KORVEL_MAXVALERR},
      {"large below a 64-bit minimum", Limited(large, "-5000000000", ""),
       Raw<std::int64_t>(-5000000001LL), KORVEL_MINVALERR},
      {"boolean minimum FALSE rejects true", Limited(flag, "FALSE", ""), Raw<std::int16_t>(1),
       KORVEL_MINVALERR},
      {"boolean minimum FALSE takes false", Limited(flag, "false", ""), Raw<std::int16_t>(0),
       KORVEL_NONE},
      {"boolean maximum TRUE rejects false", Limited(flag, "", "TRUE"), Raw<std::int16_t>(0),
       KORVEL_MAXVALERR},
      {"boolean maximum TRUE takes true", Limited(flag, "", "true"), Raw<std::int16_t>(1),
       KORVEL_NONE},
      {"float", Limited(Field("F", field_type::kFloat), "0.5", "1.5"), Raw<double>(1.50001),
       KORVEL_MAXVALERR},
      {"bcd as currency", Limited(Field("M", field_type::kBcd, 0, 0, 2), "1.25", ""),
       Bcd(12400), KORVEL_MINVALERR},
      {"bcd at its minimum", Limited(Field("M", field_type::kBcd, 0, 0, 2), "1.25", ""),
       Bcd(12500), KORVEL_NONE},
      {"date", Limited(date, "2020-01-01", "2020-12-31"), Raw<std::int32_t>(Day("2021-01-01")),
       KORVEL_MAXVALERR},
      {"time", Limited(time, "08:00", "17:00"), Raw<std::int32_t>(7 * 3600000),
       KORVEL_MINVALERR},
      {"timestamp", Limited(stamp, "2020-01-01 12:00", ""),
       Raw<double>(EncodeTimestamp(Day("2020-01-01"), 11 * 3600000)), KORVEL_MINVALERR},
      {"bytes have no limits", Limited(Field("Y", field_type::kBytes, 0, 2), "zz", "zz"),
       std::vector<std::uint8_t>{1, 2}, KORVEL_NONE},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    TFieldList list;
    // The checked field stands second, so its offset is not that of the first field, and a result
    // that names the wrong field is noticed.
    MakeList(list, {Field("Other", field_type::kInteger), c.field});
    TFieldValues values(list, 0);
    TRecordChecks checks(list, values);
    // Zero bytes read as null in this layout, so Other stays null throughout.
    std::vector<std::uint8_t> record(list.BufferSize(), 0);
    const FieldDescriptor& f = *list.ByPosition(2);
    // The null pointer is what writes a null. It is chosen here because data() of an empty vector
    // need not be null.
    values.SetValue(f, record, false, false, c.value.empty() ? nullptr : c.value.data(),
                    c.value.size());
    // Validation must only read. The copy is compared after failing rows as well as passing ones.
    const std::vector<std::uint8_t> before = record;
    const TRecordCheckResult result = checks.ValidateRecordBuffer(record);
    EXPECT_EQ(result.Code, c.code);
    if (c.code != KORVEL_NONE) {
      // ASSERT leaves the whole test, so the next line cannot dereference null; the remaining rows
      // are then not run.
      ASSERT_NE(result.Field, nullptr);
      EXPECT_EQ(result.Field->Name, f.Name);
    }
    EXPECT_EQ(record, before);
  }
}

// Field order decides, not the kind of error. At first A and C are null and B is 1 under a minimum
// of 10, and A is reported. As A, B and C are put right in turn, the report moves to B, then to C,
// then to nothing.
TEST(RecordChecksTest, FirstFailingFieldInFieldOrderDecides) {
  TFieldList list;
  MakeList(list, {Limited(Field("A", field_type::kInteger), "", "", true),
                  Limited(Field("B", field_type::kInteger), "10", ""),
                  Limited(Field("C", field_type::kInteger), "", "", true)});
  TFieldValues values(list, 0);
  TRecordChecks checks(list, values);
  std::vector<std::uint8_t> record(list.BufferSize(), 0);
  const std::vector<std::uint8_t> one = Raw<std::int32_t>(1);
  values.SetValue(*list.ByPosition(2), record, false, false, one.data(), one.size());
  TRecordCheckResult result = checks.ValidateRecordBuffer(record);
  EXPECT_EQ(result.Code, KORVEL_REQDERR);
  EXPECT_EQ(result.Field->Name, "A");
  values.SetValue(*list.ByPosition(1), record, false, false, one.data(), one.size());
  result = checks.ValidateRecordBuffer(record);
  EXPECT_EQ(result.Code, KORVEL_MINVALERR);
  EXPECT_EQ(result.Field->Name, "B");
  // Ten equals the minimum of B, which clears B and leaves the missing value of C as the only
  // failure.
  const std::vector<std::uint8_t> big = Raw<std::int32_t>(10);
  values.SetValue(*list.ByPosition(2), record, false, false, big.data(), big.size());
  result = checks.ValidateRecordBuffer(record);
  EXPECT_EQ(result.Code, KORVEL_REQDERR);
  EXPECT_EQ(result.Field->Name, "C");
  values.SetValue(*list.ByPosition(3), record, false, false, one.data(), one.size());
  EXPECT_FALSE(checks.ValidateRecordBuffer(record).Failed());
}

// Limit texts are converted during validation, so building the list and the checks with "someday"
// succeeds and the error appears only on the call. It comes as an exception and not as a result
// code, so callers have to be ready for both.
TEST(RecordChecksTest, LimitThatDoesNotConvertRaises) {
  TFieldList list;
  MakeList(list, {Limited(Field("D", field_type::kDate), "someday", "")});
  TFieldValues values(list, 0);
  TRecordChecks checks(list, values);
  std::vector<std::uint8_t> record(list.BufferSize(), 0);
  const std::vector<std::uint8_t> day = Raw<std::int32_t>(700000);
  values.SetValue(*list.ByPosition(1), record, false, false, day.data(), day.size());
  EXPECT_THROW((void)checks.ValidateRecordBuffer(record), EConvertError);
}

TEST(RecordChecksTest, WideStringComparesByItsText) {
  TFieldList list;
  MakeList(list, {Limited(Field("W", field_type::kString, field_subtype::kWideChar, 5), "c", "")});
  TFieldValues values(list, 0);
  TRecordChecks checks(list, values);
  std::vector<std::uint8_t> record(list.BufferSize(), 0);
  // Two bytes a character, low byte first, closed by a zero character: this is "bz". It sorts
  // under "c" by its first letter although it is longer, while the single "d" below passes.
  const std::vector<std::uint8_t> low = {'b', 0, 'z', 0, 0, 0};
  values.SetValue(*list.ByPosition(1), record, false, false, low.data(), low.size());
  EXPECT_EQ(checks.ValidateRecordBuffer(record).Code, KORVEL_MINVALERR);
  const std::vector<std::uint8_t> high = {'d', 0, 0, 0};
  values.SetValue(*list.ByPosition(1), record, false, false, high.data(), high.size());
  EXPECT_EQ(checks.ValidateRecordBuffer(record).Code, KORVEL_NONE);
}

}  // namespace
}  // namespace korvel
