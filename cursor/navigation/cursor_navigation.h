#pragma once

// TCursorNavigation: where a cursor stands and how it steps. It owns the
// position (TCursorPosition: record numbers, end marks, the place on the
// current index's leaf level with its key, the place in a filter's cached
// key list, the landing of a vanished record) and whether a scan reads
// every record slot. Every move of the position is one of its operations;
// the rest of the cursor reads the position through Position().
//
// Natural order steps over the visible bitmap (TNaturalOrder); index order
// steps along the tree walk of the current index within the key range's
// logical bounds. The caller hands in what a step needs (the bitmap, or the
// walk, the range and the key length): the unit keeps no reference to the
// cursor, its tree or its filters. The cached key list's moves stay with
// the cursor, which places the result here (TakeTreePosition,
// SetCachedKey).
//
// Invariants (CheckInvariants):
//  1. The position's own invariants hold (cursor/position/
//     cursor_position.h).
//  2. Natural order, on a record (not both end marks): the physical record
//     lies within the visible bitmap's slots and the logical number within
//     0..the visible records.
//  3. Index order, on a leaf entry: the entry carries at least the key
//     length's bytes of its key.
//  4. A slot scan is set only while the cursor is open and local (a scan
//     ends before the cursor closes).
// Rules 2 and 3 and the position's are checked for an open local cursor
// that stands somewhere (not both end marks).

#include <array>
#include <cstdint>

#include "cursor/btree/tree_walk.h"
#include "cursor/position/cursor_position.h"
#include "cursor/range/cursor_key_range.h"
#include "foundation/records_bitmap.h"

namespace korvel {

class TCursorNavigation {
 public:
  const TCursorPosition& Position() const { return position_; }
  bool OnRecord() const { return position_.OnRecord(); }
  bool Empty() const { return position_.Empty(); }
  // The current key's buffer (the face hands it out for key work).
  const std::array<std::uint8_t, kMaxKeySize + kKeySuffixSize>& KeyBuffer() const {
    return position_.Key;
  }

  // ---- Plain moves of the position.
  // The position only: a positioning that finds nothing.
  void SetEmpty() {
    position_.SetEmpty();
    treeSought_ = false;
  }
  // Whether the place on the leaf level comes from a seek (and the steps
  // after it) in the view as it is: set by a seek, cleared by a refresh of
  // the view (another writer may have moved the entry or its rank since).
  bool TreeSought() const { return treeSought_; }
  void MarkTreeSought(bool on) { treeSought_ = on; }
  // Off an end the cursor stands on no record: no landing describes it,
  // whichever operation recorded one.
  void MarkEnds(bool bof, bool eof) {
    if (bof || eof) LeaveRecord();
    position_.Bof = bof;
    position_.Eof = eof;
  }
  void MarkBof(bool on) {
    if (on) LeaveRecord();
    position_.Bof = on;
  }
  void MarkEof(bool on) {
    if (on) LeaveRecord();
    position_.Eof = on;
  }
  // As given (a remote cursor's state taken over, the face's SetPosition).
  void Assign(std::int32_t logical, std::int32_t physical, bool bof, bool eof);
  // On record slot p with both end marks cleared; the logical number stays.
  void StandOnSlot(std::int32_t p);
  void SetPhysical(std::int32_t p) { position_.Physical = p; }
  void SetLogical(std::int32_t n) { position_.Logical = n; }
  void SetCachedKey(std::int32_t i) { position_.CachedKey = i; }
  // Opened: before the first record (logical 1, no record, no end mark).
  void Open();
  // Closed: nothing; no tree place, no key, no scan.
  void Close();
  // The index changed: the leaf place and its key no longer mean anything.
  void ForgetTreePlace();
  // The leaf place and key as saved before key work on another index.
  void RestoreTreePlace(const std::array<std::uint8_t, kMaxKeySize + kKeySuffixSize>& key,
                        const TTreePosition& tree);

  // ---- The vanished-record rule (TCursorPosition).
  void RecordLanding(int compare) { position_.RecordLanding(compare); }
  void ForgetLanding() { position_.ForgetLanding(); }
  void KeepLanding(int compare) { position_.KeepLanding(compare); }
  void KeepLandingForRequest(int compare) { position_.KeepLandingForRequest(compare); }
  void DropRequestLanding() { position_.DropRequestLanding(); }
  [[nodiscard]] bool ConsumeLanding(int direction) { return position_.ConsumeLanding(direction); }

  // ---- Natural order over the visible bitmap.
  void NaturalFirst(const TRecordsBitmap& visible);
  void NaturalLast(const TRecordsBitmap& visible);
  // |n| visible records forward (n > 0) or back; fewer: stays and marks
  // the end met.
  void NaturalSkip(const TRecordsBitmap& visible, std::int32_t n);
  // The n-th visible record; below 1 the first with BOF, beyond the count
  // the last with EOF.
  void NaturalGotoLogical(const TRecordsBitmap& visible, std::int32_t n);
  // Slot n clamped to 1..slots (at least 1); logical number unknown (0).
  void GotoPhysical(std::int32_t n, std::int32_t slots);
  // The nearest visible slot at or after the position, else before it.
  void NaturalNearest(const TRecordsBitmap& visible);
  // The view changed: a slot that is itself gone lands on the last visible
  // slot (before it); any other keeps its slot and is numbered again.
  void NaturalReseek(const TRecordsBitmap& visible);
  // A record came or went before the position: its logical number again.
  void NaturalRenumber(const TRecordsBitmap& visible);
  std::int32_t NaturalReadAheadCount(const TRecordsBitmap& visible, std::int32_t count,
                                     std::uint8_t direction) const;

  // ---- Index order along the current index's tree.
  // The place on the leaf level (a copy of `tree`, its key keyLength bytes)
  // with the logical number and the current key following it.
  void TakeTreePosition(const TTreePosition& tree, std::uint32_t keyLength);
  // The n-th entry of the index; false (position unchanged) outside it.
  [[nodiscard]] bool TreeGotoAbsolute(TTreeWalk& walk, std::int64_t n, std::uint32_t keyLength);
  // The first / last entry of the range; nothing visible or no such entry:
  // empty.
  void TreeFirst(TTreeWalk& walk, const TCursorKeyRange& range, std::int32_t visible,
                 std::uint32_t keyLength);
  void TreeLast(TTreeWalk& walk, const TCursorKeyRange& range, std::int32_t visible,
                std::uint32_t keyLength);
  // From a valid leaf place, |n| entries within the range's logical bounds;
  // fewer that way: stays and marks the end met. One step walks the leaf
  // level; a longer one descends by logical number.
  void TreeSkip(TTreeWalk& walk, const TCursorKeyRange& range, std::int32_t n,
                std::uint32_t keyLength);
  // The n-th record of the range (1 <= n <= the visible count).
  void TreeGotoInRange(TTreeWalk& walk, const TCursorKeyRange& range, std::int32_t n,
                       std::uint32_t keyLength);
  // The leaf entry's key lies within the range.
  bool TreeKeyInRange(const TCursorKeyRange& range, const TIndexKeyLayout& layout,
                      std::uint32_t keyLength) const;
  std::int32_t TreeReadAheadCount(TTreeWalk& walk, std::int32_t count,
                                  std::uint8_t direction) const;

  // ---- A scan reading every record slot (read-ahead as far as the cache
  // allows).
  bool SlotScan() const { return slotScan_; }
  void SetSlotScan(bool on) { slotScan_ = on; }

  // Throws std::logic_error naming the first broken invariant. open: an
  // open local cursor; visible: the natural order's bitmap (null in index
  // order or when the cursor keeps none).
  void CheckInvariants(bool open, bool indexOrder, std::uint32_t keyLength,
                       const TRecordsBitmap* visible) const;

 private:
  void LeaveRecord() {
    position_.Moved();
    position_.ForgetLanding();
  }
  TCursorPosition position_;
  bool slotScan_ = false;
  bool treeSought_ = false;
};

}  // namespace korvel
