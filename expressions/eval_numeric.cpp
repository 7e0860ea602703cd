// ABS, ROUND, TRUNCATE and the maths functions of the evaluator. Linux masks
// floating-point traps, so every domain fault is checked here: ACOS, ASIN,
// COT, EXP, LOG and LOG10 give NULL, the others raise the arithmetic error
// for a result that is not a finite number.

#include <cmath>
#include <limits>
#include <random>

#include "expressions/evaluator_internal.h"
#include "expressions/operator_values.h"
#include "expressions/operators.h"
#include "expressions/rounding.h"

namespace korvel::evaluator_detail {

using namespace operator_values;

namespace {

constexpr double kPi = 3.141592653589793;

// Each thread owns an engine, seeded once on its first use, so RAND needs no lock and threads do
// not share a sequence.
std::mt19937_64& RandomEngine() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// The type of the argument, not of the node, picks the case. A type without a case, such as
// dtWord, is copied unchanged.
void EvalAbs(TExpToken& node, const TExpToken& x) {
  if (x.IsNull) {
    SetNullResult(node);
    return;
  }
  switch (x.DataType) {
    case dtSmallInt: {
      const auto v = LoadNative<std::int16_t>(x.Value());
      StoreInt16(node, v < 0 ? -static_cast<std::int64_t>(v) : v);
      return;
    }
    case dtInteger: {
      const auto v = LoadNative<std::int32_t>(x.Value());
      // The negation runs in 64 bits because -2,147,483,648 has no positive 32-bit twin; negating
      // it as a 32-bit int would be undefined.
      StoreInt32(node, v < 0 ? -static_cast<std::int64_t>(v) : v);
      return;
    }
    case dtLargeInt: {
      // The most negative value has no positive twin: it wraps onto itself.
      const auto v = LoadNative<std::int64_t>(x.Value());
      StoreInt64(node, v < 0 ? WrapSub64(0, v) : v);
      return;
    }
    case dtFloat:
      StoreFloatResult(node, std::fabs(DoubleValue(x)), "ABS");
      return;
    case dtBcd: {
      const std::int64_t currency = BcdCurrency(x, "ABS");
      // Widened before the negation, so that even the most negative 64-bit amount gets its true
      // magnitude and StoreCurrencyResult receives it unwrapped.
      const int128 magnitude = currency < 0 ? -static_cast<int128>(currency) : currency;
      StoreCurrencyResult(node, magnitude, x.Scale, "ABS");
      return;
    }
    default:
      node.AssignValue(x);
      return;
  }
}

// ROUND and TRUNCATE share this path. The optional second argument is evaluated before the NULL
// test on the first, so an error in it surfaces even when the result would be NULL.
void EvalRounding(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken& x = EvaluateArgument(node, 0, context);
  const TExpToken* decimalsNode = EvaluateOptionalArgument(node, 1, context);
  if (x.IsNull) {
    SetNullResult(node);
    return;
  }
  const bool round = node.Code == fcRound;
  // Without a second argument the value is cut to a whole number. Only the low byte of a given one
  // counts, so decimals lies in 0 to 255: 2 stays 2, 256 becomes 0 and -1 becomes 255.
  const int decimals =
      decimalsNode == nullptr ? 0 : static_cast<int>(IntegerArgument(*decimalsNode) & 0xFF);
  if (x.DataType == dtFloat) {
    const double v = DoubleValue(x);
    StoreFloatResult(node, round ? RoundFloat(v, decimals) : TruncFloat(v, decimals),
                     round ? "ROUND" : "TRUNCATE");
    return;
  }
  if (x.DataType == dtBcd) {
    const std::int64_t currency = BcdCurrency(x, round ? "ROUND" : "TRUNCATE");
    std::int64_t result = 0;
    if (round) {
      // Rounding can raise the magnitude past what 64 bits hold, so it reports failure; truncation
      // only moves toward zero and needs no such check.
      if (!RoundCurrency(currency, decimals, result)) {
        RaiseArithmeticError(TArithmeticFault::Overflow, "ROUND");
      }
    } else {
      result = TruncCurrency(currency, decimals);
    }
    StoreCurrencyResult(node, result, round ? node.Scale : x.Scale, round ? "ROUND" : "TRUNCATE");
    return;
  }
  // The remaining types, integers among them, are copied as they are, whatever the number of
  // decimals.
  node.AssignValue(x);
}

// The function name for error texts.
const char* MathsName(TExpCode code) {
  switch (code) {
    case fcATan: return "ATAN";
    case fcATan2: return "ATAN2";
    case fcCos: return "COS";
    case fcDegrees: return "DEGREES";
    case fcPower: return "POWER";
    case fcRadians: return "RADIANS";
    case fcSin: return "SIN";
    case fcSqrt: return "SQRT";
    case fcTan: return "TAN";
    default: return "function";
  }
}

// ACOS, ASIN, COT, EXP, LOG, LOG10: a fault gives NULL.
void StoreOrNull(TExpToken& node, double v) {
  // Testing the result rather than the input covers overflow too: EXP(710) exceeds the largest
  // double and becomes NULL.
  if (!std::isfinite(v)) {
    SetNullResult(node);
  } else {
    // StoreNative gets only the value pointer, so the NULL flag stays as EvaluateFunction cleared
    // it before the call.
    StoreNative(node.Value(), v);
  }
}

// The order of the blocks matters: PI and RAND come first because they can lack an argument 0,
// which the code after them requires. Next come the codes with their own fault or integer
// handling, then the two-argument codes, and last those that share StoreFloatResult.
void EvalMaths(TExpToken& node, const TEvaluationContext& context) {
  if (node.Code == fcPi) {
    StoreNative(node.Value(), kPi);
    return;
  }
  if (node.Code == fcRand) {
    const TExpToken* range = EvaluateOptionalArgument(node, 0, context);
    if (range == nullptr || range->IsNull) {
      StoreNative(node.Value(), std::uniform_real_distribution<double>(0, 1)(RandomEngine()));
      return;
    }
    const std::int64_t n = IntegerArgument(*range);
    // The distribution needs a lower bound no greater than its upper one, so a range of zero or
    // less gives 0 without a draw. RAND(6) gives a whole number from 0 to 5, stored as a double.
    const std::int64_t pick =
        n <= 0 ? 0 : std::uniform_int_distribution<std::int64_t>(0, n - 1)(RandomEngine());
    StoreNative(node.Value(), static_cast<double>(pick));
    return;
  }
  const TExpToken& xNode = EvaluateArgument(node, 0, context);
  // x is read without regard to the NULL flag, and a type that is not numeric reads as 0. Codes
  // that must answer NULL for a NULL argument test the flag themselves.
  const double x = NumericArgument(xNode);
  switch (node.Code) {
    case fcACos:
    case fcASin:
      // Written as a negated range so that NaN, for which both comparisons are false, also gives
      // NULL.
      if (xNode.IsNull || !(x >= -1 && x <= 1)) {
        SetNullResult(node);
      } else {
        StoreNative(node.Value(), node.Code == fcACos ? std::acos(x) : std::asin(x));
      }
      return;
    case fcCot: {
      const double t = std::tan(x);
      // A zero tangent is passed on as infinity, which StoreOrNull turns into NULL, so no division
      // by zero takes place.
      StoreOrNull(node, t == 0 ? std::numeric_limits<double>::infinity() : 1 / t);
      return;
    }
    case fcExp:
      StoreOrNull(node, std::exp(x));
      return;
    case fcLog:
    case fcLog10:
      StoreOrNull(node, x > 0 ? (node.Code == fcLog ? std::log(x) : std::log10(x))
                              : std::numeric_limits<double>::quiet_NaN());
      return;
    case fcCeiling:
    case fcFloor:
      // Saturation keeps a huge value defined: CEILING(1e300) gives the largest 64-bit integer.
      StoreInt64(node, SaturatingInt64(node.Code == fcCeiling ? std::ceil(x) : std::floor(x)));
      return;
    case fcSign:
      StoreInt32(node, x > 0 ? 1 : x < 0 ? -1 : 0);
      return;
    default:
      break;
  }
  if (node.Code == fcATan2 || node.Code == fcPower) {
    const TExpToken& yNode = EvaluateArgument(node, 1, context);
    if (xNode.IsNull || yNode.IsNull) {
      SetNullResult(node);
      return;
    }
    const double y = NumericArgument(yNode);
    // ATAN2(y, x): argument 0 is y.
    StoreFloatResult(node, node.Code == fcATan2 ? std::atan2(x, y) : std::pow(x, y),
                     MathsName(node.Code));
    return;
  }
  if (node.Code == fcATan && xNode.IsNull) {
    SetNullResult(node);
    return;
  }
  double v = 0;
  switch (node.Code) {
    case fcATan: v = std::atan(x); break;
    case fcCos: v = std::cos(x); break;
    case fcDegrees: v = x * (180 / kPi); break;
    case fcRadians: v = x * (kPi / 180); break;
    case fcSin: v = std::sin(x); break;
    // A negative x gives NaN here, and StoreFloatResult below raises the arithmetic error under
    // the name SQRT.
    case fcSqrt: v = std::sqrt(x); break;
    case fcTan: v = std::tan(x); break;
    default: return;
  }
  StoreFloatResult(node, v, MathsName(node.Code));
}

}  // namespace

void EvalNumericFunction(TExpToken& node, const TEvaluationContext& context) {
  switch (node.Code) {
    case fcAbs:
      EvalAbs(node, EvaluateArgument(node, 0, context));
      return;
    case fcRound:
    case fcTruncate:
      EvalRounding(node, context);
      return;
    case fcMod:
      return;  // an operator; evaluator.cpp runs it
    default:
      EvalMaths(node, context);
      return;
  }
}

}  // namespace korvel::evaluator_detail
