#pragma once

// INSERT preparation: the target columns are verified against the target
// table (a column list, or "*" for every visible field in field order) and
// the number of values must match them. The rows themselves are written by
// the data-change executors (dml_executor.h). A target table that does not
// exist yet when the text is prepared is checked when the statement runs.

#include <cstdint>
#include <string>
#include <vector>

#include "sql/statement_execution.h"

namespace korvel {

class TDataCursor;
class TDataQuery;

// One resolved target column: its table field number and name.
struct TTargetColumn {
  std::int16_t Field = 0;
  std::string Name;
};

// The target columns of an INSERT ... VALUES, "*" expanded; raises 11949
// at the offending column (unknown name, or a count of values that does
// not match: at the first column without a value, or at the last column
// when there are more values).
std::vector<TTargetColumn> VerifyInsertColumns(TDataQuery& query);
// The same against an open cursor of the target, for `values` values
// (an UPDATE's assignments, or the columns of INSERT ... SELECT).
std::vector<TTargetColumn> ResolveTargetColumns(TDataQuery& query, TDataCursor& cursor,
                                                std::size_t values);
// The same with the statement's own values.
std::vector<TTargetColumn> ResolveTargets(TDataQuery& query, TDataCursor& cursor);

class TInsertQueryExecutor final : public IQueryExecutor {
 public:
  void PrepareQuery(TDataQuery& root) override;
  void ExecuteQuery(TDataQuery& root) override;
  void SaveResultTable(TDataQuery& root, const std::string& databaseName,
                       const std::string& tableName) override;
};

// The executor of kind 2; nullptr for other kinds.
IQueryExecutor* FindInsertQueryExecutor(SqlStatementKind kind);

}  // namespace korvel
