#pragma once

// The executor of statement kinds 5..20 behind the statement handle: the
// parsed block is read into a TDdlStatement (the builders' and executors'
// own view). Preparing the text checks what needs no table (a CREATE
// TABLE's definitions); what reads the table (CREATE INDEX, ALTER TABLE,
// DROP INDEX) is prepared against the table as it is when the statement
// runs, since a script may create the table after preparing the text. The
// block's callbacks, plan lines, rows affected and execution time are the
// frame's (sql/ddl_dispatch.h).

#include "sql/ddl_statement.h"
#include "sql/statement_execution.h"

namespace korvel {

class TDataQuery;

// The statement as the parser left it in the block. AT 0 (the block keeps
// no mark of AT being written) reads as no position.
TDdlStatement DdlStatementOf(const TDataQuery& block);

class TDdlQueryExecutor final : public IQueryExecutor {
 public:
  void PrepareQuery(TDataQuery& root) override;
  void ExecuteQuery(TDataQuery& root) override;
  // These statements have no result set.
  void SaveResultTable(TDataQuery& root, const std::string& databaseName,
                       const std::string& tableName) override;
};

// The one executor of kinds 5..20; nullptr for other kinds.
IQueryExecutor* FindDdlQueryExecutor(SqlStatementKind kind);

}  // namespace korvel
