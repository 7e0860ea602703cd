// The implicit transaction of the data-change statements.

#include "sql/commit_interval.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "cursor/core/data_cursor.h"
#include "sql/change_statement.h"
#include "sql/data_query.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_directory.h"

namespace korvel {

// Groups the row writes of a data-change statement into commits. The constructor settles the
// interval and opens a transaction if the directory has none; RowWritten then runs once per row,
// and Finish or Abort ends the work. The written and committed counters decide what the query
// reports as affected, and the open flag tells the destructor whether a rollback is still due.
std::int32_t DefaultCommitInterval(std::int32_t recordSize, std::int32_t maxBufferSize,
                                   std::int32_t maxBufferCount) {
  // In 64 bits: twice a large buffer setting passes the 32-bit range.
  const std::int64_t byBytes = 2 * std::int64_t{maxBufferSize} / std::max(recordSize, 1);
  // With a buffer size of 1000, records of 200 bytes give 10 rows, or 6 if the buffer count is 6;
  // a record of 5000 bytes gives 0, raised to 1 so that the interval can be a divisor.
  return static_cast<std::int32_t>(std::max<std::int64_t>(std::min<std::int64_t>(byBytes, maxBufferCount), 1));
}

TImplicitTransaction::TImplicitTransaction(TDataQuery& query, TDataDirectory& directory,
                                           TDataCursor& target)
    : query_(query), directory_(directory), target_(target) {
  given_ = query.change && query.change->CommitIntervalGiven;
  // Tested before a transaction is started, so a refused interval leaves nothing to roll back.
  if (given_ && query.change->CommitInterval < 1) {
    query.RaiseExecError("The COMMIT INTERVAL must be at least 1 row, not " +
                         std::to_string(query.change->CommitInterval));
  }
  own_ = !directory.InTransaction();
  if (given_) {
    interval_ = query.change->CommitInterval;
  } else {
    const TDataEngine& engine = directory.Engine();
    interval_ = DefaultCommitInterval(target.RecordSize(), engine.MaxTableDataBufferSize(),
                                      engine.MaxTableDataBufferCount());
  }
  query.rowsAffected = 0;
  if (own_) {
    directory.StartTransaction(false, {query.sourceTables.front()->TableName});
    // Set only after the start has succeeded.
    open_ = true;
  }
}

TImplicitTransaction::~TImplicitTransaction() {
  if (!open_) return;
  try {
    directory_.RollbackTransaction(false);
  } catch (...) {
    // Already unwinding from the error that brought us here.
  }
}

void TImplicitTransaction::CommitKeepingOpen() {
  directory_.CommitTransaction(query_.commitFlush, false, false);
  target_.SaveChangeCounters();
  // Reached only if the commit did not throw, so the counter never includes rows whose commit
  // failed.
  committed_ = written_;
}

// With an own transaction and an interval of 3, seven rows report 0, 0, 3, 3, 3, 6, 6, and Finish
// then reports 7; an Abort reports 6. Inside an outer transaction every row is reported at once.
void TImplicitTransaction::RowWritten() {
  ++written_;
  const bool atInterval = written_ % interval_ == 0;
  if (own_) {
    if (atInterval) {
      CommitKeepingOpen();
      query_.rowsAffected = written_;
    }
    return;
  }
  query_.rowsAffected = written_;
  if (given_ && atInterval) CommitKeepingOpen();
}

void TImplicitTransaction::Finish() {
  if (own_ && open_) {
    directory_.CommitTransaction(query_.commitFlush, true, false);
    // Cleared after the commit: if that throws, the destructor still rolls back.
    open_ = false;
    committed_ = written_;
  }
  query_.rowsAffected = written_;
}

void TImplicitTransaction::Abort() {
  if (own_ && open_) {
    // Cleared before the rollback, so a rollback that throws is not tried again by the destructor.
    open_ = false;
    directory_.RollbackTransaction(false);
    query_.rowsAffected = committed_;
    return;
  }
  query_.rowsAffected = written_;
}

void TImplicitTransaction::CheckInvariants() const {
  if (interval_ < 1) throw std::logic_error("implicit transaction: interval below 1");
  if (committed_ > written_) throw std::logic_error("implicit transaction: more committed than written");
  // Tested only while open, because Finish may commit a partial interval, such as 7 rows at an
  // interval of 3.
  if (open_ && committed_ % interval_ != 0) {
    throw std::logic_error("implicit transaction: a commit off the interval");
  }
  if (open_ && !directory_.InTransaction()) {
    throw std::logic_error("implicit transaction: own transaction not open on the directory");
  }
}

}  // namespace korvel
