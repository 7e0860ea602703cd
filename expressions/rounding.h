#pragma once

// Rounding and truncation to a number of decimals, for ROUND and TRUNCATE.

#include <cstdint>

namespace korvel {

inline constexpr int kMaxFloatDecimals = 20;
inline constexpr int kMaxCurrencyDecimals = 4;

// Half away from zero / toward zero at `decimals` places (capped at
// kMaxFloatDecimals; below 0 counts as 0). A value already whole at that
// scale (its magnitude is beyond the precision the scale could change) comes
// back unchanged, so no intermediate reaches infinity. NaN and infinities
// come back unchanged.
double RoundFloat(double value, int decimals);
double TruncFloat(double value, int decimals);

// The same on a currency count (value x 10000), capped at
// kMaxCurrencyDecimals places; the result is a whole currency count.
// Rounding can carry past the 64-bit count: false then, result untouched.
[[nodiscard]] bool RoundCurrency(std::int64_t currency, int decimals, std::int64_t& result);
std::int64_t TruncCurrency(std::int64_t currency, int decimals);

}  // namespace korvel
