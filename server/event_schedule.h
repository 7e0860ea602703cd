#pragma once
// When a scheduled event is due. The server checks its events about once a
// minute; `now` is the local date-time of this check and `previousCheck` that
// of the one before, so a window that opens and closes between two checks
// (shorter than the check interval, or start = end) is still hit once.
//
// Windows: the time window holds when now's time of day lies in
// [start, end], or, when end is before start, in the window that runs across
// midnight; it is also hit when its start moment passed since the previous
// check. The date window holds for start date <= today <= end date.
//
// Kinds: once runs when it never ran; hourly and daily when the whole hours or
// days since the last run reach the interval; weekly on each flagged day,
// at most once a day, in the week of the last run or once `interval` weeks
// have passed since that week; monthly on its day (or nth weekday) of a
// flagged month, at most once a day.

#include "server/config_body.h"

namespace korvel {

bool IsEventDue(const TConfigEvent& event, double now, double previousCheck);

// The time window test alone (milliseconds of the day), exposed for tests.
bool TimeWindowHit(std::int32_t startMs, std::int32_t endMs, double now, double previousCheck);

}  // namespace korvel
