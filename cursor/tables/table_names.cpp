#include "cursor/tables/table_names.h"
#include "cursor/core/data_cursor.h"
#include "foundation/paths.h"

namespace korvel {

bool IsPlainTableName(std::string_view name) {
  return name.find_first_of("/\\:") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

namespace {

[[noreturn]] void RaiseTableName(TDataEngine& engine, std::string_view name,
                                 const std::string& location) {
  TErrorContext context;
  context.TableName = std::string(name);
  context.DatabaseName = location;
  engine.RaiseDataEngineError(KORVEL_OSEACCES, context);
}

}  // namespace

bool TableNameFits(TDataEngine& engine, std::string_view name) {
  // Only a name that could fit is worth taking its extension off.
  if (name.size() > kMaxTableNameLength + engine.TableDataExtension().size()) return false;
  return RemoveExtension(name, engine.TableDataExtension()).size() <= kMaxTableNameLength;
}

void CheckTableNameLength(TDataEngine& engine, std::string_view name, const std::string& location) {
  if (!TableNameFits(engine, name)) RaiseTableName(engine, name, location);
}

void CheckTableName(TDataEngine& engine, std::string_view name, const std::string& location) {
  if (!IsPlainTableName(name)) RaiseTableName(engine, name, location);
  CheckTableNameLength(engine, name, location);
}

}  // namespace korvel
