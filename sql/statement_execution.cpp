// The executors of the statement kinds: SELECT, INSERT, UPDATE, DELETE,
// and the structure, maintenance and transaction statements (kinds 5..20).

#include "sql/statement_execution.h"

#include "sql/ddl_query_executor.h"
#include "sql/dml_executor.h"
#include "sql/insert_preparation.h"
#include "sql/select_executor.h"

namespace korvel {

IQueryExecutor* FindQueryExecutor(SqlStatementKind kind) {
  if (IQueryExecutor* select = FindSelectQueryExecutor(kind)) return select;
  if (IQueryExecutor* insert = FindInsertQueryExecutor(kind)) return insert;
  if (IQueryExecutor* change = FindChangeQueryExecutor(kind)) return change;
  return FindDdlQueryExecutor(kind);
}

}  // namespace korvel
