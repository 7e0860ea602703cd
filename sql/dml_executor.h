#pragma once

// INSERT, UPDATE and DELETE over a target table.
//
// INSERT ... VALUES writes one record. INSERT ... SELECT generates its
// SELECT into a result of its own, then appends one record per result row
// (values by position, converted to the target columns' types), inside the
// implicit transaction with its commit interval (commit_interval.h), with
// progress and abort through the statement's callback.
//
// UPDATE and DELETE take their candidate rows first and change each once:
// the WHERE conditions an index answers become filters of the target, the
// rest is tested on each row; with further tables (UPDATE ... FROM,
// DELETE FROM t, u) a target row is a candidate when some combination of
// the other tables' rows passes WHERE. Only then are the candidates written,
// each read again under its record lock: an UPDATE that moves a record in
// the scan order cannot meet it twice, and a DELETE over joined rows
// deletes each target row once. With joins an UPDATE's values come from the
// last combination that passed.

#include <string>

#include "sql/statement_execution.h"

namespace korvel {

class TDataQuery;

// Runs an INSERT (kind 2) whose preparation is done.
void ExecuteInsert(TDataQuery& root);

class TChangeQueryExecutor final : public IQueryExecutor {
 public:
  void PrepareQuery(TDataQuery& root) override;
  void ExecuteQuery(TDataQuery& root) override;
  void SaveResultTable(TDataQuery& root, const std::string& databaseName,
                       const std::string& tableName) override;
};

// The executor of kinds 3 and 4; nullptr for other kinds.
IQueryExecutor* FindChangeQueryExecutor(SqlStatementKind kind);

}  // namespace korvel
