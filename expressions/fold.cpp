// Constant folding and the native-value readers of preparation.

#include <algorithm>
#include <cstring>

#include "expressions/operators.h"
#include "expressions/prepare.h"
#include "foundation/native_value.h"

namespace korvel {

TExpTokenPtr FoldConstant(const TExpToken& target, const TExpToken& subtree,
                          const TEvaluationContext& context) {
  // The caller's tree is left as it is: the copy is evaluated, and freed
  // whichever way the evaluation ends.
  TExpTokenPtr work = CopyExpression(&subtree);
  EvaluateExpression(*work, context);

  auto constant = NewExpToken(nkConstantValue, 0, ExpressionToSql(&subtree));
  constant->Line = subtree.Line;
  constant->Column = subtree.Column;
  constant->AssignValue(*work);
  work.reset();

  if (constant->DataType == dtString || constant->DataType == target.DataType) return constant;
  // The untyped NULL literal stays untyped: the operators treat it apart
  // from a NULL of a type (ordering a text against it, for one).
  if (constant->DataType == 0) return constant;
  if (!constant->IsNull) {
    // Large enough for every type ConvertConstant writes (a BCD is 34).
    std::uint8_t converted[64] = {};
    const TConstantConversion result = ConvertConstant(
        constant->DataType, constant->Value(), target.DataType, converted, target.Scale);
    if (!result.Converted || !result.Exact) {
      // Truncating 2.5 to 2 would change what the comparison selects: the
      // constant keeps its own type and the comparison runs across types.
      constant->ConversionFailed = true;
      return constant;
    }
    const std::int32_t size =
        std::clamp<std::int32_t>(target.DataSize(), 0, static_cast<std::int32_t>(sizeof converted));
    constant->SetValueBytes(converted, size);
  } else {
    constant->IsNull = true;
    constant->SetSize(target.DataSize());
    std::memset(constant->Value(), 0, static_cast<std::size_t>(constant->DataSize()));
  }
  constant->DataType = target.DataType;
  constant->SubType = target.SubType;
  constant->Scale = target.Scale;
  constant->SetSize(target.DataSize());
  return constant;
}

std::int32_t GetIntegerValue(std::uint8_t type, const void* value) {
  switch (type) {
    case dtSmallInt:
      return LoadNative<std::int16_t>(value);
    case dtWord:
      return LoadNative<std::uint16_t>(value);
    case dtInteger:
      return LoadNative<std::int32_t>(value);
    case dtLargeInt:
      return static_cast<std::int32_t>(
          static_cast<std::uint32_t>(LoadNative<std::uint64_t>(value)));
    default:
      return 0;
  }
}

double GetFloatValue(std::uint8_t type, const void* value) {
  switch (type) {
    case dtSmallInt:
      return LoadNative<std::int16_t>(value);
    case dtWord:
      return LoadNative<std::uint16_t>(value);
    case dtInteger:
      return LoadNative<std::int32_t>(value);
    case dtLargeInt:
      return static_cast<double>(LoadNative<std::int64_t>(value));
    case dtFloat:
      return LoadNative<double>(value);
    case dtBcd: {
      std::int64_t currency = 0;
      if (!TryBcdToCurrency(LoadBcd(value), currency)) return 0;
      return static_cast<double>(currency) / 10000.0;
    }
    default:
      return 0;
  }
}

}  // namespace korvel
