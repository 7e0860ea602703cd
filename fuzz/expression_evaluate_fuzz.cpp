// Parse, type-check and evaluate any text against records made of fuzz
// bytes. The first byte is the length of the record bytes that follow; the
// rest is the expression. Every failure must be an engine error; nothing may
// crash, hang or touch memory it does not own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "expressions/expression_parser.h"
#include "expressions/expression_verifier.h"
#include "foundation/locale_collation.h"
#include "fuzz/evaluator_support.h"

namespace {

using namespace korvel;

struct TFuzzColumn {
  const char* Name;
  std::uint8_t Type;
  std::uint8_t Subtype;
  std::int32_t Size;
  std::uint8_t Scale;
};

constexpr TFuzzColumn kColumns[] = {
    {"S", 1, 0, 41, 0},  {"F", 1, 31, 11, 0}, {"M", 3, 22, 8, 0},  {"Bo", 4, 0, 2, 0},
    {"Si", 5, 0, 2, 0},  {"In", 6, 0, 4, 0},  {"Fl", 7, 0, 8, 0},  {"Mo", 7, 21, 8, 0},
    {"Da", 2, 0, 4, 0},  {"Ti", 10, 0, 4, 0}, {"TS", 11, 0, 8, 0}, {"Wo", 12, 0, 2, 0},
    {"LI", 18, 0, 8, 0},
};

bool Resolve(void* /*data*/, TExpToken& node) {
  for (const TFuzzColumn& column : kColumns) {
    if (CompareNames(column.Name, node.ColumnName) == 0) {
      node.FieldNumber = static_cast<std::int16_t>(&column - kColumns + 1);
      node.DataType = column.Type;
      node.SubType = column.Subtype;
      node.SetSize(column.Size);
      node.Scale = column.Scale;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::size_t recordLength = data[0] < size - 1 ? data[0] : size - 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, recordLength);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1 + recordLength,
                              size - 1 - recordLength);
  TExpTokenPtr tree;
  try {
    TExpressionParser parser(nullptr);
    parser.SetText(text);
    parser.NextToken();
    tree = parser.ParseOrExpression(pfFilter | pfAggregates);
    TExpressionVerifier verifier(nullptr);
    verifier.SetNameResolver(nullptr, &Resolve);
    verifier.VerifyExpression(*tree, (data[0] & 1) != 0, true);
  } catch (const EKORVELEngineError&) {
    return 0;
  }
  // Two records: values left by the first must not disturb the second.
  fuzz::TFuzzRecord first{bytes};
  fuzz::EvaluateChecked(*tree, first);
  fuzz::TFuzzRecord second{bytes.substr(bytes.size() / 2)};
  fuzz::EvaluateChecked(*tree, second);
  return 0;
}
