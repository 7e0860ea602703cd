// INSERT preparation: target columns and the count of values.

#include "sql/insert_preparation.h"

#include "cursor/core/data_cursor.h"
#include "expressions/expression_verifier.h"
#include "foundation/locale_collation.h"
#include "sql/change_statement.h"
#include "sql/data_query.h"
#include "sql/dml_support.h"
#include "sql/dml_executor.h"
#include "storage/session/data_directory.h"

namespace korvel {

namespace {

constexpr std::uint32_t ColumnNameKind() { return 1u << nkColumnName; }

}  // namespace

std::vector<TTargetColumn> ResolveTargetColumns(TDataQuery& query, TDataCursor& cursor,
                                                std::size_t values) {
  TExpressionVerifier& verifier = query.Verifier();
  const TSourceTable& target = *query.sourceTables.front();
  std::vector<TTargetColumn> columns;
  // Where each column was written, for the count error.
  std::vector<const TExpToken*> places;
  for (const auto& field : query.change->Fields) {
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

void TInsertQueryExecutor::PrepareQuery(TDataQuery& root) {
  // INSERT ... SELECT takes its values from the SELECT's columns, which
  // its own preparation resolves; a target made later by the same script
  // is planned when the statement runs.
  if (root.sourceTables.empty() || !root.subQueries.empty() || !ChangeTablesExist(root)) return;
  // Read-only: the insert right is checked when the statement runs
  // (TDataQuery::CheckTableRights); resolving the columns reads the
  // definitions.
  TSelectPlan none;
  TSelectRun run(none);
  OpenChangeSources(root, run, 1, true);
  root.change->Plan = MakeChangePlan(root, run);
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
