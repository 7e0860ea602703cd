// The executors of the statement kinds: SELECT, the preparation of INSERT,
// and the structure, maintenance and transaction statements (kinds 5..20)
// have theirs; the others are parsed only.

#include "sql/statement_execution.h"

#include "sql/ddl_query_executor.h"
#include "sql/insert_preparation.h"
#include "sql/select_executor.h"

namespace korvel {

IQueryExecutor* FindQueryExecutor(SqlStatementKind kind) {
  if (IQueryExecutor* select = FindSelectQueryExecutor(kind)) return select;
  if (IQueryExecutor* insert = FindInsertQueryExecutor(kind)) return insert;
  return FindDdlQueryExecutor(kind);
}

}  // namespace korvel
