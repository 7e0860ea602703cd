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
#include <functional>
#include <span>
#include <string_view>

#include "cursor/btree/tree_walk.h"
#include "cursor/keys/index_key_layout.h"
#include "foundation/records_bitmap.h"

namespace korvel {

class TDataCursor;
class TExpToken;
class TInListItems;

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

// The key work of the filters over one cursor's indexes. It owns no state:
// every call reads the cursor's current index (or selects the one it needs,
// through the cursor's public index selection) and its B+tree.
//
// Invariants (CheckInvariants):
//  1. The cursor it works on is local (a remote cursor's server does the
//     key work).
//  2. Counting and marking agree: CountKeysInRange(low, high) is the number
//     of records MarkKeyRangeInBitmap(low, high) sets (the tests check it
//     on random ranges).
class TFilterKeyRanges {
 public:
  explicit TFilterKeyRanges(TDataCursor& cursor) : cursor_(cursor) {}

  // Selects the index whose first key field is the field (anyCase, or a
  // matching case flag, or a non-string field); shortest key, then lowest
  // slot. False (index unchanged) when none qualifies.
  bool FindIndexForField(std::int32_t fieldNumber, bool caseInsensitive, bool anyCase);
  // Keys of the current index between low and high, both included (0 when
  // low is above high).
  std::int32_t CountKeysInRange(const std::uint8_t* low, const std::uint8_t* high);
  // The bitmap cleared, then the records of every key in low..high set.
  void MarkKeyRangeInBitmap(const std::uint8_t* low, const std::uint8_t* high,
                            TRecordsBitmap& bitmap);
  // Keys of the current index that satisfy "column op constant" (op: 3..8
  // as in the expression codes; partialLength > 0 compares a prefix).
  std::int32_t CountKeysForComparison(std::uint8_t op, std::int32_t partialLength,
                                      const TExpToken* constant);
  // The records whose key satisfies "column op constant", into bitmap,
  // with the column's index current (FindIndexForField).
  void IndexCompareBitmap(TRecordsBitmap& bitmap, std::uint8_t op, std::int32_t partialLength,
                          const TExpToken* constant);
  // The records whose key equals any of the values ("column IN (...)"),
  // into bitmap, with the column's index current: one pass over the
  // bitmap for all of them.
  void IndexInListBitmap(TRecordsBitmap& bitmap, std::span<const TExpToken* const> values);
  // The same over the items of an IN node (argument nodes or a packed list).
  void IndexInListBitmap(TRecordsBitmap& bitmap, TInListItems& values);
  // The one pair of keys (low, high; both included, kKeyBufferSize bytes
  // each) that a comparison node answered by the current index admits:
  // "column op constant" with op =, >, <, >= or <= (no partial length,
  // case-sensitive node) or "column BETWEEN low AND high". False when the
  // node is of another kind or admits no key or more than one range. The
  // caller asks IndexAnswersNode first.
  bool ComparisonKeyRange(const TExpToken& node, std::uint8_t* low, std::uint8_t* high);
  // BETWEEN (33) / NOT BETWEEN (34) of the column's index.
  void IndexBetweenBitmap(TRecordsBitmap& bitmap, std::uint8_t code, const TExpToken* lower,
                          const TExpToken* upper);
  // The records holding every search word in the full-text field
  // (key_range_text.cpp).
  void TextSearchBitmap(TRecordsBitmap& bitmap, std::int16_t fieldNumber,
                        std::string_view searchText);

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  void MarkInList(TRecordsBitmap& bitmap, std::size_t count,
                  const std::function<const TExpToken*(std::size_t)>& value);

  TDataCursor& cursor_;
};

}  // namespace korvel
