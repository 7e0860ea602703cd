// The executors of the statement kinds. None is built yet: every kind is
// parsed only.

#include "sql/statement_execution.h"

namespace korvel {

IQueryExecutor* FindQueryExecutor(SqlStatementKind /*kind*/) { return nullptr; }

}  // namespace korvel
