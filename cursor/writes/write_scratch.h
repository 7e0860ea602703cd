#pragma once

// What the record writes of a cursor reuse from one write to the next
// instead of making it anew each time: the slots' key layouts and trees
// (cursor_index_keys.h, made again when the table's descriptors move), the
// undo journal's storage and the record images of an attempt. The cursor
// owns one; a write leases it for its whole attempt, triggers included. A
// write that starts while the cursor's scratch is leased (a trigger writing
// through the same cursor) gets a scratch of its own for that write.
//
// Invariants (CheckInvariants):
//  1. A scratch that is not leased holds an empty journal.
//  2. The key layouts hold their own invariants.
//  3. The key store of a modify: no starts, or starts from 0 that never
//     fall, each slot's pair an even number of bytes (old and new key of
//     one length), the last start the store's size.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "cursor/btree/index_tree.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "cursor/writes/write_undo.h"

namespace korvel {

class TDataCursor;

struct TWriteScratch {
  explicit TWriteScratch(TDataCursor& cursor) : Keys(cursor) {}

  TCursorIndexKeys Keys;
  TWriteUndo Undo;
  // The record images of one attempt; their meaning is the write's.
  std::vector<std::uint8_t> Old;
  std::vector<std::uint8_t> Now;
  std::vector<std::uint8_t> Stored;
  std::vector<std::uint8_t> Spot;
  // A modify's old and new key of every slot, and where each slot's pair
  // starts (one entry more than slots: the end).
  std::vector<std::uint8_t> KeyBytes;
  std::vector<std::size_t> KeyAt;
  // Where an append's unique checks found each slot's key goes (nothing
  // remembered for the slots they did not look up).
  std::array<TInsertPlace, kIndexSlotCount> Places;
  bool Leased = false;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;
};

class TWriteScratchLease {
 public:
  explicit TWriteScratchLease(TDataCursor& cursor);
  ~TWriteScratchLease();
  TWriteScratchLease(const TWriteScratchLease&) = delete;
  TWriteScratchLease& operator=(const TWriteScratchLease&) = delete;

  TWriteScratch& operator*() const { return *scratch_; }
  TWriteScratch* operator->() const { return scratch_; }

 private:
  std::unique_ptr<TWriteScratch> own_;
  TWriteScratch* scratch_ = nullptr;
};

}  // namespace korvel
