#include "cursor/tables/table_names.h"

namespace korvel {

bool IsPlainTableName(std::string_view name) {
  return name.find_first_of("/\\:") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

void CheckTableName(TDataEngine& engine, std::string_view name, const std::string& location) {
  if (IsPlainTableName(name)) return;
  TErrorContext context;
  context.TableName = std::string(name);
  context.DatabaseName = location;
  engine.RaiseDataEngineError(KORVEL_OSEACCES, context);
}

}  // namespace korvel
