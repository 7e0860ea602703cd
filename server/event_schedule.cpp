#include "server/event_schedule.h"

#include "foundation/date_time.h"

namespace korvel {

namespace {

std::int32_t TimeOfDayMs(double dateTime) {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  if (!DateTimeToParts(dateTime, day, ms)) return 0;
  return ms;
}

std::int32_t DayOf(double dateTime) {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  if (!DateTimeToParts(dateTime, day, ms)) return 0;
  return day;
}

bool Inside(std::int32_t startMs, std::int32_t endMs, std::int32_t t) {
  if (startMs <= endMs) return startMs <= t && t <= endMs;
  return t >= startMs || t <= endMs;  // across midnight
}

bool DateWindowHolds(const TConfigEvent& e, std::int32_t today) {
  return DayOf(e.StartDate) <= today && today <= DayOf(e.EndDate);
}

// The Sunday that starts the week of a day.
std::int32_t WeekStart(std::int32_t day) { return day - (DayOfWeek(day) - 1); }

}  // namespace

bool TimeWindowHit(std::int32_t startMs, std::int32_t endMs, double now, double previousCheck) {
  std::int32_t today = 0;
  std::int32_t nowMs = 0;
  if (!DateTimeToParts(now, today, nowMs)) return false;
  if (Inside(startMs, endMs, nowMs)) return true;
  // The start moment today or yesterday passed since the previous check.
  for (std::int32_t day : {today, today - 1}) {
    const double start = DateTimeFromParts(day, startMs);
    if (previousCheck < start && start <= now) return true;
  }
  return false;
}

bool IsEventDue(const TConfigEvent& e, double now, double previousCheck) {
  std::int32_t today = 0;
  std::int32_t nowMs = 0;
  if (!DateTimeToParts(now, today, nowMs)) return false;
  if (!DateWindowHolds(e, today)) return false;
  if (!TimeWindowHit(TimeOfDayMs(e.StartTime), TimeOfDayMs(e.EndTime), now, previousCheck)) {
    return false;
  }
  const bool neverRan = e.LastRun == 0;
  const std::int32_t lastDay = DayOf(e.LastRun);
  // The day this run of the window belongs to: a window across midnight that
  // is hit after midnight started the day before. Runs are stamped with it
  // (see TConfiguration::SetEventRunning), so "ran already" compares days.
  const std::int32_t startMs = TimeOfDayMs(e.StartTime);
  const std::int32_t runDay = nowMs < startMs ? today - 1 : today;
  switch (e.Kind) {
    case ekOnce:
      return neverRan;
    case ekHourly:
      return neverRan || WholeHoursApart(now, e.LastRun) >= e.Interval;
    case ekDaily:
      return neverRan || WholeDaysApart(now, e.LastRun) >= e.Interval;
    case ekWeekly: {
      if (e.DayFlags[DayOfWeek(runDay) - 1] == 0) return false;
      if (neverRan) return true;
      if (lastDay >= runDay) return false;
      const std::int32_t weeks = (WeekStart(runDay) - WeekStart(lastDay)) / 7;
      return weeks == 0 || weeks >= e.Interval;
    }
    case ekMonthly: {
      std::int64_t year = 0;
      int month = 0;
      int day = 0;
      CivilFromDayNumber(runDay, year, month, day);
      if (e.MonthFlags[month - 1] == 0) return false;
      if (!neverRan && lastDay >= runDay) return false;
      if (e.DayCode >= 1 && e.DayCode <= 31) return day == e.DayCode;
      return MatchesMonthWeekday(e.DayCode, e.Weekday, runDay);
    }
    default:
      return false;
  }
}

}  // namespace korvel
