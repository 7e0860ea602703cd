/*
 * Zeroes a cursor's range keys, then rebuilds its range and filters and repositions it.
 */
#include "cursor/indexes/index_view.h"

#include "cursor/core/data_cursor.h"

namespace korvel {

void ClearIndexRange(TDataCursor& cursor) {
  cursor.RangeStartKey().fill(0);
  cursor.RangeEndKey().fill(0);
  cursor.SetRange(cursor.RangeFirst(), cursor.RangeLast(), false);
}

// The slot has no effect; everything acts on the state the cursor already holds.
void ReturnToIndex(TDataCursor& cursor, std::uint8_t slot) {
  (void)slot;
  ClearIndexRange(cursor);
  cursor.RebuildRangeAndFilters();
  cursor.SetPosition(1, 0, false, false);
}

}  // namespace korvel
