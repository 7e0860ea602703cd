// The cursor's current order: selecting it and the check.

#include "cursor/indexes/cursor_index_selection.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace korvel {

void TCursorIndexSelection::SelectIndexLayout(std::uint8_t slot, TIndexKeyLayout layout) {
  indexSlot_ = slot;
  keyLayout_ = std::move(layout);
  // Read from the member, since the parameter has already been moved from.
  keyLength_ = keyLayout_.KeyLength;
}

void TCursorIndexSelection::SelectNaturalOrder() {
  indexSlot_ = kNaturalOrderSlot;
  keyLayout_ = TIndexKeyLayout{};
  keyLength_ = 0;
}

// Differs from natural order only in the slot value: 128 here, 255 there. Both lie above 31, so
// IndexSelected is false for either.
void TCursorIndexSelection::ForgetSelection() {
  indexSlot_ = kNoIndexSelected;
  keyLayout_ = TIndexKeyLayout{};
  keyLength_ = 0;
}

void TCursorIndexSelection::CheckInvariants() const {
  auto fail = [](const char* what) {
    throw std::logic_error(std::string("TCursorIndexSelection: ") + what);
  };
  if (keyLength_ != keyLayout_.KeyLength) fail("1: the key length is not the layout's");
  if ((indexSlot_ == kNoIndexSelected || indexSlot_ == kNaturalOrderSlot) &&
      (!keyLayout_.Segments.empty() || keyLength_ != 0))
    fail("2: no index chosen (or natural order) but a layout held");
  // The layout's own check runs only for a real slot; the empty layout of the other two states was
  // covered just above.
  if (IndexSelected()) {
    if (keyLayout_.Slot != indexSlot_) fail("3: the layout is another slot's");
    keyLayout_.CheckInvariants();
  }
}

}  // namespace korvel
