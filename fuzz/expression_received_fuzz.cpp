// Evaluate every tree the byte-form reader accepts, as a server evaluates a
// filter a client sent: with column values from the same bytes. The first
// byte chooses the kind numbering, the second the length of the record
// bytes at the end; the rest is the tree. Only engine errors may leave.
#include <cstddef>
#include <cstdint>
#include <span>

#include "expressions/tree_stream.h"
#include "fuzz/evaluator_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  if (size < 2) return 0;
  const TKindNumbering numbering =
      (data[0] & 1) ? TKindNumbering::knOld : TKindNumbering::knCurrent;
  const std::size_t recordLength = data[1] < size - 2 ? data[1] : size - 2;
  const std::span<const std::uint8_t> buffer(data + 2, size - 2 - recordLength);
  TExpTokenPtr tree;
  try {
    (void)LoadExpressionTree(buffer, tree, numbering);
  } catch (const EKORVELEngineError&) {
    return 0;
  }
  if (tree == nullptr) return 0;
  fuzz::TFuzzRecord record{
      {reinterpret_cast<const char*>(data) + size - recordLength, recordLength}};
  fuzz::EvaluateChecked(*tree, record);
  return 0;
}
