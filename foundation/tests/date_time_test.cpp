/*
 * Checks calendar, time-of-day and date-time conversions against std::chrono, fixed known dates
 * and brute-force counting. Day numbers are the common currency: civil dates are encoded to them,
 * and weekday, ISO week and month-weekday queries take them directly. Date-times and timestamps
 * are built from a day number plus milliseconds and split back into the same pair. Random tests
 * use fixed seeds, so a failure can be repeated, and mix in boundary days that random picks would
 * seldom hit.
 */
#include "foundation/date_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <random>

namespace korvel {
namespace {

using namespace std::chrono;

// Reference calendar: std::chrono's proleptic Gregorian civil calendar.
year_month_day Reference(std::int32_t dayNumber) {
  // Day number 1 is 0001-01-01 while sys_days counts from 1970-01-01, so the epoch's own day
  // number is subtracted to move between the two scales.
  return year_month_day{sys_days{days{dayNumber - kUnixEpochDayNumber}}};
}

std::int32_t ReferenceDayNumber(int y, int m, int d) {
  // Needs a real civil date: for an impossible one this conversion does not report an error, so
  // the caller tests ok() first.
  const sys_days sd{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}};
  return static_cast<std::int32_t>(sd.time_since_epoch().count() + kUnixEpochDayNumber);
}

TEST(DateTime, FixedDayNumbers) {
  std::int32_t day = 0;
  ASSERT_TRUE(TryEncodeDate(1, 1, 1, day));
  EXPECT_EQ(day, 1);
  ASSERT_TRUE(TryEncodeDate(1899, 12, 30, day));
  // This day is the zero of the double date-time: a date-time's whole part is its day number minus
  // kDateDelta.
  EXPECT_EQ(day, kDateDelta);
  ASSERT_TRUE(TryEncodeDate(9999, 12, 31, day));
  EXPECT_EQ(day, kMaxDayNumber);
  ASSERT_TRUE(TryEncodeDate(1970, 1, 1, day));
  EXPECT_EQ(day, kUnixEpochDayNumber);
}

TEST(DateTime, EncodeDecodeMatchesChronoOverWholeRange) {
  std::mt19937 rng(20240105);
  std::uniform_int_distribution<std::int32_t> anyDay(kMinDayNumber, kMaxDayNumber);
  // The fixed entries sit on edges. Year 1 is not a leap year, so 59 and 60 are 28 February and 1
  // March, and 365 and 366 are 31 December and 1 January of year 2. The vector's name hides
  // chrono's days type inside this test.
  std::vector<std::int32_t> days = {1, 2, 59, 60, 365, 366, 367, kDateDelta, kMaxDayNumber - 1, kMaxDayNumber};
  for (int i = 0; i < 20000; ++i) days.push_back(anyDay(rng));
  for (std::int32_t dayNumber : days) {
    SCOPED_TRACE(dayNumber);
    const year_month_day ref = Reference(dayNumber);
    int y = 0, m = 0, d = 0;
    ASSERT_TRUE(DecodeDate(dayNumber, y, m, d));
    EXPECT_EQ(y, static_cast<int>(ref.year()));
    EXPECT_EQ(m, static_cast<int>(static_cast<unsigned>(ref.month())));
    EXPECT_EQ(d, static_cast<int>(static_cast<unsigned>(ref.day())));
    std::int32_t back = 0;
    ASSERT_TRUE(TryEncodeDate(y, m, d, back));
    EXPECT_EQ(back, dayNumber);
    EXPECT_EQ(IsoDayOfWeek(dayNumber), static_cast<int>(weekday{sys_days{ref}}.iso_encoding()));
    // Two weekday scales are in use: IsoDayOfWeek runs from Monday 1 to Sunday 7, DayOfWeek from
    // Sunday 1 to Saturday 7. A Sunday has c_encoding 0, hence the added 1.
    EXPECT_EQ(DayOfWeek(dayNumber), static_cast<int>(weekday{sys_days{ref}}.c_encoding()) + 1);
    const sys_days jan1{ref.year() / January / 1};
    EXPECT_EQ(DayOfYear(dayNumber), (sys_days{ref} - jan1).count() + 1);
  }
}

TEST(DateTime, RandomCivilDatesEncodeLikeChrono) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> years(1, 9999), months(1, 12), dayOfMonth(1, 31);
  for (int i = 0; i < 20000; ++i) {
    // The first two rounds force the lowest and highest supported years; the rest are random.
    const int y = i == 0 ? 1 : (i == 1 ? 9999 : years(rng));
    const int m = months(rng);
    const int d = dayOfMonth(rng);
    // Days are drawn up to 31 whatever the month, so dates such as 30 February turn up and the
    // encoder must refuse exactly those that chrono calls not ok.
    const bool valid = year_month_day{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}}.ok();
    std::int32_t dayNumber = 0;
    ASSERT_EQ(TryEncodeDate(y, m, d, dayNumber), valid) << y << "-" << m << "-" << d;
    if (valid) {
      EXPECT_EQ(dayNumber, ReferenceDayNumber(y, m, d));
    }
  }
}

TEST(DateTime, InvalidDatesAndDayNumbersAreRefused) {
  std::int32_t day = 0;
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, day));
  EXPECT_FALSE(TryEncodeDate(10000, 1, 1, day));
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, day));
  EXPECT_TRUE(TryEncodeDate(2000, 2, 29, day));
  // Century years are leap years only when divisible by 400, so 2000 has a 29 February and 1900
  // does not.
  EXPECT_FALSE(TryEncodeDate(1900, 2, 29, day));
  EXPECT_FALSE(TryEncodeDate(2024, 13, 1, day));
  EXPECT_FALSE(TryEncodeDate(2024, 4, 31, day));
  // Starting from non-zero values shows that a refused decode resets its outputs instead of
  // leaving them untouched.
  int y = 1, m = 1, d = 1;
  EXPECT_FALSE(DecodeDate(0, y, m, d));
  EXPECT_EQ(y + m + d, 0);
  EXPECT_FALSE(DecodeDate(kMaxDayNumber + 1, y, m, d));
  // At this extreme, any subtraction made before the range check would overflow.
  EXPECT_FALSE(DecodeDate(std::numeric_limits<std::int32_t>::min(), y, m, d));
}

TEST(DateTime, TimeEncodeDecode) {
  std::int32_t ms = 0;
  ASSERT_TRUE(TryEncodeTime(23, 59, 59, 999, ms));
  EXPECT_EQ(ms, kMsPerDay - 1);
  int h, m, s, z;
  ASSERT_TRUE(DecodeTime(ms, h, m, s, z));
  // Packs the four fields into one decimal number, so a single comparison checks them:
  // 23:59:59.999 becomes 235959999.
  EXPECT_EQ(h * 10000000 + m * 100000 + s * 1000 + z, 235959999);
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, ms));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, ms));
  EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0, ms));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, ms));
  EXPECT_FALSE(TryEncodeTime(-1, 0, 0, 0, ms));
  EXPECT_FALSE(DecodeTime(-1, h, m, s, z));
  // kMsPerDay itself is already midnight of the next day, so the valid range ends one below it.
  EXPECT_FALSE(DecodeTime(kMsPerDay, h, m, s, z));
}

TEST(DateTime, DateTimePartsRoundTripIncludingBefore1900) {
  // The platform's date-time keeps the time of day as a positive fraction
  // even for negative day counts.
  std::int32_t day = 0, ms = 0;
  ASSERT_TRUE(DateTimeToParts(-1.25, day, ms));
  EXPECT_EQ(day, kDateDelta - 1);
  EXPECT_EQ(ms, kMsPerDay / 4);
  EXPECT_DOUBLE_EQ(DateTimeFromParts(kDateDelta - 1, kMsPerDay / 4), -1.25);
  EXPECT_DOUBLE_EQ(DateTimeFromParts(kDateDelta, kMsPerDay / 2), 0.5);

  std::mt19937 rng(99);
  std::uniform_int_distribution<std::int32_t> anyDay(kMinDayNumber, kMaxDayNumber);
  std::uniform_int_distribution<std::int32_t> anyMs(0, kMsPerDay - 1);
  for (int i = 0; i < 20000; ++i) {
    const std::int32_t d = anyDay(rng);
    const std::int32_t t = anyMs(rng);
    std::int32_t d2 = 0, t2 = 0;
    // Exact equality holds only if the fraction is rounded to the nearest millisecond. Near the
    // year 9999 neighbouring doubles are about 0.04 ms apart, so truncating could land one
    // millisecond low.
    ASSERT_TRUE(DateTimeToParts(DateTimeFromParts(d, t), d2, t2));
    ASSERT_EQ(d2, d);
    ASSERT_EQ(t2, t);
  }
  EXPECT_FALSE(DateTimeToParts(std::nan(""), day, ms));
  EXPECT_FALSE(DateTimeToParts(INFINITY, day, ms));
  // Finite, but far outside any day number; it has to be refused before a conversion to an integer
  // type, which would be undefined.
  EXPECT_FALSE(DateTimeToParts(1e300, day, ms));
}

TEST(DateTime, TimestampsRoundTrip) {
  std::int32_t day = 0, ms = 0;
  ASSERT_TRUE(DecodeTimestamp(EncodeTimestamp(kMaxDayNumber, kMsPerDay - 1), day, ms));
  EXPECT_EQ(day, kMaxDayNumber);
  EXPECT_EQ(ms, kMsPerDay - 1);
  ASSERT_TRUE(DecodeTimestamp(EncodeTimestamp(1, 0), day, ms));
  EXPECT_EQ(day, 1);
  EXPECT_EQ(ms, 0);
  // Fractional milliseconds are rounded; rounding up to the next day moves
  // to that day.
  ASSERT_TRUE(DecodeTimestamp(EncodeTimestamp(100, kMsPerDay - 1) + 0.6, day, ms));
  EXPECT_EQ(day, 101);
  EXPECT_EQ(ms, 0);
  EXPECT_FALSE(DecodeTimestamp(std::nan(""), day, ms));
  EXPECT_FALSE(DecodeTimestamp(-INFINITY, day, ms));
  EXPECT_FALSE(DecodeTimestamp(1e300, day, ms));
}

// Expected values are A minus B in whole units, cut toward zero, so swapping the two moments only
// flips the sign.
struct ApartCase {
  std::int32_t dayA, msA, dayB, msB;
  std::int64_t seconds, hours, days, weeks;
};

TEST(DateTime, WholeUnitsApartWithMixedSigns) {
  const ApartCase cases[] = {
      // Half a second across midnight: the day difference is +1, the time
      // difference almost -1 day; the whole seconds are 0, not 1.
      {2, 0, 1, kMsPerDay - 500, 0, 0, 0, 0},
      {1, kMsPerDay - 500, 2, 0, 0, 0, 0, 0},
      // 1.5 seconds across midnight.
      {2, 1000, 1, kMsPerDay - 500, 1, 0, 0, 0},
      {1, kMsPerDay - 500, 2, 1000, -1, 0, 0, 0},
      // 6 days 23 hours: not 7 days, not a week.
      {10, 3600000, 3, 7200000, 6 * 86400 + 23 * 3600, 6 * 24 + 23, 6, 0},
      {3, 7200000, 10, 3600000, -(6 * 86400 + 23 * 3600), -(6 * 24 + 23), -6, 0},
      // Exactly two weeks.
      {kDateDelta + 14, 5, kDateDelta, 5, 14 * 86400, 14 * 24, 14, 2},
      // Before 1900, where date-times are negative.
      {kDateDelta - 1000, 1000, kDateDelta - 1001, kMsPerDay - 1000, 2, 0, 0, 0},
      {kDateDelta - 10, 0, kDateDelta + 10, 0, -20 * 86400, -20 * 24, -20, -2},
  };
  for (const ApartCase& c : cases) {
    const double a = DateTimeFromParts(c.dayA, c.msA);
    const double b = DateTimeFromParts(c.dayB, c.msB);
    SCOPED_TRACE(::testing::Message() << c.dayA << "/" << c.msA << " - " << c.dayB << "/" << c.msB);
    // Subtracting the raw doubles would not do before 1900, where the fraction still counts
    // forward. In the two-second case a is about -1000.00001 and b about -1001.99999, which differ
    // by almost two days.
    EXPECT_EQ(WholeSecondsApart(a, b), c.seconds);
    EXPECT_EQ(WholeHoursApart(a, b), c.hours);
    EXPECT_EQ(WholeDaysApart(a, b), c.days);
    EXPECT_EQ(WholeWeeksApart(a, b), c.weeks);
  }
}

TEST(DateTime, WholeUnitsApartMatchTotalMillisecondsAtRandom) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::int32_t> anyDay(kMinDayNumber, kMaxDayNumber);
  std::uniform_int_distribution<std::int32_t> nearDay(-3, 3);
  std::uniform_int_distribution<std::int32_t> anyMs(0, kMsPerDay - 1);
  for (int i = 0; i < 20000; ++i) {
    const std::int32_t da = anyDay(rng);
    // Every other pair lies at most three days apart, where signs and partial days matter most;
    // the clamp keeps the neighbour a valid day number.
    const std::int32_t db = (i % 2 == 0) ? std::clamp(da + nearDay(rng), 1, kMaxDayNumber) : anyDay(rng);
    const std::int32_t ma = anyMs(rng), mb = anyMs(rng);
    const std::int64_t total =
        (static_cast<std::int64_t>(da) * kMsPerDay + ma) - (static_cast<std::int64_t>(db) * kMsPerDay + mb);
    const double a = DateTimeFromParts(da, ma), b = DateTimeFromParts(db, mb);
    // Integer division also cuts toward zero: -1500 ms gives -1 second, not -2.
    ASSERT_EQ(WholeSecondsApart(a, b), total / 1000);
    ASSERT_EQ(WholeHoursApart(a, b), total / 3600000);
    ASSERT_EQ(WholeDaysApart(a, b), total / kMsPerDay);
    ASSERT_EQ(WholeWeeksApart(a, b), total / kMsPerDay / 7);
  }
  EXPECT_EQ(WholeSecondsApart(std::nan(""), 1.0), 0);
}

TEST(DateTime, LastFridayOfTheMonth) {
  // January 2021: Fridays are the 1st, 8th, 15th, 22nd and 29th.
  for (int d = 1; d <= 31; ++d) {
    std::int32_t day = 0;
    ASSERT_TRUE(TryEncodeDate(2021, 1, d, day));
    // Weekday 6 is Friday on the Sunday-is-1 scale. Code 36 means the last such day and 35 the
    // fourth, so a month with five Fridays must tell the 22nd from the 29th.
    EXPECT_EQ(MatchesMonthWeekday(36, 6, day), d == 29) << d;
    EXPECT_EQ(MatchesMonthWeekday(32, 6, day), d == 1) << d;
    EXPECT_EQ(MatchesMonthWeekday(35, 6, day), d == 22) << d;
  }
}

TEST(DateTime, MonthWeekdayCodesAgainstCounting) {
  // Includes a 28-day February, where each weekday occurs four times and codes 35 and 36 pick the
  // same day, along with leap and century Februaries and both ends of the range.
  const int months[][2] = {{2024, 2}, {2023, 2}, {2021, 1}, {1, 1}, {9999, 12}, {1900, 2}, {2000, 2}};
  for (const auto& ym : months) {
    const int dim = DaysInMonth(ym[0], ym[1]);
    for (int d = 1; d <= dim; ++d) {
      std::int32_t day = 0;
      ASSERT_TRUE(TryEncodeDate(ym[0], ym[1], d, day));
      const int weekday = DayOfWeek(day);
      int occurrence = 0, total = 0;
      for (int k = 1; k <= dim; ++k) {
        std::int32_t other = 0;
        TryEncodeDate(ym[0], ym[1], k, other);
        if (DayOfWeek(other) == weekday) {
          ++total;
          // Counts matching weekdays up to and including d, giving its position in the month,
          // while total covers the whole month.
          if (k <= d) ++occurrence;
        }
      }
      // Both loops overrun the meaningful values on purpose: codes 30, 31, 37 and 38 and weekdays
      // 0 and 8 must match nothing.
      for (int code = 30; code <= 38; ++code) {
        for (int wd = 0; wd <= 8; ++wd) {
          bool expected = false;
          if (wd == weekday) {
            if (code >= 32 && code <= 35) expected = occurrence == code - 31;
            if (code == 36) expected = occurrence == total;
          }
          ASSERT_EQ(MatchesMonthWeekday(code, wd, day), expected)
              << ym[0] << "-" << ym[1] << "-" << d << " code " << code << " weekday " << wd;
        }
      }
    }
  }
}

// ISO week by the Thursday rule, independent of the week-one-start method.
int ReferenceIsoWeek(std::int32_t dayNumber) {
  const sys_days date{days{dayNumber - kUnixEpochDayNumber}};
  const unsigned iso = weekday{date}.iso_encoding();
  // A week belongs to the year that holds its Thursday. For Friday 2021-01-01 this steps back to
  // 2020-12-31, 365 days after 1 January, and 365 / 7 + 1 gives week 53.
  const sys_days thursday = date + days{4 - static_cast<int>(iso)};
  const year_month_day ymd{thursday};
  const sys_days jan1{ymd.year() / January / 1};
  return static_cast<int>((thursday - jan1).count() / 7 + 1);
}

TEST(DateTime, IsoWeeks) {
  std::int32_t day = 0;
  ASSERT_TRUE(TryEncodeDate(2021, 1, 1, day));
  EXPECT_EQ(IsoWeekNumber(day), 53);
  ASSERT_TRUE(TryEncodeDate(2021, 1, 4, day));
  EXPECT_EQ(IsoWeekNumber(day), 1);
  EXPECT_EQ(IsoWeekOneStart(2021), day);
  ASSERT_TRUE(TryEncodeDate(2020, 1, 1, day));  // a Wednesday
  std::int32_t start = 0;
  ASSERT_TRUE(TryEncodeDate(2019, 12, 30, start));
  // Week one can begin in the previous calendar year: its Monday here is 30 December 2019.
  EXPECT_EQ(IsoWeekOneStart(2020), start);

  std::mt19937 rng(11);
  std::uniform_int_distribution<std::int32_t> anyDay(kMinDayNumber, kMaxDayNumber);
  std::vector<std::int32_t> days = {1, 2, 3, 7, 8, kMaxDayNumber - 7, kMaxDayNumber};
  for (int i = 0; i < 20000; ++i) days.push_back(anyDay(rng));
  for (std::int32_t d : days) ASSERT_EQ(IsoWeekNumber(d), ReferenceIsoWeek(d)) << d;
  // Years beyond 9999 and before 1 are only neighbours here; no overflow.
  EXPECT_GT(IsoWeekOneStart(10000), kMaxDayNumber);
  EXPECT_LE(IsoWeekOneStart(1), 1);
}

TEST(DateTime, ClocksAgreeWithTheSystem) {
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Sampled between two system clock readings, so the result must lie between them however slowly
  // the test runs.
  const double now = UtcNow();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const double lo = static_cast<double>(before) / kMsPerDay + (kUnixEpochDayNumber - kDateDelta);
  const double hi = static_cast<double>(after) / kMsPerDay + (kUnixEpochDayNumber - kDateDelta);
  // The slack, under a tenth of a millisecond, absorbs rounding in the division to days.
  EXPECT_GE(now, lo - 1e-9);
  EXPECT_LE(now, hi + 1e-9);

  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  const int year = CurrentYear();
  // The year is read after t was taken, so New Year may pass in between; the second alternative
  // allows for that.
  EXPECT_TRUE(year == local.tm_year + 1900 || year == local.tm_year + 1901);
  int y, m, d;
  ASSERT_TRUE(DecodeDate(CurrentLocalDate(), y, m, d));
  const std::int32_t ms = CurrentLocalTime();
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, kMsPerDay);
}

}  // namespace
}  // namespace korvel
