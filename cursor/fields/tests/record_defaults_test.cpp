/*
 * Checks how default texts become stored values when a new record buffer is set up.
 * InitRecordBuffer clears the buffer up to the list's buffer size, converts a default by the type
 * of its field and takes the CURRENT_ keywords from an IRecordClock, which is a fixed one in the
 * tests that compare exact results. Fields that keep no default come out null, and a text that
 * does not convert throws with the caller's buffer unchanged. Buffers are mostly filled with 0xCC
 * beforehand, so a byte left alone can be told from one that was cleared.
 */
#include "cursor/fields/record_defaults.h"

#include <gtest/gtest.h>

#include "cursor/fields/tests/field_test_support.h"
#include "foundation/date_time.h"
#include "foundation/native_value.h"
#include "foundation/sql_literals.h"

namespace korvel {
namespace {

using namespace testing_fields;

// Gives the same day, time and GUID on each call, so expected bytes can be worked out before the
// record is set up. The GUID text has 36 characters and two braces, which just fits a string field
// of size 38.
class FixedClock final : public IRecordClock {
 public:
  void Now(std::int32_t& dayNumber, std::int32_t& msOfDay) override {
    dayNumber = day;
    msOfDay = ms;
  }
  std::string NewGuid() override { return "{01234567-89AB-CDEF-0123-456789ABCDEF}"; }
  std::int32_t day = 739000;
  std::int32_t ms = 45296789;  // 12:34:56.789
};

// The expected bytes span the whole data size, padding included, so leftovers behind a short text
// fail the comparison. A string of size 10 takes 11 bytes, while the bytes field of size 4 takes
// just 4.
struct DefaultCase {
  const char* what;
  TFieldDef field;
  std::string defaultText;
  std::vector<std::uint8_t> stored;  // DataSize bytes; empty: null
};

// Resizing would also cut, so callers pass text already shortened as the field would shorten it:
// "hel" with size 4 gives three letters and a zero.
std::vector<std::uint8_t> Padded(const std::string& text, std::size_t size) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.resize(size, 0);
  return out;
}

// The currency argument has four implied decimals: 125000 stands for 12.5, converted here at the
// scale of the field.
std::vector<std::uint8_t> Bcd(std::uint8_t scale, std::int64_t currency) {
  TBcd value;
  CurrencyToBcd(scale, value, currency);
  std::vector<std::uint8_t> out(kBcdSize);
  StoreBcd(out.data(), value);
  return out;
}

std::int32_t Day(const char* text) {
  std::int32_t day = 0;
  EXPECT_TRUE(TryParseSqlDate(text, day));
  return day;
}

TEST(RecordDefaultsTest, EachTypeAndKeywordConverts) {
  FixedClock clock;
  const std::string guid = clock.NewGuid();
  TFieldDef upper = Field("Up", field_type::kString, 0, 10);
  // The case setting applies to default texts too: abc has to be stored as ABC.
  upper.CharCase = 2;
  // Keywords match whatever their letter case, and CURRENT_GUID also works in a plain string.
  // Plain strings lose trailing blanks and are cut to the field size. The wide row keeps three
  // characters in six bytes, and its seventh byte is zero. Times become milliseconds: 13:14:15 is
  // 46800000 + 840000 + 15000 = 47655000. In a timestamp, CURRENT_DATE means midnight of that day.
  const std::vector<DefaultCase> cases = {
      {"string", Field("S", field_type::kString, 0, 10), "hello  ", Padded("hello", 11)},
      {"string cut", Field("S", field_type::kString, 0, 3), "hello", Padded("hel", 4)},
      {"string case", upper, "abc", Padded("ABC", 11)},
      {"fixed string keeps blanks", Field("S", field_type::kString, 31, 10), "ab  ",
       Padded("ab  ", 11)},
      {"guid", Field("G", field_type::kString, field_subtype::kGuid, 38), "CURRENT_GUID",
       Padded(guid, 39)},
      {"guid lower case", Field("G", field_type::kString, field_subtype::kGuid, 38),
       "current_guid", Padded(guid, 39)},
      {"guid keyword in a plain string", Field("S", field_type::kString, 0, 40), "Current_Guid",
       Padded(guid, 41)},
      {"wide", Field("W", field_type::kString, field_subtype::kWideChar, 3), "ab\xE9z",
       {'a', 0, 'b', 0, 0xE9, 0, 0}},
      {"date", Field("D", field_type::kDate), "2024-02-29", Raw<std::int32_t>(Day("2024-02-29"))},
      {"current date", Field("D", field_type::kDate), "current_date", Raw<std::int32_t>(739000)},
      {"boolean true", Field("B", field_type::kBoolean), "true", Raw<std::int16_t>(1)},
      {"boolean false", Field("B", field_type::kBoolean), "FALSE", Raw<std::int16_t>(0)},
      {"small", Field("N", field_type::kSmallInt), "-32768", Raw<std::int16_t>(-32768)},
      {"integer", Field("N", field_type::kInteger), "123456", Raw<std::int32_t>(123456)},
      {"word", Field("N", field_type::kWord), "65535", Raw<std::uint16_t>(65535)},
      {"large", Field("N", field_type::kLargeInt), "-9000000000",
       Raw<std::int64_t>(-9000000000LL)},
      {"float", Field("F", field_type::kFloat), "2.75", Raw<double>(2.75)},
      {"bcd", Field("M", field_type::kBcd, 0, 0, 2), "12.5", Bcd(2, 125000)},
      {"time", Field("T", field_type::kTime), "13:14:15", Raw<std::int32_t>(47655000)},
      {"current time", Field("T", field_type::kTime), "Current_Time", Raw<std::int32_t>(45296789)},
      {"timestamp", Field("TS", field_type::kTimestamp), "2024-02-29 01:00",
       Raw<double>(EncodeTimestamp(Day("2024-02-29"), 3600000))},
      {"current timestamp", Field("TS", field_type::kTimestamp), "CURRENT_TIMESTAMP",
       Raw<double>(EncodeTimestamp(739000, 45296789))},
      {"current date in a timestamp", Field("TS", field_type::kTimestamp), "CURRENT_DATE",
       Raw<double>(EncodeTimestamp(739000, 0))},
      // Day zero of the date-time scale: 30 December 1899.
      {"current time in a timestamp", Field("TS", field_type::kTimestamp), "current_time",
       Raw<double>(EncodeTimestamp(Day("1899-12-30"), 45296789))},
      {"bytes take the text", Field("Y", field_type::kBytes, 0, 4), "abcdef", Padded("abcd", 4)},
      {"blob keeps none", Field("L", field_type::kBlob), "x", {}},
  };
  for (const DefaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    TFieldDef field = c.field;
    field.DefaultValue = c.defaultText;
    TFieldList list;
    // Before has no default and must come out null. It also moves the tested field away from the
    // first offset.
    MakeList(list, {Field("Before", field_type::kInteger), field});
    TFieldValues values(list, 0);
    TRecordDefaults defaults(list, values, clock);
    std::vector<std::uint8_t> record(list.BufferSize(), 0xCC);
    defaults.InitRecordBuffer(record);
    std::vector<std::uint8_t> got(TFieldValues::DataSize(*list.ByPosition(2)));
    const bool isNull = values.GetValue(*list.ByPosition(2), record, got);
    EXPECT_EQ(isNull, c.stored.empty());
    // For a null only the flag counts; what got then holds is not compared.
    if (!c.stored.empty()) {
      EXPECT_EQ(got, c.stored);
    }
    EXPECT_TRUE(values.GetValue(*list.ByPosition(1), record));
    // Everything but the field is zero, the prefix included.
    for (std::size_t i = 0; i < record.size(); ++i) {
      const FieldDescriptor& f = *list.ByPosition(2);
      // A field takes StoredSize + 1 bytes, a leading byte and then the value. Its last byte is
      // therefore at Offset + StoredSize, which is why the comparison is > and not >=.
      if (i < f.Offset || i > std::size_t{f.Offset} + f.StoredSize) {
        EXPECT_EQ(record[i], 0) << i;
      }
    }
  }
}

// The good default of 7 comes first in the list, so writing fields while still converting later
// ones would leave traces of it in the buffer. Comparing with the 0xCC fill rules that out.
TEST(RecordDefaultsTest, BadTextRaisesAndLeavesTheBuffer) {
  FixedClock clock;
  struct Case {
    TFieldDef field;
    const char* text;
  };
  // Values are refused, not clamped or rounded: 40000 is over the signed 16-bit maximum of 32767,
  // 2147483648 is one over the 32-bit one, and 1.5 is no whole number. A well-formed date must
  // also exist, which February 30 does not.
  const std::vector<Case> cases = {
      {Field("D", field_type::kDate), "2024-02-30"},
      {Field("T", field_type::kTime), "25:00"},
      {Field("TS", field_type::kTimestamp), "yesterday"},
      {Field("B", field_type::kBoolean), "yes"},
      {Field("N", field_type::kSmallInt), "40000"},
      {Field("N", field_type::kWord), "-1"},
      {Field("N", field_type::kInteger), "2147483648"},
      {Field("N", field_type::kLargeInt), "1.5"},
      {Field("F", field_type::kFloat), "1,5x"},
      {Field("M", field_type::kBcd, 0, 0, 2), "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TFieldDef good = Field("Good", field_type::kInteger);
    good.DefaultValue = "7";
    TFieldDef bad = c.field;
    bad.DefaultValue = c.text;
    TFieldList list;
    MakeList(list, {good, bad});
    TFieldValues values(list, 0);
    TRecordDefaults defaults(list, values, clock);
    std::vector<std::uint8_t> record(list.BufferSize(), 0xCC);
    EXPECT_THROW(defaults.InitRecordBuffer(record), EConvertError);
    EXPECT_EQ(record, std::vector<std::uint8_t>(list.BufferSize(), 0xCC));
  }
}

TEST(RecordDefaultsTest, WithoutDefaultsTheBufferIsZeroedComputedAreaIncluded) {
  FixedClock clock;
  // The computed field lies inside the buffer size, so a stored 5 would show up as a non-zero byte
  // in the loop below.
  TFieldDef calc = Field("Calc", field_type::kInteger);
  calc.Computed = true;
  calc.DefaultValue = "5";  // a computed field keeps no default
  TFieldList list;
  MakeList(list, {Field("A", field_type::kString, 0, 5), calc});
  TFieldValues values(list, 0);
  TRecordDefaults defaults(list, values, clock);
  // The four extra bytes act as a guard. A longer buffer is accepted and not touched past the
  // buffer size, while one that is a byte too short throws.
  std::vector<std::uint8_t> record(list.BufferSize() + 4, 0xCC);
  defaults.InitRecordBuffer(record);
  for (std::size_t i = 0; i < list.BufferSize(); ++i) EXPECT_EQ(record[i], 0) << i;
  EXPECT_EQ(record[list.BufferSize()], 0xCC);  // nothing beyond the buffer size
  std::vector<std::uint8_t> tooShort(list.BufferSize() - 1, 0);
  EXPECT_THROW(defaults.InitRecordBuffer(tooShort), std::out_of_range);
}

// No clock is passed, so TRecordDefaults uses its own. Two buffers set up by the same object hold
// different GUIDs, so the value is fetched per call and not kept from construction.
TEST(RecordDefaultsTest, SystemClockGivesFreshGuidsAndTodaysDate) {
  TFieldDef guid = Field("G", field_type::kString, field_subtype::kGuid, 38);
  guid.DefaultValue = "current_guid";
  TFieldDef date = Field("D", field_type::kDate);
  date.DefaultValue = "CURRENT_DATE";
  TFieldList list;
  MakeList(list, {guid, date});
  TFieldValues values(list, 0);
  TRecordDefaults defaults(list, values);
  std::vector<std::uint8_t> a(list.BufferSize()), b(list.BufferSize());
  // The date is read on both sides of the calls because midnight may pass in between; the stored
  // day only has to lie within the two.
  const std::int32_t before = CurrentLocalDate();
  defaults.InitRecordBuffer(a);
  defaults.InitRecordBuffer(b);
  const std::int32_t after = CurrentLocalDate();
  const std::string ga = values.GetText(*list.ByPosition(1), a);
  EXPECT_EQ(ga.size(), 38u);
  EXPECT_EQ(ga.front(), '{');
  EXPECT_NE(ga, values.GetText(*list.ByPosition(1), b));
  std::vector<std::uint8_t> day(4);
  (void)values.GetValue(*list.ByPosition(2), a, day);
  EXPECT_GE(As<std::int32_t>(day.data()), before);
  EXPECT_LE(As<std::int32_t>(day.data()), after);
}

}  // namespace
}  // namespace korvel
