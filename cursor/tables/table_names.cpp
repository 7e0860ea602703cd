/*
 * Decides whether a table name can be used as a bare file name, refusing separators, colons,
 * double dots and excessive length, and raises an engine error for one that cannot.
 */
#include "cursor/tables/table_names.h"

#include "cursor/core/data_cursor.h"
#include "storage/session/database_resolver.h"

namespace korvel {

bool IsPlainTableName(std::string_view name) {
  return name.find_first_of("/\\:") == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.size() <= kMaxTableNameLength &&
         IsKeepableName(name);
}

void CheckTableName(TDataEngine& engine, std::string_view name, const std::string& location) {
  if (IsPlainTableName(name)) return;
  // The name as far as it can be shown.
  CheckKeepableName(engine, name, location);
  // Reached only when CheckKeepableName returns without raising.
  TErrorContext context;
  context.TableName = std::string(name.substr(0, 255));
  context.DatabaseName = location;
  engine.RaiseDataEngineError(KORVEL_OSEACCES, context);
}

}  // namespace korvel
