// Parse, type-check and evaluate any text against records made of fuzz
// bytes. The first byte is the length of the record bytes that follow; the
// rest is the expression. Every failure must be an engine error; nothing may
// crash, hang or touch memory it does not own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "expressions/expression_parser.h"
#include "expressions/expression_verifier.h"
#include "fuzz/evaluator_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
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
    verifier.SetNameResolver(nullptr, &fuzz::ResolveFuzzColumn);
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
