#pragma once

// TCursorIndexSelection: which order a cursor shows — an index slot, natural
// order or none chosen yet — and the chosen index's key layout with its key
// length. Navigation, key search, ranges and filters read the layout; only
// selecting (navigation's SelectIndexNumber, the remote seam's index, the
// filters' saved selection put back) changes it.
//
// TDataCursor is built on it: the accessors are the cursor's own public
// names. The state is the unit's own: every change is one of the three
// selections below.
//
// Invariants (CheckInvariants):
//  1. The key length is the layout's key length.
//  2. No index chosen, or natural order: no layout (no segments, key
//     length 0).
//  3. An index slot (0..31): the layout is that slot's and its own
//     invariants hold.

#include <cstdint>

#include "cursor/keys/index_key_layout.h"

namespace korvel {

// Index slot values of the current index beside 0..31.
inline constexpr std::uint8_t kNaturalOrderSlot = 255;
inline constexpr std::uint8_t kNoIndexSelected = 128;

class TCursorIndexSelection {
 public:
  std::uint8_t IndexSlot() const { return indexSlot_; }
  bool IsNaturalOrder() const { return indexSlot_ == kNaturalOrderSlot; }
  // An index slot 0..31 is current (neither natural order nor none).
  bool IndexSelected() const { return indexSlot_ < 32; }
  std::uint16_t KeyLength() const { return keyLength_; }
  // The current index's key layout (empty in natural order).
  const TIndexKeyLayout& KeyLayout() const { return keyLayout_; }
  std::uint8_t KeyFieldCount() const {
    return static_cast<std::uint8_t>(keyLayout_.Segments.size());
  }
  bool IndexUnique() const { return keyLayout_.Unique; }

  // Index `slot` with its layout (the key length is the layout's).
  void SelectIndexLayout(std::uint8_t slot, TIndexKeyLayout layout);
  // Natural order: no layout.
  void SelectNaturalOrder();
  // No order chosen (closed, or the next selection loads its slot afresh).
  void ForgetSelection();

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  // The rule test breaks the state on purpose.
  friend class TBrokenSelection;
  std::uint8_t indexSlot_ = kNoIndexSelected;
  std::uint16_t keyLength_ = 0;
  TIndexKeyLayout keyLayout_;
};

}  // namespace korvel
