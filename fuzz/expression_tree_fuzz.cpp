// The expression tree reader over untrusted bytes: a buffer is either
// refused with 15002 or accepted, and an accepted tree writes back byte for
// byte. The first input byte chooses the kind numbering.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "expressions/tree_stream.h"
#include "foundation/error_codes.h"
#include "storage/engine/engine_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  if (size == 0) return 0;
  TKindNumbering numbering = (data[0] & 1) ? TKindNumbering::knOld : TKindNumbering::knCurrent;
  std::span<const std::uint8_t> buffer(data + 1, size - 1);
  TExpTokenPtr tree;
  try {
    std::size_t read = LoadExpressionTree(buffer, tree, numbering);
    if (read != buffer.size()) std::abort();
  } catch (const EKORVELEngineError& error) {
    if (error.ErrorCode() != KORVEL_UNCOMPRESS || tree != nullptr) std::abort();
    return 0;
  }
  if (tree == nullptr) {
    if (!buffer.empty()) std::abort();
    return 0;
  }
  if (numbering == TKindNumbering::knOld) ToStreamKinds(tree.get());
  std::vector<std::uint8_t> written;
  (void)SaveExpressionTree(tree.get(), written);
  if (written.size() != buffer.size() ||
      std::memcmp(written.data(), buffer.data(), buffer.size()) != 0) {
    std::abort();
  }
  return 0;
}
