/*
 * Allocates the cursor's filter state on first request, even through a const cursor.
 */
#include "cursor/filters/filter_state.h"

#include "cursor/core/data_cursor.h"

namespace korvel {

TCursorFilterState& TDataCursor::FilterState() const {
  if (!filterState_) filterState_ = std::make_shared<TCursorFilterState>();
  return *filterState_;
}

}  // namespace korvel
