#pragma once

// The prepared form of a SELECT block over one table: the opened source
// table, the resolved result columns, the ordering, the live-or-canned
// decision and, once executed, the result cursor. The parsed block stays
// as the parser left it (its trees hold the "?" nodes the statement binds);
// everything preparation works out lives here, so a block can be prepared
// again.
//
// Invariants (CheckInvariants):
//  1. Prepared: one source, open, with a cursor of its table (several with
//     joins, each open, and once executed a join plan over them); or,
//     for SELECT @@IDENTITY, no source and no columns (the result table
//     has its one "Identity" field).
//  2. Columns are numbered 1..n in order; their result names are unique
//     (case-insensitive), at most 60 characters and never "RecordID" or
//     "RecordHash".
//  3. A plain column names a field of the source (a table field number, or
//     -1 / -2 for the pseudo fields); a calculated one has an expression.
//  4. At most kMaxResultColumns columns.
//  5. Every ORDER BY item names a column 1..n.
//  6. A live result has no result table of its own: the result cursor is
//     the source cursor.
//  7. Every outer column names a source of an enclosing plan (Outer, or
//     one further out) and a field of it, and holds the constant it was
//     last bound to; a plan without Outer has none.
//  8. A block joined to a first one by UNION, INTERSECT or EXCEPT keeps
//     no outer columns (its first block keeps them) and has the Outer of
//     its first block.
//  9. A kept WHERE belongs to a block of its own (no Outer, no first
//     block, no IN sub-query) and keeps its own invariants.
// 10. Every source and the result table are tables of this process: a
//     plan is made and run only by a local statement's runner
//     (statement_runner.h), whose session opens no server's databases, so
//     the plan's key, index and lock work never asks which side a table
//     is on.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expressions/exp_token.h"
#include "sql/statement_kinds.h"
#include "storage/format/table_format.h"
#include "storage/session/database_resolver.h"

namespace korvel {

class TDataCursor;
class TDataDirectory;
class TSourceTable;
struct TGroupingPlan;
class TJoinPlan;
class TInSubQuery;
struct TKeySetChoice;
class TWhereCache;

// One limit on the fields of a result, visible and system columns together.
inline constexpr std::size_t kMaxResultColumns = 1024;
// Longest result column name.
inline constexpr std::size_t kMaxResultNameLength = 60;
// Largest string result column: 512 characters and the terminating byte.
inline constexpr std::int32_t kMaxResultStringSize = 513;
// ORDER BY items that make key fields of the result's primary index.
inline constexpr std::size_t kMaxResultOrderKeys = 127;

// A directory taken from the session for the time it is needed (the
// statement's own directory is borrowed, never closed).
class TDirectoryHold {
 public:
  TDirectoryHold() = default;
  TDirectoryHold(TDataDirectory& directory, bool owned) : directory_(&directory), owned_(owned) {}
  ~TDirectoryHold();
  TDirectoryHold(TDirectoryHold&& other) noexcept;
  TDirectoryHold& operator=(TDirectoryHold&& other) noexcept;
  TDirectoryHold(const TDirectoryHold&) = delete;
  TDirectoryHold& operator=(const TDirectoryHold&) = delete;

  TDataDirectory* Get() const { return directory_; }
  void Reset();

 private:
  TDataDirectory* directory_ = nullptr;
  bool owned_ = false;
};

// The source table of the block, opened.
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
  // resultFields) and, for a calculated column, its verified copy, made
  // again on each execution once the parameters are bound.
  std::size_t ItemIndex = 0;
  TExpTokenPtr Expression;
  // An aggregate column (its expression is the call), or an expression
  // column with aggregates inside.
  TAggregateKind Aggregate = TAggregateKind::kNone;
  bool HasAggregates = false;
};

// A column of an enclosing block that a nested block names: the source
// whose current row it is read from, and the constant the name was bound
// to at the last verification (valid while the enclosing plan lives).
struct TOuterColumn {
  TSelectSource* Source = nullptr;
  std::int16_t Field = 0;
  TExpTokenPtr Value;
};

// What a result table was made with: a table of the same design can take
// the rows of another run.
struct TResultDesign {
  std::vector<FieldDescriptor> Fields;
  IndexDescriptorSet Indexes{};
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

  // Preparation was put off because a source table did not exist yet; the
  // execution prepares.
  bool Deferred = false;
  // What this block needs that is not executable yet ("" when none).
  std::string Unsupported;
  // SELECT @@IDENTITY: one row, the session's last generated
  // auto-increment value.
  bool Identity = false;

  std::vector<TSelectSource> Sources;
  std::vector<TResultColumn> Columns;
  std::vector<TResultOrderItem> Order;
  bool OrderByIndex = false;       // the source has an index serving ORDER BY
  std::uint8_t OrderIndexSlot = 0;  // its slot
  bool OrderOnCalculated = false;
  bool Live = false;
  // The progress callback stopped the last execution's generator.
  bool Stopped = false;
  // Aggregates and GROUP BY (nullptr: none).
  std::unique_ptr<TGroupingPlan> Grouping;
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
  // A nested block: the plan of the block around it, whose names its own
  // do not hide. A name of an outer column is bound as a constant of that
  // column's value in the outer source's current row when OuterRowSet,
  // else as a NULL of its type; each binding is kept in OuterColumns.
  TSelectPlan* Outer = nullptr;
  bool OuterRowSet = false;
  std::vector<TOuterColumn> OuterColumns;
  // A block joined by UNION, INTERSECT or EXCEPT: the plan of the first
  // block. Its outer names bind against the first block's Outer and its
  // current outer row, and the first block, which runs the whole set,
  // keeps them.
  TSelectPlan* SetFirst = nullptr;

  // Canned result: where it lives and its cursor. A live result's cursor is
  // the source cursor.
  TDirectoryHold ResultDirectory;
  std::unique_ptr<TDataCursor> ResultTable;
  bool ResultTemporary = false;
  // The design of the table made (null until one is): a plan that makes
  // none, as a data change's, does not pay for its index slots.
  std::unique_ptr<TResultDesign> ResultDesign;

  TDataCursor* ResultCursor() const;
  // Closes (and, when temporary, deletes) the result table of the last
  // execution.
  void DropResultTable();

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;
};

class TDataQuery;

// The directory of a database a statement names, with the user's right
// (TRightKind) on it checked by the session's resolver: the statement's own
// (borrowed) when the name is its database, else the one the resolver
// places the name in.
TDirectoryHold HoldDatabase(const TDataQuery& query, const std::string& databaseName,
                            std::uint32_t right);

}  // namespace korvel
