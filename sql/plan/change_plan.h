#pragma once

// The plan of an INSERT, UPDATE or DELETE block: what preparation decided
// once, against the design of the target table, for every execution:
//  - the target columns the values go to (a column list, or "*" for every
//    visible field in field order), as field numbers and descriptors;
//  - the order whose bookmarks find the candidate rows again: the primary
//    index, or natural order when an UPDATE assigns a field of its key;
//  - the key condition: the WHERE of a one-table UPDATE or DELETE is an
//    equality of a column with a value that reads no column, and a unique
//    index keys that column alone, so one seek finds the only row the
//    statement can change (whether the index answers the bound value, as
//    the filters' rule decides, is the execution's to check).
// The values themselves are an execution's: its run verifies a copy of
// each value expression and of WHERE with that execution's parameter
// values (sql/run/change_run.h). An INSERT ... SELECT plans no columns:
// they are the SELECT's, whose own plan resolves them.
//
// Each execution checks the plan against its target (Fits) and makes it
// again when the table's design changed since (the table was altered while
// the statement kept it closed).
//
// Invariants (CheckInvariants):
//  1. The kind is INSERT, UPDATE or DELETE and the block names at least
//     one table; an INSERT one.
//  2. Columns and Fields pair one to one, each field the column's
//     (number >= 1, the same name); a DELETE and an INSERT ... SELECT plan
//     none.
//  3. The bookmark order is the primary index, or natural order exactly
//     when an UPDATE assigns a key field of the primary index.
//  4. A key condition belongs to a one-table UPDATE or DELETE; its index
//     is unique, not the full-text one, and keys its field alone.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/statement_kinds.h"
#include "storage/format/table_format.h"

namespace korvel {

class TDataCursor;
class TDataQuery;
class TSelectRun;

// One resolved target column: its table field number and name.
struct TTargetColumn {
  std::int16_t Field = 0;
  std::string Name;
};

class TChangePlan {
 public:
  SqlStatementKind Kind = SqlStatementKind::kNone;
  // The block's tables the statement opens, the target first.
  std::size_t Tables = 0;
  // INSERT ... SELECT: the values are the SELECT's columns.
  bool FromSelect = false;

  std::vector<TTargetColumn> Columns;
  std::vector<FieldDescriptor> Fields;

  std::uint8_t BookmarkSlot = 0;

  // The key condition (KeySeek): the unique index and the field it keys.
  bool KeySeek = false;
  std::uint8_t KeySlot = 0;
  std::int16_t KeyField = 0;

  // Whether the target still has the design the plan was made against.
  bool Fits(const TDataCursor& target) const;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  friend std::unique_ptr<TChangePlan> MakeChangePlan(TDataQuery& query, TSelectRun& sources);
  // The design planned against.
  std::size_t targetFieldCount_ = 0;
  IndexDescriptor primary_{};
  IndexDescriptor keyIndex_{};
};

// The plan of the block over its open sources (the target first): raises
// 11949 at a target column the table does not have, or when the count of
// values does not match the columns.
std::unique_ptr<TChangePlan> MakeChangePlan(TDataQuery& query, TSelectRun& sources);

}  // namespace korvel
