// EXTRACT, the interval parts of a millisecond count, and the current date,
// time, timestamp and GUID.

#include "expressions/date_functions.h"
#include "expressions/evaluator_internal.h"
#include "expressions/operator_values.h"
#include "foundation/date_time.h"
#include "foundation/os_files.h"

namespace korvel {

using namespace operator_values;

namespace {

// A year here is a flat 365 days with no leap days, because a bare count of milliseconds has no
// start date from which to place them.
constexpr std::int64_t kMsPerYear = std::int64_t{365} * kMsPerDay;
constexpr std::int64_t kMsPerHour = 3'600'000;
constexpr std::int64_t kMsPerMinute = 60'000;
constexpr std::int64_t kMsPerSecond = 1'000;

}  // namespace

// The six functions here cut one count into parts: each drops the larger units with a remainder
// and divides by its own. 90,061,001 ms gives 0 years, 1 day, 1 hour, 1 minute, 1 second and 1 ms.
// Division truncates toward zero, so a negative count gives parts that are zero or negative:
// -1,500 ms is -1 second and -500 ms.
std::int64_t IntervalYears(std::int64_t ms) { return ms / kMsPerYear; }
std::int64_t IntervalDays(std::int64_t ms) { return ms % kMsPerYear / kMsPerDay; }
std::int64_t IntervalHours(std::int64_t ms) { return ms % kMsPerYear % kMsPerDay / kMsPerHour; }
// The year and day remainders can be skipped from here on, since an hour divides both evenly.
std::int64_t IntervalMinutes(std::int64_t ms) { return ms % kMsPerHour / kMsPerMinute; }
std::int64_t IntervalSeconds(std::int64_t ms) { return ms % kMsPerMinute / kMsPerSecond; }
std::int64_t IntervalMilliseconds(std::int64_t ms) { return ms % kMsPerSecond; }

// Decodes the argument into a day number, a millisecond of the day or both, then picks the part
// the code asks for. A part that the argument's type lacks is 0 and not NULL, such as the hour of
// a date; only a NULL argument gives NULL.
void EvalExtract(TExpCode code, const TExpToken& argument, TExpToken& node) {
  if (argument.IsNull) {
    SetNullResult(node);
    return;
  }
  bool hasDate = false;
  bool hasTime = false;
  std::int32_t day = 0;
  std::int32_t ms = 0;
  switch (argument.DataType) {
    case dtDate:
      hasDate = true;
      day = LoadNative<std::int32_t>(argument.Value());
      break;
    case dtTime:
      hasTime = true;
      ms = LoadNative<std::int32_t>(argument.Value());
      break;
    case dtTimestamp:
      // A timestamp beyond the day numbers has no parts to give.
      hasDate = hasTime = DecodeTimestamp(DoubleValue(argument), day, ms);
      break;
    default:
      break;
  }
  std::int64_t year = 0;
  int month = 0;
  int dayOfMonth = 0;
  if (hasDate) CivilFromDayNumber(day, year, month, dayOfMonth);
  const std::int64_t time = ms;
  std::int64_t result = 0;
  switch (code) {
    case fcExtractYear: result = hasDate ? year : 0; break;
    case fcExtractMonth: result = hasDate ? month : 0; break;
    case fcExtractWeek: result = hasDate ? IsoWeekNumber(day) : 0; break;
    case fcExtractDay: result = hasDate ? dayOfMonth : 0; break;
    case fcExtractDayOfWeek: result = hasDate ? IsoDayOfWeek(day) : 0; break;
    case fcExtractDayOfYear: result = hasDate ? DayOfYear(day) : 0; break;
    // For 3,723,004 ms, which is 01:02:03.004, the four time cases give 1, 2, 3 and 4.
    case fcExtractHour: result = hasTime ? time / kMsPerHour : 0; break;
    case fcExtractMinute: result = hasTime ? time % kMsPerHour / kMsPerMinute : 0; break;
    case fcExtractSecond: result = hasTime ? time % kMsPerMinute / kMsPerSecond : 0; break;
    case fcExtractMSecond: result = hasTime ? time % kMsPerSecond : 0; break;
    default: break;
  }
  node.IsNull = false;
  StoreInt32(node, result);
}

namespace evaluator_detail {
namespace {

// A millisecond count taken from any numeric argument, truncated.
std::int64_t MillisecondCount(const TExpToken& x) {
  switch (x.DataType) {
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt:
      return IntegerValue(x);
    case dtFloat:
      // SaturatingInt64 drops the fraction, turns NaN into 0 and clamps values outside the 64-bit
      // range, where a plain cast would be undefined.
      return SaturatingInt64(DoubleValue(x));
    case dtBcd:
      return BcdCurrency(x, "interval") / kCurrencyUnit;
    default:
      return 0;
  }
}

}  // namespace

void EvalDateFunction(TExpToken& node, const TEvaluationContext& context) {
  const TExpCode code = node.Code;
  // Both range tests rely on the order of the enum: a code inserted between the two ends would be
  // taken for one of the family.
  if (code >= fcExtractYear && code <= fcExtractMSecond) {
    EvalExtract(code, EvaluateArgument(node, 0, context), node);
    return;
  }
  if (code >= fcYearsFromMSecs && code <= fcMSecsFromMSecs) {
    const TExpToken& x = EvaluateArgument(node, 0, context);
    if (x.IsNull) {
      SetNullResult(node);
      return;
    }
    const std::int64_t ms = MillisecondCount(x);
    std::int64_t part = 0;
    switch (code) {
      case fcYearsFromMSecs: part = IntervalYears(ms); break;
      case fcDaysFromMSecs: part = IntervalDays(ms); break;
      case fcHoursFromMSecs: part = IntervalHours(ms); break;
      case fcMinsFromMSecs: part = IntervalMinutes(ms); break;
      case fcSecsFromMSecs: part = IntervalSeconds(ms); break;
      // The default carries fcMSecsFromMSecs, the last code of the tested range.
      default: part = IntervalMilliseconds(ms); break;
    }
    // Each part fits 32 bits: even the largest 64-bit count is only about 292 million years.
    StoreInt32(node, part);
    return;
  }
  switch (code) {
    case fcCurrentDate:
      StoreInt32(node, CurrentLocalDate());
      return;
    case fcCurrentTime:
      StoreInt32(node, CurrentLocalTime());
      return;
    case fcCurrentTimestamp: {
      std::int32_t day = 0;
      std::int32_t ms = 0;
      // Day and time are cut from one clock reading, so they cannot fall on different sides of
      // midnight. The separate date and time readings serve only when that value cannot be split.
      if (!DateTimeToParts(LocalNow(), day, ms)) {
        day = CurrentLocalDate();
        ms = CurrentLocalTime();
      }
      StoreNative(node.Value(), EncodeTimestamp(day, ms));
      return;
    }
    case fcCurrentGuid:
      StoreTextResult(node, NewGuidText());
      return;
    default:
      return;
  }
}

}  // namespace evaluator_detail
}  // namespace korvel
