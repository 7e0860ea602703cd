#include "storage/session/database_resolver.h"

#include <algorithm>

#include "foundation/error_codes.h"
#include "storage/engine/data_engine.h"

namespace korvel {

std::uint32_t RightMask(std::uint32_t right) {
  if (right == kAnyWriteRight) return (1u << rkInsert) | (1u << rkUpdate) | (1u << rkDelete);
  return right < kRightKinds ? 1u << right : 0u;
}

bool IsKeepableName(std::string_view name) {
  return name.size() <= 255 && std::none_of(name.begin(), name.end(), [](char c) {
           return static_cast<unsigned char>(c) < 0x20;
         });
}

void CheckKeepableName(TDataEngine& engine, std::string_view name, const std::string& location) {
  if (IsKeepableName(name)) return;
  TErrorContext context;
  // The name as far as it can be shown: up to its first unkeepable byte.
  const auto bad = std::find_if(name.begin(), name.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  context.TableName = std::string(name.begin(), bad).substr(0, 255);
  context.DatabaseName = location;
  engine.RaiseDataEngineError(KORVEL_OSEACCES, context);
}

}  // namespace korvel
