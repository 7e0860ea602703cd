// The executors of the statement kinds: the structure, maintenance and
// transaction statements (kinds 5..20) have theirs; the others are parsed
// only.

#include "sql/statement_execution.h"

#include "sql/ddl_query_executor.h"

namespace korvel {

IQueryExecutor* FindQueryExecutor(SqlStatementKind kind) { return FindDdlQueryExecutor(kind); }

}  // namespace korvel
