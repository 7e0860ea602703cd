/*
 * Runs one table or transaction statement and records its outcome. The constructor routes the
 * statement by kind: table statements move into an executor, the others stay here and act on the
 * directory's transaction. Execute works the same way for both, timing the run and, when asked,
 * framing it with plan lines. Row count, time and plan stay in the object for the caller to read.
 */
#include "sql/ddl_dispatch.h"

#include <stdexcept>
#include <utility>

#include "sql/ddl_errors.h"
#include "storage/session/data_directory.h"

namespace korvel {
namespace {

// For table statements the dispatcher's own copy is only default-constructed, since the
// constructor moved the real one into the executor; the plan text has to come from there.
const TDdlStatement& StatementOf(const std::unique_ptr<TDdlExecutor>& executor,
                                 const TDdlStatement& own) {
  return executor != nullptr ? executor->Statement() : own;
}

}  // namespace

TDdlDispatch::TDdlDispatch(TDataDirectory& directory, TDdlStatement statement,
                                       TTickSource ticks)
    : directory_(directory), kind_(statement.Kind), ticks_(std::move(ticks)) {
  statement.CheckInvariants();
  // Relies on the enum order: kDropIndex is the last table kind, and the transaction kinds follow
  // it.
  if (kind_ <= SqlStatementKind::kDropIndex) {
    executor_ = std::make_unique<TDdlExecutor>(directory, std::move(statement));
  } else {
    statement_ = std::move(statement);
  }
}

std::string TDdlDispatch::TableName() const {
  return executor_ != nullptr ? executor_->TableName() : std::string();
}

void TDdlDispatch::Prepare() {
  if (executor_ != nullptr) executor_->Prepare();
}

// A throw from the statement skips the lines after it: the plan then has its head but no foot, and
// the row count and time still hold their earlier values.
void TDdlDispatch::Execute(const TDdlCallbacks& callbacks) {
  const std::uint64_t start = ticks_();
  plan_.clear();
  if (generatePlan_) AddStatementHead(plan_, StatementOf(executor_, statement_).StatementText);
  if (executor_ != nullptr) {
    if (const std::optional<std::int32_t> rows = executor_->Execute(callbacks)) {
      rowsAffected_ = *rows;
    }
  } else {
    RunTransactionStatement();
  }
  executionTime_ = TicksToSeconds(start, ticks_());
  if (generatePlan_) AddStatementFoot(plan_, rowsAffected_, executionTime_);
}

std::string TDdlDispatch::DatabaseName() const {
  return directory_.Name().empty() ? directory_.GetLocation() : directory_.Name();
}

void TDdlDispatch::RunTransactionStatement() {
  switch (kind_) {
    case SqlStatementKind::kStartTransaction:
      if (directory_.InTransaction()) {
        RaiseDdlExecError(directory_, "Transaction already in progress for " + DatabaseName() + " database");
      }
      directory_.StartTransaction(false, statement_.TransactionTables);
      return;
    case SqlStatementKind::kRollback:
      if (!directory_.InTransaction()) {
        RaiseDdlExecError(directory_, "No transaction in progress for " + DatabaseName() + " database");
      }
      directory_.RollbackTransaction(false);
      return;
    case SqlStatementKind::kCommit:
      if (!directory_.InTransaction()) {
        RaiseDdlExecError(directory_, "No transaction in progress for " + DatabaseName() + " database");
      }
      directory_.CommitTransaction(statement_.CommitFlush, true, false);
      return;
    default:
      break;
  }
  throw std::logic_error("not a transaction statement");
}

void TDdlDispatch::CheckInvariants() const {
  // Both sides are bools, so the test fails for a COMMIT with an executor as well as for a DROP
  // INDEX without one.
  if ((executor_ != nullptr) != (kind_ <= SqlStatementKind::kDropIndex)) {
    throw std::logic_error("an executor must serve exactly the table statements");
  }
  if (rowsAffected_ < 0) throw std::logic_error("negative rows affected");
  if (executionTime_ < 0) throw std::logic_error("negative execution time");
  if (executor_ != nullptr) executor_->CheckInvariants();
}

}  // namespace korvel
