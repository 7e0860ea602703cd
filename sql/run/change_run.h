#pragma once

// What an execution of INSERT ... VALUES, UPDATE or DELETE opens: its
// tables as sources (the target first, writable; the others read-only),
// each with the record buffer its rows are read into. A prepared statement
// keeps its run between executions, so the next one starts from the same
// open cursors instead of opening the tables again and reading their
// first records; each execution starts from the run reset to its idle
// state (no filter, no key range, primary order) and leaves it so.
//
// The run holds no decision of its own: the statement's plan
// (sql/plan/change_plan.h) says which columns the values go to and how the
// rows are found. What an execution works out from its bound values lives
// in the run for that execution alone: the value expressions verified over
// the sources (Values), and, inside the execution, its WHERE, key range or
// seek and candidate rows; the implicit transaction counts its rows
// (commit_interval.h). The one thing an execution leaves for the next is
// the WHERE of a key condition (the run's WhereCache, where_cache.h): kept
// from the second execution on and refreshed with each one's values, it
// spares the seek a copy, verification and preparation of the condition.
//
// A statement with IN sub-queries makes a run per execution: the
// sub-queries' blocks name the run's sources as their outer plan, and
// forget them when the execution ends. So does one with a table of another
// database. A kept run never stands in the way of what needs its table
// alone in the session: the directory asks the statement to let it go
// (TDataDirectory::LetTableGo) and the next execution opens it again.
//
// Invariants (CheckInvariants, between executions):
//  1. One source per table of the block, in the block's order, each on
//     its table (Source.Table) and open.
//  2. The first source (the target) is writable; every other is read-only.
//  3. Each source's record buffer is its cursor's record size.
//  4. Idle: no source has a filter or an active key range, and each is
//     in its primary order.
//  5. The run has no join plan, no result table, no IN sub-query runner
//     and no verified values: those are an execution's.
//  6. A kept WHERE keeps its own invariants.

#include <memory>
#include <string_view>
#include <vector>

#include "sql/plan/change_plan.h"
#include "sql/run/select_run.h"

namespace korvel {

class TDataQuery;

// One assignment of an execution: the plan's target field (the plan
// outlives the execution) and its value: the expression verified over the
// run's sources with the execution's parameter values (Owned), evaluated
// per row; or, for a value that is a literal or a bound parameter alone,
// the statement's own node, which verification and evaluation would only
// copy.
struct TTargetValue {
  const FieldDescriptor* Field = nullptr;
  TExpToken* Value = nullptr;
  TExpTokenPtr Owned;

  // Evaluates the value over the run's current source rows (a constant
  // is what it is).
  void Evaluate(TSelectRun& run) const;
};

class TChangeRun {
 public:
  // Opens the block's tables (the target's right was checked before the
  // statement ran); count: how many, the target first.
  TChangeRun(TDataQuery& query, std::size_t count);
  ~TChangeRun();
  TChangeRun(const TChangeRun&) = delete;
  TChangeRun& operator=(const TChangeRun&) = delete;

  // The sources as name resolution and evaluation see them.
  TSelectRun& Sources() { return sources_; }
  TDataCursor& Target() { return *sources_.Sources.front().Cursor; }

  // This execution's assignments (UPDATE and INSERT ... VALUES).
  std::vector<TTargetValue> Values;
  // The plan this run's target was last found to fit (TChangePlan::Fits):
  // while the run keeps its tables open their design cannot change (a
  // restructure of this session lets the run go first; another session's
  // needs the table alone), so a plan checked once holds for the run.
  const TChangePlan* Fitted = nullptr;

  // Back to the idle state: filters dropped, key ranges cancelled, the
  // join plan and the values of the last execution gone, primary order.
  void Reset();
  // Whether the run still serves the block: the same tables, each open.
  bool Serves(const TDataQuery& query, std::size_t count) const;
  // Every source lies in the statement's own directory (the one whose
  // statements are asked to let a table go).
  bool InDirectoryOf(const TDataQuery& query) const;
  // A source is the table of that key (TDataDirectory::TableKey).
  bool Holds(std::string_view key) const;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  // The sources' run carries out no decision of a SELECT.
  TSelectPlan none_;
  TSelectRun sources_{none_};
};

// The run of the statement's execution: the prepared statement's kept one
// (made on its first execution, made again when it no longer serves), reset
// to idle; or, for a block with IN sub-queries or a table of another
// database, one made for this execution alone (`own` holds it).
TChangeRun& ChangeRunFor(TDataQuery& query, std::size_t count, std::unique_ptr<TChangeRun>& own);

// The statement's plan for this execution's run: the one preparation made,
// or made again over the run when there was none yet (the target did not
// exist when the text was prepared) or the target's design changed since.
const TChangePlan& ChangePlanFor(TDataQuery& query, TChangeRun& run);

}  // namespace korvel
