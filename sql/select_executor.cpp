// SELECT preparation and execution over one table: live and canned
// results, WHERE through the source cursor's filters.

#include "sql/select_executor.h"

#include <memory>

#include "cursor/core/data_cursor.h"
#include "expressions/expression_verifier.h"
#include "expressions/prepare.h"
#include "foundation/os_files.h"
#include "sql/data_query.h"
#include "sql/grouping.h"
#include "sql/set_merge.h"
#include "sql/where_optimiser.h"
#include "sql/plan_text.h"
#include "sql/result_columns.h"
#include "sql/result_table.h"
#include "sql/select_generators.h"
#include "sql/select_plan.h"
#include "sql/select_plan_text.h"
#include "storage/session/data_directory.h"

namespace korvel {

namespace {

// What of the block this executor cannot run yet ("" when it can run it).
std::string UnsupportedPart(const TDataQuery& query) {
  if (query.identityQuery) return "SELECT @@IDENTITY statements";
  if (query.sourceTables.size() != 1 || !query.joinExpressions.empty()) {
    return "SELECT statements with joins";
  }
  if (!query.subQueries.empty()) return "SELECT statements with sub-queries";
  return {};
}

// Opens the source and works out the plan; with allowDefer, a source table
// that does not exist yet leaves the plan deferred.
void PrepareSelect(TDataQuery& query, bool allowDefer) {
  auto plan = std::make_unique<TSelectPlan>();
  query.resultIsLive = query.resultIsSourceCursor = false;
  plan->Unsupported = UnsupportedPart(query);
  if (!plan->Unsupported.empty()) {
    query.selectPlan = std::move(plan);
    return;
  }
  TSourceTable& table = *query.sourceTables.front();
  TSelectSource source;
  source.Table = &table;
  source.Directory = HoldDatabase(query, table.DatabaseName);
  if (allowDefer && !source.Directory.Get()->TableExists(table.TableName, false, false)) {
    plan->Deferred = true;
    query.selectPlan = std::move(plan);
    return;
  }
  source.Cursor = std::make_unique<TDataCursor>(*source.Directory.Get());
  source.Cursor->SetTableName(table.TableName);
  source.Cursor->SetExclusive(table.Exclusive);
  source.Cursor->OpenCursor();
  plan->Sources.push_back(std::move(source));

  ResolveResultColumns(query, *plan);
  PrepareGrouping(query, *plan);
  ResolveOrderBy(query, *plan);
  FindOrderByIndex(query, *plan);
  // Grouped rows are made, not read: no source index orders them.
  if (plan->Grouping) plan->OrderByIndex = false;
  if (query.distinct) CheckDistinctColumns(query, *plan);
  plan->Live = IsLiveResultPossible(query, *plan);
  if (!plan->Live) {
    for (const TResultColumn& column : plan->Columns) {
      if (column.DataType == dtBlob) {
        plan->Unsupported = "SELECT statements with BLOB columns in a result table";
      }
    }
    // Checks the result's key before anything runs.
    (void)BuildResultDefinition(query, *plan);
  } else {
    TDataCursor& cursor = *plan->Sources.front().Cursor;
    cursor.SetIndexNumber(plan->OrderByIndex ? plan->OrderIndexSlot : 0);
  }
  query.resultIsLive = plan->Live;
  query.resultIsSourceCursor = plan->Live;
  query.selectPlan = std::move(plan);
  for (const auto& block : query.setOperationBlocks) PrepareSelect(*block, allowDefer);
  CheckSetOperationColumns(query);
}

// The WHERE condition verified over the bound parameters. A condition an
// index can serve becomes a filter of the source cursor (a live result
// takes every condition as a filter); the rest is returned as the scan
// condition tested per row.
TExpTokenPtr ApplyWhere(TDataQuery& query, TSelectPlan& plan) {
  if (!query.where) return nullptr;
  TExpTokenPtr tree = CopyExpression(query.where.get());
  TExpressionVerifier& verifier = query.Verifier();
  verifier.SetNameResolver(&plan, &ResolveSourceColumn);
  verifier.VerifyExpression(*tree, true, true);
  verifier.CheckConditionOperand(*tree, true);
  const bool planned = query.GeneratePlan();
  if (planned) AddWhereHeader(query, *tree);
  TSelectSource& source = plan.Sources.front();
  // A condition on no column at all concerns no table: it is tested once,
  // never dropped.
  if (!ContainsFieldReference(tree.get()) && !plan.Live) {
    if (planned) AddScanLines(query, source, *tree);
    return tree;
  }
  TDataCursor& cursor = *source.Cursor;
  TEvaluationContext context;
  context.Owner = &cursor;
  context.ColumnReader = &TDataCursor::LoadColumnValueForFilter;
  context.Locale = static_cast<std::uint32_t>(cursor.GetTableLocale());
  TExpTokenPtr prepared = PrepareExpression(tree.get(), context, TPrepareOptions{});
  TFilterCosts costs;
  return OptimizeTableCondition(query, source, std::move(prepared), plan.Live, false, costs);
}

void ExecuteSelect(TDataQuery& query) {
  if (!query.selectPlan || query.selectPlan->Deferred) PrepareSelect(query, false);
  TSelectPlan& plan = *query.selectPlan;
  if (!plan.Unsupported.empty()) query.RaiseExecError(plan.Unsupported + " cannot be executed yet");
  // The blocks joined by UNION, INTERSECT and EXCEPT first, each into a
  // result of its own.
  for (const auto& block : query.setOperationBlocks) ExecuteSelect(*block);
  TDataCursor& source = *plan.Sources.front().Cursor;
  source.DropFilter(nullptr);
  // The calculated columns again over the bound parameter values.
  for (TResultColumn& column : plan.Columns) {
    if (!column.Calculated) continue;
    column.Expression =
        VerifyColumnExpression(query, plan, *query.resultFields[column.ItemIndex]->Expression);
  }
  if (query.GeneratePlan()) {
    AddTablesInvolved(query, plan);
    AddResultSetGeneration(query, plan);
  }
  TExpTokenPtr scan = ApplyWhere(query, plan);
  if (plan.Live) {
    source.SetToBegin();
    query.rowsAffected = source.VisibleRecordCount();
    return;
  }
  CreateResultTable(query, plan);
  TDataCursor& result = *plan.ResultTable;
  if (query.distinct) result.SetIndexNumber(kDistinctIndexSlot);
  const std::uint8_t sourceIndex = source.IndexSlot();
  try {
    if (plan.Grouping) {
      plan.Stopped = !GenerateGroupedRows(query, plan, scan.get());
    } else if (query.distinct) {
      plan.Stopped = !GenerateDistinctRows(query, plan, scan.get());
    } else {
      plan.Stopped = !GeneratePlainRows(query, plan, scan.get());
    }
  } catch (...) {
    source.SetIndexNumber(sourceIndex);
    throw;
  }
  source.SetIndexNumber(sourceIndex);
  source.DropFilter(nullptr);
  MergeSetOperations(query, plan);
  result.ForceRefresh();
  result.SetIndexNumber(0);
  result.SetToBegin();
  query.rowsAffected = result.VisibleRecordCount();
}

}  // namespace

void TSelectQueryExecutor::PrepareQuery(TDataQuery& root) { PrepareSelect(root, true); }

void TSelectQueryExecutor::ExecuteQuery(TDataQuery& root) {
  const std::uint32_t start = TickCount();
  if (root.GeneratePlan()) {
    std::vector<std::string> head;
    AddStatementHead(head, root.statementText);
    for (const std::string& line : head) root.AddPlanLine(line);
  }
  ExecuteSelect(root);
  const std::uint32_t ticks = TicksBetween(start, TickCount());
  root.executionTime = static_cast<double>(ticks) / 1000.0;
  root.executed = true;
  if (root.GeneratePlan()) {
    std::vector<std::string> foot;
    AddStatementFoot(foot, root.rowsAffected, root.executionTime);
    for (const std::string& line : foot) root.AddPlanLine(line);
  }
}

void TSelectQueryExecutor::SaveResultTable(TDataQuery& root, const std::string& databaseName,
                                           const std::string& tableName) {
  TDataCursor* cursor = root.selectPlan ? root.selectPlan->ResultCursor() : nullptr;
  if (cursor == nullptr || !root.executed) root.RaiseExecError("There is no result set to save");
  cursor->CopyTable(databaseName, tableName);
}

void PrepareSelectBlock(TDataQuery& block) { PrepareSelect(block, false); }

void ExecuteSelectBlock(TDataQuery& block) { ExecuteSelect(block); }

IQueryExecutor* FindSelectQueryExecutor(SqlStatementKind kind) {
  static TSelectQueryExecutor executor;
  return kind == SqlStatementKind::kSelect ? &executor : nullptr;
}

}  // namespace korvel
