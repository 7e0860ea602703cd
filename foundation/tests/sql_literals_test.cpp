/*
 * Pins down how dates, times, booleans, floats and currency are written as SQL text and read back,
 * along with type names, plan words and error messages. The TryParse and Is functions answer with
 * a bool, while the SqlStrTo functions throw EConvertError, whose message ErrorOf captures. Dates
 * and times are built from a day number and milliseconds, joined into one double by
 * DateTimeFromParts and split again by DateTimeToParts for exact comparison. Process-wide format
 * settings are changed only through WithLocale, which restores them.
 */
#include "foundation/sql_literals.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "foundation/date_time.h"
#include "foundation/format_settings.h"
#include "foundation/native_value.h"

namespace korvel {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a bad date is
// reported and the test goes on.
std::int32_t Day(int y, int m, int d) {
  std::int32_t day = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, day));
  return day;
}

std::int32_t Ms(int h, int m, int s, int z) {
  std::int32_t ms = 0;
  EXPECT_TRUE(TryEncodeTime(h, m, s, z, ms));
  return ms;
}

// A time alone sits on day kDateDelta, 1899-12-30, where the double's whole part is 0: noon is
// 0.5.
double Time(int h, int m, int s, int z) { return DateTimeFromParts(kDateDelta, Ms(h, m, s, z)); }

// Returns a marker when nothing is thrown, so a missing error shows up as a text mismatch. Other
// exception types pass through.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EConvertError& e) {
    return e.what();
  }
  return "(no error)";
}

// Installs other process-wide formats for one test and puts the old ones back.
class WithLocale {
 public:
  explicit WithLocale(std::uint32_t id) {
    SaveFormatSettings(saved_);
    TFormatSettings s;
    GetLocaleFormatSettings(id, s);
    RestoreFormatSettings(s);
  }
  ~WithLocale() { RestoreFormatSettings(saved_); }

 private:
  // Declared first, so it is taken before the settings are saved and let go after the destructor
  // body has put them back.
  TFormatSettingsLock lock_;
  TFormatSettings saved_;
};

TEST(SqlLiterals, DateText) {
  EXPECT_EQ(DateToSqlStr(DateTimeFromParts(Day(803, 3, 5), 0)), "0803-03-05");
  EXPECT_EQ(DateToSqlStr(DateTimeFromParts(Day(9999, 12, 31), 0)), "9999-12-31");
  EXPECT_EQ(DateToSqlStr(DateTimeFromParts(1, 0)), "0001-01-01");
  // The whole part -1 is the day before 1899-12-30 and .75 is its time, 18:00. Rounding down to -2
  // would wrongly give the 28th.
  EXPECT_EQ(DateToSqlStr(-1.75), "1899-12-29");
  EXPECT_THROW(DateToSqlStr(std::nan("")), EConvertError);
  EXPECT_THROW(DateToSqlStr(3.0e6), EConvertError);  // beyond year 9999
}

struct TimeTextCase {
  bool twentyFour;
  int h, m, s, z;
  const char* text;
};

TEST(SqlLiterals, TimeText) {
  const TimeTextCase cases[] = {
      {true, 13, 5, 0, 0, "13:05"},
      // The milliseconds stay even when the seconds are 0.
      {true, 13, 5, 0, 250, "13:05:00.250"},
      {true, 13, 5, 7, 250, "13:05:07.250"},
      {true, 13, 5, 7, 5, "13:05:07.5"},
      {true, 0, 0, 0, 0, "00:00"},
      {true, 23, 59, 59, 999, "23:59:59.999"},
      {false, 0, 30, 0, 0, "12:30 AM"},
      {false, 12, 30, 0, 0, "12:30 PM"},
      {false, 23, 59, 59, 999, "11:59:59.999 PM"},
      {false, 11, 0, 0, 1, "11:00:00.1 AM"},
  };
  for (const TimeTextCase& c : cases) {
    EXPECT_EQ(TimeToSqlStr(c.twentyFour, Time(c.h, c.m, c.s, c.z)), c.text);
  }
  EXPECT_EQ(TimestampToSqlStr(true, DateTimeFromParts(Day(2024, 1, 5), Ms(10, 30, 0, 500))),
            "2024-01-05 10:30:00.500");
}

struct ParseTimeCase {
  const char* text;
  int h, m, s, z;
};

TEST(SqlLiterals, ParseTime) {
  const ParseTimeCase good[] = {
      {"12:15am", 0, 15, 0, 0},   {"12:15 AM", 0, 15, 0, 0},  {"7:05pm", 19, 5, 0, 0},
      {"12:30 PM", 12, 30, 0, 0}, {"13:05:07.5", 13, 5, 7, 5}, {"13:05:07.250", 13, 5, 7, 250},
      {" 08:09 ", 8, 9, 0, 0},    {"23:59:59", 23, 59, 59, 0}, {"0:0", 0, 0, 0, 0},
  };
  for (const ParseTimeCase& c : good) {
    // No time has the value -1, so a success that left ms unset would be noticed.
    std::int32_t ms = -1;
    ASSERT_TRUE(TryParseSqlTime(c.text, ms)) << c.text;
    EXPECT_EQ(ms, Ms(c.h, c.m, c.s, c.z)) << c.text;
    EXPECT_DOUBLE_EQ(SqlStrToTime(c.text), Time(c.h, c.m, c.s, c.z)) << c.text;
  }
  // A bare hour, an hour above 12 with PM and more than 999 milliseconds are refused. With
  // 2147483647:00 PM, adding 12 hours before the range check would overflow an int.
  for (const char* bad : {"25:00", "10", "10:60", "10:00:60", "10:00:00.1000", "13:00 PM", "ab:cd",
                          "", "10:00:", "-1:00", "2147483647:00 PM", "2147483647:00"}) {
    EXPECT_FALSE(IsSqlTimeText(bad)) << bad;
  }
  EXPECT_EQ(ErrorOf([] { SqlStrToTime("25:00"); }), "'25:00' is not a valid time");
}

TEST(SqlLiterals, ParseDate) {
  std::int32_t day = 0;
  ASSERT_TRUE(TryParseSqlDate("2024-02-29", day));
  EXPECT_EQ(day, Day(2024, 2, 29));
  // Short years are taken literally: this is year 1, whose first day has number 1, not 2001.
  ASSERT_TRUE(TryParseSqlDate("1-1-1", day));
  EXPECT_EQ(day, 1);
  for (const char* bad : {"2023-02-29", "2024/01/01", "10000-01-01", "0-01-01", "2024-01", "2024-1-1x",
                          "-2024-01-01", "2024-01-05 10:00", ""}) {
    EXPECT_FALSE(IsSqlDateText(bad)) << bad;
  }
  EXPECT_EQ(ErrorOf([] { SqlStrToDate("2023-02-29"); }), "'2023-02-29' is not a valid date");
}

TEST(SqlLiterals, ParseTimestamp) {
  std::int32_t day = 0, ms = 0;
  ASSERT_TRUE(TryParseSqlTimestamp("2024-01-05", day, ms));  // a date alone is midnight
  EXPECT_EQ(day, Day(2024, 1, 5));
  EXPECT_EQ(ms, 0);
  ASSERT_TRUE(TryParseSqlTimestamp("10:30", day, ms));  // a time alone
  EXPECT_EQ(day, kDateDelta);
  EXPECT_EQ(ms, Ms(10, 30, 0, 0));
  ASSERT_TRUE(TryParseSqlTimestamp("2024-01-05 10:30:00 PM", day, ms));
  EXPECT_EQ(ms, Ms(22, 30, 0, 0));
  EXPECT_DOUBLE_EQ(SqlStrToTimestamp("1899-12-30 12:00"), 0.5);
  // The message quotes the whole input, although only the time part is wrong.
  EXPECT_EQ(ErrorOf([] { SqlStrToTimestamp("2024-01-05 25:00"); }),
            "'2024-01-05 25:00' is not a valid date and time");
  EXPECT_EQ(ErrorOf([] { SqlStrToTimestamp("x"); }), "'x' is not a valid date and time");
}

TEST(SqlLiterals, TimestampBefore1900KeepsItsTime) {
  // A plain sum of the negative date and the positive time would land on
  // 2 January at 18:00.
  std::int32_t day = 0, ms = 0;
  // 1 January 1800 lies 36522 days before day zero, so 06:00 is held as -36522.25. The plain sum,
  // -36522 + 0.25 = -36521.75, is the wrong result described above.
  ASSERT_TRUE(DateTimeToParts(SqlStrToTimestamp("1800-01-01 06:00"), day, ms));
  EXPECT_EQ(day, Day(1800, 1, 1));
  EXPECT_EQ(ms, Ms(6, 0, 0, 0));
  EXPECT_EQ(TimestampToSqlStr(true, SqlStrToTimestamp("1800-01-01 06:00")), "1800-01-01 06:00");
}

TEST(SqlLiterals, Booleans) {
  EXPECT_TRUE(SqlStrToBoolean("true"));
  EXPECT_TRUE(SqlStrToBoolean("TrUe"));
  EXPECT_FALSE(SqlStrToBoolean("FALSE"));
  EXPECT_EQ(ErrorOf([] { SqlStrToBoolean("yes"); }), "'yes' is not a valid boolean");
  // Case is ignored but blanks are not trimmed, unlike in times and floats.
  EXPECT_FALSE(IsSqlBooleanText(" true"));
  EXPECT_FALSE(IsSqlBooleanText(""));
  EXPECT_EQ(BooleanToText(true), "True");
  EXPECT_EQ(BooleanToText(false), "False");
  for (bool b : {true, false}) EXPECT_EQ(SqlStrToBoolean(BooleanToText(b)), b);
}

TEST(SqlLiterals, FloatText) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},       {100, "100"},         {-2.5, "-2.5"},       {0.1, "0.1"},
      {1e20, "1E20"},     {1.5e-7, "1.5E-7"},   {0.00001, "0.00001"}, {1e15, "1E15"},
      {0, "0"},           {-0.0, "0"},          {123456789012345.0, "123456789012345"},
      {0.1 + 0.2, "0.30000000000000004"},  // every digit a double needs
      {std::nan(""), "NAN"}, {INFINITY, "INF"}, {-INFINITY, "-INF"},
  };
  // NAN and INF are written but not read back: the list of bad texts below refuses them. Negative
  // zero loses its sign.
  for (const auto& [value, text] : cases) EXPECT_EQ(FloatToSqlStr(value), text);
  EXPECT_DOUBLE_EQ(SqlStrToFloat(" -1.25e2 "), -125.0);
  EXPECT_DOUBLE_EQ(SqlStrToFloat(".5"), 0.5);
  EXPECT_DOUBLE_EQ(SqlStrToFloat("5."), 5.0);
  // A number too small for a double reads as 0, while one too large, 1e400, is refused.
  EXPECT_EQ(SqlStrToFloat("1e-400"), 0.0);
  for (const char* bad : {"1e400", "abc", "inf", "nan", "0x10", "1,000", "1.2.3", "", "-", "1e", "e5"}) {
    EXPECT_FALSE(IsSqlFloatText(bad)) << bad;
  }
  EXPECT_EQ(ErrorOf([] { SqlStrToFloat("abc"); }), "'abc' is not a valid floating point value");
}

TEST(SqlLiterals, CommaLocaleStillWritesAPoint) {
  WithLocale german(1031);
  // Without a comma in force the checks below would prove nothing, so the test stops here.
  ASSERT_EQ(CurrentDecimalSeparator(), ',');
  EXPECT_EQ(FloatToSqlStr(1.5), "1.5");
  EXPECT_EQ(CurrencyToSqlStr(15000), "1.5");
  EXPECT_DOUBLE_EQ(SqlStrToFloat("1.5"), 1.5);
  // The platform reads after replacing "." by the locale's separator, so the
  // locale's own separator reads too.
  EXPECT_DOUBLE_EQ(SqlStrToFloat("1,5"), 1.5);
  EXPECT_EQ(SqlStrToCurrency("2.25"), 22500);
}

TEST(SqlLiterals, CurrencyText) {
  // Currency is a 64-bit count of ten-thousandths, so 15000 is 1.5.
  EXPECT_EQ(CurrencyToSqlStr(15000), "1.5");
  EXPECT_EQ(CurrencyToSqlStr(10000), "1");
  EXPECT_EQ(CurrencyToSqlStr(-1), "-0.0001");
  EXPECT_EQ(CurrencyToSqlStr(0), "0");
  // The lowest value has no positive counterpart in 64 bits, so it cannot be written by negating
  // it first. The same digits without the minus sign are one unit too large and are refused below.
  EXPECT_EQ(CurrencyToSqlStr(std::numeric_limits<std::int64_t>::min()), "-922337203685477.5808");
  // 1.23456 is 12345.6 units, which rounds to 12346.
  EXPECT_EQ(SqlStrToCurrency("1.23456"), 12346);
  EXPECT_EQ(SqlStrToCurrency("0.00005"), 0);   // ties go to even
  EXPECT_EQ(SqlStrToCurrency("0.00015"), 2);
  EXPECT_EQ(SqlStrToCurrency("-922337203685477.5808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(IsSqlCurrencyText("922337203685477.5808"));
  EXPECT_FALSE(IsSqlCurrencyText("1e20"));
  EXPECT_TRUE(IsSqlCurrencyText("1.5e3"));
}

TEST(SqlLiterals, RoundTripsAtRandom) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::int32_t> anyDay(kMinDayNumber, kMaxDayNumber);
  std::uniform_int_distribution<std::int32_t> anyMs(0, kMsPerDay - 1);
  std::uniform_int_distribution<int> anyMillis(0, 999);
  for (int i = 0; i < 5000; ++i) {
    // Dates.
    const std::int32_t day = anyDay(rng);
    std::int32_t dayBack = 0, msBack = 0;
    ASSERT_TRUE(DateTimeToParts(SqlStrToDate(DateToSqlStr(DateTimeFromParts(day, 0))), dayBack, msBack));
    ASSERT_EQ(dayBack, day);
    // Times, a third of them with 0 seconds and milliseconds set.
    std::int32_t ms = anyMs(rng);
    // Cuts back to the full minute, then adds 0 to 999 ms: 3723004 becomes 3720000 plus the new
    // milliseconds. A plain draw has 0 seconds only about once in 60, and this is the case where
    // the seconds must still be written.
    if (i % 3 == 0) ms = ms / 60000 * 60000 + anyMillis(rng);
    for (bool twentyFour : {true, false}) {
      const std::string text = TimeToSqlStr(twentyFour, DateTimeFromParts(kDateDelta, ms));
      ASSERT_TRUE(DateTimeToParts(SqlStrToTime(text), dayBack, msBack)) << text;
      ASSERT_EQ(msBack, ms) << text;
    }
    // Timestamps.
    const std::string ts = TimestampToSqlStr(true, DateTimeFromParts(day, ms));
    ASSERT_TRUE(DateTimeToParts(SqlStrToTimestamp(ts), dayBack, msBack)) << ts;
    ASSERT_EQ(dayBack, day) << ts;
    ASSERT_EQ(msBack, ms) << ts;
    // Floats: any finite bit pattern.
    double f = std::bit_cast<double>(rng());
    // NaN and infinity have no readable text, so a finite number replaces them.
    if (!std::isfinite(f)) f = static_cast<double>(rng()) / 7.0;
    const std::string ft = FloatToSqlStr(f);
    // Compared exactly, so the text must carry enough digits to give back the same double.
    ASSERT_EQ(SqlStrToFloat(ft), f) << ft;
    // Currency: any 64-bit value.
    const auto c = static_cast<std::int64_t>(rng());
    // Most of these values exceed 2^53, so a detour through a double would lose their last digits.
    ASSERT_EQ(SqlStrToCurrency(CurrencyToSqlStr(c)), c);
  }
}

TEST(SqlLiterals, PlanWords) {
  const char* levels[] = {"UN-OPTIMIZED", "PARTIALLY-OPTIMIZED", "OPTIMIZED"};
  const char* joins[] = {"CARTESIAN JOIN", "INNER JOIN", "LEFT OUTER JOIN"};
  const char* sets[] = {"UNION", "UNION ALL", "INTERSECT", "INTERSECT ALL", "EXCEPT", "EXCEPT ALL"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OptimizationLevelText(i), levels[i]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(JoinKindText(i), joins[i]);
  // Set operations count from 1, levels and joins from 0; numbers outside the range give an empty
  // text.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(SetOperationText(i + 1), sets[i]);
  EXPECT_EQ(OptimizationLevelText(3), "");
  EXPECT_EQ(JoinKindText(-1), "");
  EXPECT_EQ(SetOperationText(0), "");
  EXPECT_EQ(SetOperationText(7), "");
}

TEST(SqlLiterals, TypeTexts) {
  struct Case {
    std::uint8_t type, subtype;
    std::uint16_t size;
    std::uint8_t scale;
    const char* text;
  };
  // String sizes include one unit more than the declared length, so 21 gives 20, while byte sizes
  // are shown as they are. A subtype can replace the base name altogether, as GUID does, and an
  // unknown type gives an empty text.
  const Case cases[] = {
      {dtString, sbtFixedChar, 21, 0, "CHAR(20)"},  {dtString, sbtWideChar, 41, 0, "WIDECHAR(40)"},
      {dtString, sbtGuid, 39, 0, "GUID"},           {dtString, 0, 21, 0, "VARCHAR(20)"},
      {dtDate, 0, 4, 0, "DATE"},                    {dtBlob, sbtMemo, 8, 0, "MEMO"},
      {dtBlob, sbtGraphic, 8, 0, "GRAPHIC"},        {dtBlob, 0, 8, 0, "BLOB"},
      {dtBoolean, 0, 2, 0, "BOOLEAN"},              {dtSmallInt, 0, 2, 0, "SMALLINT"},
      {dtInteger, sbtAutoInc, 4, 0, "AUTOINC"},     {dtInteger, 0, 4, 0, "INTEGER"},
      {dtFloat, sbtMoney, 8, 0, "MONEY"},           {dtFloat, 0, 8, 0, "FLOAT"},
      {dtBcd, 0, 34, 2, "DECIMAL(0,2)"},            {dtBytes, 0, 16, 0, "BYTES(16)"},
      {dtTime, 0, 4, 0, "TIME"},                    {dtTimestamp, 0, 8, 0, "TIMESTAMP"},
      {dtWord, 0, 2, 0, "WORD"},                    {dtVarBytes, 0, 100, 0, "VARBYTES(100)"},
      {dtLargeInt, 0, 8, 0, "LARGEINT"},            {13, 0, 8, 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SqlTypeText(c.type, c.subtype, c.size, c.scale), c.text);
}

TEST(SqlLiterals, ConvertErrorMessages) {
  // The text is only put into the message; it is not checked as a date.
  EXPECT_EQ(ErrorOf([] { RaiseConvertError(kInvalidDateMessage, {"31/31/2024"}); }),
            "'31/31/2024' is not a valid date");
  EXPECT_EQ(FormatMessageText("%s and %s, 100%%", {"a", "b"}), "a and b, 100%");
  // A placeholder without an argument stays in the text as it is.
  EXPECT_EQ(FormatMessageText("%s %s", {"only"}), "only %s");
}

}  // namespace
}  // namespace korvel
