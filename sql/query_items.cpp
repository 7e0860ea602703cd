// The items of the query model: table names and aliases of source tables,
// result column names.

#include "sql/query_items.h"

#include <string>

#include "foundation/paths.h"
#include "sql/data_query.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/database_resolver.h"

namespace korvel {

std::string ShortString(std::string_view text) {
  return std::string(text.substr(0, kMaxShortString));
}

void TSourceTable::SetTableName(std::string_view name) {
  std::string given(name);
  for (char& c : given) {
    if (c == '/') c = '\\';
  }
  TDataDirectory& directory = Query->Directory();
  CheckKeepableName(directory.Engine(), given, directory.GetLocation());
  if (given == givenName_ && !TableName.empty()) return;
  givenName_ = given;

  const TTableNameScope scope = Query->NameScope();
  TableName = BaseFileName(given, scope.DataExtension);
  if (IsPathName(given)) {
    // The path part: everything before the file part.
    const std::size_t cut = given.find_last_of("\\:");
    DatabaseName = DatabaseOfPath(directory.Session(), given.substr(0, cut + 1));
  } else {
    DatabaseName = scope.DatabaseName;
  }
  if (Alias.empty()) Alias = TableName;
}

void TSourceTable::SetAlias(std::string_view name) {
  // The alias of a named table is never empty.
  if (name.empty() && !TableName.empty()) return;
  if (name != Alias) Alias = ShortString(name);
}

void TResultField::SetColumnName(std::string_view name) {
  if (name == ColumnName) return;
  ColumnName = ShortString(name);
  if (ResultName.empty() && ColumnName != "*") ResultName = ColumnName;
}

}  // namespace korvel
