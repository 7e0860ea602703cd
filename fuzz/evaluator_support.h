#pragma once

// What the evaluator targets share: a reader that fills any column node from
// fuzz bytes by the node's own type, and the check that evaluation ends in a
// value or an engine error and nothing else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "expressions/evaluator.h"
#include "expressions/exp_token.h"
#include "foundation/locale_collation.h"
#include "foundation/native_value.h"
#include "storage/engine/engine_error.h"

namespace korvel::fuzz {

// The columns the evaluator targets know: name, type, subtype, size, scale.
struct TFuzzColumn {
  const char* Name;
  std::uint8_t Type;
  std::uint8_t Subtype;
  std::int32_t Size;
  std::uint8_t Scale;
};

inline constexpr TFuzzColumn kFuzzColumns[] = {
    {"S", 1, 0, 41, 0},  {"F", 1, 31, 11, 0}, {"M", 3, 22, 8, 0},  {"Bo", 4, 0, 2, 0},
    {"Si", 5, 0, 2, 0},  {"In", 6, 0, 4, 0},  {"Fl", 7, 0, 8, 0},  {"Mo", 7, 21, 8, 0},
    {"Da", 2, 0, 4, 0},  {"Ti", 10, 0, 4, 0}, {"TS", 11, 0, 8, 0}, {"Wo", 12, 0, 2, 0},
    {"LI", 18, 0, 8, 0},
};

// The verifier's name resolver over kFuzzColumns.
inline bool ResolveFuzzColumn(void* /*data*/, TExpToken& node) {
  for (const TFuzzColumn& column : kFuzzColumns) {
    if (CompareNames(column.Name, node.ColumnName) == 0) {
      node.FieldNumber = static_cast<std::int16_t>(&column - kFuzzColumns + 1);
      node.DataType = column.Type;
      node.SubType = column.Subtype;
      node.SetSize(column.Size);
      node.Scale = column.Scale;
      return true;
    }
  }
  return false;
}

// Column values drawn from a byte stream; each read takes the next bytes
// (zeros once it runs out), and a byte picks NULL now and then.
struct TFuzzRecord {
  std::string_view Bytes;
  std::size_t Position = 0;

  std::uint8_t Next() { return Position < Bytes.size() ? static_cast<std::uint8_t>(Bytes[Position++]) : 0; }
};

inline void ReadFuzzColumn(TExpressionOwner* /*owner*/, void* record, TExpToken& node) {
  auto& row = *static_cast<TFuzzRecord*>(record);
  const std::uint8_t head = row.Next();
  const bool isText = node.DataType == dtString || node.DataType == dtBlob;
  if (head % 7 == 0) {
    node.IsNull = true;
    if (isText) node.SetSize(1);
    std::memset(node.Value(), 0, 8);
    return;
  }
  node.IsNull = false;
  if (isText) {
    const std::size_t length = head % 40;
    node.SetSize(static_cast<std::int32_t>(length + 1));
    for (std::size_t i = 0; i < length; ++i) {
      const std::uint8_t c = row.Next();
      node.Value()[i] = c == 0 ? 'a' : c;
    }
    node.Value()[length] = 0;
    return;
  }
  for (int i = 0; i < 8; ++i) node.Value()[i] = row.Next();
  if (node.DataType == dtBoolean) StoreNative<std::int16_t>(node.Value(), node.Value()[0] & 1);
}

// Evaluates; only engine errors may leave.
inline void EvaluateChecked(TExpToken& tree, TFuzzRecord& record) {
  try {
    EvaluateExpression(tree, &record, nullptr, &ReadFuzzColumn, 0);
  } catch (const EKORVELEngineError&) {
  }
}

}  // namespace korvel::fuzz
