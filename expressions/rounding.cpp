// Rounding helpers of ROUND and TRUNCATE; see rounding.h.

#include "expressions/rounding.h"

#include <cmath>
#include <limits>

namespace korvel {
namespace {

// Beyond this magnitude a double holds no fraction: scaling it further
// cannot change what rounding keeps.
constexpr double kWholeLimit = 4503599627370496.0;  // 2^52

// Brings a caller's decimals into 0..limit, so the loops that build a scale or step have bounded,
// non-negative counts: -2 becomes 0, and 9 with limit 4 becomes 4.
int ClampDecimals(int decimals, int limit) {
  if (decimals < 0) return 0;
  return decimals > limit ? limit : decimals;
}

// base^exponent by repeated multiplication, as the scale is formed.
double FloatPower(double base, int exponent) {
  double result = 1;
  for (int i = 0; i < exponent; ++i) result *= base;
  return result;
}

}  // namespace

double RoundFloat(double value, int decimals) {
  if (value == 0 || !std::isfinite(value)) return value;
  decimals = ClampDecimals(decimals, kMaxFloatDecimals);
  if (decimals == 0) {
    if (std::fabs(value) >= kWholeLimit) return value;
    // The half is added away from zero before the cut: 2.5 gives 3 and -2.5 gives -3.
    return std::trunc(value > 0 ? value + 0.5 : value - 0.5);
  }
  const double step = FloatPower(0.1, decimals);
  const double scaled = value / step;
  // Tested before the half is added. A value so large that the division overflowed is infinite
  // here and also comes back as it was.
  if (std::fabs(scaled) >= kWholeLimit) return value;
  return std::trunc(value > 0 ? scaled + 0.5 : scaled - 0.5) * step;
}

double TruncFloat(double value, int decimals) {
  if (value == 0 || !std::isfinite(value)) return value;
  decimals = ClampDecimals(decimals, kMaxFloatDecimals);
  if (decimals == 0) return std::trunc(value);
  // Powers of ten up to 10^20 are exact in a double, so the scale itself carries no error. With
  // one decimal, -1.29 scales to -12.9, is cut to -12 and returns as about -1.2.
  const double scale = FloatPower(10, decimals);
  const double scaled = value * scale;
  if (std::fabs(scaled) >= kWholeLimit) return value;
  return std::trunc(scaled) / scale;
}

bool RoundCurrency(std::int64_t currency, int decimals, std::int64_t& result) {
  decimals = ClampDecimals(decimals, kMaxCurrencyDecimals);
  // The step is the weight of the last kept decimal, 10^(4 - decimals): 100 for two decimals, 1
  // for four.
  std::int64_t step = 1;
  for (int i = decimals; i < kMaxCurrencyDecimals; ++i) step *= 10;
  // 128 bits leave room for the carry near the 64-bit ends. With step 100, 12350 splits into 123
  // and 50; twice 50 reaches the step, so the result is 12400.
  const __int128 value = currency;
  __int128 quotient = value / step;
  const __int128 remainder = value % step;
  // Half away from zero.
  if (2 * (remainder < 0 ? -remainder : remainder) >= step) quotient += value < 0 ? -1 : 1;
  const __int128 rounded = quotient * step;
  if (rounded > std::numeric_limits<std::int64_t>::max() ||
      rounded < std::numeric_limits<std::int64_t>::min()) {
    return false;
  }
  result = static_cast<std::int64_t>(rounded);
  return true;
}

std::int64_t TruncCurrency(std::int64_t currency, int decimals) {
  decimals = ClampDecimals(decimals, kMaxCurrencyDecimals);
  std::int64_t step = 1;
  for (int i = decimals; i < kMaxCurrencyDecimals; ++i) step *= 10;
  // Integer division cuts toward zero, so -12399 with step 100 gives -12300. The magnitude cannot
  // grow, hence no failure result as in RoundCurrency.
  return currency / step * step;
}

}  // namespace korvel
