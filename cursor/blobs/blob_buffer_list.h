#pragma once

// The BLOB buffers a cursor holds open: one TBlobBuffer per open BLOB field
// of a record buffer, with the value, the previous value, the mode, the
// modified flag and the handle id whose negation stands in the field's
// reference slot while the field is open. The list also keeps, per buffer,
// the BLOB id the value takes when the record is posted.
//
// Buffers are found by handle id among this list only: an id of another
// cursor's buffer, or of one already freed, finds nothing.
//
// Invariants (CheckInvariants):
//  1. At most kMaxOpenBlobs buffers.
//  2. Every buffer is registered under its handle id, belongs to the
//     owning cursor, and no two entries share an id.
//  3. Every buffer has a mode of 1, 2 or 3 and at least one reference.
//  4. A mode-3 buffer is never modified.
//  5. A pending BLOB id is never negative.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/safe_object.h"
#include "storage/table/blob_file.h"

namespace korvel {

class TDataCursor;

class TCursorBlobList {
 public:
  struct TEntry {
    TSafeObjectPtr<TBlobBuffer> Buffer;
    // The id AssignNewBlobIds took for the value (0: none yet).
    std::int32_t PendingBlobID = 0;
  };

  TCursorBlobList(TDataCursor& owner, std::size_t limit) : owner_(owner), limit_(limit) {}

  std::size_t Count() const { return entries_.size(); }
  bool Full() const { return entries_.size() >= limit_; }
  // The entry of handle id `id`, or null.
  TEntry* Find(std::uint32_t id);
  // The entry a slot value names (a negative value), or null.
  TEntry* FindSlot(std::int32_t slot);
  TEntry& At(std::size_t i) { return entries_.at(i); }
  const TEntry& At(std::size_t i) const { return entries_.at(i); }
  // Takes the buffer into the list (the caller checked the limit).
  TEntry& Add(TSafeObjectPtr<TBlobBuffer> buffer);
  // Frees the buffer of handle id `id` and drops its entry.
  void Remove(std::uint32_t id);
  // The slot value that names a buffer: its negated handle id.
  static std::int32_t SlotOf(const TBlobBuffer& buffer) {
    return -static_cast<std::int32_t>(buffer.Id());
  }

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  TDataCursor& owner_;
  std::size_t limit_;
  std::vector<TEntry> entries_;
};

}  // namespace korvel
