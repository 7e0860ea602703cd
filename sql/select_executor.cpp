// SELECT preparation and execution over one table: live and canned
// results, WHERE through the source cursor's filters.

#include "sql/select_executor.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter_state.h"
#include "expressions/expression_verifier.h"
#include "expressions/prepare.h"
#include "foundation/locale_collation.h"
#include "foundation/os_files.h"
#include "sql/data_query.h"
#include "sql/grouping.h"
#include "sql/join_plan.h"
#include "sql/set_merge.h"
#include "sql/sub_query.h"
#include "sql/where_cache.h"
#include "sql/where_optimiser.h"
#include "sql/plan_text.h"
#include "sql/query_statement.h"
#include "sql/result_columns.h"
#include "sql/result_table.h"
#include "sql/run/select_generators.h"
#include "sql/select_key_range.h"
#include "sql/select_key_set.h"
#include "sql/run/select_run.h"
#include "sql/select_plan_text.h"
#include "storage/session/data_directory.h"

namespace korvel {

namespace {

// Drops the filters the last execution made; a cursor without any is left
// as it stands (a drop settles the cursor anew: counts and a seek).
void DropSourceFilters(TDataCursor& source) {
  if (!source.FilterState().Filters.empty()) source.DropFilter(nullptr);
}

// Makes the block's first run, opening its sources, and works out the plan
// against them; with allowDefer, a source table that does not exist yet
// leaves the plan deferred (its run keeps only the links to the runs
// around it).
void PrepareSelect(TDataQuery& query, bool allowDefer, TSelectRun* outer = nullptr,
                   TSelectRun* setFirst = nullptr) {
  // A block whose sources were let go after it was prepared canned stays
  // canned: the caller may hold its result cursor.
  const bool keepCanned = query.selectPlan && query.selectPlan->KeepCanned;
  auto plan = std::make_unique<TSelectPlan>();
  auto run = std::make_unique<TSelectRun>(*plan);
  run->Outer = outer;
  run->SetFirst = setFirst;
  // The run goes before the plan it carries out; a result table an earlier
  // run of the block still holds goes on with the new one.
  const auto keep = [&] {
    if (query.selectRun) run->TakeResultTable(*query.selectRun);
    query.selectRun = std::move(run);
    query.selectPlan = std::move(plan);
  };
  query.resultIsLive = query.resultIsSourceCursor = false;
  if (query.identityQuery) {
    // Nothing to open: the result table is made on execution.
    plan->Identity = true;
    keep();
    return;
  }
  for (const auto& from : query.sourceTables) {
    TSourceTable& table = *from;
    TSelectSource source;
    source.Table = &table;
    source.Directory = HoldDatabase(query, table.DatabaseName, rkRead);
    if (allowDefer && !source.Directory.Get()->TableExists(table.TableName, false, false)) {
      run->Sources.clear();
      plan->Deferred = true;
      keep();
      return;
    }
    source.Cursor = std::make_unique<TDataCursor>(*source.Directory.Get());
    source.Cursor->SetTableName(table.TableName);
    source.Cursor->SetExclusive(table.Exclusive);
    source.Cursor->OpenCursor();
    run->Sources.push_back(std::move(source));
  }
  PrepareInSubQueries(query, *run);

  ResolveResultColumns(query, *run);
  PrepareGrouping(query, *run);
  ResolveOrderBy(query, *run);
  FindOrderByIndex(query, *run);
  // Grouped rows are made, not read: no source index orders them.
  if (plan->Grouping) plan->OrderByIndex = false;
  if (query.distinct) CheckDistinctColumns(query, *run);
  plan->Live = !keepCanned && IsLiveResultPossible(query, *run);
  if (!plan->Live) {
    // BLOB values are copied whole into the result's own BLOB file; where
    // rows are compared (set operations, IN sub-queries) their values are.
    // Checks the result's key before anything runs.
    (void)BuildResultDefinition(query, *run);
  } else {
    TDataCursor& cursor = *run->Sources.front().Cursor;
    cursor.SetIndexNumber(plan->OrderByIndex ? plan->OrderIndexSlot : 0);
    cursor.SetUserFieldList(LiveFieldList(*run));
  }
  query.resultIsLive = plan->Live;
  query.resultIsSourceCursor = plan->Live;
  keep();
  // The blocks joined to this one see the same blocks around it.
  for (const auto& block : query.setOperationBlocks) {
    PrepareSelect(*block, allowDefer, outer, query.selectRun.get());
  }
  CheckSetOperationColumns(query);
}

// Where the condition goes: a key range already set (nothing more); else
// the table's parts become filters of the source cursor where an index
// serves them (a live result takes every part as a filter), and what is
// left is returned as the scan condition tested per row.
TExpTokenPtr ApplyWhere(TDataQuery& query, TSelectRun& run, TWhereTrees& trees,
                        const TKeyRangeChoice& range) {
  TSelectPlan& plan = run.Plan();
  if (trees.Verified == nullptr) return nullptr;
  const bool planned = query.GeneratePlan();
  if (planned) AddWhereHeader(query, *trees.Verified);
  TSelectSource& source = run.Sources.front();
  if (trees.Prepared == nullptr) {
    if (planned) AddScanLines(query, source, *trees.Verified);
    return trees.TakeVerified();
  }
  if (range.Chosen) {
    if (planned) AddKeyRangeLines(query, source, *trees.Prepared, range);
    return nullptr;
  }
  if (source.KeySet) {
    if (planned) AddKeySetLines(query, source, *trees.Prepared, *source.KeySet);
    return nullptr;
  }
  TFilterCosts costs;
  return OptimizeTableCondition(query, source, trees.TakePrepared(), plan.Live, false, costs);
}

void GenerateCannedResult(TDataQuery& query, TSelectRun& run, TExpTokenPtr scan);

// Whether a walk of the one source gives the rows in the order of the
// block's canned result (ISelectRowSink).
bool WalkKeepsResultOrder(const TDataQuery& query, const TSelectRun& run) {
  const TSelectPlan& plan = run.Plan();
  if (plan.Live || plan.Grouping || run.Join || run.Sources.size() != 1) return false;
  if (query.distinct || query.hasGroupBy || query.hasHaving || !query.setOperationBlocks.empty() ||
      !query.subQueries.empty() || !run.InSubQueries.empty() || run.Sources.front().KeySet) {
    return false;
  }
  for (const TResultColumn& column : plan.Columns) {
    if (column.Aggregate != TAggregateKind::kNone || column.HasAggregates) return false;
  }
  // TOP kept through the result's index reorders.
  if (query.top >= 0 && !plan.OrderByIndex) return false;
  if (!plan.Order.empty()) return plan.OrderByIndex && !plan.OrderOnCalculated;
  // Without ORDER BY the result is keyed on the source's primary-key
  // columns it holds, then arrival: the primary index's order when it
  // holds them all.
  const TDataCursor& cursor = *run.Sources.front().Cursor;
  if (cursor.IndexSlot() != 0) return false;
  const IndexDescriptor& key = cursor.GetIndexDef(0);
  for (std::size_t k = 0; k < key.KeyFieldCount && k < kMaxKeyFields; ++k) {
    const std::int16_t number = key.FieldNumbers[k];
    if (number <= 0) continue;
    const bool held = std::any_of(plan.Columns.begin(), plan.Columns.end(), [&](const TResultColumn& c) {
      return !c.Calculated && c.SourceField == number;
    });
    if (!held) return false;
  }
  return true;
}

// The rows of the walk handed to the sink; the source is left as the
// canned generation leaves it.
void StreamRows(TDataQuery& query, TSelectRun& run, TExpTokenPtr scan, ISelectRowSink& sink) {
  TDataCursor& source = *run.Sources.front().Cursor;
  const std::uint8_t sourceIndex = source.IndexSlot();
  std::int32_t taken = 0;
  try {
    sink.Begin(run);
    run.Stopped = !WalkPlainRows(query, run, scan.get(), [&] {
      if (!sink.Row(run)) return false;
      ++taken;
      return true;
    });
  } catch (...) {
    source.SetIndexNumber(sourceIndex);
    throw;
  }
  source.SetIndexNumber(sourceIndex);
  DropSourceFilters(source);
  query.rowsAffected = taken;
}

bool ExecuteSelect(TDataQuery& query, ISelectRowSink* sink = nullptr) {
  if (!query.selectPlan || query.selectPlan->Deferred) {
    PrepareSelect(query, false, query.selectRun ? query.selectRun->Outer : nullptr,
                  query.selectRun ? query.selectRun->SetFirst : nullptr);
  }
  // The plan as prepared, run again by its kept run.
  TSelectPlan& plan = *query.selectPlan;
  TSelectRun& run = *query.selectRun;
  if (!plan.Unsupported.empty()) query.RaiseExecError(plan.Unsupported + " cannot be executed yet");
  if (plan.Identity) {
    if (query.GeneratePlan()) {
      AddTablesInvolved(query, run);
      AddResultSetGeneration(query, run);
    }
    CreateResultTable(query, run);
    GenerateIdentityRow(query, run);
    TDataCursor& result = *run.ResultTable;
    result.ForceRefresh();
    result.SetIndexNumber(0);
    result.SetToBegin();
    query.rowsAffected = result.VisibleRecordCount();
    return false;
  }
  // The blocks joined by UNION, INTERSECT and EXCEPT first, each into a
  // result of its own.
  for (const auto& block : query.setOperationBlocks) (void)ExecuteSelect(*block);
  // IN sub-queries first, each into a result of its own.
  StartInSubQueries(run);
  // The last execution's filters and key set go; the sources stay open.
  run.Reset();
  TDataCursor& source = *run.Sources.front().Cursor;
  // The calculated columns again over the bound parameter values.
  run.ColumnExpressions.clear();
  run.ColumnExpressions.resize(plan.Columns.size());
  for (const TResultColumn& column : plan.Columns) {
    if (!column.Calculated) continue;
    run.ColumnExpressions[static_cast<std::size_t>(column.Number - 1)] =
        VerifyColumnExpression(query, run, *query.resultFields[column.ItemIndex]->Expression);
  }
  if (run.Sources.size() > 1) {
    if (query.GeneratePlan()) {
      AddTablesInvolved(query, run);
      AddResultSetGeneration(query, run);
    }
    TExpTokenPtr joinScan = PrepareJoinExecution(query, run);
    GenerateCannedResult(query, run, std::move(joinScan));
    return false;
  }
  TWhereTrees where = PrepareWhere(query, run);
  // The order the result must keep: a live result without ORDER BY may
  // take any index, and so may grouping, whose rows the result's own index
  // orders whatever order the source is read in; otherwise the range must
  // lie in the index the rows are read in.
  const std::uint8_t baseSlot = plan.OrderByIndex ? plan.OrderIndexSlot : 0;
  const bool anySlot = !plan.OrderByIndex && (plan.Live || plan.Grouping != nullptr);
  const TKeyRangeChoice range =
      where.Prepared ? ChooseKeyRange(source, *where.Prepared, anySlot, baseSlot, query.GeneratePlan())
                     : TKeyRangeChoice{};
  ApplyKeyRange(source, range, baseSlot);
  // Grouping reads its source itself; a live result is the cursor.
  if (!range.Chosen && where.Prepared && !plan.Live && !plan.Grouping) {
    auto keys = std::make_unique<TKeySetChoice>(ChooseKeySet(source, *where.Prepared, anySlot, baseSlot));
    if (keys->Chosen) run.Sources.front().KeySet = std::move(keys);
  }
  if (query.GeneratePlan()) {
    AddTablesInvolved(query, run);
    AddResultSetGeneration(query, run);
  }
  TExpTokenPtr scan = ApplyWhere(query, run, where, range);
  if (plan.Live) {
    // A key range answers WHERE whole and left the cursor at its begin.
    if (!range.Chosen) source.SetToBegin();
    query.rowsAffected = source.VisibleRecordCount();
    return false;
  }
  if (sink != nullptr && WalkKeepsResultOrder(query, run) && sink->Accepts(query, run)) {
    StreamRows(query, run, std::move(scan), *sink);
    return true;
  }
  GenerateCannedResult(query, run, std::move(scan));
  return false;
}

// The rows of a canned result, then the blocks merged into it.
void GenerateCannedResult(TDataQuery& query, TSelectRun& run, TExpTokenPtr scan) {
  TSelectPlan& plan = run.Plan();
  TDataCursor& source = *run.Sources.front().Cursor;
  CreateResultTable(query, run);
  TDataCursor& result = *run.ResultTable;
  if (query.distinct) result.SetIndexNumber(kDistinctIndexSlot);
  const std::uint8_t sourceIndex = source.IndexSlot();
  try {
    if (plan.Grouping) {
      run.Stopped = !GenerateGroupedRows(query, run, scan.get());
    } else if (query.distinct) {
      run.Stopped = !GenerateDistinctRows(query, run, scan.get());
    } else {
      run.Stopped = !GeneratePlainRows(query, run, scan.get());
    }
  } catch (...) {
    source.SetIndexNumber(sourceIndex);
    // The BLOB buffers of a row that was never written.
    result.FreeAllBlobs(true);
    throw;
  }
  source.SetIndexNumber(sourceIndex);
  DropSourceFilters(source);
  MergeSetOperations(query, run);
  result.ForceRefresh();
  result.SetIndexNumber(0);
  result.SetToBegin();
  query.rowsAffected = result.VisibleRecordCount();
}

// Whether a source of the block, of a block joined to it or of a block
// nested in it is the table of that key (TDataDirectory::TableKey).
bool BlockHolds(const TDataQuery& block, std::string_view key) {
  if (block.selectRun) {
    for (const TSelectSource& source : block.selectRun->Sources) {
      if (!source.Cursor) continue;
      const TDataDirectory& directory = source.Cursor->Directory();
      if (CompareNames(directory.TableKey(source.Cursor->GetTableName()), key) == 0) return true;
    }
  }
  const auto holds = [key](const auto& blocks) {
    return std::any_of(blocks.begin(), blocks.end(), [key](const auto& b) { return BlockHolds(*b, key); });
  };
  return holds(block.setOperationBlocks) || holds(block.subQueries);
}

// The block's run, and those of the blocks nested in it and joined to it,
// close their sources and go back to a deferred plan; the block's result
// table stays with its run, readable as it was, and the next execution
// prepares the block again (keeping it canned) and takes the table over.
void ReleaseBlock(TDataQuery& block) {
  for (const auto& nested : block.subQueries) ReleaseBlock(*nested);
  for (const auto& joined : block.setOperationBlocks) ReleaseBlock(*joined);
  if (!block.selectRun || !block.selectPlan) return;
  auto plan = std::make_unique<TSelectPlan>();
  plan->Deferred = true;
  plan->KeepCanned = true;
  auto run = std::make_unique<TSelectRun>(*plan);
  // The runs around it go too: preparing the outermost block links them
  // again.
  run->TakeResultTable(*block.selectRun);
  run->ResultTakenOver = false;
  block.selectRun = std::move(run);
  block.selectPlan = std::move(plan);
}

}  // namespace

TWhereTrees PrepareWhere(TDataQuery& query, TSelectRun& run) {
  TSelectPlan& plan = run.Plan();
  TWhereTrees trees;
  if (!query.where) return trees;
  TDataCursor& cursor = *run.Sources.front().Cursor;
  TEvaluationContext context;
  context.Owner = &cursor;
  context.ColumnReader = &TDataCursor::LoadColumnValueForFilter;
  context.Locale = static_cast<std::uint32_t>(cursor.GetTableLocale());
  if (run.WhereCache) {
    bool kept = false;
    try {
      kept = run.WhereCache->Refresh(context);
    } catch (...) {
      run.WhereCache.reset();
      throw;
    }
    if (kept) {
      trees.Verified = &run.WhereCache->Verified();
      trees.Prepared = &run.WhereCache->Prepared();
      return trees;
    }
    run.WhereCache.reset();
  }
  const std::vector<TExpToken*>& params = query.Statement().Params();
  // Only a block of its own (no outer names bound as constants, no
  // sub-query run per execution) keeps its condition.
  bool keep = run.Outer == nullptr && run.SetFirst == nullptr && run.InSubQueries.empty() &&
              TWhereCache::Allowed(*query.where, params);
  if (keep && !run.WhereRunOnce) {
    run.WhereRunOnce = true;
    keep = false;
  }
  trees.OwnedVerified = CopyExpression(query.where.get());
  std::vector<std::pair<TExpToken*, const TExpToken*>> copies;
  if (keep) copies = TWhereCache::ParamCopies(*query.where, *trees.OwnedVerified, params);
  TExpressionVerifier& verifier = query.Verifier();
  verifier.SetNameResolver(&run, &ResolveSourceColumn, query.FunctionTableBinder());
  verifier.VerifyExpression(*trees.OwnedVerified, true, true);
  verifier.CheckConditionOperand(*trees.OwnedVerified, true);
  trees.Verified = trees.OwnedVerified.get();
  // A condition on no column at all concerns no table: it is tested once,
  // never dropped.
  if (!ContainsFieldReference(trees.Verified) && !plan.Live) return trees;
  TPreparedValues values;
  trees.OwnedPrepared =
      PrepareExpression(trees.Verified, context, TPrepareOptions{}, keep ? &values : nullptr);
  trees.Prepared = trees.OwnedPrepared.get();
  if (!keep) return trees;
  run.WhereCache = TWhereCache::Make(trees.OwnedVerified, trees.OwnedPrepared, values, copies);
  if (run.WhereCache) {
    trees.Verified = &run.WhereCache->Verified();
    trees.Prepared = &run.WhereCache->Prepared();
  }
  return trees;
}

bool LetSelectRunsGo(TDataQuery& block, std::string_view key) {
  if (block.selectRun && block.selectPlan) {
    // A live result is the source cursor itself, in the caller's hands.
    if (block.selectPlan->Live || !BlockHolds(block, key)) return false;
    ReleaseBlock(block);
    return true;
  }
  bool released = false;
  for (const auto& nested : block.subQueries) released = LetSelectRunsGo(*nested, key) || released;
  return released;
}

void TSelectQueryExecutor::PrepareQuery(TDataQuery& root) { PrepareSelect(root, true); }

void TSelectQueryExecutor::ExecuteQuery(TDataQuery& root) {
  const std::uint32_t start = TickCount();
  if (root.GeneratePlan()) {
    std::vector<std::string> head;
    AddStatementHead(head, root.statementText);
    for (const std::string& line : head) root.AddPlanLine(line);
  }
  (void)ExecuteSelect(root);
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
  TDataCursor* cursor = root.selectRun ? root.selectRun->ResultCursor() : nullptr;
  if (cursor == nullptr || !root.executed) root.RaiseExecError("There is no result set to save");
  cursor->CopyTable(databaseName, tableName);
}

void PrepareSelectBlock(TDataQuery& block, TSelectRun* outer) { PrepareSelect(block, false, outer); }

bool ExecuteSelectBlock(TDataQuery& block, ISelectRowSink* sink) { return ExecuteSelect(block, sink); }

IQueryExecutor* FindSelectQueryExecutor(SqlStatementKind kind) {
  static TSelectQueryExecutor executor;
  return kind == SqlStatementKind::kSelect ? &executor : nullptr;
}

}  // namespace korvel
