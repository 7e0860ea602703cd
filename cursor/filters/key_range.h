#pragma once

// Key ranges over the cursor's indexes for the filters: which index answers
// a column, how many keys lie between two keys, the records of a key range,
// and the ranges that a comparison of the index's first field admits.
//
// The filter work switches the current index to the one it needs and must
// leave the cursor exactly as it found it: TSavedIndexSelection holds what
// a switch changes, and TIndexSelectionGuard puts it back on every exit
// (exceptions included). A restore never rebuilds the range or the filter
// bitmaps, so key work can run inside a rebuild.
//
// The comparison ranges follow the evaluator (index_answers.h says which
// comparisons an index can answer at all, and why the others cannot). Each
// comparison is a union of disjoint key ranges, so counting the keys of its
// ranges (CountKeysForComparison) gives exactly the number of records that
// marking them (IndexCompareBitmap) sets.

#include <array>
#include <cstdint>

#include "cursor/btree/tree_walk.h"
#include "cursor/keys/index_key_layout.h"

namespace korvel {

class TDataCursor;

// What selecting an index changes in a cursor.
struct TSavedIndexSelection {
  std::uint8_t Slot = 0;
  TIndexKeyLayout Layout;
  std::uint16_t KeyLength = 0;
  std::array<std::uint8_t, kTreeKeySize> CurrentKey{};
  TTreePosition Position;
};

// Saves the cursor's current index on construction and restores it on
// destruction.
class TIndexSelectionGuard {
 public:
  explicit TIndexSelectionGuard(TDataCursor& cursor);
  ~TIndexSelectionGuard();
  TIndexSelectionGuard(const TIndexSelectionGuard&) = delete;
  TIndexSelectionGuard& operator=(const TIndexSelectionGuard&) = delete;

 private:
  TDataCursor& cursor_;
  TSavedIndexSelection saved_;
};

}  // namespace korvel
