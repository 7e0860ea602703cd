/*
 * Converts between civil dates, times of day and the numeric time forms, reads the clock, and
 * answers weekday, week and difference questions. Date work meets in one pair of inverse
 * functions, DayNumberFromCivil and CivilFromDayNumber, which shift day numbers to and from a
 * count starting at 1 January 1970. Differences between date-times go through DateTimeToParts and
 * are taken in whole milliseconds. No state is kept between calls; the current-time functions read
 * the system clock afresh each time.
 */
#include "foundation/date_time.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

namespace korvel {

namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Rounds toward minus infinity where plain division truncates toward zero, so values before an
// epoch land in the right day or second: -1 ms over 1000 gives second -1, and FloorMod then gives
// 999 ms.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

// Days between 1 January 1970 and the civil date (H. Hinnant's algorithm).
std::int64_t DaysFromUnixEpoch(std::int64_t year, int month, int day) {
  // Counting the year from 1 March puts the leap day last, so month lengths before it never depend
  // on the year. January and February therefore belong to the previous year.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(year, 400);
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t shiftedMonth = month > 2 ? month - 3 : month + 9;
  // The fraction yields the days before each month counted from March: 0 for March, 155 / 5 = 31
  // for April, 308 / 5 = 61 for May.
  const std::int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void CivilFromUnixEpochDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
  days += 719468;
  const std::int64_t era = FloorDiv(days, 146097);
  const std::int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days already passed so that dividing by 365 gives the year within the
  // 400-year cycle. The last term matters on the cycle's final day, 146096: without it the result
  // would be 400 instead of 399.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

int IsoDayOfWeek64(std::int64_t dayNumber) {
  // Day 1 (1 January of year 1) is a Monday.
  return static_cast<int>(FloorMod(dayNumber - 1, 7)) + 1;
}

// Total milliseconds of a date-time; false when it is not finite.
bool TotalMilliseconds(double dateTime, std::int64_t& total) {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  if (!DateTimeToParts(dateTime, day, ms)) return false;
  total = static_cast<std::int64_t>(day) * kMsPerDay + ms;
  return true;
}

// Works on whole milliseconds because the fraction of a negative date-time runs forward in time,
// so subtracting the doubles directly would give a wrong span.
std::int64_t MillisecondsApart(double a, double b) {
  std::int64_t ta = 0;
  std::int64_t tb = 0;
  if (!TotalMilliseconds(a, ta) || !TotalMilliseconds(b, tb)) return 0;
  return ta - tb;
}

// Local calendar date and time of day now, in the process's time zone.
void LocalParts(std::int32_t& dayNumber, std::int32_t& ms) {
  const auto now = std::chrono::system_clock::now();
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Floor division pairs with the FloorMod below: together they keep the milliseconds in 0..999
  // even for a clock set before 1970.
  const std::time_t seconds = static_cast<std::time_t>(FloorDiv(sinceEpoch, 1000));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    // No time zone information: UTC is the best answer left.
    dayNumber = static_cast<std::int32_t>(FloorDiv(sinceEpoch, kMsPerDay) + kUnixEpochDayNumber);
    ms = static_cast<std::int32_t>(FloorMod(sinceEpoch, kMsPerDay));
    return;
  }
  dayNumber = static_cast<std::int32_t>(
      DayNumberFromCivil(static_cast<std::int64_t>(local.tm_year) + 1900, local.tm_mon + 1, local.tm_mday));
  // Without the cap, 23:59:60 would give 86,400,000 ms or more, outside the range of a time of
  // day.
  const int seconds60 = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second reads as :59
  ms = ((local.tm_hour * 60 + local.tm_min) * 60 + seconds60) * 1000 +
       static_cast<std::int32_t>(FloorMod(sinceEpoch, 1000));
}

}  // namespace

bool IsLeapYear(std::int64_t year) {
  return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

bool IsValidDate(int year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

// On failure the output keeps its old value, unlike DecodeDate, which zeroes its outputs.
bool TryEncodeDate(int year, int month, int day, std::int32_t& dayNumber) {
  if (!IsValidDate(year, month, day)) return false;
  dayNumber = static_cast<std::int32_t>(DayNumberFromCivil(year, month, day));
  return true;
}

bool DecodeDate(std::int32_t dayNumber, int& year, int& month, int& day) {
  if (dayNumber < kMinDayNumber || dayNumber > kMaxDayNumber) {
    year = month = day = 0;
    return false;
  }
  std::int64_t y = 0;
  CivilFromDayNumber(dayNumber, y, month, day);
  year = static_cast<int>(y);
  return true;
}

bool IsValidTime(int hour, int minute, int second, int millisecond) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 &&
         millisecond >= 0 && millisecond < 1000;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, std::int32_t& ms) {
  if (!IsValidTime(hour, minute, second, millisecond)) return false;
  ms = ((hour * 60 + minute) * 60 + second) * 1000 + millisecond;
  return true;
}

bool DecodeTime(std::int32_t ms, int& hour, int& minute, int& second, int& millisecond) {
  if (ms < 0 || ms >= kMsPerDay) {
    hour = minute = second = millisecond = 0;
    return false;
  }
  millisecond = ms % 1000;
  ms /= 1000;
  second = ms % 60;
  ms /= 60;
  minute = ms % 60;
  hour = ms / 60;
  return true;
}

double EncodeTimestamp(std::int32_t dayNumber, std::int32_t ms) {
  // The cast comes first because the product leaves int32 from day 25 on.
  return static_cast<double>(dayNumber) * kMsPerDay + ms;
}

bool DecodeTimestamp(double timestamp, std::int32_t& dayNumber, std::int32_t& ms) {
  // Beyond this no int32 day number can hold the result (and llround could
  // overflow).
  constexpr double kLimit = 2.0e17;
  if (!std::isfinite(timestamp) || std::fabs(timestamp) > kLimit) return false;
  const std::int64_t total = std::llround(timestamp);
  // Flooring keeps the time of day non-negative: timestamp -1 is day -1 at 86,399,999 ms.
  const std::int64_t day = FloorDiv(total, kMsPerDay);
  if (day < kInt32Min || day > kInt32Max) return false;
  dayNumber = static_cast<std::int32_t>(day);
  ms = static_cast<std::int32_t>(FloorMod(total, kMsPerDay));
  return true;
}

double DateTimeFromParts(std::int32_t dayNumber, std::int32_t ms) {
  const double days = static_cast<double>(static_cast<std::int64_t>(dayNumber) - kDateDelta);
  const double fraction = static_cast<double>(ms) / kMsPerDay;
  // Before day kDateDelta the time is subtracted, since the fraction counts as positive time: 29
  // December 1899 06:00 is -1 - 0.25 = -1.25.
  return days >= 0 ? days + fraction : days - fraction;
}

bool DateTimeToParts(double dateTime, std::int32_t& dayNumber, std::int32_t& ms) {
  // The bound lies beyond the int32 day range, so the casts below cannot overflow; the exact range
  // is checked after rounding.
  if (!std::isfinite(dateTime) || std::fabs(dateTime) > 3.0e9) return false;
  const double whole = std::trunc(dateTime);
  const double fraction = std::fabs(dateTime - whole);
  std::int64_t milliseconds = std::llround(fraction * kMsPerDay);
  std::int64_t day = static_cast<std::int64_t>(whole) + kDateDelta;
  // A fraction just under 1 can round to 86,400,000 ms, which is midnight of the next day. Adding
  // a day is right for negative values too, because their time of day also runs forward.
  if (milliseconds >= kMsPerDay) {
    milliseconds = 0;
    ++day;
  }
  if (day < kInt32Min || day > kInt32Max) return false;
  dayNumber = static_cast<std::int32_t>(day);
  ms = static_cast<std::int32_t>(milliseconds);
  return true;
}

double UtcNow() {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  const auto day = static_cast<std::int32_t>(FloorDiv(sinceEpoch, kMsPerDay) + kUnixEpochDayNumber);
  const auto ms = static_cast<std::int32_t>(FloorMod(sinceEpoch, kMsPerDay));
  return DateTimeFromParts(day, ms);
}

// Date and time come from one clock reading. Calling CurrentLocalDate and CurrentLocalTime
// separately can straddle midnight and pair the old date with the new time.
double LocalNow() {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  LocalParts(day, ms);
  return DateTimeFromParts(day, ms);
}

std::int32_t CurrentLocalDate() {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  LocalParts(day, ms);
  return day;
}

std::int32_t CurrentLocalTime() {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  LocalParts(day, ms);
  return ms;
}

int CurrentYear() {
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  CivilFromDayNumber(CurrentLocalDate(), year, month, day);
  return static_cast<int>(year);
}

std::int64_t WholeSecondsApart(double a, double b) { return MillisecondsApart(a, b) / 1000; }
std::int64_t WholeHoursApart(double a, double b) { return MillisecondsApart(a, b) / 3'600'000; }
std::int64_t WholeDaysApart(double a, double b) { return MillisecondsApart(a, b) / kMsPerDay; }
// Truncating twice equals truncating once: 13.9 days becomes 13, then 1 week.
std::int64_t WholeWeeksApart(double a, double b) { return WholeDaysApart(a, b) / 7; }

int DayOfWeek(std::int32_t dayNumber) {
  // Day 1 is a Monday, so 1 % 7 + 1 = 2; day 7, a Sunday, gives 1.
  return static_cast<int>(FloorMod(dayNumber, 7)) + 1;
}

int IsoDayOfWeek(std::int32_t dayNumber) { return IsoDayOfWeek64(dayNumber); }

int DayOfYear(std::int32_t dayNumber) {
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  CivilFromDayNumber(dayNumber, year, month, day);
  return static_cast<int>(dayNumber - DayNumberFromCivil(year, 1, 1) + 1);
}

void CivilFromDayNumber(std::int64_t dayNumber, std::int64_t& year, int& month, int& day) {
  CivilFromUnixEpochDays(dayNumber - kUnixEpochDayNumber, year, month, day);
}

std::int64_t DayNumberFromCivil(std::int64_t year, int month, int day) {
  return DaysFromUnixEpoch(year, month, day) + kUnixEpochDayNumber;
}

bool MatchesMonthWeekday(int code, int weekday, std::int32_t dayNumber) {
  if (code < 32 || code > 36 || weekday < 1 || weekday > 7) return false;
  if (DayOfWeek(dayNumber) != weekday) return false;
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  CivilFromDayNumber(dayNumber, year, month, day);
  // The last occurrence is the one with no same weekday a week later: in a 30-day month the 24th
  // qualifies (31 > 30), the 23rd does not.
  if (code == 36) return day + 7 > DaysInMonth(year, month);
  // Days 1 to 7 hold the first occurrence, 8 to 14 the second, so the 15th gives 14 / 7 = 2, code
  // 34. A fifth occurrence, day 29 or later, gives 4 and matches code 36 alone.
  return (day - 1) / 7 == code - 32;
}

std::int64_t IsoWeekOneStart(std::int64_t year) {
  const std::int64_t january1 = DayNumberFromCivil(year, 1, 1);
  const std::int64_t firstMonday = january1 + (8 - IsoDayOfWeek64(january1)) % 7;
  // Week 1 is the week containing 4 January. If 1 January is a Friday, the first Monday is the 4th
  // and starts it; if a Thursday, the first Monday is the 5th, so the week began on 29 December.
  return firstMonday <= january1 + 3 ? firstMonday : firstMonday - 7;
}

int IsoWeekNumber(std::int32_t dayNumber) {
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  CivilFromDayNumber(dayNumber, year, month, day);
  const std::int64_t own = IsoWeekOneStart(year);
  const std::int64_t next = IsoWeekOneStart(year + 1);
  std::int64_t base = own;
  // Days around New Year may belong to a neighbouring year's weeks. 1 January 2021 precedes that
  // year's week 1 (4 January), so it counts from 30 December 2019: day 369, which rounds up to
  // week 53.
  if (dayNumber >= next) {
    base = next;
  } else if (dayNumber < own) {
    base = IsoWeekOneStart(year - 1);
  }
  const std::int64_t n = dayNumber - base + 1;
  return static_cast<int>(n / 7 + (n % 7 != 0 ? 1 : 0));
}

}  // namespace korvel
