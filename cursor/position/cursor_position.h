#pragma once

// TCursorPosition: where a cursor stands. It owns the position's state:
// the record it stands on (physical and logical number), the two end marks,
// the place on the current index's leaf level with a copy of its key, the
// entry within the current page and the place in a filter's cached key
// list; and the one rule for a current record that vanished under the
// cursor.
//
// A vanished current record (deleted by another cursor, its key changed,
// or appended in a transaction that was rolled back): when the view is
// refreshed, the position is sought again by its saved key (index order)
// or slot (natural order) and lands on the nearest record that is still
// there. The landing is recorded: on the record after the vanished one, or
// on the one before it. The next step of the same operation consumes it:
// a forward step that landed after stays where the seek put it, a backward
// step that landed before stays too; any other step moves as usual. So the
// neighbours of the vanished record come next, in every order: a reader on
// 50 of 10, 20, ..., 90 whose record goes gets 60 from next and 40 from
// prior. A landing lives for one operation: the next operation starts
// without one.
//
// Invariants (CheckInvariants):
//  1. Logical and physical numbers are not negative.
//  2. Empty (both end marks set): logical and physical numbers are 0 and
//     there is no tree position and no landing.
//  3. Index order, on a tree position: the logical number is the
//     position's, and the current key holds the position's key bytes.
//  4. A landing is recorded only while the cursor stands on a record.

#include <array>
#include <cstdint>
#include <cstring>

#include "cursor/btree/tree_walk.h"
#include "storage/format/table_format.h"

namespace korvel {

// Which way a re-seek of a vanished record landed.
enum class TLanding : std::int8_t { None = 0, After = 1, Before = -1 };

struct TCursorPosition {
  std::int32_t Logical = 0;
  std::int32_t Physical = 0;
  bool Bof = false;
  bool Eof = false;
  // Index order: the place on the leaf level; Key mirrors its key bytes.
  TTreePosition Tree;
  std::array<std::uint8_t, kMaxKeySize + kKeySuffixSize> Key{};
  std::int32_t Entry = 0;
  // The place in the filters' cached key list.
  std::int32_t CachedKey = 0;

  bool Empty() const { return Bof && Eof; }
  bool OnRecord() const { return !Bof && !Eof && (Physical > 0 || Tree.Valid()); }

  // The position only: a positioning that finds nothing.
  void SetEmpty() {
    Logical = 0;
    Physical = 0;
    Bof = true;
    Eof = true;
    Key.fill(0);
    Tree = TTreePosition{};
    Entry = 1;
    landing_ = TLanding::None;
  }

  // ---- The vanished-record rule.
  // A re-seek of the current record, by key or slot, ended on another
  // record: `compare` tells how the record it stands on now compares with
  // the one sought (> 0 after it, < 0 before it, 0 found).
  void RecordLanding(int compare) {
    landing_ = compare > 0 ? TLanding::After : compare < 0 ? TLanding::Before : TLanding::None;
  }
  // Each operation starts without a landing.
  void ForgetLanding() { landing_ = TLanding::None; }
  TLanding Landing() const { return landing_; }
  // A step of `direction` (> 0 forward) is already made by the re-seek:
  // true when the cursor is to stay. The landing is used up either way.
  bool ConsumeLanding(int direction) {
    const TLanding landing = landing_;
    landing_ = TLanding::None;
    if (!OnRecord()) return false;
    return (direction > 0 && landing == TLanding::After) ||
           (direction < 0 && landing == TLanding::Before);
  }

  // Throws std::logic_error naming the first broken invariant; keyLength
  // is the current index's key length.
  void CheckInvariants(std::uint32_t keyLength, bool indexOrder) const;

 private:
  TLanding landing_ = TLanding::None;
};

}  // namespace korvel
