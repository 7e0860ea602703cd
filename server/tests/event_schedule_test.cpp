/*
 * Checks IsEventDue against a table of events, each paired with a current time, a previous check
 * time and the expected answer. Each row starts from one base event, open around the test's Monday
 * from 9:00 to 17:00, and changes just the fields its case is about. Date-times are doubles that
 * count days, with the time of day as the fraction, and small helpers build them from civil dates
 * and clock times. No state passes from row to row.
 */
#include "server/event_schedule.h"

#include <gtest/gtest.h>

#include "foundation/date_time.h"

namespace korvel {
namespace {

std::int32_t Day(int year, int month, int day) {
  return static_cast<std::int32_t>(DayNumberFromCivil(year, month, day));
}

// Works in whole milliseconds of the day: 9:00:40 becomes (540 * 60 + 40) * 1000 = 32440000, which
// fits an int.
double At(std::int32_t day, int hour, int minute, int second = 0) {
  return DateTimeFromParts(day, ((hour * 60 + minute) * 60 + second) * 1000);
}

// A time of day alone: the fraction of a date-time.
double TimeOnly(int hour, int minute, int second = 0) {
  // The divisor must be floating: 9:00 is 32400 / 86400.0 = 0.375, where an integer division would
  // give 0.
  return ((hour * 60 + minute) * 60 + second) / 86400.0;
}

double DateOnly(std::int32_t day) { return DateTimeFromParts(day, 0); }

// Monday 14 December 2026; the 16th is a Wednesday.
const std::int32_t kMonday = Day(2026, 12, 14);

// LastRun and DayFlags keep their defaults, so a row that needs an earlier run or weekly days sets
// them itself.
TConfigEvent Base(std::uint8_t kind) {
  TConfigEvent e;
  e.Kind = kind;
  e.StartDate = DateOnly(kMonday - 100);
  e.EndDate = DateOnly(kMonday + 100);
  e.StartTime = TimeOnly(9, 0);
  e.EndTime = TimeOnly(17, 0);
  e.Interval = 1;
  // With all months on, a monthly row depends on its day alone; index 11 is December.
  e.MonthFlags.fill(1);
  return e;
}

struct TCase {
  const char* What;
  TConfigEvent Event;
  double Now;
  double Previous;  // 0: one minute before now
  bool Due;
};

// The event comes in by value, so the change touches a copy made for one row.
TConfigEvent With(TConfigEvent e, auto change) {
  change(e);
  return e;
}

TEST(EventSchedule, DueTable) {
  // The rows rest on Monday being weekday 2, so another numbering stops the test here. DayFlags
  // begins at Sunday, which puts Monday at index 1 and Wednesday at index 3, while Weekday holds
  // the number itself.
  ASSERT_EQ(DayOfWeek(kMonday), 2);
  const std::int32_t wed = kMonday + 2;
  // DayCode 32 and 33 mean the first and second Weekday of the month: the Mondays of December 2026
  // start on the 7th and 14th, so 33 matches the 14th. The two-week rows count calendar weeks, not
  // days since the last run: after Wednesday the 16th, Monday the 21st is refused but Monday the
  // 28th is due, only 12 days later. Rows with seconds give their own previous time, since a short
  // window can open and close between two checks.
  const TCase cases[] = {
      {"once, never ran, inside both windows", Base(ekOnce), At(kMonday, 10, 0), 0, true},
      {"once, ran before", With(Base(ekOnce), [](auto& e) { e.LastRun = At(kMonday - 5, 9, 0); }),
       At(kMonday, 10, 0), 0, false},
      {"once, before the time window", Base(ekOnce), At(kMonday, 8, 0), 0, false},
      {"once, after the date window",
       With(Base(ekOnce), [](auto& e) { e.EndDate = DateOnly(kMonday - 1); }), At(kMonday, 10, 0), 0, false},
      {"once, before the date window",
       With(Base(ekOnce), [](auto& e) { e.StartDate = DateOnly(kMonday + 1); }), At(kMonday, 10, 0), 0,
       false},
      {"start = end is hit by the check after it",
       With(Base(ekOnce), [](auto& e) { e.EndTime = e.StartTime; }), At(kMonday, 9, 0, 40),
       At(kMonday, 8, 59, 40), true},
      {"start = end already passed at the previous check",
       With(Base(ekOnce), [](auto& e) { e.EndTime = e.StartTime; }), At(kMonday, 9, 1, 10),
       At(kMonday, 9, 0, 10), false},
      {"a 20-second window between two checks",
       With(Base(ekOnce), [](auto& e) { e.EndTime = TimeOnly(9, 0, 20); }), At(kMonday, 9, 0, 50),
       At(kMonday, 8, 59, 50), true},
      {"across midnight, after midnight",
       With(Base(ekOnce), [](auto& e) { e.StartTime = TimeOnly(23, 0); e.EndTime = TimeOnly(1, 0); }),
       At(kMonday, 0, 30), 0, true},
      {"across midnight, before midnight",
       With(Base(ekOnce), [](auto& e) { e.StartTime = TimeOnly(23, 0); e.EndTime = TimeOnly(1, 0); }),
       At(kMonday, 23, 30), 0, true},
      {"across midnight, midday",
       With(Base(ekOnce), [](auto& e) { e.StartTime = TimeOnly(23, 0); e.EndTime = TimeOnly(1, 0); }),
       At(kMonday, 12, 0), 0, false},
      {"hourly, two hours after the last run",
       With(Base(ekHourly), [](auto& e) { e.Interval = 2; e.LastRun = At(kMonday, 9, 30); }),
       At(kMonday, 11, 30), 0, true},
      {"hourly, a minute short of two hours",
       With(Base(ekHourly), [](auto& e) { e.Interval = 2; e.LastRun = At(kMonday, 9, 30); }),
       At(kMonday, 11, 29), 0, false},
      {"daily, ran yesterday at the start",
       With(Base(ekDaily), [](auto& e) { e.LastRun = At(kMonday - 1, 9, 0); }), At(kMonday, 9, 0),
       0, true},
      {"daily, ran today",
       With(Base(ekDaily), [](auto& e) { e.LastRun = At(kMonday, 9, 0); }), At(kMonday, 9, 5), 0,
       false},
      {"weekly Mon+Wed, ran Monday, now Wednesday",
       With(Base(ekWeekly), [](auto& e) { e.DayFlags = {0, 1, 0, 1, 0, 0, 0}; e.LastRun = At(kMonday, 9, 0); }),
       At(wed, 9, 0), 0, true},
      {"weekly Mon+Wed, ran Wednesday, still Wednesday",
       With(Base(ekWeekly), [wed](auto& e) { e.DayFlags = {0, 1, 0, 1, 0, 0, 0}; e.LastRun = At(wed, 9, 0); }),
       At(wed, 10, 0), 0, false},
      {"weekly Mon+Wed, Tuesday is not flagged",
       With(Base(ekWeekly), [](auto& e) { e.DayFlags = {0, 1, 0, 1, 0, 0, 0}; }),
       At(kMonday + 1, 10, 0), 0, false},
      {"every 2 weeks, next week is skipped",
       With(Base(ekWeekly), [wed](auto& e) { e.Interval = 2; e.DayFlags = {0, 1, 0, 1, 0, 0, 0}; e.LastRun = At(wed, 9, 0); }),
       At(kMonday + 7, 9, 0), 0, false},
      {"every 2 weeks, the week after next runs",
       With(Base(ekWeekly), [wed](auto& e) { e.Interval = 2; e.DayFlags = {0, 1, 0, 1, 0, 0, 0}; e.LastRun = At(wed, 9, 0); }),
       At(kMonday + 14, 9, 0), 0, true},
      {"monthly on the 14th",
       With(Base(ekMonthly), [](auto& e) { e.DayCode = 14; }), At(kMonday, 9, 0), 0, true},
      {"monthly on the 14th, ran today already",
       With(Base(ekMonthly), [](auto& e) { e.DayCode = 14; e.LastRun = At(kMonday, 9, 0); }),
       At(kMonday, 9, 1), 0, false},
      {"monthly on the 14th, last month's run",
       With(Base(ekMonthly), [](auto& e) { e.DayCode = 14; e.LastRun = At(Day(2026, 11, 14), 9, 0); }),
       At(kMonday, 9, 1), 0, true},
      {"monthly on the 14th, the 15th",
       With(Base(ekMonthly), [](auto& e) { e.DayCode = 14; }), At(kMonday + 1, 9, 0), 0, false},
      {"monthly, December not flagged",
       With(Base(ekMonthly), [](auto& e) { e.DayCode = 14; e.MonthFlags[11] = 0; }),
       At(kMonday, 9, 0), 0, false},
      {"monthly day 31 in a month of 30 days",
       With(Base(ekMonthly), [](auto& e) { e.DayCode = 31; }), At(Day(2026, 11, 30), 9, 0), 0,
       false},
      {"monthly second Monday",
       With(Base(ekMonthly), [](auto& e) { e.DayCode = 33; e.Weekday = 2; }), At(kMonday, 9, 0), 0,
       true},
      {"monthly first Monday is not the 14th",
       With(Base(ekMonthly), [](auto& e) { e.DayCode = 32; e.Weekday = 2; }), At(kMonday, 9, 0), 0,
       false},
      {"monthly outside the time window",
       With(Base(ekMonthly), [](auto& e) { e.DayCode = 14; }), At(kMonday, 18, 0), 0, false},
  };
  for (const TCase& c : cases) {
    // One minute as a fraction of a day.
    const double previous = c.Previous != 0 ? c.Previous : c.Now - 60.0 / 86400.0;
    // EXPECT lets the remaining rows run after a mismatch, and the row's text tells which one
    // failed.
    EXPECT_EQ(IsEventDue(c.Event, c.Now, previous), c.Due) << c.What;
  }
}

}  // namespace
}  // namespace korvel
