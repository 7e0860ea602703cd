#pragma once

// Calendar arithmetic and the engine's three time forms:
//  - day number: int32, 1 January of year 1 is day 1 (proleptic Gregorian);
//    the stored form of dates;
//  - milliseconds of the day: int32 0..86,399,999; the stored form of times;
//  - timestamp: double, day number x 86,400,000 + milliseconds of the day;
//  - date-time: the platform's double of days since 30 December 1899 with
//    the time of day as the fraction. As on the platform, the fraction of a
//    negative date-time is taken as a positive time of day (-1.25 is
//    29 December 1899 06:00), so composing a date and a time is not a plain
//    addition before 1900; DateTimeFromParts does it right.
//
// Calendar helpers work for any int32 day number in 64-bit arithmetic, so
// neighbouring years of 1 and 9999 (week numbers, last weekdays) cannot
// overflow; text and encode/decode are limited to years 1..9999.

#include <cstdint>

namespace korvel {

inline constexpr std::int32_t kDateDelta = 693594;       // 30 December 1899
inline constexpr std::int32_t kMsPerDay = 86'400'000;
inline constexpr std::int32_t kMinDayNumber = 1;         // 1 January 1
inline constexpr std::int32_t kMaxDayNumber = 3'652'059; // 31 December 9999
inline constexpr std::int32_t kUnixEpochDayNumber = 719'163;  // 1 January 1970

bool IsLeapYear(std::int64_t year);
// 28..31; 0 for a month outside 1..12.
int DaysInMonth(std::int64_t year, int month);

bool IsValidDate(int year, int month, int day);  // years 1..9999
bool TryEncodeDate(int year, int month, int day, std::int32_t& dayNumber);
// False (and zeros) outside kMinDayNumber..kMaxDayNumber.
bool DecodeDate(std::int32_t dayNumber, int& year, int& month, int& day);

bool IsValidTime(int hour, int minute, int second, int millisecond);
bool TryEncodeTime(int hour, int minute, int second, int millisecond, std::int32_t& ms);
// False (and zeros) outside 0..86,399,999.
bool DecodeTime(std::int32_t ms, int& hour, int& minute, int& second, int& millisecond);

// Native timestamp from its parts, and back: the milliseconds are rounded to
// a whole number first; false for a non-finite value or a day number beyond
// int32.
double EncodeTimestamp(std::int32_t dayNumber, std::int32_t ms);
bool DecodeTimestamp(double timestamp, std::int32_t& dayNumber, std::int32_t& ms);

// Platform date-time from a day number and milliseconds of the day, and back
// (rounded to the millisecond, a time that rounds to 24:00 moves to the next
// day); false for a non-finite value or a day number beyond int32.
double DateTimeFromParts(std::int32_t dayNumber, std::int32_t ms);
bool DateTimeToParts(double dateTime, std::int32_t& dayNumber, std::int32_t& ms);

// The current UTC date-time.
double UtcNow();
// The current local date-time, date and time of day (the process's time zone).
double LocalNow();
std::int32_t CurrentLocalDate();
std::int32_t CurrentLocalTime();
// The year of the current local date.
int CurrentYear();

// (a - b) truncated toward zero, computed from the total milliseconds of each
// date-time so mixed-sign day and time differences cannot be off by one. A
// non-finite argument counts as 0 apart.
std::int64_t WholeSecondsApart(double a, double b);
std::int64_t WholeHoursApart(double a, double b);
std::int64_t WholeDaysApart(double a, double b);
std::int64_t WholeWeeksApart(double a, double b);

// 1 Sunday .. 7 Saturday.
int DayOfWeek(std::int32_t dayNumber);
// 1 Monday .. 7 Sunday.
int IsoDayOfWeek(std::int32_t dayNumber);
// 1 for 1 January.
int DayOfYear(std::int32_t dayNumber);
// The year, month and day of any day number (no range limit).
void CivilFromDayNumber(std::int64_t dayNumber, std::int64_t& year, int& month, int& day);
// The day number of any proleptic Gregorian date (no range limit).
std::int64_t DayNumberFromCivil(std::int64_t year, int month, int day);

// Day code 32 first, 33 second, 34 third, 35 fourth, 36 last occurrence of
// `weekday` (1 Sunday .. 7 Saturday) in the date's month; any other code or
// weekday gives false.
bool MatchesMonthWeekday(int code, int weekday, std::int32_t dayNumber);

// The Monday that starts ISO week 1 of the year.
std::int64_t IsoWeekOneStart(std::int64_t year);
// The ISO 8601 week number, 1..53.
int IsoWeekNumber(std::int32_t dayNumber);

}  // namespace korvel
