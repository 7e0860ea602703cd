/*
 * Moves a cursor's position in natural order, over a bitmap of visible slots, and in index order,
 * along a tree walk. Natural moves build a TNaturalOrder for the call, look up a slot, stand on it
 * and then set the logical number. Index moves let the walk write into position_.Tree, and
 * TakeTreePosition then brings entry, logical number and current key into line with it. A
 * positioning that finds nothing ends in SetEmpty, while a skip past an end stays where it is and
 * marks that end.
 */
#include "cursor/navigation/cursor_navigation.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "cursor/navigation/natural_order.h"

namespace korvel {

void TCursorNavigation::Assign(std::int32_t logical, std::int32_t physical, bool bof, bool eof) {
  position_.Moved();
  position_.Logical = logical;
  position_.Physical = physical;
  position_.Bof = bof;
  position_.Eof = eof;
}

// Logical still holds the old record's number afterwards, so the callers here set it right after
// this call.
void TCursorNavigation::StandOnSlot(std::int32_t p) {
  position_.Moved();
  position_.Physical = p;
  position_.Bof = false;
  position_.Eof = false;
}

void TCursorNavigation::Open() {
  position_.Moved();
  position_.Entry = 1;
  position_.Logical = 1;
  position_.Physical = 0;
  position_.Bof = false;
  position_.Eof = false;
}

// The slot scan flag must fall here too, since CheckInvariants rejects a scan on a closed cursor.
void TCursorNavigation::Close() {
  position_.Entry = 0;
  position_.Logical = 0;
  position_.Physical = 0;
  position_.ClearKey();
  position_.Tree.Clear();
  position_.Bof = false;
  position_.Eof = false;
  position_.Moved();
  position_.ForgetLanding();
  slotScan_ = false;
}

// Only the leaf place and key go; record numbers and end marks stay as they were.
void TCursorNavigation::ForgetTreePlace() {
  position_.ClearKey();
  position_.Tree.Clear();
}

void TCursorNavigation::RestoreTreePlace(
    const std::array<std::uint8_t, kMaxKeySize + kKeySuffixSize>& key, const TTreePosition& tree) {
  position_.RestoreKey(key);
  position_.Tree = tree;
}

// ---- Natural order.

void TCursorNavigation::NaturalFirst(const TRecordsBitmap& visible) {
  const TNaturalOrder order(visible);
  const std::int32_t p = order.First();
  if (p == 0) return SetEmpty();
  StandOnSlot(p);
  position_.Logical = 1;
}

// The last visible slot's rank equals the number of visible records, so Logical becomes that
// count.
void TCursorNavigation::NaturalLast(const TRecordsBitmap& visible) {
  const TNaturalOrder order(visible);
  const std::int32_t p = order.Last();
  if (p == 0) return SetEmpty();
  StandOnSlot(p);
  position_.Logical = order.Rank(p);
}

void TCursorNavigation::NaturalSkip(const TRecordsBitmap& visible, std::int32_t n) {
  if (n == 0) return;
  const TNaturalOrder order(visible);
  if (order.First() == 0) return SetEmpty();
  std::int32_t p = position_.Physical;
  // Read before Skip changes p. Adding n to the old number holds only if the cursor stood on a
  // visible, numbered record. With slots 2, 5 and 9 visible, a step from slot 5 (number 2) gives
  // 3; had slot 5 left the view, slot 9 would be number 2, so Rank must count it afresh.
  const bool wasVisible = order.Visible(p) && position_.Logical > 0;
  if (order.Skip(p, n)) {
    StandOnSlot(p);
    position_.Logical = wasVisible ? position_.Logical + n : order.Rank(p);
    return;
  }
  // Fewer records that way: the cursor stays and marks the end it met.
  MarkEnds(n < 0, n > 0);
}

void TCursorNavigation::NaturalGotoLogical(const TRecordsBitmap& visible, std::int32_t n) {
  const TNaturalOrder order(visible);
  if (order.First() == 0) return SetEmpty();
  if (n < 1) {
    NaturalFirst(visible);
    // Set after NaturalFirst, whose StandOnSlot clears both marks. It is written directly, not
    // through MarkBof, because the cursor does stand on the first record.
    position_.Bof = true;
    return;
  }
  // Nth gives 0 beyond the visible count: with 3 visible records, n 5 ends on the third with Eof
  // set.
  const std::int32_t p = order.Nth(n);
  if (p == 0) {
    NaturalLast(visible);
    position_.Eof = true;
    return;
  }
  StandOnSlot(p);
  position_.Logical = n;
}

void TCursorNavigation::GotoPhysical(std::int32_t n, std::int32_t slots) {
  // The inner max keeps the upper bound at 1 or more, as std::clamp needs low <= high. With 4
  // slots, n 9 gives 4 and n 0 gives 1; with no slots the result is 1.
  StandOnSlot(std::clamp(n, 1, std::max(slots, 1)));
  position_.Logical = 0;
}

void TCursorNavigation::NaturalNearest(const TRecordsBitmap& visible) {
  const TNaturalOrder order(visible);
  const std::int32_t p = order.Nearest(position_.Physical);
  if (p == 0) return SetEmpty();
  StandOnSlot(p);
  position_.Logical = order.Rank(p);
}

void TCursorNavigation::NaturalReseek(const TRecordsBitmap& visible) {
  // The slot is natural order's key: a slot that left the view keeps the
  // position, and a step from it finds the visible slot after (before) it,
  // which is the landing; a read of it finds the record gone.
  const TNaturalOrder order(visible);
  const std::int32_t p = position_.Physical;
  if (p > visible.Size()) {
    // The slot itself is gone (a rolled-back append shrank the table):
    // nothing lies after it, so the cursor lands on the last visible slot,
    // before it.
    const std::int32_t last = order.Last();
    if (last == 0) return SetEmpty();
    StandOnSlot(last);
    position_.Logical = order.Rank(last);
    position_.RecordLanding(-1);
    return;
  }
  // A hidden slot gets number 0, which makes the next NaturalSkip count the rank instead of adding
  // to an old number.
  position_.Logical = order.Visible(p) ? order.Rank(p) : 0;
}

// Changes the logical number only; slot, end marks and landing stay, and a position without a slot
// is left alone.
void TCursorNavigation::NaturalRenumber(const TRecordsBitmap& visible) {
  if (position_.Physical < 1 || position_.Empty()) return;
  const TNaturalOrder order(visible);
  position_.Logical = order.Visible(position_.Physical) ? order.Rank(position_.Physical) : 0;
}

std::int32_t TCursorNavigation::NaturalReadAheadCount(const TRecordsBitmap& visible,
                                                      std::int32_t count,
                                                      std::uint8_t direction) const {
  return TNaturalOrder(visible).ReadAheadCount(position_.Physical, count, direction);
}

// ---- Index order.

void TCursorNavigation::TakeTreePosition(const TTreePosition& tree, std::uint32_t keyLength) {
  // TreeGotoAbsolute and TreeSkip pass position_.Tree itself, which needs no copy. Another tree
  // must hold at least keyLength key bytes, and keyLength must fit the key buffer.
  position_.Moved();
  // Field by field: the key buffer is sized for the longest key, a whole
  // copy would cost more than the step that produced it.
  if (&tree != &position_.Tree) {
    position_.Tree.Page = tree.Page;
    position_.Tree.Entry = tree.Entry;
    position_.Tree.Logical = tree.Logical;
    position_.Tree.Record = tree.Record;
    // Only keyLength bytes are copied, so that is the count recorded, even if the source holds
    // more.
    position_.Tree.KeyBytes = keyLength;
    std::memcpy(position_.Tree.Key.data(), tree.Key.data(), keyLength);
  }
  position_.Entry = position_.Tree.Entry;
  position_.Logical = static_cast<std::int32_t>(position_.Tree.Logical);
  position_.TakeKey(position_.Tree.Key.data(), keyLength);
  position_.Bof = false;
  position_.Eof = false;
}

bool TCursorNavigation::TreeGotoAbsolute(TTreeWalk& walk, std::int64_t n,
                                         std::uint32_t keyLength) {
  // The walk writes straight into position_.Tree, so the promise of an unchanged position on
  // failure rests on GotoLogical leaving it alone.
  if (!walk.GotoLogical(n, position_.Tree)) return false;
  TakeTreePosition(position_.Tree, keyLength);
  return true;
}

void TCursorNavigation::TreeFirst(TTreeWalk& walk, const TCursorKeyRange& range,
                                  std::int32_t visible, std::uint32_t keyLength) {
  // With nothing visible the walk is not asked at all.
  if (visible == 0 || !TreeGotoAbsolute(walk, range.First(), keyLength)) SetEmpty();
}

void TCursorNavigation::TreeLast(TTreeWalk& walk, const TCursorKeyRange& range,
                                 std::int32_t visible, std::uint32_t keyLength) {
  if (visible == 0 || !TreeGotoAbsolute(walk, range.Last(), keyLength)) SetEmpty();
}

void TCursorNavigation::TreeSkip(TTreeWalk& walk, const TCursorKeyRange& range, std::int32_t n,
                                 std::uint32_t keyLength) {
  // Added in 64 bits, so a large n cannot wrap. In a range of entries 10 to 20, a skip of 5 from
  // 19 aims at 24, so the cursor stays on 19 and Eof is set.
  const std::int64_t target = position_.Tree.Logical + n;
  if (!range.ContainsLogical(target)) {
    // Not that many records that way: stay and mark the end met.
    MarkEnds(n < 0, n > 0);
    return;
  }
  if (n == 1 || n == -1) {
    // The scan's step: along the leaf level, no descent. The walk moves
    // the position only when it steps.
    const bool moved = n > 0 ? walk.NextEntry(position_.Tree) : walk.PriorEntry(position_.Tree);
    // The target passed the range test by its stored number; the number the walk arrived at is
    // tested again before it is accepted.
    if (moved && range.ContainsLogical(position_.Tree.Logical)) {
      TakeTreePosition(position_.Tree, keyLength);
      return;
    }
    // Stepped out of the range: back onto its end.
    if (moved) (void)(n > 0 ? walk.PriorEntry(position_.Tree) : walk.NextEntry(position_.Tree));
    // Must come before MarkEnds, because it clears both end marks.
    TakeTreePosition(position_.Tree, keyLength);
    MarkEnds(n < 0, n > 0);
    return;
  }
  if (!TreeGotoAbsolute(walk, target, keyLength)) SetEmpty();
}

void TCursorNavigation::TreeGotoInRange(TTreeWalk& walk, const TCursorKeyRange& range,
                                        std::int32_t n, std::uint32_t keyLength) {
  // The range's first record is n 1, hence the minus one: a range starting at entry 10 has its
  // third record at 12.
  if (!TreeGotoAbsolute(walk, static_cast<std::int64_t>(range.First()) + n - 1, keyLength))
    SetEmpty();
}

bool TCursorNavigation::TreeKeyInRange(const TCursorKeyRange& range,
                                       const TIndexKeyLayout& layout,
                                       std::uint32_t keyLength) const {
  if (!position_.Tree.Valid()) return false;
  return range.Contains(layout, position_.Tree.Key.data(), keyLength);
}

std::int32_t TCursorNavigation::TreeReadAheadCount(TTreeWalk& walk, std::int32_t count,
                                                   std::uint8_t direction) const {
  // Without a leaf place, or at an end, there is no run to count, so a single record is asked for.
  if (!position_.Tree.Valid() || position_.Bof || position_.Eof) return 1;
  return std::max(walk.CountConsecutiveRecords(count, position_.Tree, direction == 1), 1);
}

// The number opening each message is the invariant's number in the header. The position's own
// rules run last, so a break of rule 2 or 3 is reported first.
void TCursorNavigation::CheckInvariants(bool open, bool indexOrder, std::uint32_t keyLength,
                                        const TRecordsBitmap* visible) const {
  auto fail = [](const std::string& what) {
    throw std::logic_error("TCursorNavigation: " + what);
  };
  if (!open) {
    if (slotScan_) fail("4: a slot scan on a closed cursor");
    return;
  }
  // An empty position is the position unit's alone; a remote cursor's is
  // the server's.
  if (position_.Empty()) return;
  // A null bitmap skips rule 2, since there is nothing to measure against.
  if (!indexOrder && visible != nullptr) {
    if (position_.Physical < 1 || position_.Physical > visible->Size())
      fail("2: the physical record lies outside the record slots");
    if (position_.Logical < 0 || position_.Logical > visible->CountSetBits())
      fail("2: the logical number exceeds the visible records");
  }
  if (indexOrder && position_.Tree.Valid() && position_.Tree.KeyBytes < keyLength)
    fail("3: the leaf entry carries fewer key bytes than the key length");
  position_.CheckInvariants(keyLength, indexOrder);
}

}  // namespace korvel
