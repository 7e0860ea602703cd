#pragma once

// TCursorVisibleSet: the records a local cursor may stand on. It owns the
// visible bitmap (natural order: the live record slots; with a range or
// filters: the range AND every active filter), the work bitmap the filters
// build into, whether the visible set is filtered (then FilteredCount is the
// visible count) and that count. The filters (cursor/filters/) fill it;
// navigation reads it. A remote cursor keeps none of it (the server does).
//
// TDataCursor is built on it: the accessors are the cursor's own names. The
// state is the unit's own: the filters fill the visible bitmap through
// EditVisibleBitmap and set the flag and count through AssignFilterCounts.
//
// Invariants (CheckInvariants):
//  1. The two bitmaps exist together or not at all, and a local cursor
//     has them.
//  2. The filtered count is not negative.

#include <cstdint>
#include <memory>

#include "foundation/records_bitmap.h"

namespace korvel {

class TCursorVisibleSet {
 public:
  bool FilterActive() const { return filterActive_; }
  std::int32_t FilteredCount() const { return filteredCount_; }
  // The records a navigation may stand on. In natural order exactly the
  // live record slots, ANDed with the active filters.
  const TRecordsBitmap& VisibleBitmap() const { return *visibleBitmap_; }
  bool HasBitmaps() const { return visibleBitmap_ != nullptr; }

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants(bool local) const;

 protected:
  // A local cursor's two bitmaps, empty.
  void MakeBitmaps();
  // Filtered or not, and the visible count; a negative count is none.
  void AssignFilterCounts(bool active, std::int32_t filteredCount);
  // Closed: nothing filtered, bitmaps of no slots.
  void ClearVisibleSet();
  // The visible bitmap as the filters rebuild it (a local cursor only).
  TRecordsBitmap& EditVisibleBitmap() { return *visibleBitmap_; }

 private:
  // The rule test breaks the state on purpose.
  friend class TBrokenVisibleSet;
  // The filter unit is the one writer of the bitmap and counts.
  friend class TCursorFilters;
  bool filterActive_ = false;
  std::int32_t filteredCount_ = 0;
  std::unique_ptr<TRecordsBitmap> visibleBitmap_;
  std::unique_ptr<TRecordsBitmap> workBitmap_;
};

}  // namespace korvel
