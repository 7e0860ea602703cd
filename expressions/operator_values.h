#pragma once

// Reading operand values and writing results for the operator routines
// (operators_*.cpp, constant_convert.cpp). Internal to the expression library.

#include <cstdint>
#include <string_view>

#include "expressions/exp_token.h"
#include "foundation/native_value.h"

namespace korvel::operator_values {

using int128 = __int128;

inline constexpr std::int64_t kCurrencyUnit = 10000;

// Operand classes of the numeric rules: I (smallint, integer, word),
// L (largeint), F (float), B (BCD).
enum class TNumericClass : std::uint8_t { None, Int, Large, Float, Bcd };

TNumericClass NumericClass(TDataType type);
inline bool IsIntegerClass(TNumericClass c) {
  return c == TNumericClass::Int || c == TNumericClass::Large;
}

// Strings and memos are text. A BLOB of another subtype (binary, graphic) is
// not, even beside text: its bytes need not hold a terminating zero.
inline bool IsTextOperand(const TExpToken& node) {
  return node.DataType == dtString || (node.DataType == dtBlob && node.SubType == sbtMemo);
}
inline bool IsStringOrBlob(const TExpToken& node) {
  return node.DataType == dtString || node.DataType == dtBlob;
}
// An untyped operand is the NULL literal whatever its flag says.
inline bool IsNullOperand(const TExpToken& node) { return node.IsNull || node.DataType == 0; }

// The text a node holds: up to its first zero byte, never past its data size
// (nor its buffer).
std::string_view NodeText(const TExpToken& node);

// Smallint, integer, word, largeint, boolean, date and time as a 64-bit
// integer (word zero-extended, boolean its 16 bits sign-extended).
std::int64_t IntegerValue(const TExpToken& node);
// Float and timestamp.
inline double DoubleValue(const TExpToken& node) { return LoadNative<double>(node.Value()); }

// The currency count (value x 10000, half to even at the fifth place) of a
// BCD operand; raises the arithmetic error naming `operation` when the BCD is
// malformed or beyond the 64-bit count.
std::int64_t BcdCurrency(const TExpToken& node, std::string_view operation);

// Rounds n / d to the nearest integer, ties to even; d != 0.
int128 DivideRounded(int128 n, int128 d);

// Writers. Each writes the value and nothing else; Value() gives at least
// kMinValueCapacity bytes, room for any of these types.
inline void StoreInt16(TExpToken& r, std::int64_t v) {
  StoreNative(r.Value(), static_cast<std::int16_t>(static_cast<std::uint16_t>(v)));
}
inline void StoreInt32(TExpToken& r, std::int64_t v) {
  StoreNative(r.Value(), static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
}
inline void StoreInt64(TExpToken& r, std::int64_t v) { StoreNative(r.Value(), v); }
inline void StoreBool(TExpToken& r, bool v) { StoreNative<std::int16_t>(r.Value(), v ? 1 : 0); }
// A double that must be a number: infinity raises Overflow, NaN
// InvalidOperation, naming the operation.
void StoreFloatResult(TExpToken& r, double v, std::string_view operation);
// A currency result (128-bit intermediate) as BCD at `scale`; beyond the
// 64-bit count or the BCD's digits raises Overflow.
void StoreCurrencyResult(TExpToken& r, int128 currency, std::uint8_t scale,
                         std::string_view operation);

// NULL result: the value zero-filled over its data size (at least the first
// byte, so a string reads empty) and the NULL flag set.
void SetNullResult(TExpToken& r);

// Wrapping integer arithmetic (two's complement, no undefined behaviour).
inline std::int64_t WrapAdd64(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t WrapSub64(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
inline std::int64_t WrapMul64(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
inline std::int32_t Wrap32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// The comparisons (codes 3-8) of EvalBinaryOperator.
void EvalComparison(TExpCode code, const TExpToken& left, const TExpToken& right,
                    TExpToken& result, std::uint32_t locale);

// Whether comparison `code` (3-8, masked) holds between two non-NULL values
// of one type. IEEE comparisons give the NaN rule too: only <> holds.
template <typename T>
bool ComparisonHolds(TExpCode code, T x, T y) {
  switch (code) {
    case ocEqual:
      return x == y;
    case ocNotEqual:
      return !(x == y);
    case ocGreater:
      return x > y;
    case ocLess:
      return x < y;
    case ocGreaterOrEqual:
      return x >= y;
    default:
      return x <= y;
  }
}

// The comparisons (codes 3-8, code already masked) of the operand pairs that
// filters meet most, answered straight from the values: two non-NULL floats
// or timestamps, two non-NULL integers of any width (smallint, integer, word,
// largeint), an integer and a float, two dates, two times. Writes exactly what EvalComparison writes
// for such a pair and returns true; any other pair writes nothing and returns
// false, leaving it to EvalBinaryOperator.
inline bool TryDirectComparison(TExpCode code, const TExpToken& left, const TExpToken& right,
                                TExpToken& result) {
  if (code < ocEqual || code > ocLessOrEqual) return false;
  if (left.IsNull || right.IsNull) return false;
  const TDataType lt = left.DataType;
  const TDataType rt = right.DataType;
  const std::uint8_t* a = left.Value();
  const std::uint8_t* b = right.Value();
  const auto truth = [code](auto x, auto y) { return ComparisonHolds(code, x, y); };
  if (lt == rt && (lt == dtFloat || lt == dtTimestamp)) {
    StoreBool(result, truth(LoadNative<double>(a), LoadNative<double>(b)));
    return true;
  }
  const auto integer = [](TDataType type, const std::uint8_t* v, std::int64_t& out) {
    switch (type) {
      case dtSmallInt:
        out = LoadNative<std::int16_t>(v);
        return true;
      case dtWord:
        out = LoadNative<std::uint16_t>(v);
        return true;
      case dtInteger:
        out = LoadNative<std::int32_t>(v);
        return true;
      case dtLargeInt:
        out = LoadNative<std::int64_t>(v);
        return true;
      default:
        return false;
    }
  };
  std::int64_t x = 0;
  std::int64_t y = 0;
  if (integer(lt, a, x)) {
    if (rt == dtFloat) {
      // long double holds every int64 and every double exactly, so neither
      // side is rounded to meet the other.
      StoreBool(result, truth(static_cast<long double>(x),
                              static_cast<long double>(LoadNative<double>(b))));
      return true;
    }
    if (!integer(rt, b, y)) return false;
  } else if (lt == dtFloat && integer(rt, b, y)) {
    StoreBool(result, truth(static_cast<long double>(LoadNative<double>(a)),
                            static_cast<long double>(y)));
    return true;
  } else if (lt == rt && (lt == dtDate || lt == dtTime)) {
    x = LoadNative<std::int32_t>(a);
    y = LoadNative<std::int32_t>(b);
  } else {
    return false;
  }
  StoreBool(result, truth(x, y));
  return true;
}

// Normalises a boolean result on every way out of an operator routine.
class TBooleanExit {
 public:
  explicit TBooleanExit(TExpToken& result) : result_(result) {}
  ~TBooleanExit();
  TBooleanExit(const TBooleanExit&) = delete;
  TBooleanExit& operator=(const TBooleanExit&) = delete;

 private:
  TExpToken& result_;
};

}  // namespace korvel::operator_values
