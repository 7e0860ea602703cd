// UPDATE and DELETE: the candidate rows first, then each changed once.

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter_state.h"
#include "cursor/filters/index_answers.h"
#include "expressions/evaluator.h"
#include "expressions/expression_verifier.h"
#include "expressions/prepare.h"
#include "foundation/os_files.h"
#include "sql/run/change_run.h"
#include "sql/commit_interval.h"
#include "sql/change_statement.h"
#include "sql/data_query.h"
#include "sql/dml_executor.h"
#include "sql/dml_support.h"
#include "sql/join_plan.h"
#include "sql/plan_text.h"
#include "sql/query_statement.h"
#include "sql/result_columns.h"
#include "sql/select_key_range.h"
#include "sql/select_executor.h"
#include "sql/select_plan_text.h"
#include "sql/sub_query.h"
#include "sql/where_cache.h"
#include "sql/where_optimiser.h"
#include "storage/session/data_directory.h"

namespace korvel {

namespace {

using TBookmark = std::vector<std::uint8_t>;

// A target row to change, and with joins the values of the last
// combination of the other tables' rows that passed WHERE.
struct TCandidate {
  TBookmark Bookmark;
  std::vector<TExpTokenPtr> Values;
};

// WHERE verified over every source (nullptr: none).
TExpTokenPtr VerifiedChangeWhere(TDataQuery& query, TSelectRun& run) {
  if (!query.where) return nullptr;
  TExpTokenPtr tree = CopyExpression(query.where.get());
  TExpressionVerifier& verifier = query.Verifier();
  verifier.SetNameResolver(&run, &ResolveSourceColumn, query.FunctionTableBinder());
  verifier.VerifyExpression(*tree, true, true);
  verifier.CheckConditionOperand(*tree, true);
  return tree;
}

// A one-table condition that one range of the given index answers whole
// ("Id = ?", "Id BETWEEN ? AND ?") becomes that key range of the target: a
// seek, where a filter would first mark every record of the table. The
// filters' own rule decides what an index answers, so both find the same
// rows.
bool ApplyChangeKeyRange(TDataQuery& query, TSelectRun& run, const TExpToken& verified,
                         std::uint8_t slot) {
  if (run.Sources.size() != 1 || !run.InSubQueries.empty() || slot == kNaturalOrderSlot) {
    return false;
  }
  TSelectSource& source = run.Sources.front();
  TDataCursor& target = *source.Cursor;
  TEvaluationContext context;
  context.Owner = &target;
  context.ColumnReader = &TDataCursor::LoadColumnValueForFilter;
  context.Locale = static_cast<std::uint32_t>(target.GetTableLocale());
  const TExpTokenPtr prepared = PrepareExpression(&verified, context, TPrepareOptions{});
  if (!prepared) return false;
  const TKeyRangeChoice range = ChooseKeyRange(target, *prepared, false, slot, query.GeneratePlan());
  if (!range.Chosen) return false;
  if (query.GeneratePlan()) {
    AddWhereHeader(query, verified);
    AddKeyRangeLines(query, source, *prepared, range);
  }
  ApplyKeyRange(target, range, slot);
  return true;
}

class TChangeWork {
 public:
  TChangeWork(TDataQuery& query, TChangeRun& change, const TChangePlan& plan)
      : query_(query),
        plan_(plan),
        run_(change.Sources()),
        update_(plan.Kind == SqlStatementKind::kUpdate),
        target_(change.Target()),
        values_(change.Values) {}

  void Run() {
    joins_ = run_.Sources.size() > 1;
    if (update_) values_ = VerifyTargetValues(query_, plan_, run_);
    StartInSubQueries(run_);
    if (joins_) {
      // The links, WHERE and the join order as a SELECT makes them; the
      // combinations come from the same walk.
      TExpTokenPtr scan = PrepareJoinExecution(query_, run_);
      SetBookmarkOrder();
      CollectJoinCandidates(scan.get());
    } else {
      if (plan_.KeySeek && SeekKeyCondition()) {
        WriteCandidates();
        return;
      }
      TExpTokenPtr where = VerifiedChangeWhere(query_, run_);
      SetBookmarkOrder();
      if (where && ApplyChangeKeyRange(query_, run_, *where, bookmarkSlot_)) {
        keepRange_ = true;
        CollectCandidates(nullptr);
      } else {
        TExpTokenPtr scan = where ? OptimizeWhere(query_, run_, *where) : nullptr;
        CollectCandidates(scan.get());
      }
    }
    // A drop or a cancel settles the cursor anew (counts and a seek), so
    // only what stands goes. A key range on the order the candidates are
    // found again in may stay: its key is not changed, so every candidate
    // stays inside it. But every write under a range works out the range's
    // bounds again (two descents), so it stays only for a single row.
    if (candidates_.size() > 1) keepRange_ = false;
    for (TSelectSource& source : run_.Sources) {
      TDataCursor& cursor = *source.Cursor;
      if (!cursor.FilterState().Filters.empty()) cursor.DropFilter(nullptr);
      if (cursor.RangeActive() && !(keepRange_ && &cursor == &target_)) cursor.CancelKeyRange();
    }
    target_.SetIndexNumber(bookmarkSlot_);
    WriteCandidates();
  }

 private:
  // Bookmarks of the primary index (a key seek finds each again) unless
  // the statement changes that key; then of natural order (the record's
  // slot, whatever its keys): the plan's choice.
  void SetBookmarkOrder() {
    bookmarkSlot_ = plan_.BookmarkSlot;
    target_.SetIndexNumber(bookmarkSlot_);
  }

  // The plan's key condition over WHERE verified and prepared for this
  // execution: the run keeps the trees from its second execution on and
  // refreshes them with each execution's parameter values (where_cache.h),
  // by the SELECT's own preparation of its WHERE.
  bool SeekKeyCondition() {
    if (!run_.InSubQueries.empty() || !query_.where) return false;
    if (target_.IndexSlot() != plan_.KeySlot) target_.SetIndexNumber(plan_.KeySlot);
    const TWhereTrees trees = PrepareWhere(query_, run_);
    if (trees.Prepared == nullptr) return false;
    return SeekUniqueKey(*trees.Verified, *trees.Prepared);
  }

  // When the unique index answers the bound value (the filters' rule,
  // cursor/filters/index_answers.h), one seek finds the only row the
  // statement can change, where a key range would search the tree for each
  // of its bounds and the row would be found again by its bookmark. The
  // key is built from a record holding the value, as the table builds the
  // keys it stores. False leaves the usual ways to find the rows.
  bool SeekUniqueKey(const TExpToken& verified, const TExpToken& prepared) {
    TSelectSource& source = run_.Sources.front();
    if (prepared.Kind != nkBinaryOperator || prepared.Code != ocEqual || prepared.CompareLength != 0) return false;
    const TExpToken* column = prepared.Left();
    const TExpToken* value = prepared.Right();
    if (column == nullptr || value == nullptr || column->Kind != nkColumnName ||
        column->Owner != static_cast<TExpressionOwner*>(&target_) || column->FieldNumber != plan_.KeyField ||
        value->Kind != nkConstantValue || !IndexAnswersNode(target_, prepared)) {
      return false;
    }
    if (query_.GeneratePlan()) {
      const TKeyRangeChoice range = ChooseKeyRange(target_, prepared, false, plan_.KeySlot, true);
      if (range.Chosen) {
        AddWhereHeader(query_, verified);
        AddKeyRangeLines(query_, source, prepared, range);
      }
    }
    std::vector<std::uint8_t> key(target_.RecordSize(), 0);
    target_.InitRecordBuffer(key.data());
    WriteTargetColumn(query_, target_, key.data(), target_.GetFieldDef(plan_.KeyField).Descriptor, *value,
                      update_ ? "UPDATE" : "DELETE");
    seek_ = true;
    if (target_.FindKey(false, key.data(), source.Record.data(), 0, false, 0)) candidates_.emplace_back();
    return true;
  }

  void CollectCandidates(TExpToken* scan) {
    TSelectSource& target = run_.Sources.front();
    // A condition of constants is the same for every row.
    if (scan != nullptr && !ContainsFieldReference(scan)) {
      if (!HoldsOverSources(*scan, run_)) return;
      scan = nullptr;
    }
    target_.SetToBegin();
    while (target_.GetNextRecord(target.Record.data()) == KORVEL_NONE) {
      if (scan != nullptr && !HoldsOverSources(*scan, run_)) continue;
      TCandidate candidate;
      candidate.Bookmark.resize(static_cast<std::size_t>(target_.GetBookmarkSize()));
      target_.GetBookmark(candidate.Bookmark.data());
      candidates_.push_back(std::move(candidate));
    }
  }

  // Every combination of rows that passes names a target row; each row is
  // changed once, UPDATE with the values of its last combination.
  void CollectJoinCandidates(TExpToken* scan) {
    // Keyed by the bookmark's bytes.
    std::map<std::string, std::size_t> seen;
    TJoinWalker walker(run_);
    TBookmark bookmark(static_cast<std::size_t>(target_.GetBookmarkSize()));
    for (bool more = walker.First(); more; more = walker.Next()) {
      // A row of NULLs for the target names no row to change.
      if (walker.OnNullRow(0)) continue;
      if (scan != nullptr && !HoldsOverSources(*scan, run_)) continue;
      target_.GetBookmark(bookmark.data());
      const auto [at, added] =
          seen.emplace(std::string(reinterpret_cast<const char*>(bookmark.data()), bookmark.size()),
                       candidates_.size());
      if (added) {
        TCandidate candidate;
        candidate.Bookmark = bookmark;
        candidates_.push_back(std::move(candidate));
      }
      if (!update_) continue;
      TCandidate& candidate = candidates_[at->second];
      candidate.Values.clear();
      for (TTargetValue& value : values_) {
        value.Evaluate(run_);
        TExpTokenPtr copy = NewExpToken(nkConstantValue, 0, "");
        copy->AssignValue(*value.Value);
        candidate.Values.push_back(std::move(copy));
      }
    }
  }

  void WriteCandidates() {
    TSelectSource& target = run_.Sources.front();
    std::uint8_t* record = target.Record.data();
    TImplicitTransaction transaction(query_, *target.Directory.Get(), target_);
    TRowProgress progress(query_, static_cast<std::int32_t>(candidates_.size()));
    std::int32_t index = 0;
    TWriteBracket bracket(target_);
    for (TCandidate& candidate : candidates_) {
      const bool stop = progress.Row(++index);
      // Read as it stands, then (UPDATE) again under its lock; the row a
      // seek found is the current one already.
      if ((seek_ || target_.SetToBookmark(candidate.Bookmark.data(), true, false)) &&
          target_.GetCurRecord(record, false) == KORVEL_NONE &&
          (!update_ || target_.GetCurRecord(record, true) == KORVEL_NONE)) {
        if (update_) {
          UpdateCurrent(record, candidate);
        } else {
          target_.DeleteRecord(record, false);
        }
        transaction.RowWritten();
      }
      if (stop) break;
    }
    if (progress.Stopped()) {
      transaction.Abort();
      return;
    }
    transaction.Finish();
    progress.Done();
  }

  void UpdateCurrent(std::uint8_t* record, TCandidate& candidate) {
    try {
      for (std::size_t i = 0; i < values_.size(); ++i) {
        TExpToken* value = nullptr;
        if (joins_) {
          value = candidate.Values[i].get();
        } else {
          // Against the record as it stands under its lock.
          values_[i].Evaluate(run_);
          value = values_[i].Value;
        }
        WriteTargetColumn(query_, target_, record, *values_[i].Field, *value, "UPDATE");
      }
      target_.ModifyRecord(record, true, false, false);
    } catch (...) {
      target_.CancelRecord();
      throw;
    }
  }

  TDataQuery& query_;
  const TChangePlan& plan_;
  TSelectRun& run_;
  bool update_;
  TDataCursor& target_;
  // This execution's assignments (the run's).
  std::vector<TTargetValue>& values_;
  bool joins_ = false;
  // The plan's key condition found the candidates (at most one) by a seek.
  bool seek_ = false;
  // The key range found the candidates on the bookmark order's index.
  bool keepRange_ = false;
  std::uint8_t bookmarkSlot_ = 0;
  std::vector<TCandidate> candidates_;
};

// The statement's plan lives in one call: its sub-query blocks forget it
// when the call ends, however it ends.
class TOuterPlanScope {
 public:
  explicit TOuterPlanScope(TDataQuery& root) : root_(root) {}
  ~TOuterPlanScope() { ForgetOuterPlan(root_); }
  TOuterPlanScope(const TOuterPlanScope&) = delete;
  TOuterPlanScope& operator=(const TOuterPlanScope&) = delete;

 private:
  TDataQuery& root_;
};

}  // namespace

void TChangeQueryExecutor::PrepareQuery(TDataQuery& root) {
  // A table made later by the same script is checked when the statement runs.
  if (root.sourceTables.empty() || !ChangeTablesExist(root)) return;
  // The tables opened as a run of no decisions, for the names to resolve.
  TSelectPlan none;
  TSelectRun run(none);
  const TOuterPlanScope scope(root);
  OpenChangeSources(root, run, root.sourceTables.size());
  PrepareInSubQueries(root, run);
  root.change->Plan = MakeChangePlan(root, run);
  if (root.kind == SqlStatementKind::kUpdate) (void)VerifyTargetValues(root, *root.change->Plan, run);
  if (run.Sources.size() > 1 && root.where) {
    TExpTokenPtr tree = CopyExpression(root.where.get());
    TExpressionVerifier& verifier = root.Verifier();
    verifier.SetNameResolver(&run, &ResolveSourceColumn, root.FunctionTableBinder());
    verifier.VerifyExpression(*tree, true, true);
    verifier.CheckConditionOperand(*tree, true);
  }
}

void TChangeQueryExecutor::ExecuteQuery(TDataQuery& root) {
  const std::uint32_t start = TickCount();
  if (root.GeneratePlan()) {
    std::vector<std::string> head;
    AddStatementHead(head, root.statementText);
    for (const std::string& line : head) root.AddPlanLine(line);
  }
  // Declared first: the sub-queries forget the run's sources before a run
  // of this execution alone closes them.
  std::unique_ptr<TChangeRun> own;
  const TOuterPlanScope scope(root);
  TChangeRun& run = ChangeRunFor(root, root.sourceTables.size(), own);
  TSelectRun& sources = run.Sources();
  PrepareInSubQueries(root, sources);
  if (root.GeneratePlan()) AddTablesInvolved(root, sources);
  try {
    TChangeWork work(root, run, ChangePlanFor(root, run));
    work.Run();
  } catch (...) {
    // A run that failed half way is not trusted for the next execution.
    run.Values.clear();
    root.change->Run.reset();
    throw;
  }
  run.Reset();
  root.executionTime = static_cast<double>(TicksBetween(start, TickCount())) / 1000.0;
  root.executed = true;
  if (root.GeneratePlan()) {
    std::vector<std::string> foot;
    AddStatementFoot(foot, root.rowsAffected, root.executionTime);
    for (const std::string& line : foot) root.AddPlanLine(line);
  }
}

void TChangeQueryExecutor::SaveResultTable(TDataQuery& root, const std::string& /*databaseName*/,
                                           const std::string& /*tableName*/) {
  root.RaiseExecError("There is no result set to save");
}

IQueryExecutor* FindChangeQueryExecutor(SqlStatementKind kind) {
  static TChangeQueryExecutor executor;
  return kind == SqlStatementKind::kUpdate || kind == SqlStatementKind::kDelete ? &executor : nullptr;
}

}  // namespace korvel
