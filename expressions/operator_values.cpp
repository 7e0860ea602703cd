/*
 * Reads operand values out of tokens and writes results back, checking before it stores. The
 * readers give a text view, a 64-bit integer or a currency count (value x 10000); the arithmetic
 * routines compute on those and hand a wider intermediate to a writer. The float and currency
 * writers test the result first and raise through RaiseArithmeticError, so a failing result leaves
 * the token's value bytes as they were. SetNullResult is the separate way out for NULL.
 */
#include "expressions/operator_values.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "expressions/operators.h"
#include "foundation/convert.h"
#include "storage/engine/data_engine.h"

namespace korvel {

std::string ArithmeticErrorText(TArithmeticFault fault, std::string_view operation) {
  std::string text;
  switch (fault) {
    case TArithmeticFault::Overflow:
      text = "Arithmetic overflow";
      break;
    case TArithmeticFault::InvalidOperation:
      text = "Invalid floating-point operation";
      break;
    case TArithmeticFault::InvalidOperand:
      text = "Invalid BCD value";
      break;
  }
  text += " in ";
  text += operation;
  return text;
}

// Callers rely on this not returning: BcdCurrency and the writers go straight on to use the value
// they have just tested.
void RaiseArithmeticError(TArithmeticFault fault, std::string_view operation) {
  TErrorContext context;
  context.DetailText = ArithmeticErrorText(fault, operation);
  GetDataEngine().RaiseDataEngineError(KORVEL_SQLEXEC, context);
}

namespace operator_values {

// None takes in text, booleans, dates, times, timestamps and the untyped NULL. EvalBinaryOperator
// uses it to send a pair to date arithmetic instead of the numeric rules.
TNumericClass NumericClass(TDataType type) {
  switch (type) {
    case dtSmallInt:
    case dtInteger:
    case dtWord:
      return TNumericClass::Int;
    case dtLargeInt:
      return TNumericClass::Large;
    case dtFloat:
      return TNumericClass::Float;
    case dtBcd:
      return TNumericClass::Bcd;
    default:
      return TNumericClass::None;
  }
}

std::string_view NodeText(const TExpToken& node) {
  const auto* data = reinterpret_cast<const char*>(node.Value());
  if (data == nullptr) return {};
  std::int32_t limit = node.DataSize();
  if (limit > node.ValueCapacity()) limit = node.ValueCapacity();
  if (limit <= 0) return {};
  const void* zero = std::memchr(data, 0, static_cast<std::size_t>(limit));
  const std::size_t length =
      zero == nullptr ? static_cast<std::size_t>(limit) : static_cast<const char*>(zero) - data;
  // The view points into the node's own buffer, so it holds only while that buffer is neither
  // rewritten nor released.
  return {data, length};
}

std::int64_t IntegerValue(const TExpToken& node) {
  const std::uint8_t* v = node.Value();
  switch (node.DataType) {
    case dtSmallInt:
    case dtBoolean:
      return LoadNative<std::int16_t>(v);
    case dtWord:
      return LoadNative<std::uint16_t>(v);
    case dtInteger:
    case dtDate:
    case dtTime:
      return LoadNative<std::int32_t>(v);
    case dtLargeInt:
      return LoadNative<std::int64_t>(v);
    default:
      return 0;
  }
}

std::int64_t BcdCurrency(const TExpToken& node, std::string_view operation) {
  const TBcd bcd = LoadBcd(node.Value());
  if (!IsValidBcd(bcd)) RaiseArithmeticError(TArithmeticFault::InvalidOperand, operation);
  std::int64_t currency = 0;
  if (!TryBcdToCurrency(bcd, currency)) RaiseArithmeticError(TArithmeticFault::Overflow, operation);
  return currency;
}

int128 DivideRounded(int128 n, int128 d) {
  int128 q = n / d;
  int128 r = n % d;
  if (r == 0) return q;
  const int128 absR = r < 0 ? -r : r;
  const int128 absD = d < 0 ? -d : d;
  // The sign comes from the operands because q may be 0 and carry none: -3 / 4 gives q = 0 and
  // twice = 6 > 4, so the result is -1. Ties go to even: 5 / 2 stays 2, while 7 / 2 goes from 3 to
  // 4.
  const bool negative = (n < 0) != (d < 0);
  const int128 twice = absR * 2;  // absR < absD <= 2^127 / 2 for our operands
  if (twice > absD || (twice == absD && (q % 2) != 0)) q += negative ? -1 : 1;
  return q;
}

void StoreFloatResult(TExpToken& r, double v, std::string_view operation) {
  if (std::isnan(v)) RaiseArithmeticError(TArithmeticFault::InvalidOperation, operation);
  if (std::isinf(v)) RaiseArithmeticError(TArithmeticFault::Overflow, operation);
  StoreNative(r.Value(), v);
}

void StoreCurrencyResult(TExpToken& r, int128 currency, std::uint8_t scale,
                         std::string_view operation) {
  // The range test has to be made in 128 bits, before the cast below cuts the count to 64. The
  // second failure, further down, is a count that fits but cannot be written as a BCD at this
  // scale.
  if (currency > std::numeric_limits<std::int64_t>::max() ||
      currency < std::numeric_limits<std::int64_t>::min()) {
    RaiseArithmeticError(TArithmeticFault::Overflow, operation);
  }
  TBcd bcd;
  if (!TryCurrencyToBcd(scale, bcd, static_cast<std::int64_t>(currency))) {
    RaiseArithmeticError(TArithmeticFault::Overflow, operation);
  }
  StoreBcd(r.Value(), bcd);
}

void SetNullResult(TExpToken& r) {
  std::int32_t size = r.DataSize();
  if (size < 1) size = 1;
  if (size > r.ValueCapacity()) size = r.ValueCapacity();
  if (r.Value() != nullptr && size > 0) std::memset(r.Value(), 0, static_cast<std::size_t>(size));
  r.IsNull = true;
}

TBooleanExit::~TBooleanExit() {
  // The type is tested here because the Eval routines set up this guard for results of every type;
  // other types must keep their bytes.
  if (result_.DataType == dtBoolean && result_.Value() != nullptr) {
    StoreNative(result_.Value(), NormalizeBoolean(LoadNative<std::int16_t>(result_.Value())));
  }
}

}  // namespace operator_values
}  // namespace korvel
