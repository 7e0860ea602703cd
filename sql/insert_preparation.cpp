// INSERT preparation: target columns and the count of values.

#include "sql/insert_preparation.h"

#include <memory>

#include "cursor/core/data_cursor.h"
#include "expressions/expression_verifier.h"
#include "foundation/locale_collation.h"
#include "sql/data_query.h"
#include "sql/dml_executor.h"
#include "sql/run/directory_hold.h"
#include "storage/session/data_directory.h"

namespace korvel {

namespace {

constexpr std::uint32_t ColumnNameKind() { return 1u << nkColumnName; }

}  // namespace

std::vector<TTargetColumn> ResolveTargets(TDataQuery& query, TDataCursor& cursor) {
  return ResolveTargetColumns(query, cursor, query.updateValues.size());
}

std::vector<TTargetColumn> ResolveTargetColumns(TDataQuery& query, TDataCursor& cursor,
                                                std::size_t values) {
  TExpressionVerifier& verifier = query.Verifier();
  const TSourceTable& target = *query.sourceTables.front();
  std::vector<TTargetColumn> columns;
  // Where each column was written, for the count error.
  std::vector<const TExpToken*> places;
  for (const auto& field : query.updateFields) {
    const TExpToken& token = *field->Token;
    if (!field->SourceTableName.empty() && CompareNames(field->SourceTableName, target.Alias) != 0) {
      verifier.RaiseErrorAt("Only columns from the table being updated can be assigned a value",
                            token.Line, token.Column);
    }
    if (field->ColumnName == "*") {
      const std::vector<TCursorFieldDef>& defs = cursor.FieldDefs();
      for (std::size_t i = 0; i < defs.size(); ++i) {
        if (defs[i].Virtual) continue;
        columns.push_back({static_cast<std::int16_t>(i + 1), defs[i].Descriptor.Name});
        places.push_back(&token);
      }
      continue;
    }
    FieldDescriptor descriptor;
    if (!cursor.TableFieldDefByName(field->ColumnName, descriptor) || descriptor.Number <= 0) {
      verifier.RaiseExpectedNodeKind(token, ColumnNameKind());
    }
    columns.push_back({descriptor.Number, descriptor.Name});
    places.push_back(&token);
  }
  if (values != columns.size() && !columns.empty()) {
    const TExpToken& at = values < columns.size() ? *places[values] : *places.back();
    verifier.RaiseErrorAt("The number of columns must match match the number of values", at.Line,
                          at.Column);
  }
  return columns;
}

namespace {

// The target table's cursor, open; nullptr when the table does not exist
// and allowMissing.
std::unique_ptr<TDataCursor> OpenTarget(TDataQuery& query, TDirectoryHold& directory,
                                        bool allowMissing) {
  const TSourceTable& target = *query.sourceTables.front();
  // Opening reads the definitions; the insert right is checked when the
  // statement runs (TDataQuery::CheckTableRights).
  directory = HoldDatabase(query, target.DatabaseName, rkRead);
  if (allowMissing && !directory.Get()->TableExists(target.TableName, false, false)) return nullptr;
  auto cursor = std::make_unique<TDataCursor>(*directory.Get());
  cursor->SetTableName(target.TableName);
  cursor->SetReadOnly(true);
  cursor->OpenCursor();
  return cursor;
}

// INSERT ... SELECT takes its values from the sub-query's columns, which
// its own preparation resolves.
bool HasValueList(const TDataQuery& query) { return query.subQueries.empty(); }

}  // namespace

std::vector<TTargetColumn> VerifyInsertColumns(TDataQuery& query) {
  TDirectoryHold directory;
  std::unique_ptr<TDataCursor> cursor = OpenTarget(query, directory, false);
  std::vector<TTargetColumn> columns = ResolveTargets(query, *cursor);
  cursor->CloseCursor(true);
  return columns;
}

void TInsertQueryExecutor::PrepareQuery(TDataQuery& root) {
  if (root.sourceTables.empty() || !HasValueList(root)) return;
  TDirectoryHold directory;
  std::unique_ptr<TDataCursor> cursor = OpenTarget(root, directory, true);
  if (!cursor) return;
  try {
    (void)ResolveTargets(root, *cursor);
  } catch (...) {
    cursor->CloseCursor(true);
    throw;
  }
  cursor->CloseCursor(true);
}

void TInsertQueryExecutor::ExecuteQuery(TDataQuery& root) { ExecuteInsert(root); }

void TInsertQueryExecutor::SaveResultTable(TDataQuery& root, const std::string& /*databaseName*/,
                                           const std::string& /*tableName*/) {
  root.RaiseExecError("There is no result set to save");
}

IQueryExecutor* FindInsertQueryExecutor(SqlStatementKind kind) {
  static TInsertQueryExecutor executor;
  return kind == SqlStatementKind::kInsert ? &executor : nullptr;
}

}  // namespace korvel
