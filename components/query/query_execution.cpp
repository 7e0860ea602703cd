// TKORVELQuery: running the statements of a script, ExecSQL and the
// hand-over of the result cursor.

#include <stdexcept>

#include "components/korvel_database.h"
#include "components/query/korvel_query.h"
#include "components/query/query_param_values.h"
#include "cursor/core/data_cursor.h"
#include "framework/db_errors.h"
#include "sql/query_statement.h"

namespace korvel {

// --- callback bridges ----------------------------------------------------------

void TKORVELQuery::QueryProgressBridge(void* data, int percent, bool& abort) {
  // data is the query that BindCallbacks registered as this; the bridges are static because the
  // statement takes plain function pointers.
  auto* query = static_cast<TKORVELQuery*>(data);
  if (query->OnQueryProgress) query->OnQueryProgress(*query, static_cast<std::uint16_t>(percent), abort);
}

void TKORVELQuery::TableProgressBridge(void* data, int percent) {
  auto* query = static_cast<TKORVELQuery*>(data);
  // One bridge serves altering, indexing, optimizing, exporting and importing; the pointer set by
  // BindCallbacks says whose event it is. The event is tested again here because a handler may be
  // removed while the statement runs.
  if (query->tableProgressEvent_ != nullptr && *query->tableProgressEvent_) {
    (*query->tableProgressEvent_)(*query, static_cast<std::uint16_t>(percent));
  }
}

void TKORVELQuery::MaintenanceProgressBridge(void* data, const std::string& step, int percent) {
  auto* query = static_cast<TKORVELQuery*>(data);
  if (query->maintenanceEvent_ != nullptr && *query->maintenanceEvent_) {
    (*query->maintenanceEvent_)(*query, step, static_cast<std::uint16_t>(percent));
  }
}

void TKORVELQuery::DataLostBridge(void* data, std::uint8_t cause, const std::string& context,
                                  bool& continueWork, bool& stopAsking) {
  auto* query = static_cast<TKORVELQuery*>(data);
  if (query->OnDataLost) {
    // A cause beyond the last known one is reported as dlUnknown instead of being cast to a value
    // the enumeration does not have. Without a handler, continueWork and stopAsking stay as the
    // caller set them.
    const auto known = cause <= static_cast<std::uint8_t>(TDataLossCause::dlFieldConversion)
                           ? static_cast<TDataLossCause>(cause)
                           : TDataLossCause::dlUnknown;
    query->OnDataLost(*query, known, context, continueWork, stopAsking);
  }
}

void TKORVELQuery::LogBridge(void* data, const std::string& text) {
  auto* query = static_cast<TKORVELQuery*>(data);
  if (query->logEvent_ != nullptr && *query->logEvent_) (*query->logEvent_)(*query, text);
}

void TKORVELQuery::BindCallbacks() {
  TQueryStatement& statement = *statement_;
  // Cleared first, so that a kind that sets none of them cannot reach the event of an earlier
  // statement.
  tableProgressEvent_ = nullptr;
  maintenanceEvent_ = nullptr;
  logEvent_ = nullptr;
  bool dataLost = false;
  switch (statement.Kind()) {
    case SqlStatementKind::kSelect:
    case SqlStatementKind::kInsert:
    case SqlStatementKind::kUpdate:
    case SqlStatementKind::kDelete:
      // These four kinds use only the query progress event, the one that can ask for an abort, and
      // so leave before the common registration below.
      if (OnQueryProgress) statement.SetQueryProgressCallback(this, &QueryProgressBridge);
      return;
    case SqlStatementKind::kAlterTable:
      tableProgressEvent_ = &OnAlterProgress;
      dataLost = true;
      break;
    case SqlStatementKind::kCreateIndex:
      tableProgressEvent_ = &OnIndexProgress;
      dataLost = true;
      break;
    case SqlStatementKind::kOptimizeTable: tableProgressEvent_ = &OnOptimizeProgress; break;
    case SqlStatementKind::kExportTable: tableProgressEvent_ = &OnExportProgress; break;
    case SqlStatementKind::kImportTable: tableProgressEvent_ = &OnImportProgress; break;
    case SqlStatementKind::kVerifyTable:
      maintenanceEvent_ = &OnVerifyProgress;
      logEvent_ = &OnVerifyLog;
      break;
    case SqlStatementKind::kRepairTable:
      maintenanceEvent_ = &OnRepairProgress;
      logEvent_ = &OnRepairLog;
      break;
    case SqlStatementKind::kUpgradeTable:
      maintenanceEvent_ = &OnUpgradeProgress;
      logEvent_ = &OnUpgradeLog;
      break;
    default: return;
  }
  // A callback is registered only when its event has a handler, so statements nobody watches make
  // no calls back.
  if (tableProgressEvent_ != nullptr && *tableProgressEvent_) {
    statement.SetTableProgressCallback(this, &TableProgressBridge);
  }
  if (maintenanceEvent_ != nullptr && *maintenanceEvent_) {
    statement.SetMaintenanceProgressCallback(this, &MaintenanceProgressBridge);
  }
  if (logEvent_ != nullptr && *logEvent_) statement.SetLogCallback(this, &LogBridge);
  if (dataLost && OnDataLost) statement.SetDataLostCallback(this, &DataLostBridge);
}

// Runs from a destructor, possibly while an exception is passing, hence noexcept. The callbacks
// must go because the statement stays prepared after the run, while the event pointers hold for
// one run only.
void TKORVELQuery::UnbindCallbacks() noexcept {
  tableProgressEvent_ = nullptr;
  maintenanceEvent_ = nullptr;
  logEvent_ = nullptr;
  if (statement_ == nullptr) return;
  statement_->SetQueryProgressCallback(nullptr, nullptr);
  statement_->SetTableProgressCallback(nullptr, nullptr);
  statement_->SetMaintenanceProgressCallback(nullptr, nullptr);
  statement_->SetDataLostCallback(nullptr, nullptr);
  statement_->SetLogCallback(nullptr, nullptr);
}

// --- one statement -------------------------------------------------------------

void TKORVELQuery::RunStatement(bool& transactionStarted) {
  Prepare();
  // Declared after Prepare, so a statement exists by then, and before BindCallbacks, so that the
  // callbacks are removed even when an event or the execution throws.
  struct TUnbind {
    TKORVELQuery& Query;
    ~TUnbind() { Query.UnbindCallbacks(); }
  } unbind{*this};
  const SqlStatementKind kind = statement_->Kind();
  BindCallbacks();
  switch (kind) {
    case SqlStatementKind::kSelect:
    case SqlStatementKind::kInsert:
    case SqlStatementKind::kUpdate:
    case SqlStatementKind::kDelete:
      // The handler comes before the master, so a parameter that is bound by then keeps its value
      // in SetParamsFromMaster.
      if (params_->Count() != 0 && OnGetParams) OnGetParams(*this);
      if (dataLink_.DataSet() != nullptr) SetParamsFromMaster();
      break;
    // Noted before execution and kept by the caller across the script, so that a later failure
    // knows whether a transaction of the script is still to be undone.
    case SqlStatementKind::kStartTransaction: transactionStarted = true; break;
    case SqlStatementKind::kCommit:
    case SqlStatementKind::kRollback: transactionStarted = false; break;
    default: break;
  }
  if (BeforeExecute) BeforeExecute(*this);
  plan_.Clear();
  TQueryParamValues values;
  values.Convert(*params_, this);
  statement_->ExecuteStatement(values.Params(), generatePlan_);
  // Added up over the script: statements changing 3 and 2 rows give 5. The plan, in contrast, is
  // replaced each time.
  rowsAffected_ += statement_->RowsAffected();
  executionTime_ += statement_->ExecutionTime();
  plan_.SetText(statement_->PlanText());
}

// After START TRANSACTION and a failing INSERT the flag is set and the work is rolled back. After
// COMMIT it is clear, and nothing happens. InTransaction() covers a transaction that has already
// ended.
void TKORVELQuery::RollBackOwnTransaction(bool transactionStarted) {
  TKORVELDatabase* database = Database();
  if (transactionStarted && database != nullptr && database->InTransaction()) database->Rollback();
}

// --- the script ----------------------------------------------------------------

TDataCursor* TKORVELQuery::ExecuteSql() {
  if (sql_.Count() == 0) DatabaseError(kNoSqlStatementMessage, this);
  rowsAffected_ = 0;
  executionTime_ = 0;
  TAbortAction action = TAbortAction::aaContinue;
  bool transactionStarted = false;
  bool script = false;
  bool first = true;
  TDataCursor* result = nullptr;
  const std::string& text = sqlText_;

  // A script goes back to its first statement afterwards, on every path.
  auto rewind = [&] {
    // A single statement needs no rewinding and stays prepared, so opening again can reuse it.
    if (!script) return;
    at_ = TSqlParsePosition{};
    ParseCurrent(CreatingParams());
    // The prepared statement is the script's last: not the current one.
    if (statement_ != nullptr) statementStale_ = true;
  };
  try {
    for (;;) {
      // Each round forgets the previous cursor, which goes with its statement in UnPrepare. A
      // SELECT followed by a DELETE therefore returns nullptr.
      result = nullptr;
      bool retry = false;
      try {
        try {
          RunStatement(transactionStarted);
        } catch (...) {
          // A statement that failed before it ran leaves nothing prepared
          // worth keeping.
          if (first && !at_.AtEnd(text)) script = true;
          throw;
        }
        if (first && !at_.AtEnd(text)) script = true;
        if (statement_->Kind() == SqlStatementKind::kSelect) result = statement_->ResultCursor();
      } catch (const std::exception& error) {
        if (!OnQueryError) {
          RollBackOwnTransaction(transactionStarted);
          throw;
        }
        OnQueryError(*this, error, action);
        if (action == TAbortAction::aaAbort) {
          RollBackOwnTransaction(transactionStarted);
          // Abort() throws, so the outer catch rewinds the script before the exception leaves.
          Abort();
        }
        retry = action == TAbortAction::aaRetry;
      }
      first = false;
      // Also called after a failed statement when the handler chose to continue or retry.
      if (AfterExecute) AfterExecute(*this);
      if (retry) {
        // With the statement at 1 to 20, this sets the position from 20 back to 1, and
        // ParseCurrent below cuts the same statement again.
        at_ = before_;
      } else if (at_.AtEnd(text)) {
        break;
      }
      ParseCurrent(CreatingParams());
      // Text may remain that holds no statement. Leaving before UnPrepare matters: it keeps the
      // last statement alive, and with it the cursor in result.
      if (statementText_.empty()) break;
      UnPrepare();
    }
  } catch (...) {
    rewind();
    throw;
  }
  rewind();
  if (result != nullptr && result->ReadOnly()) readOnly_ = true;
  return result;
}

void TKORVELQuery::ExecSQL() {
  CheckInactive();
  // The answer tells whether the reason was held before, so that only a reason taken by this call
  // is given back.
  const bool wasHeld = DatabaseUse(TDatabaseUseReason::druOpen, true);
  try {
    TDataCursor* result = ExecuteSql();
    if (result != nullptr) {
      // Makes CreateCursor take the finished cursor during Open. Otherwise it would execute the
      // SQL a second time, and a script of INSERT and SELECT would insert twice.
      executing_ = true;
      handedCursor_ = result;
      try {
        Open();
      } catch (...) {
        executing_ = false;
        handedCursor_ = nullptr;
        throw;
      }
      executing_ = false;
      // Without a result nothing stays open, so the reason goes back; with one, the open data set
      // still needs it.
      handedCursor_ = nullptr;
    } else if (!wasHeld) {
      (void)DatabaseUse(TDatabaseUseReason::druOpen, false);
    }
  } catch (...) {
    if (!wasHeld && !Active()) {
      try {
        (void)DatabaseUse(TDatabaseUseReason::druOpen, false);
      } catch (...) {
        // A failure while giving the reason back is only reported, so that the original error
        // reaches the caller.
        HandleApplicationException(std::current_exception());
      }
    }
    throw;
  }
}

// --- the cursor ----------------------------------------------------------------

std::unique_ptr<TDataCursor> TKORVELQuery::CreateCursor() {
  // A plain Open executes the SQL here; the result is nullptr when the last statement gave no
  // cursor. The unique_ptr does not really own the cursor, so it must end in release() and never
  // in a delete.
  TDataCursor* cursor = executing_ ? handedCursor_ : ExecuteSql();
  // The statement keeps the cursor; FreeCursor gives it back unfreed.
  return std::unique_ptr<TDataCursor>(cursor);
}

// Letting the pointer delete the cursor would free an object that the statement still holds and
// frees itself.
void TKORVELQuery::FreeCursor() {
  // Our filters must not stay on a cursor that outlives this opening.
  DropCursorFilters();
  (void)ReleaseCursor().release();
}

}  // namespace korvel
