#pragma once

// Runs one prepared statement of kinds 5..20: the structure and
// maintenance statements through their executor (sql/ddl_executor.h), the
// three transaction statements here on the statement's database. Takes
// the tick count, writes the plan head (when asked), dispatches, measures
// the elapsed seconds and writes the plan foot.
//
// Transactions: START TRANSACTION while one runs, and ROLLBACK or COMMIT
// while none runs, fail with 11950 ("Transaction already in progress for
// X database", "No transaction in progress for X database"). START
// TRANSACTION WITH names only those tables; COMMIT FLUSH writes the
// tables through to the disk.
//
// Invariants (CheckInvariants):
//  1. An executor exactly for kinds 5..17.
//  2. Rows affected is never negative; the execution time is never
//     negative.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/ddl_executor.h"
#include "sql/ddl_statement.h"
#include "sql/plan_text.h"

namespace korvel {

class TDataDirectory;

class TDdlDispatch {
 public:
  TDdlDispatch(TDataDirectory& directory, TDdlStatement statement,
                     TTickSource ticks = SystemTicks());

  SqlStatementKind Kind() const { return kind_; }
  void Prepare();
  // Rows affected and the execution time are set; the plan holds this
  // execution's lines when GeneratePlan is set.
  void Execute(const TDdlCallbacks& callbacks = {});

  bool GeneratePlan() const { return generatePlan_; }
  void SetGeneratePlan(bool on) { generatePlan_ = on; }
  const std::vector<std::string>& Plan() const { return plan_; }
  // Kinds that report none leave the last value.
  std::int32_t RowsAffected() const { return rowsAffected_; }
  // The value kept by kinds that report none (the block's last one).
  void SetRowsAffected(std::int32_t rows) { rowsAffected_ = rows; }
  double ExecutionTime() const { return executionTime_; }
  // The table of kinds 5..17 (empty for the transaction statements).
  std::string TableName() const;
  TDdlExecutor* Executor() const { return executor_.get(); }

  void CheckInvariants() const;

 private:
  void RunTransactionStatement();
  std::string DatabaseName() const;

  TDataDirectory& directory_;
  SqlStatementKind kind_;
  // Kept for the transaction statements; the executor holds its own.
  TDdlStatement statement_;
  std::unique_ptr<TDdlExecutor> executor_;
  TTickSource ticks_;
  bool generatePlan_ = false;
  std::vector<std::string> plan_;
  std::int32_t rowsAffected_ = 0;
  double executionTime_ = 0;
};

}  // namespace korvel
