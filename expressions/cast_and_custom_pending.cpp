// Interim bodies of the typed copy and of custom function calls, until their
// full versions land: a copy between equal types is done here, anything else
// raises.

#include <algorithm>
#include <cstring>

#include "expressions/cast_and_custom.h"
#include "expressions/operator_values.h"
#include "storage/engine/data_engine.h"

namespace korvel {
namespace {

[[noreturn]] void RaiseNotAvailable(std::string_view what) {
  TErrorContext context;
  context.DetailText = std::string(what) + " is not available in this build";
  GetDataEngine().RaiseDataEngineError(KORVEL_SQLEXEC, context);
}

}  // namespace

void EvalCast(TExpToken& target, const TExpToken& source) {
  if (source.IsNull || source.DataType == 0) {
    operator_values::SetNullResult(target);
    return;
  }
  if (source.DataType != target.DataType) RaiseNotAvailable("Conversion between types");
  target.IsNull = false;
  std::int32_t size = target.DataSize();
  if (target.DataType == dtBlob) {
    size = source.DataSize();
    target.SetSize(size);
  }
  if (size <= 0) return;
  std::uint8_t* out = target.Value();
  std::memset(out, 0, static_cast<std::size_t>(size));
  const std::int32_t count = std::min({size, source.DataSize(), source.ValueCapacity()});
  if (count > 0) std::memcpy(out, source.Value(), static_cast<std::size_t>(count));
  if (target.DataType == dtString) out[size - 1] = 0;
  if (target.DataType == dtBoolean) operator_values::StoreBool(target, operator_values::IntegerValue(target) != 0);
}

void CallCustomFunction(TExpToken& /*node*/, const TEvaluationContext& /*context*/) {
  RaiseNotAvailable("Custom function calls");
}

}  // namespace korvel
