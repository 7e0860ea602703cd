#pragma once

// EXTRACT and the interval parts of a millisecond count.

#include <cstdint>

#include "expressions/exp_token.h"

namespace korvel {

// Writes into node (integer result) the part that `code` (fcExtractYear ..
// fcExtractMSecond) names of argument's date, time or timestamp: a part the
// type does not carry is 0; a NULL argument makes the node NULL.
void EvalExtract(TExpCode code, const TExpToken& argument, TExpToken& node);

// Parts of a millisecond count, each what is left after the larger units (a
// year is 365 days); truncating division, so a negative count gives
// negative parts.
std::int64_t IntervalYears(std::int64_t ms);
std::int64_t IntervalDays(std::int64_t ms);
std::int64_t IntervalHours(std::int64_t ms);
std::int64_t IntervalMinutes(std::int64_t ms);
std::int64_t IntervalSeconds(std::int64_t ms);
std::int64_t IntervalMilliseconds(std::int64_t ms);

}  // namespace korvel
