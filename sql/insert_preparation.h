#pragma once

// INSERT preparation: the target columns are verified against the target
// table (a column list, or "*" for every visible field in field order) and
// the number of values must match them; the statement's plan keeps them
// (sql/plan/change_plan.h). The rows themselves are written by
// the data-change executors (dml_executor.h). A target table that does not
// exist yet when the text is prepared is checked when the statement runs.

#include <cstdint>
#include <string>
#include <vector>

#include "sql/plan/change_plan.h"
#include "sql/statement_execution.h"

namespace korvel {

class TDataCursor;
class TDataQuery;

// The target columns of an INSERT or UPDATE against an open cursor of its
// target, "*" expanded, for `values` values (the statement's own, or the
// columns of INSERT ... SELECT); raises 11949 at the offending column
// (unknown name, or a count of values that does not match: at the first
// column without a value, or at the last column when there are more
// values).
std::vector<TTargetColumn> ResolveTargetColumns(TDataQuery& query, TDataCursor& cursor,
                                                std::size_t values);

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
