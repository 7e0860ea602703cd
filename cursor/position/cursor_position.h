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
// The cursor's own delete without a resync leaves it on the nearest record
// with a kept landing: the same rule, living across operations until a
// step uses it or the position moves, so that a loop deleting as it steps
// meets every record.
//
// A server's cursor that restores its client's position and finds the
// client's record gone from its key's place stands beside it the same way;
// that landing is kept for the operation of the same request (the client's
// operation, whose own refresh would have made it) and dropped by the next
// restore when unused.
//
// Invariants (CheckInvariants):
//  1. Logical and physical numbers are not negative.
//  2. Empty (both end marks set): logical and physical numbers are 0 and
//     there is no tree position and no landing.
//  3. Index order, on a tree position: the logical number is the
//     position's, and the current key holds the position's key bytes.
//  4. A landing is recorded only while the cursor stands on a record.
//  5. Key's bytes from KeyUsed() on are zero: the key room is sized for the
//     longest key, and clearing it touches only the bytes a key took.
//  6. A kept landing is a landing.
//  7. A landing kept for a request is a kept landing.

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
  using TKey = std::array<std::uint8_t, kMaxKeySize + kKeySuffixSize>;

  // Index order: the place on the leaf level; Key mirrors its key bytes.
  // Key is written only through the calls below, which keep invariant 5.
  TTreePosition Tree;
  TKey Key{};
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
    ClearKey();
    Tree.Clear();
    Entry = 1;
    landing_ = TLanding::None;
    landingKept_ = false;
    landingForRequest_ = false;
  }

  // ---- The current key (invariant 5).
  // Bytes of Key that may be other than zero.
  std::uint32_t KeyUsed() const { return keyUsed_; }
  // The first `length` bytes of key become the current key's; bytes a
  // longer key took before stay as they are.
  void TakeKey(const std::uint8_t* key, std::uint32_t length) {
    if (length > Key.size()) length = static_cast<std::uint32_t>(Key.size());
    if (key != Key.data()) std::memcpy(Key.data(), key, length);
    if (length > keyUsed_) keyUsed_ = length;
  }
  // A whole key room as saved before: every byte of it may be set.
  void RestoreKey(const TKey& key) {
    Key = key;
    keyUsed_ = static_cast<std::uint32_t>(Key.size());
  }
  void ClearKey() {
    std::memset(Key.data(), 0, keyUsed_);
    keyUsed_ = 0;
  }

  // ---- The vanished-record rule.
  // A re-seek of the current record, by key or slot, ended on another
  // record: `compare` tells how the record it stands on now compares with
  // the one sought (> 0 after it, < 0 before it, 0 found).
  void RecordLanding(int compare) {
    landing_ = compare > 0 ? TLanding::After : compare < 0 ? TLanding::Before : TLanding::None;
  }
  // Each operation starts without a landing, but for a kept one.
  void ForgetLanding() {
    if (!landingKept_) landing_ = TLanding::None;
  }
  // The cursor deleted its own record and asked for no resync: it stands
  // beside the deleted record (`compare` as above), and the landing stays
  // for later operations until a step uses it or the position moves.
  void KeepLanding(int compare) {
    RecordLanding(compare);
    landingKept_ = landing_ != TLanding::None;
    landingForRequest_ = false;
  }
  // A server cursor's restore landed beside its client's record: kept for
  // the operation of the same request.
  void KeepLandingForRequest(int compare) {
    KeepLanding(compare);
    landingForRequest_ = landingKept_;
  }
  // The next request: a landing its restore kept and no step used goes.
  void DropRequestLanding() {
    if (!landingForRequest_) return;
    landing_ = TLanding::None;
    landingKept_ = false;
    landingForRequest_ = false;
  }
  // The position moved: a kept landing no longer describes it.
  void Moved() {
    if (!landingKept_) return;
    landing_ = TLanding::None;
    landingKept_ = false;
    landingForRequest_ = false;
  }
  TLanding Landing() const { return landing_; }
  // A step of `direction` (> 0 forward) is already made by the re-seek:
  // true when the cursor is to stay. The landing is used up either way.
  bool ConsumeLanding(int direction) {
    const TLanding landing = landing_;
    landing_ = TLanding::None;
    landingKept_ = false;
    landingForRequest_ = false;
    if (!OnRecord()) return false;
    return (direction > 0 && landing == TLanding::After) ||
           (direction < 0 && landing == TLanding::Before);
  }

  // Throws std::logic_error naming the first broken invariant; keyLength
  // is the current index's key length.
  void CheckInvariants(std::uint32_t keyLength, bool indexOrder) const;

 private:
  TLanding landing_ = TLanding::None;
  bool landingKept_ = false;
  bool landingForRequest_ = false;
  std::uint32_t keyUsed_ = 0;
};

}  // namespace korvel
