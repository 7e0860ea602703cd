#pragma once

// The filter state of a local cursor: its filter list, the range bitmap,
// and the cached key list of the visible records. The combined bitmap
// (range AND every active filter) is the cursor's VisibleBitmap.
//
// Invariants (TDataCursor::CheckInvariants):
//  1. At most kMaxFilters filters; every filter belongs to this cursor.
//  2. Filtered is true exactly when some filter is active or the cursor is
//     in natural order.
//  3. The combined bitmap is the range bitmap (range active) AND every
//     active filter's bitmap, and never holds a free record slot; the
//     filtered count is its number of set bits.
//  4. A built key list belongs to KeyListSlot, is sorted by that index's
//     key order and holds exactly the keys of the combined bitmap's records.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "cursor/filters/filter.h"
#include "foundation/records_bitmap.h"

namespace korvel {

// The key buffer of one cached key list entry: the cursor's key buffer size.
struct TFilterKeyEntry {
  std::vector<std::uint8_t> Key;
  std::int32_t PhysicalRecord = 0;
};

struct TCursorFilterState {
  // List order: a filter without NarrowByPrior goes before the first that
  // has it; one with it is appended.
  std::vector<std::unique_ptr<TFilter>> Filters;
  bool Filtered = false;
  // Seconds the last activation's bitmap rebuild took.
  double LastActivationTime = 0;
  TRecordsBitmap RangeBitmap;
  std::vector<TFilterKeyEntry> KeyList;
  // The index the key list was built for; kNoIndexSelected when none.
  std::uint8_t KeyListSlot = 128;
};

}  // namespace korvel
