// Unary operators, AND/OR, arithmetic and concatenation.

#include <algorithm>
#include <cstring>
#include <string>

#include "expressions/operator_values.h"
#include "expressions/operators.h"
#include "foundation/date_time.h"

namespace korvel {

using namespace operator_values;

namespace {

constexpr std::string_view kAddition = "addition";
constexpr std::string_view kSubtraction = "subtraction";
constexpr std::string_view kMultiplication = "multiplication";
constexpr std::string_view kDivision = "division";
constexpr std::string_view kModulo = "modulo";
constexpr std::string_view kNegation = "negation";
constexpr std::string_view kUnaryPlus = "unary plus";

// The default stands for MOD: EvalBinaryOperator lets only the five arithmetic codes through to
// this function.
std::string_view OperationName(TExpCode code) {
  switch (code) {
    case ocAdd:
      return kAddition;
    case ocSubtract:
      return kSubtraction;
    case ocMultiply:
      return kMultiplication;
    case ocDivide:
      return kDivision;
    default:
      return kModulo;
  }
}

// A numeric operand read once: integers (I and L) as int64, floats as double,
// BCD as its currency count.
struct TNumber {
  // Class tells which one of Integer, Float and Currency was filled; the others stay 0. Code that
  // picks a field must test Class first, since reading the wrong one gives a silent 0.
  TNumericClass Class = TNumericClass::None;
  std::int64_t Integer = 0;
  double Float = 0;
  std::int64_t Currency = 0;
  // Copied from every node, but it has a meaning only when Class is Bcd, which is why
  // BcdResultScale looks at the class before using it.
  std::uint8_t Scale = 0;
};

// Reading a BCD can raise, under the name given in operation. EvalBinaryOperator reads both
// operands before it computes, so a malformed BCD divided by zero raises rather than giving NULL.
TNumber ReadNumber(const TExpToken& node, std::string_view operation) {
  TNumber n;
  n.Class = NumericClass(node.DataType);
  n.Scale = node.Scale;
  switch (n.Class) {
    case TNumericClass::Int:
    case TNumericClass::Large:
      n.Integer = IntegerValue(node);
      break;
    case TNumericClass::Float:
      n.Float = DoubleValue(node);
      break;
    case TNumericClass::Bcd:
      n.Currency = BcdCurrency(node, operation);
      break;
    case TNumericClass::None:
      break;
  }
  return n;
}

// A BCD result takes the BCD operand's scale; with two, the larger one, as
// the type checker types the result, so neither operand's places are lost
// (1 + 2.25 is 3.25, not 3).
std::uint8_t BcdResultScale(const TNumber& a, const TNumber& b) {
  if (a.Class != TNumericClass::Bcd) return b.Scale;
  if (b.Class != TNumericClass::Bcd) return a.Scale;
  return std::max(a.Scale, b.Scale);
}

double AsDouble(const TNumber& n) {
  switch (n.Class) {
    case TNumericClass::Float:
      return n.Float;
    case TNumericClass::Bcd:
      return static_cast<double>(n.Currency) / kCurrencyUnit;
    default:
      return static_cast<double>(n.Integer);
  }
}

// +, - and * of two numeric operands.
void AddSubMul(TExpCode code, const TNumber& a, const TNumber& b, TExpToken& result) {
  // The branches run from the strongest class down: any BCD, then any float, then integers alone.
  // Within the BCD branch a float partner makes the result a double; otherwise the result is a
  // BCD, so the caller must have typed the result node to match.
  const std::string_view op = OperationName(code);
  const bool aBcd = a.Class == TNumericClass::Bcd;
  const bool bBcd = b.Class == TNumericClass::Bcd;
  const bool aFloat = a.Class == TNumericClass::Float;
  const bool bFloat = b.Class == TNumericClass::Float;
  if (aBcd || bBcd) {
    if (aFloat || bFloat) {
      // BCD with float: a double computed in currency units.
      const double c = static_cast<double>(aBcd ? a.Currency : b.Currency);
      // Here c is already value x 10000 while f is a plain value. Addition and subtraction scale f
      // up to match; multiplication leaves f alone and divides the product once. For 2.25 * 2.0
      // that is 22500 * 2 / 10000 = 4.5.
      const double f = aFloat ? a.Float : b.Float;
      double v = 0;
      if (code == ocAdd) {
        v = (c + f * kCurrencyUnit) / kCurrencyUnit;
      } else if (code == ocSubtract) {
        v = aBcd ? (c - f * kCurrencyUnit) / kCurrencyUnit : (f * kCurrencyUnit - c) / kCurrencyUnit;
      } else {
        v = c * f / kCurrencyUnit;
      }
      StoreFloatResult(result, v, op);
      return;
    }
    // Currency counts; an integer n counts n x 10000.
    const int128 x = aBcd ? int128{a.Currency} : int128{a.Integer} * kCurrencyUnit;
    const int128 y = bBcd ? int128{b.Currency} : int128{b.Integer} * kCurrencyUnit;
    const std::uint8_t scale = BcdResultScale(a, b);
    // A sum of two counts is again a count, but a product of two carries the factor 10000 twice
    // and must lose one: 1.5 * 2.25 is 15000 * 22500 = 337500000, divided to 33750, or 3.375. With
    // an integer partner the raw Integer is used instead of its scaled x or y, so there is nothing
    // to divide out and no rounding. The 128-bit type holds the product of any two 64-bit values,
    // leaving the range test to StoreCurrencyResult.
    int128 v = 0;
    if (code == ocAdd) {
      v = x + y;
    } else if (code == ocSubtract) {
      v = x - y;
    } else if (aBcd && bBcd) {
      v = DivideRounded(x * y, kCurrencyUnit);
    } else {
      v = aBcd ? x * b.Integer : a.Integer * y;
    }
    StoreCurrencyResult(result, v, scale, op);
    return;
  }
  if (aFloat || bFloat) {
    const double x = AsDouble(a);
    const double y = AsDouble(b);
    StoreFloatResult(result, code == ocAdd ? x + y : code == ocSubtract ? x - y : x * y, op);
    return;
  }
  // All integers are computed in 64 bits, and the operand classes then decide how much is kept.
  // Two integer operands of 2147483647 and 1 give 2147483648, which StoreInt32 wraps to
  // -2147483648; if either is a largeint the full sum is stored.
  const std::int64_t v = code == ocAdd        ? WrapAdd64(a.Integer, b.Integer)
                         : code == ocSubtract ? WrapSub64(a.Integer, b.Integer)
                                              : WrapMul64(a.Integer, b.Integer);
  if (a.Class == TNumericClass::Large || b.Class == TNumericClass::Large) {
    StoreInt64(result, v);
  } else {
    StoreInt32(result, v);  // the low 32 bits: 32-bit arithmetic wraps
  }
}

void Divide(const TNumber& a, const TNumber& b, TExpToken& result) {
  const bool aBcd = a.Class == TNumericClass::Bcd;
  const bool bBcd = b.Class == TNumericClass::Bcd;
  const bool aFloat = a.Class == TNumericClass::Float;
  const bool bFloat = b.Class == TNumericClass::Float;
  // The zero test reads the field that matches the divisor's class, and it comes before every
  // division below. It covers float divisors too, so x / 0.0 gives NULL instead of an infinity
  // that StoreFloatResult would raise on.
  const bool divisorZero = bBcd ? b.Currency == 0 : bFloat ? b.Float == 0.0 : b.Integer == 0;
  if (divisorZero) {
    SetNullResult(result);
    return;
  }
  if (aBcd && bFloat) {
    StoreFloatResult(result, static_cast<double>(a.Currency) / b.Float / kCurrencyUnit, kDivision);
  } else if (aFloat && bBcd) {
    StoreFloatResult(result, a.Float / static_cast<double>(b.Currency) * kCurrencyUnit, kDivision);
  } else if (aBcd && bBcd) {
    // The factor 10000 cancels between two counts, so the dividend is scaled once more first: 4.5
    // / 2.25 is 45000 x 10000 / 22500 = 20000, or 2. The scaling is done in 128 bits because it
    // can pass the 64-bit range.
    StoreCurrencyResult(result, DivideRounded(int128{a.Currency} * kCurrencyUnit, b.Currency),
                        BcdResultScale(a, b), kDivision);
  } else if (aBcd) {
    // An integer divisor carries no factor, so the quotient is already a count: 1.00 / 3 is 10000
    // / 3, rounded to 3333, or 0.3333.
    StoreCurrencyResult(result, DivideRounded(a.Currency, b.Integer), BcdResultScale(a, b),
                        kDivision);
  } else if (bBcd) {
    // The quotient in currency units: n / c x 10000 x 10000.
    StoreCurrencyResult(result,
                        DivideRounded(int128{a.Integer} * kCurrencyUnit * kCurrencyUnit, b.Currency),
                        BcdResultScale(a, b), kDivision);
  } else {
    // Never an integer division.
    StoreFloatResult(result, AsDouble(a) / AsDouble(b), kDivision);
  }
}

// A float or BCD operand leaves the result unwritten. The result takes the sign of the dividend,
// as C++ division truncates toward zero: -7 MOD 3 is -1.
void Modulo(const TNumber& a, const TNumber& b, TExpToken& result) {
  if (!IsIntegerClass(a.Class) || !IsIntegerClass(b.Class)) return;
  if (b.Integer == 0) {
    SetNullResult(result);
    return;
  }
  // x MOD -1 is 0; computing it would trap for the most negative x.
  const std::int64_t v = b.Integer == -1 ? 0 : a.Integer % b.Integer;
  if (a.Class == TNumericClass::Large || b.Class == TNumericClass::Large) {
    StoreInt64(result, v);
  } else {
    StoreInt32(result, v);
  }
}

bool IsIntegerOperand(const TExpToken& node) { return IsIntegerClass(NumericClass(node.DataType)); }

// + and - with a date, time or timestamp operand.
void DateArithmetic(TExpCode code, const TExpToken& left, const TExpToken& right,
                    TExpToken& result) {
  const TDataType lt = left.DataType;
  const TDataType rt = right.DataType;
  const bool add = code == ocAdd;
  const std::string_view op = add ? kAddition : kSubtraction;
  if (add) {
    // Date and time plus n, either order: 32-bit; a largeint's low 32 bits.
    for (const TDataType t : {dtDate, dtTime}) {
      if ((lt == t && IsIntegerOperand(right)) || (rt == t && IsIntegerOperand(left))) {
        // Both sides are cut to 32 bits but added in 64, so the addition itself cannot overflow;
        // StoreInt32 then wraps the sum.
        StoreInt32(result, Wrap32(IntegerValue(left)) + std::int64_t{Wrap32(IntegerValue(right))});
        return;
      }
    }
    if (lt == dtTimestamp && IsIntegerOperand(right)) {
      StoreFloatResult(result, DoubleValue(left) + static_cast<double>(IntegerValue(right)), op);
    } else if (rt == dtTimestamp && IsIntegerOperand(left)) {
      StoreFloatResult(result, static_cast<double>(IntegerValue(left)) + DoubleValue(right), op);
    }
    return;
  }
  // Only the left side may be the date or time here, as n - date has no rule and writes nothing.
  // Date minus date, like time minus time, gives the plain difference of the two stored integers.
  if ((lt == dtDate && (rt == dtDate || IsIntegerOperand(right))) ||
      (lt == dtTime && (rt == dtTime || IsIntegerOperand(right)))) {
    StoreInt32(result, std::int64_t{Wrap32(IntegerValue(left))} - Wrap32(IntegerValue(right)));
    return;
  }
  if (lt != dtTimestamp) return;
  const double ts = DoubleValue(left);
  if (rt == dtTimestamp) {
    StoreFloatResult(result, ts - DoubleValue(right), op);
  } else if (rt == dtDate) {
    // A date counts days and a timestamp milliseconds, so the date is scaled first. The conversion
    // to double comes before the multiplication, which keeps it out of integer arithmetic. Times
    // and plain integers, below, are subtracted as milliseconds unscaled.
    StoreFloatResult(result, ts - static_cast<double>(IntegerValue(right)) * kMsPerDay, op);
  } else if (rt == dtTime || IsIntegerOperand(right)) {
    StoreFloatResult(result, ts - static_cast<double>(IntegerValue(right)), op);
  }
}

// Concatenation ignores NULL flags: a NULL text adds what its buffer holds
// (nothing, as NULL results are zero-filled); the untyped NULL adds nothing.
void Concatenate(const TExpToken& left, const TExpToken& right, TExpToken& result) {
  const bool leftUntyped = left.DataType == 0;
  const bool rightUntyped = right.DataType == 0;
  // Any other partner, such as a number or a binary BLOB, leaves the result unwritten.
  if (!(IsTextOperand(left) || leftUntyped) || !(IsTextOperand(right) || rightUntyped)) return;
  std::string text;
  if (!leftUntyped) text = NodeText(left);
  if (!rightUntyped) text += NodeText(right);
  // One byte is kept for the terminating zero, so a data size of 11 takes 10 characters and longer
  // text is cut without an error. The text is built completely in its own string before the result
  // buffer is touched.
  std::int32_t room = result.DataSize() - 1;
  if (room > result.ValueCapacity() - 1) room = result.ValueCapacity() - 1;
  if (room < 0) room = 0;
  if (text.size() > static_cast<std::size_t>(room)) text.resize(static_cast<std::size_t>(room));
  std::uint8_t* out = result.Value();
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
}

}  // namespace

void EvalUnaryOperator(TExpCode code, const TExpToken& operand, TExpToken& result) {
  // Must be set up before the first return so that its destructor covers each way out, a raised
  // error included.
  TBooleanExit exit(result);
  if (code == ocNot) {
    // Tests the stored 16 bits and does not look at the NULL flag: a NULL boolean zero-filled by
    // SetNullResult reads as 0, so NOT gives 1.
    StoreBool(result, LoadNative<std::int16_t>(operand.Value()) == 0);
    return;
  }
  if (code != ocNegate && code != ocUnaryPlus) return;
  if (IsNullOperand(operand)) {
    SetNullResult(result);
    return;
  }
  const bool negate = code == ocNegate;
  const std::string_view op = negate ? kNegation : kUnaryPlus;
  switch (operand.DataType) {
    case dtDate:
    case dtTime:
    case dtInteger:
      // Negation wraps at the width that is stored: a smallint -32768 becomes 32768 in 64 bits,
      // and its low 16 bits are -32768 again. A word is stored through the same 16 bits.
      StoreInt32(result, negate ? WrapSub64(0, IntegerValue(operand)) : IntegerValue(operand));
      break;
    case dtSmallInt:
    case dtWord:
      StoreInt16(result, negate ? WrapSub64(0, IntegerValue(operand)) : IntegerValue(operand));
      break;
    case dtLargeInt:
      StoreInt64(result, negate ? WrapSub64(0, IntegerValue(operand)) : IntegerValue(operand));
      break;
    case dtFloat:
    case dtTimestamp:
      StoreNative(result.Value(), negate ? -DoubleValue(operand) : DoubleValue(operand));
      break;
    case dtBcd: {
      // Held in 128 bits so that negating the lowest 64-bit count is defined; the count 2^63 that
      // results is then refused as an overflow by StoreCurrencyResult.
      const int128 c = BcdCurrency(operand, op);
      StoreCurrencyResult(result, negate ? -c : c, operand.Scale, op);
      break;
    }
    default:
      break;
  }
}

void EvalBinaryOperator(TExpCode code, const TExpToken& left, const TExpToken& right,
                        TExpToken& result, std::uint32_t locale) {
  TBooleanExit exit(result);
  // Masked before the switch because EvalComparison and the helpers compare against the bare
  // codes.
  code = static_cast<TExpCode>(code & 0x7F);
  switch (code) {
    case ocEqual:
    case ocNotEqual:
    case ocGreater:
    case ocLess:
    case ocGreaterOrEqual:
    case ocLessOrEqual:
      EvalComparison(code, left, right, result, locale);
      return;
    case ocAnd:
    case ocOr: {
      // Both operands are already evaluated, so nothing is skipped here. As with NOT, only the
      // stored bits count, and a zero-filled NULL acts as false.
      const bool a = LoadNative<std::int16_t>(left.Value()) != 0;
      const bool b = LoadNative<std::int16_t>(right.Value()) != 0;
      StoreBool(result, code == ocAnd ? (a && b) : (a || b));
      return;
    }
    case ocAdd:
    case ocSubtract:
    case ocMultiply:
    case ocDivide:
    case ocModulo:
      break;
    default:
      return;
  }
  // Has to stand before the NULL test below: concatenation takes NULL operands, so 'ab' + NULL
  // gives 'ab' instead of NULL.
  if (code == ocAdd && (IsStringOrBlob(left) || IsStringOrBlob(right))) {
    Concatenate(left, right, result);
    return;
  }
  if (IsNullOperand(left) || IsNullOperand(right)) {
    SetNullResult(result);
    return;
  }
  const std::string_view op = OperationName(code);
  const TNumericClass lc = NumericClass(left.DataType);
  const TNumericClass rc = NumericClass(right.DataType);
  // Multiplication, division and MOD with a non-numeric operand fall out here with nothing
  // written.
  if (lc == TNumericClass::None || rc == TNumericClass::None) {
    if (code == ocAdd || code == ocSubtract) DateArithmetic(code, left, right, result);
    return;
  }
  const TNumber a = ReadNumber(left, op);
  const TNumber b = ReadNumber(right, op);
  if (code == ocDivide) {
    Divide(a, b, result);
  } else if (code == ocModulo) {
    Modulo(a, b, result);
  } else {
    AddSubMul(code, a, b, result);
  }
}

}  // namespace korvel
