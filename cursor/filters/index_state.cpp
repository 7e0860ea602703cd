// Taking and putting back the current index around filter work. Selecting
// natural order rebuilds the visible set, and filter work runs inside such
// rebuilds, so the state is put back as it was instead of selected again.

#include "cursor/core/data_cursor.h"

namespace korvel {

TDataCursor::TIndexState TDataCursor::SaveIndexState() const {
  TIndexState state;
  state.Slot = indexSlot_;
  state.Layout = keyLayout_;
  state.KeyLength = keyLength_;
  state.Key = currentKey_;
  state.Position = treePosition_;
  state.Entry = currentEntry_;
  return state;
}

void TDataCursor::RestoreIndexState(const TIndexState& state) {
  const bool changed = state.Slot != indexSlot_;
  indexSlot_ = state.Slot;
  keyLayout_ = state.Layout;
  keyLength_ = state.KeyLength;
  currentKey_ = state.Key;
  treePosition_ = state.Position;
  currentEntry_ = state.Entry;
  // The cached page belongs to the index that was current in between.
  if (changed && currentPage_)
    currentPage_->Clear(indexSlot_ <= kFullTextSlot ? indexSlot_ : kNoIndexSlot);
}

}  // namespace korvel
