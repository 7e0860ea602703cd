// The cursor's visible set: made, assigned, cleared and checked.

#include "cursor/navigation/cursor_visible_set.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace korvel {

// Both are made together, as invariant 1 demands; the accessors dereference the visible one
// without a test.
void TCursorVisibleSet::MakeBitmaps() {
  visibleBitmap_ = std::make_unique<TRecordsBitmap>();
  workBitmap_ = std::make_unique<TRecordsBitmap>();
}

void TCursorVisibleSet::AssignFilterCounts(bool active, std::int32_t filteredCount) {
  filterActive_ = active;
  filteredCount_ = std::max(filteredCount, 0);
}

// The bitmaps are emptied, not freed, so HasBitmaps keeps its answer. The null tests cover a
// cursor that never made them.
void TCursorVisibleSet::ClearVisibleSet() {
  filterActive_ = false;
  filteredCount_ = 0;
  if (visibleBitmap_) visibleBitmap_->SetSize(0);
  if (workBitmap_) workBitmap_->SetSize(0);
}

void TCursorVisibleSet::CheckInvariants(bool local) const {
  auto fail = [](const char* what) {
    throw std::logic_error(std::string("TCursorVisibleSet: ") + what);
  };
  // Compares only whether each pointer is null, so both missing passes here; the next test rejects
  // that for a local cursor.
  if ((visibleBitmap_ == nullptr) != (workBitmap_ == nullptr))
    fail("1: one bitmap without the other");
  if (local && visibleBitmap_ == nullptr) fail("1: a local cursor lacks its bitmaps");
  if (filteredCount_ < 0) fail("2: a negative filtered count");
}

}  // namespace korvel
