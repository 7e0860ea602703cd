#pragma once

// Shared pieces of the evaluator's tests: a record of column values by name
// (the verifier tests' column table gives the types), the column reader over
// it counting its calls, parse + verify + evaluate of a text, and the result
// rendered as text.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "expressions/evaluator.h"
#include "expressions/tests/verifier_fixture.h"
#include "foundation/native_value.h"

namespace korvel::evaluator_test {

using verifier_test::FindColumn;
using verifier_test::ParseText;
using verifier_test::Raised;
using verifier_test::TFilterVerifier;

// Column values as text by name; a column not listed is NULL.
struct TTestRecord {
  std::map<std::string, std::string> Values;
  int Reads = 0;
};

// The reader a cursor gives, honouring the contract: a NULL leaves an empty
// text or zeros.
inline void ReadColumn(TExpressionOwner* /*owner*/, void* record, TExpToken& node) {
  auto& row = *static_cast<TTestRecord*>(record);
  ++row.Reads;
  const auto found = row.Values.find(node.ColumnName);
  const std::int32_t size = node.DataSize() < 8 ? 8 : node.DataSize();
  if (found == row.Values.end()) {
    node.IsNull = true;
    if (node.DataType == dtString || node.DataType == dtBlob) node.SetSize(1);
    std::memset(node.Value(), 0, static_cast<std::size_t>(size));
    return;
  }
  const std::string& text = found->second;
  node.IsNull = false;
  switch (node.DataType) {
    case dtString:
    case dtBlob:
      node.SetSize(static_cast<std::int32_t>(text.size() + 1));
      std::memcpy(node.Value(), text.c_str(), text.size() + 1);
      break;
    case dtBoolean:
    case dtSmallInt:
    case dtWord:
      StoreNative(node.Value(), static_cast<std::int16_t>(std::stoll(text)));
      break;
    case dtInteger:
    case dtDate:
    case dtTime:
      StoreNative(node.Value(), static_cast<std::int32_t>(std::stoll(text)));
      break;
    case dtLargeInt:
      StoreNative(node.Value(), static_cast<std::int64_t>(std::stoll(text)));
      break;
    case dtFloat:
    case dtTimestamp:
      StoreNative(node.Value(), std::stod(text));
      break;
    default:
      break;
  }
}

// The value of a node as text: NULL, 'text', TRUE/FALSE, or the number.
inline std::string Render(const TExpToken& node) {
  if (node.IsNull) return "NULL";
  const std::uint8_t* v = node.Value();
  switch (node.DataType) {
    case dtString:
    case dtBlob:
      return "'" + std::string(reinterpret_cast<const char*>(v)) + "'";
    case dtBoolean:
      return LoadNative<std::int16_t>(v) != 0 ? "TRUE" : "FALSE";
    case dtSmallInt:
      return std::to_string(LoadNative<std::int16_t>(v));
    case dtWord:
      return std::to_string(LoadNative<std::uint16_t>(v));
    case dtInteger:
    case dtDate:
    case dtTime:
      return std::to_string(LoadNative<std::int32_t>(v));
    case dtLargeInt:
      return std::to_string(LoadNative<std::int64_t>(v));
    case dtFloat:
    case dtTimestamp: {
      char text[64];
      std::snprintf(text, sizeof text, "%.15g", LoadNative<double>(v));
      return text;
    }
    default:
      return "?";
  }
}

// Parses and type-checks an expression (no wrapping, NULL operands allowed).
inline TExpTokenPtr Verified(std::string_view text) {
  TExpTokenPtr tree = ParseText(text, pfFilter | pfAggregates);
  TFilterVerifier verifier;
  verifier.VerifyExpression(*tree, false, true);
  return tree;
}

inline std::string Evaluate(TExpToken& tree, TTestRecord& record, std::uint32_t locale = 0) {
  EvaluateExpression(tree, &record, nullptr, &ReadColumn, locale);
  return Render(tree);
}

inline std::string EvaluateText(std::string_view text, TTestRecord record = {}) {
  TExpTokenPtr tree = Verified(text);
  return Evaluate(*tree, record);
}

}  // namespace korvel::evaluator_test
