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
#include "foundation/native_value.h"
#include "storage/engine/engine_error.h"

namespace korvel::fuzz {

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
