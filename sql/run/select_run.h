#pragma once

// The run of a SELECT block: what executing its plan (sql/plan/
// select_plan.h) opens and makes. The plan holds the decisions, made once
// by preparation; the run holds the state of executions:
//  - the open sources: each table's directory hold, cursor, current record
//    and the key set its rows are sought by this execution;
//  - the join plan over several sources, made on each execution;
//  - the runners of the block's IN sub-queries;
//  - the WHERE kept between executions and refreshed with each one's
//    parameter values (its trees read the source cursors);
//  - the links to the runs of the enclosing block (Outer) and of the first
//    block of a set operation (SetFirst), and the outer values bound;
//  - the result table with its directory and design, and whether the last
//    execution's generator was stopped.
// Preparation makes the block's first run (the plan is worked out against
// its open sources); a prepared statement keeps the run and resets it at
// the start of each execution (Reset), so it runs the same plan again
// without preparing again and without opening its tables again. When
// another statement needs one of its tables alone (DROP, ALTER, an
// exclusive open), a canned run closes its sources and goes back to a
// deferred plan, keeping its result table readable; the next execution
// prepares again and takes the table over (LetSelectRunsGo).
//
// Invariants (CheckInvariants; the plan's own are checked with them):
//  1. A run of a plan that was made (not deferred, not SELECT @@IDENTITY)
//     has a source per table of its block, each open; SELECT @@IDENTITY
//     opens none.
//  2. Every plain column of the plan names a field of the sources (a
//     table field number no larger than the widest source's field count,
//     or -1 / -2 for the pseudo fields).
//  3. A live result has no result table of its own: the result cursor is
//     the first source's cursor.
//  4. Every outer column names a source of an enclosing run (Outer, or
//     one further out) and a field of it, and holds the constant it was
//     last bound to; a run without Outer has none.
//  5. A block joined to a first one by UNION, INTERSECT or EXCEPT keeps
//     no outer columns (its first block keeps them) and has the Outer of
//     its first block.
//  6. A kept WHERE belongs to a block of its own (no Outer, no first
//     block, no IN sub-query) and keeps its own invariants.
//  7. Every source and the result table are tables of this process: a
//     run is made only by a local statement's runner
//     (statement_runner.h), whose session opens no server's databases, so
//     the run's key, index and lock work never asks which side a table is
//     on.
//  8. The join plan and the IN sub-query runners keep their own
//     invariants.
//  9. Column expressions: none before the first execution; after it, one
//     entry per column of the plan, a tree exactly for each calculated
//     column.
// 10. A result table taken over from an earlier run is there (and has
//     its design).

#include <cstdint>
#include <memory>
#include <vector>

#include "expressions/exp_token.h"
#include "sql/plan/select_plan.h"
#include "sql/run/directory_hold.h"

namespace korvel {

class TDataCursor;
class TSourceTable;
class TJoinPlan;
class TInSubQuery;
struct TKeySetChoice;
class TWhereCache;

// A source table of the block, opened.
struct TSelectSource {
  TSourceTable* Table = nullptr;  // the parsed table (not owned)
  TDirectoryHold Directory;
  std::unique_ptr<TDataCursor> Cursor;
  std::vector<std::uint8_t> Record;  // the current source row
  // The nested values the rows are sought by this execution (one table
  // only), else nullptr.
  std::unique_ptr<TKeySetChoice> KeySet;
  ~TSelectSource();
  TSelectSource();
  TSelectSource(TSelectSource&&) noexcept;
  TSelectSource& operator=(TSelectSource&&) noexcept;
};

// A column of an enclosing block that a nested block names: the source
// whose current row it is read from, and the constant the name was bound
// to at the last verification (valid while the enclosing run lives).
struct TOuterColumn {
  TSelectSource* Source = nullptr;
  std::int16_t Field = 0;
  TExpTokenPtr Value;
};

class TSelectRun {
 public:
  explicit TSelectRun(TSelectPlan& plan);
  ~TSelectRun();
  TSelectRun(const TSelectRun&) = delete;
  TSelectRun& operator=(const TSelectRun&) = delete;

  // The decisions this run carries out.
  TSelectPlan& Plan() const { return *plan_; }

  std::vector<TSelectSource> Sources;
  // Each calculated column's expression verified over this execution's
  // bound values and evaluated per row (grouping writes the group's
  // aggregate values into it); nullptr for a plain column. The plan's own
  // copy only typed the column.
  std::vector<TExpTokenPtr> ColumnExpressions;
  // The links between several sources (nullptr: one source), made on each
  // execution.
  std::unique_ptr<TJoinPlan> Join;
  // The runners of the block's IN sub-queries.
  std::vector<std::unique_ptr<TInSubQuery>> InSubQueries;
  // The WHERE verified and prepared by an earlier execution, refreshed
  // with each execution's parameter values (nullptr: none kept).
  std::unique_ptr<TWhereCache> WhereCache;
  // An execution verified and prepared a WHERE that could be kept without
  // keeping it: the next execution keeps it. A statement run once never
  // pays for the kept trees beside the ones its filters take.
  bool WhereRunOnce = false;
  // A nested block: the run of the block around it, whose names its own
  // do not hide. A name of an outer column is bound as a constant of that
  // column's value in the outer source's current row when OuterRowSet,
  // else as a NULL of its type; each binding is kept in OuterColumns.
  TSelectRun* Outer = nullptr;
  bool OuterRowSet = false;
  std::vector<TOuterColumn> OuterColumns;
  // A block joined by UNION, INTERSECT or EXCEPT: the run of the first
  // block. Its outer names bind against the first block's Outer and its
  // current outer row, and the first block, which runs the whole set,
  // keeps them.
  TSelectRun* SetFirst = nullptr;

  // Canned result: where it lives and its cursor. A live result's cursor is
  // the source cursor.
  TDirectoryHold ResultDirectory;
  std::unique_ptr<TDataCursor> ResultTable;
  bool ResultTemporary = false;
  // The design of the table made (null until one is): a run that makes
  // none, as a data change's, does not pay for its index slots.
  std::unique_ptr<TResultDesign> ResultDesign;
  // The result table was taken over from the run of an earlier
  // preparation (its sources were let go): the next execution empties it
  // only when its design is still the plan's.
  bool ResultTakenOver = false;
  // The progress callback stopped the last execution's generator.
  bool Stopped = false;

  // The expression a calculated column is evaluated by in this execution.
  TExpToken& Expression(const TResultColumn& column) const;

  TDataCursor* ResultCursor() const;
  // Closes (and, when temporary, deletes) the result table of the last
  // execution.
  void DropResultTable();
  // Takes the result table of an earlier run of the block (whose plan
  // was made anew), as it stands.
  void TakeResultTable(TSelectRun& earlier);
  // The start of an execution: the first source's filters and key set of
  // the last one dropped, the generator not stopped.
  void Reset();

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  TSelectPlan* plan_;
};

}  // namespace korvel
