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
//  4. A built key list (TFilterKeyList) belongs to the current index, is
//     sorted by that index's key order and holds exactly the keys of the
//     combined bitmap's records; it is built on the first navigation that
//     can use it after the view changed (KeyListWanted), never for a count.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "cursor/filters/filter.h"
#include "cursor/filters/filter_key_list.h"
#include "foundation/records_bitmap.h"

namespace korvel {

struct TCursorFilterState {
  // List order: a filter without NarrowByPrior goes before the first that
  // has it; one with it is appended.
  std::vector<std::unique_ptr<TFilter>> Filters;
  bool Filtered = false;
  // Seconds the last activation's bitmap rebuild took.
  double LastActivationTime = 0;
  TRecordsBitmap RangeBitmap;
  TFilterKeyList KeyList;
  // The view changed since the list was last built or dropped: the next
  // navigation that can use a list builds it (when few records are
  // visible).
  bool KeyListWanted = false;
};

}  // namespace korvel
