#pragma once

// Writes the rows of a canned result table that no one else sees while it
// is filled (a new temporary table of the statement's own, opened
// exclusively). The record write path pays, per row, for what such a table
// never needs: record locks, triggers, the undo journal, unique checks and
// a B+tree descent for each key. Here the rows are gathered in memory,
// given their RecordIDs in arrival order, sorted by their primary keys, and
// then stored one after another in key order while the primary index is
// built in one pass (TIndexBulkBuild). The table ends as appends in arrival
// order would leave it: the same records, RecordIDs, keys and counts.
//
// Rows beyond a memory budget are written at once through the ordinary
// append (the tree the bulk build made takes further inserts).
//
// Invariants (CheckInvariants):
//  1. Gathered rows and their order entries agree: rows_ holds exactly
//     Pending() images of the result's record size.
//  2. Once Finish ran (or the budget was passed) nothing is gathered.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel {

class TDataCursor;

class TResultRowWriter {
 public:
  // Whether this path may fill `result`: a local, unencrypted, empty
  // temporary table with the primary index current and no secondary or
  // text index, no BLOB, auto-increment or computed field, and no
  // transaction in its directory.
  static bool Suits(TDataCursor& result, bool temporary);

  // Rows held in memory before the rest go through the ordinary append.
  static constexpr std::size_t kDefaultBudgetBytes = std::size_t{256} << 20;

  explicit TResultRowWriter(TDataCursor& result, std::size_t budgetBytes = kDefaultBudgetBytes);
  TResultRowWriter(const TResultRowWriter&) = delete;
  TResultRowWriter& operator=(const TResultRowWriter&) = delete;

  // A copy of the row (record size bytes) is kept, or, past the budget,
  // the row is appended at once.
  void Add(const std::uint8_t* row);
  // Stores the gathered rows and builds the primary index over them.
  void Finish();

  std::size_t Pending() const { return count_; }
  void CheckInvariants() const;

 private:
  void WriteGathered();

  TDataCursor& result_;
  std::size_t recordSize_ = 0;
  std::size_t budgetBytes_ = 0;
  std::vector<std::uint8_t> rows_;
  std::size_t count_ = 0;
  bool direct_ = false;  // past the budget (or finished): rows are appended
};

}  // namespace korvel
