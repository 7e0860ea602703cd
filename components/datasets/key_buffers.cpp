/*
 * Holds the key values of a data set in fixed-size byte buffers, with a second set that serves as
 * a one-level backup. Allocate must come first: access to a single buffer goes through Slot, which
 * throws for a bad index or an unallocated set, while SaveAll and RestoreAll then simply return.
 * The header is read and written through Buffer, and the record part is cleared by the routine
 * given to Allocate, or zeroed when there is none.
 */
#include "components/datasets/key_buffers.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "storage/format/table_format.h"

namespace korvel {

std::vector<std::uint8_t>& TDataSetKeyBuffers::Slot(TKeyIndex index) {
  const int i = static_cast<int>(index);
  if (i < 0 || i >= kKeyBufferCount) throw std::out_of_range("key buffer index out of range");
  // An empty vector is the sign of no allocation. This holds even for a record size of 0, as an
  // allocated buffer still has its 8 header bytes.
  if (buffers_[static_cast<std::size_t>(i)].empty()) throw std::logic_error("key buffers are not allocated");
  return buffers_[static_cast<std::size_t>(i)];
}

const std::vector<std::uint8_t>& TDataSetKeyBuffers::Slot(TKeyIndex index) const {
  return const_cast<TDataSetKeyBuffers*>(this)->Slot(index);
}

// Frees first, so a negative size throws with the old buffers already gone. A record size of 100
// gives twelve buffers of 108 bytes, with the record part at offset 8.
void TDataSetKeyBuffers::Allocate(int recordSize, TClearRecord clearRecord) {
  Free();
  if (recordSize < 0) throw std::invalid_argument("key buffers: negative record size");
  recordSize_ = recordSize;
  clearRecord_ = std::move(clearRecord);
  try {
    for (int i = 0; i < kKeyBufferCount; ++i) {
      buffers_[static_cast<std::size_t>(i)].assign(static_cast<std::size_t>(BufferSize()), 0);
      saved_[static_cast<std::size_t>(i)].assign(static_cast<std::size_t>(BufferSize()), 0);
      // Clear reaches the buffer through Slot and uses recordSize_ and clearRecord_, so all three
      // must be set by now. The cleared bytes are then copied, so a saved copy starts out as a
      // well-formed cleared buffer too.
      Clear(static_cast<TKeyIndex>(i));
      std::copy(buffers_[static_cast<std::size_t>(i)].begin(), buffers_[static_cast<std::size_t>(i)].end(),
                saved_[static_cast<std::size_t>(i)].begin());
    }
  } catch (...) {
    // The ones already made go again.
    Free();
    throw;
  }
}

void TDataSetKeyBuffers::Free() noexcept {
  // Swapping with an empty vector gives the memory back, which clear() need not do, and leaves the
  // buffer empty, as Allocated expects.
  for (auto& buffer : buffers_) std::vector<std::uint8_t>().swap(buffer);
  for (auto& buffer : saved_) std::vector<std::uint8_t>().swap(buffer);
  recordSize_ = 0;
  clearRecord_ = nullptr;
}

bool TDataSetKeyBuffers::Modified(TKeyIndex index) const { return Buffer(index)[0] != 0; }

void TDataSetKeyBuffers::SetModified(TKeyIndex index, bool modified) { Buffer(index)[0] = modified ? 1 : 0; }

std::int32_t TDataSetKeyBuffers::FieldCount(TKeyIndex index) const {
  std::int32_t count = 0;
  std::memcpy(&count, Buffer(index) + 4, sizeof count);
  return count;
}

void TDataSetKeyBuffers::SetFieldCount(TKeyIndex index, std::int32_t count) {
  if (count < 0 || static_cast<std::uint32_t>(count) > kMaxKeyFields) {
    throw std::out_of_range("key buffer field count out of range");
  }
  std::memcpy(Buffer(index) + 4, &count, sizeof count);
}

void TDataSetKeyBuffers::Clear(TKeyIndex index) {
  std::uint8_t* buffer = Buffer(index);
  std::memset(buffer, 0, kHeaderSize);
  if (clearRecord_) {
    clearRecord_(buffer + kHeaderSize);
  } else {
    std::memset(buffer + kHeaderSize, 0, static_cast<std::size_t>(recordSize_));
  }
}

void TDataSetKeyBuffers::Copy(TKeyIndex from, TKeyIndex to) {
  if (from == to) return;
  std::memcpy(Buffer(to), Buffer(from), static_cast<std::size_t>(BufferSize()));
}

bool TDataSetKeyBuffers::Equal(TKeyIndex a, TKeyIndex b) const {
  return std::memcmp(Buffer(a), Buffer(b), static_cast<std::size_t>(BufferSize())) == 0;
}

void TDataSetKeyBuffers::SaveAll() {
  if (!Allocated()) return;
  for (int i = 0; i < kKeyBufferCount; ++i) {
    // There is one level of saving: a second SaveAll before RestoreAll overwrites the saved copies
    // with the buffers as they then stand.
    saved_[static_cast<std::size_t>(i)] = buffers_[static_cast<std::size_t>(i)];
    Clear(static_cast<TKeyIndex>(i));
  }
}

void TDataSetKeyBuffers::RestoreAll() {
  if (!Allocated()) return;
  for (int i = 0; i < kKeyBufferCount; ++i) buffers_[static_cast<std::size_t>(i)] = saved_[static_cast<std::size_t>(i)];
}

const std::uint8_t* TDataSetKeyBuffers::SavedCopy(TKeyIndex index) const {
  // Called for its checks only: a bad index or an unallocated set throws before saved_ is indexed.
  Slot(index);
  return saved_[static_cast<std::size_t>(index)].data();
}

void TDataSetKeyBuffers::CheckInvariants() const {
  const bool allocated = Allocated();
  for (int i = 0; i < kKeyBufferCount; ++i) {
    for (const auto* list : {&buffers_, &saved_}) {
      const auto& buffer = (*list)[static_cast<std::size_t>(i)];
      if (!allocated) {
        if (!buffer.empty()) throw std::logic_error("key buffers: a buffer outlives the set");
        continue;
      }
      if (buffer.size() != static_cast<std::size_t>(BufferSize())) {
        throw std::logic_error("key buffers: buffer of the wrong size");
      }
      if (buffer[0] > 1 || buffer[1] != 0 || buffer[2] != 0 || buffer[3] != 0) {
        throw std::logic_error("key buffers: malformed header");
      }
      std::int32_t count = 0;
      std::memcpy(&count, buffer.data() + 4, sizeof count);
      if (count < 0 || static_cast<std::uint32_t>(count) > kMaxKeyFields) {
        throw std::logic_error("key buffers: field count out of range");
      }
    }
  }
  if (!allocated && recordSize_ != 0) throw std::logic_error("key buffers: record size without buffers");
}

}  // namespace korvel
