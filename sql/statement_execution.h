#pragma once

// The seam between the parsed model and the work done with it. Preparation
// (name resolution, type checks, result design) and execution of each
// statement kind are filled in by the units that build them; a kind whose
// executor is not built yet is parsed only: its preparation does nothing
// more and its execution raises 11950 saying so.

#include <string>

#include "sql/statement_kinds.h"

namespace korvel {

class TDataQuery;

class IQueryExecutor {
 public:
  virtual ~IQueryExecutor() = default;
  // Verifies the parsed root block and names its result columns; raises
  // 11949 at the line and column of what it finds wrong.
  virtual void PrepareQuery(TDataQuery& root) = 0;
  // Runs the prepared block: fills RowsAffected, ExecutionTime and, for a
  // SELECT, the result; raises 11950 through TDataQuery::RaiseExecError.
  virtual void ExecuteQuery(TDataQuery& root) = 0;
  // Copies the current result set into a table of another database.
  virtual void SaveResultTable(TDataQuery& root, const std::string& databaseName,
                               const std::string& tableName) = 0;
};

// The executor of a kind, or nullptr while that kind is parsed only.
IQueryExecutor* FindQueryExecutor(SqlStatementKind kind);

}  // namespace korvel
