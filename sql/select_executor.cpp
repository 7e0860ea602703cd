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
#include "sql/select_generators.h"
#include "sql/select_key_range.h"
#include "sql/select_key_set.h"
#include "sql/select_plan.h"
#include "sql/select_plan_text.h"
#include "storage/session/data_directory.h"

namespace korvel {

namespace {

// Drops the filters the last execution made; a cursor without any is left
// as it stands (a drop settles the cursor anew: counts and a seek).
void DropSourceFilters(TDataCursor& source) {
  if (!source.FilterState().Filters.empty()) source.DropFilter(nullptr);
}

// Opens the source and works out the plan; with allowDefer, a source table
// that does not exist yet leaves the plan deferred.
void PrepareSelect(TDataQuery& query, bool allowDefer, TSelectPlan* outer = nullptr,
                   TSelectPlan* setFirst = nullptr) {
  auto plan = std::make_unique<TSelectPlan>();
  plan->Outer = outer;
  plan->SetFirst = setFirst;
  query.resultIsLive = query.resultIsSourceCursor = false;
  if (query.identityQuery) {
    // Nothing to open: the result table is made on execution.
    plan->Identity = true;
    query.selectPlan = std::move(plan);
    return;
  }
  for (const auto& from : query.sourceTables) {
    TSourceTable& table = *from;
    TSelectSource source;
    source.Table = &table;
    source.Directory = HoldDatabase(query, table.DatabaseName, rkRead);
    if (allowDefer && !source.Directory.Get()->TableExists(table.TableName, false, false)) {
      plan = std::make_unique<TSelectPlan>();
      plan->Deferred = true;
      plan->Outer = outer;
      plan->SetFirst = setFirst;
      query.selectPlan = std::move(plan);
      return;
    }
    source.Cursor = std::make_unique<TDataCursor>(*source.Directory.Get());
    source.Cursor->SetTableName(table.TableName);
    source.Cursor->SetExclusive(table.Exclusive);
    source.Cursor->OpenCursor();
    plan->Sources.push_back(std::move(source));
  }
  PrepareInSubQueries(query, *plan);

  ResolveResultColumns(query, *plan);
  PrepareGrouping(query, *plan);
  ResolveOrderBy(query, *plan);
  FindOrderByIndex(query, *plan);
  // Grouped rows are made, not read: no source index orders them.
  if (plan->Grouping) plan->OrderByIndex = false;
  if (query.distinct) CheckDistinctColumns(query, *plan);
  plan->Live = IsLiveResultPossible(query, *plan);
  if (!plan->Live) {
    // BLOB values are copied whole into the result's own BLOB file; where
    // rows are compared (set operations, IN sub-queries) their values are.
    // Checks the result's key before anything runs.
    (void)BuildResultDefinition(query, *plan);
  } else {
    TDataCursor& cursor = *plan->Sources.front().Cursor;
    cursor.SetIndexNumber(plan->OrderByIndex ? plan->OrderIndexSlot : 0);
    cursor.SetUserFieldList(LiveFieldList(*plan));
  }
  query.resultIsLive = plan->Live;
  query.resultIsSourceCursor = plan->Live;
  query.selectPlan = std::move(plan);
  // The blocks joined to this one see the same blocks around it.
  for (const auto& block : query.setOperationBlocks) {
    PrepareSelect(*block, allowDefer, outer, query.selectPlan.get());
  }
  CheckSetOperationColumns(query);
}

// The WHERE condition verified over the bound parameters and, when it
// concerns the table (or the result is live), prepared for the cursor:
// either trees of this execution, or the plan's kept ones (where_cache.h).
struct TWhereTrees {
  TExpTokenPtr OwnedVerified;
  TExpTokenPtr OwnedPrepared;
  const TExpToken* Verified = nullptr;
  const TExpToken* Prepared = nullptr;

  // The trees to hand on whole (kept trees are copied).
  TExpTokenPtr TakeVerified() {
    return OwnedVerified ? std::move(OwnedVerified) : CopyExpression(Verified);
  }
  TExpTokenPtr TakePrepared() {
    return OwnedPrepared ? std::move(OwnedPrepared) : CopyExpression(Prepared);
  }
};

// Pairs each of the statement's parameter nodes in where with the node at
// the same place in copy (a copy made by CopyExpression, not yet verified).
std::vector<std::pair<TExpToken*, const TExpToken*>> ParamCopies(
    const TExpToken& where, TExpToken& copy, const std::vector<TExpToken*>& params) {
  std::vector<std::pair<TExpToken*, const TExpToken*>> pairs;
  std::vector<std::pair<const TExpToken*, TExpToken*>> pending{{&where, &copy}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    if (std::find(params.begin(), params.end(), from) != params.end()) pairs.emplace_back(to, from);
    if (from->Left() != nullptr) pending.emplace_back(from->Left(), to->Left());
    if (from->Right() != nullptr) pending.emplace_back(from->Right(), to->Right());
    for (int i = 0; i < from->ArgumentCount(); ++i) {
      if (from->GetArgument(i) != nullptr) pending.emplace_back(from->GetArgument(i), to->GetArgument(i));
    }
  }
  return pairs;
}

TWhereTrees PrepareWhere(TDataQuery& query, TSelectPlan& plan) {
  TWhereTrees trees;
  if (!query.where) return trees;
  TDataCursor& cursor = *plan.Sources.front().Cursor;
  TEvaluationContext context;
  context.Owner = &cursor;
  context.ColumnReader = &TDataCursor::LoadColumnValueForFilter;
  context.Locale = static_cast<std::uint32_t>(cursor.GetTableLocale());
  if (plan.WhereCache) {
    bool kept = false;
    try {
      kept = plan.WhereCache->Refresh(context);
    } catch (...) {
      plan.WhereCache.reset();
      throw;
    }
    if (kept) {
      trees.Verified = &plan.WhereCache->Verified();
      trees.Prepared = &plan.WhereCache->Prepared();
      return trees;
    }
    plan.WhereCache.reset();
  }
  const std::vector<TExpToken*>& params = query.Statement().Params();
  // Only a block of its own (no outer names bound as constants, no
  // sub-query run per execution) keeps its condition.
  bool keep = plan.Outer == nullptr && plan.SetFirst == nullptr && plan.InSubQueries.empty() &&
              TWhereCache::Allowed(*query.where, params);
  if (keep && !plan.WhereRunOnce) {
    plan.WhereRunOnce = true;
    keep = false;
  }
  trees.OwnedVerified = CopyExpression(query.where.get());
  std::vector<std::pair<TExpToken*, const TExpToken*>> copies;
  if (keep) copies = ParamCopies(*query.where, *trees.OwnedVerified, params);
  TExpressionVerifier& verifier = query.Verifier();
  verifier.SetNameResolver(&plan, &ResolveSourceColumn, query.FunctionTableBinder());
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
  plan.WhereCache = TWhereCache::Make(trees.OwnedVerified, trees.OwnedPrepared, values, copies);
  if (plan.WhereCache) {
    trees.Verified = &plan.WhereCache->Verified();
    trees.Prepared = &plan.WhereCache->Prepared();
  }
  return trees;
}

// Where the condition goes: a key range already set (nothing more); else
// the table's parts become filters of the source cursor where an index
// serves them (a live result takes every part as a filter), and what is
// left is returned as the scan condition tested per row.
TExpTokenPtr ApplyWhere(TDataQuery& query, TSelectPlan& plan, TWhereTrees& trees,
                        const TKeyRangeChoice& range) {
  if (trees.Verified == nullptr) return nullptr;
  const bool planned = query.GeneratePlan();
  if (planned) AddWhereHeader(query, *trees.Verified);
  TSelectSource& source = plan.Sources.front();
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

void GenerateCannedResult(TDataQuery& query, TSelectPlan& plan, TExpTokenPtr scan);

// Whether a walk of the one source gives the rows in the order of the
// block's canned result (ISelectRowSink).
bool WalkKeepsResultOrder(const TDataQuery& query, const TSelectPlan& plan) {
  if (plan.Live || plan.Grouping || plan.Join || plan.Sources.size() != 1) return false;
  if (query.distinct || query.hasGroupBy || query.hasHaving || !query.setOperationBlocks.empty() ||
      !query.subQueries.empty() || !plan.InSubQueries.empty() || plan.Sources.front().KeySet) {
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
  const TDataCursor& cursor = *plan.Sources.front().Cursor;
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
void StreamRows(TDataQuery& query, TSelectPlan& plan, TExpTokenPtr scan, ISelectRowSink& sink) {
  TDataCursor& source = *plan.Sources.front().Cursor;
  const std::uint8_t sourceIndex = source.IndexSlot();
  std::int32_t taken = 0;
  try {
    sink.Begin(plan);
    plan.Stopped = !WalkPlainRows(query, plan, scan.get(), [&] {
      if (!sink.Row(plan)) return false;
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
    PrepareSelect(query, false, query.selectPlan ? query.selectPlan->Outer : nullptr,
                  query.selectPlan ? query.selectPlan->SetFirst : nullptr);
  }
  TSelectPlan& plan = *query.selectPlan;
  if (!plan.Unsupported.empty()) query.RaiseExecError(plan.Unsupported + " cannot be executed yet");
  if (plan.Identity) {
    if (query.GeneratePlan()) {
      AddTablesInvolved(query, plan);
      AddResultSetGeneration(query, plan);
    }
    CreateResultTable(query, plan);
    GenerateIdentityRow(query, plan);
    TDataCursor& result = *plan.ResultTable;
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
  StartInSubQueries(plan);
  TDataCursor& source = *plan.Sources.front().Cursor;
  DropSourceFilters(source);
  // The calculated columns again over the bound parameter values.
  for (TResultColumn& column : plan.Columns) {
    if (!column.Calculated) continue;
    column.Expression =
        VerifyColumnExpression(query, plan, *query.resultFields[column.ItemIndex]->Expression);
  }
  if (plan.Sources.size() > 1) {
    if (query.GeneratePlan()) {
      AddTablesInvolved(query, plan);
      AddResultSetGeneration(query, plan);
    }
    TExpTokenPtr joinScan = PrepareJoinExecution(query, plan);
    GenerateCannedResult(query, plan, std::move(joinScan));
    return false;
  }
  TWhereTrees where = PrepareWhere(query, plan);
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
  plan.Sources.front().KeySet.reset();
  if (!range.Chosen && where.Prepared && !plan.Live && !plan.Grouping) {
    auto keys = std::make_unique<TKeySetChoice>(ChooseKeySet(source, *where.Prepared, anySlot, baseSlot));
    if (keys->Chosen) plan.Sources.front().KeySet = std::move(keys);
  }
  if (query.GeneratePlan()) {
    AddTablesInvolved(query, plan);
    AddResultSetGeneration(query, plan);
  }
  TExpTokenPtr scan = ApplyWhere(query, plan, where, range);
  if (plan.Live) {
    // A key range answers WHERE whole and left the cursor at its begin.
    if (!range.Chosen) source.SetToBegin();
    query.rowsAffected = source.VisibleRecordCount();
    return false;
  }
  if (sink != nullptr && WalkKeepsResultOrder(query, plan) && sink->Accepts(query, plan)) {
    StreamRows(query, plan, std::move(scan), *sink);
    return true;
  }
  GenerateCannedResult(query, plan, std::move(scan));
  return false;
}

// The rows of a canned result, then the blocks merged into it.
void GenerateCannedResult(TDataQuery& query, TSelectPlan& plan, TExpTokenPtr scan) {
  TDataCursor& source = *plan.Sources.front().Cursor;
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
    // The BLOB buffers of a row that was never written.
    result.FreeAllBlobs(true);
    throw;
  }
  source.SetIndexNumber(sourceIndex);
  DropSourceFilters(source);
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
  TDataCursor* cursor = root.selectPlan ? root.selectPlan->ResultCursor() : nullptr;
  if (cursor == nullptr || !root.executed) root.RaiseExecError("There is no result set to save");
  cursor->CopyTable(databaseName, tableName);
}

void PrepareSelectBlock(TDataQuery& block, TSelectPlan* outer) { PrepareSelect(block, false, outer); }

bool ExecuteSelectBlock(TDataQuery& block, ISelectRowSink* sink) { return ExecuteSelect(block, sink); }

IQueryExecutor* FindSelectQueryExecutor(SqlStatementKind kind) {
  static TSelectQueryExecutor executor;
  return kind == SqlStatementKind::kSelect ? &executor : nullptr;
}

}  // namespace korvel
