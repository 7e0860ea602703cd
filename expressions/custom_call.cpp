// CallCustomFunction: packs the arguments of a call of an application's
// function into field descriptors and a parameter buffer, hands them to the
// engine's custom-function hook and takes the returned bytes as the value.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "expressions/cast_and_custom.h"
#include "foundation/native_value.h"
#include "storage/engine/custom_value_slot.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

// Longest parameter name a descriptor carries.
constexpr std::size_t kMaxParamNameLength = 60;
// Slot offsets are 16-bit.
constexpr std::size_t kMaxParamBufferSize = 0xFFFF;

[[noreturn]] void RaiseCallError(const std::string& detail) {
  TErrorContext context;
  context.DetailText = "Internal error: " + detail;
  GetDataEngine().RaiseDataEngineError(KORVEL_SQLPARSE, context);
}

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// "<table>_<column>_<i>" for a column, "Param_<i>" for anything else.
std::string ParamName(const TExpToken& argument, int number, const TEvaluationContext& context) {
  std::string name;
  if (argument.Kind == nkColumnName) {
    std::string table;
    if (TExpressionSource* source = FindExpressionSource(argument, context.Owner)) {
      table = source->TableName();
    } else {
      table = argument.TableQualifier;
    }
    name = table + "_" + argument.ColumnName + "_" + std::to_string(number);
  } else {
    name = "Param_" + std::to_string(number);
  }
  if (name.size() > kMaxParamNameLength) name.resize(kMaxParamNameLength);
  return name;
}

// The width a fixed-width result type must come back with; 0 for types of
// any length (texts, bytes, BLOBs).
std::size_t FixedResultWidth(std::uint8_t type) {
  switch (type) {
    case dtBoolean:
    case dtSmallInt:
    case dtWord:
      return 2;
    case dtDate:
    case dtInteger:
    case dtTime:
      return 4;
    case dtFloat:
    case dtTimestamp:
    case dtLargeInt:
      return 8;
    case dtBcd:
      return kBcdSize;
    default:
      return 0;
  }
}

bool IsTextResult(const TExpToken& node) {
  return node.DataType == dtString || (node.DataType == dtBlob && node.SubType == sbtMemo);
}

void SetNullValue(TExpToken& node) {
  const std::int32_t size = std::max(node.DataSize(), 1);
  std::memset(node.ValueFor(size), 0, static_cast<std::size_t>(size));
  node.IsNull = true;
}

// Takes the hook's bytes as the node's value; false when they cannot be the
// value of the node's type.
bool StoreResult(TExpToken& node, const std::vector<std::uint8_t>& result) {
  if (result.empty()) return false;
  if (result.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - 1) return false;
  const std::size_t width = FixedResultWidth(node.DataType);
  if (width != 0 && result.size() != width) return false;
  if (IsTextResult(node) && std::find(result.begin(), result.end(), 0) == result.end()) {
    // A text without its terminator gets one.
    node.SetSize(static_cast<std::int32_t>(result.size()) + 1);
    std::memcpy(node.Value(), result.data(), result.size());
    node.Value()[result.size()] = 0;
  } else {
    node.SetValueBytes(result.data(), static_cast<std::int32_t>(result.size()));
  }
  node.IsNull = false;
  return true;
}

}  // namespace

void CallCustomFunction(TExpToken& node, const TEvaluationContext& context) {
  // Looked up on every call: an engine restart reloads the table, so an entry
  // kept on the node could outlive it.
  const TCustomFunctionEntry* entry = GetDataEngine().FindCustomFunction(node.Text);
  if (entry == nullptr) RaiseCallError("Custom function \"" + node.Text + "\" is not available");
  const int count = static_cast<int>(entry->Params.size());
  if (node.ArgumentCount() < count) {
    RaiseCallError("Custom function \"" + node.Text + "\" lacks arguments");
  }
  for (int i = 0; i < count; ++i) {
    TExpToken* argument = node.GetArgument(i);
    if (argument == nullptr) {
      RaiseCallError("Custom function \"" + node.Text + "\" lacks arguments");
    }
    EvaluateExpression(*argument, context);
  }

  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    const std::int32_t slot = node.GetArgument(i)->GetValueSize();
    total += static_cast<std::size_t>(std::max(slot, 0)) + 1;
  }
  if (total > kMaxParamBufferSize) {
    RaiseCallError("Arguments of custom function \"" + node.Text + "\" are too large");
  }
  std::vector<FieldDescriptor> params(static_cast<std::size_t>(count));
  std::vector<std::uint8_t> buffer(total, 0);

  std::size_t offset = 0;
  for (int i = 0; i < count; ++i) {
    const TExpToken& argument = *node.GetArgument(i);
    const int number = i + 1;
    const std::size_t slot = static_cast<std::size_t>(std::max(argument.GetValueSize(), 0));
    FieldDescriptor& param = params[static_cast<std::size_t>(i)];
    param.Number = static_cast<std::int16_t>(number);
    param.Name = ParamName(argument, number, context);
    param.DataType = argument.GetValueType();
    param.SubType = argument.GetValueSubtype();
    param.StoredSize = static_cast<std::uint16_t>(slot);
    if (param.DataType == dtString) {
      param.DeclaredSize = static_cast<std::uint16_t>(slot > 0 ? slot - 1 : 0);
    } else if (param.DataType == dtBytes || param.DataType == dtVarBytes) {
      param.DeclaredSize = static_cast<std::uint16_t>(slot);
    }
    param.DeclaredDecimals = argument.Scale;
    param.StoredDecimals = argument.Scale;
    param.Offset = static_cast<std::uint16_t>(offset);

    std::uint8_t* indicator = buffer.data() + offset;
    std::uint8_t* value = indicator + 1;
    if (!argument.IsNull && argument.DataType != 0) {
      argument.GetValue(value);
      if (param.DataType == dtString) {
        // Blank text counts as no value, except in a fixed-length column.
        std::size_t length = std::find(value, value + slot, 0) - value;
        if (param.SubType != sbtFixedChar) {
          while (length > 0 && value[length - 1] == ' ') value[--length] = 0;
        }
        if (slot > 0) value[std::min(length, slot - 1)] = 0;
        *indicator = length > 0 ? 1 : 0;
      } else {
        *indicator = 1;
      }
    }
    offset += slot + 1;
  }

  TCustomFunctionCall call;
  call.FunctionName = UpperAscii(node.Text);
  call.Entry = entry;
  call.Params = params;
  call.ParamBuffer = buffer;
  call.ResultType = node.DataType;
  std::vector<std::uint8_t> result;
  try {
    GetDataEngine().DoCustomFunction(call, result);
    if (!StoreResult(node, result)) SetNullValue(node);
  } catch (...) {
    // A failing handler costs this call its value, not the evaluation.
    SetNullValue(node);
  }
}

}  // namespace korvel
