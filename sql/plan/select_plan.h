#pragma once

// The plan of a SELECT block: the decisions preparation made once for
// every execution of the statement. The parsed block stays as the parser
// left it (its trees hold the "?" nodes the statement binds); the plan
// holds what was worked out from it and from the design of its tables:
// the resolved result columns, the ordering and the index that serves it,
// the live-or-canned decision, the grouping. Everything an execution
// opens or makes (the source cursors, their records and key sets, the
// join plan, the IN sub-query runners, the kept WHERE, the bound outer
// values, the result table) is the run's (sql/run/select_run.h). A
// prepared statement runs its plan again and again by resetting its run,
// never by preparing again.
//
// Invariants (CheckInvariants):
//  1. A deferred plan or one with something unsupported holds no decision
//     yet; only a deferred plan keeps a result canned (KeepCanned).
//     SELECT @@IDENTITY has no columns and is not live.
//  2. Columns are numbered 1..n in order; their result names are unique
//     (case-insensitive), at most 60 characters and never "RecordID" or
//     "RecordHash".
//  3. A plain column names a field of the source (a table field number, or
//     -1 / -2 for the pseudo fields; the run checks it against its
//     sources); a calculated one has an expression.
//  4. At most kMaxResultColumns columns.
//  5. Every ORDER BY item names a column 1..n.
//  6. An index serves ORDER BY only for a plan with an ORDER BY, and never
//     for grouped rows.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expressions/exp_token.h"
#include "sql/statement_kinds.h"
#include "storage/format/table_format.h"

namespace korvel {

struct TGroupingPlan;

// One limit on the fields of a result, visible and system columns together.
inline constexpr std::size_t kMaxResultColumns = 1024;
// Longest result column name.
inline constexpr std::size_t kMaxResultNameLength = 60;
// Largest string result column: 512 characters and the terminating byte.
inline constexpr std::int32_t kMaxResultStringSize = 513;
// ORDER BY items that make key fields of the result's primary index.
inline constexpr std::size_t kMaxResultOrderKeys = 127;

// One result column as preparation resolved it.
struct TResultColumn {
  std::int32_t Number = 0;       // 1-based
  std::string Name;              // unique result name
  std::string SourceColumnName;  // "" for a calculated column
  std::string TableAlias;
  bool Calculated = false;
  // Plain column: the source field number (table numbering; -1 RecordID,
  // -2 RecordHash) and its descriptor.
  std::int16_t SourceField = 0;
  FieldDescriptor SourceDescriptor;
  // The result's type, subtype, size (strings count the terminator) and
  // scale.
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
  std::int32_t Size = 0;
  std::uint8_t Scale = 0;
  // The parsed select item this column comes from (index into the block's
  // resultFields) and, for a calculated column, the copy preparation
  // verified to type it (each execution verifies and evaluates one of its
  // own: TSelectRun::ColumnExpressions).
  std::size_t ItemIndex = 0;
  TExpTokenPtr Expression;
  // An aggregate column (its expression is the call), or an expression
  // column with aggregates inside.
  TAggregateKind Aggregate = TAggregateKind::kNone;
  bool HasAggregates = false;
};

// What a result table was made with, in counts: the emptied result of a
// run takes the rows of its next execution (the plan and the open sources
// fix the design until the statement is prepared again, so nothing more is
// compared). The whole definition would hold a field descriptor per column
// and 32 index slots of 128 key fields each for the statement's life.
struct TResultDesign {
  std::size_t FieldCount = 0;
  std::uint32_t SecondaryCount = 0;
  std::uint32_t LocaleId = 0;
  std::int32_t BlobBlockSize = 0;
  bool operator==(const TResultDesign&) const = default;
};

struct TResultOrderItem {
  std::int32_t Column = 0;  // 1-based result column
  bool Descending = false;
};

class TSelectPlan {
 public:
  TSelectPlan();
  ~TSelectPlan();
  TSelectPlan(const TSelectPlan&) = delete;
  TSelectPlan& operator=(const TSelectPlan&) = delete;

  // Preparation was put off because a source table did not exist yet, or
  // the run closed its sources for another statement that needed one of
  // them alone (LetSelectRunsGo); the execution prepares.
  bool Deferred = false;
  // Put off by such a let-go after a canned result was made: the next
  // preparation keeps the result canned, so the cursor the caller holds
  // stays the result's.
  bool KeepCanned = false;
  // What this block needs that is not executable yet ("" when none).
  std::string Unsupported;
  // SELECT @@IDENTITY: one row, the session's last generated
  // auto-increment value.
  bool Identity = false;

  std::vector<TResultColumn> Columns;
  std::vector<TResultOrderItem> Order;
  bool OrderByIndex = false;       // the source has an index serving ORDER BY
  std::uint8_t OrderIndexSlot = 0;  // its slot
  bool OrderOnCalculated = false;
  // The result is the source cursor itself (no result table).
  bool Live = false;
  // Aggregates and GROUP BY (nullptr: none).
  std::unique_ptr<TGroupingPlan> Grouping;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;
};

}  // namespace korvel
