/*
 * Keeps the open BLOB buffers of one cursor in a vector and finds them by scanning it from the
 * front. FindSlot turns a field's slot value into a handle id and passes it to Find, and both
 * return null when nothing in this list matches. Add and Remove change the vector, so entry
 * pointers and references obtained earlier may dangle afterwards. CheckInvariants changes nothing
 * and throws at the first breach it meets.
 */
#include "cursor/blobs/blob_buffer_list.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "cursor/core/data_cursor.h"

namespace korvel {

TCursorBlobList::TEntry* TCursorBlobList::Find(std::uint32_t id) {
  for (TEntry& entry : entries_)
    if (entry.Buffer->Id() == id) return &entry;
  return nullptr;
}

TCursorBlobList::TEntry* TCursorBlobList::FindSlot(std::int32_t slot) {
  // INT32_MIN has no positive counterpart and is never an id.
  if (slot >= 0 || slot == INT32_MIN) return nullptr;
  // Slot -7 becomes handle id 7, the reverse of SlotOf.
  return Find(static_cast<std::uint32_t>(-slot));
}

TCursorBlobList::TEntry& TCursorBlobList::Add(TSafeObjectPtr<TBlobBuffer> buffer) {
  entries_.push_back(TEntry{std::move(buffer), 0});
  return entries_.back();
}

void TCursorBlobList::Remove(std::uint32_t id) {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [id](const TEntry& entry) { return entry.Buffer->Id() == id; });
  // An id that is not in the list leaves it unchanged.
  if (it != entries_.end()) entries_.erase(it);
}

void TCursorBlobList::CheckInvariants() const {
  auto fail = [](const std::string& what) {
    throw std::logic_error("TCursorBlobList: " + what);
  };
  if (entries_.size() > limit_) fail("1: more buffers than the limit");
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const TBlobBuffer* buffer = entries_[i].Buffer.get();
    if (buffer == nullptr || !buffer->IsValid()) fail("2: a buffer is not registered");
    if (TSafeObject::FromId(buffer->Id()) != buffer) fail("2: a handle id names another object");
    if (buffer->Cursor() != &owner_) fail("2: a buffer of another cursor");
    // Comparing with later entries only still covers each pair once.
    for (std::size_t j = i + 1; j < entries_.size(); ++j)
      if (entries_[j].Buffer->Id() == buffer->Id()) fail("2: two entries share a handle id");
    if (buffer->Mode() < TDataCursor::kBlobModeRead || buffer->Mode() > TDataCursor::kBlobModeAll)
      fail("3: a mode outside 1..3");
    if (buffer->RefCount() == 0) fail("3: an open buffer without a reference");
    if (buffer->Mode() == TDataCursor::kBlobModeAll && buffer->Modified())
      fail("4: a mode-3 buffer is modified");
    if (entries_[i].PendingBlobID < 0) fail("5: a negative pending BLOB id");
  }
}

}  // namespace korvel
