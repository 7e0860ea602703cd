/*
 * Blocks come from two places: a last-in, first-out free list threaded through the returned blocks
 * themselves, and, when that is empty, the uncarved tail of the newest chunk. Take and Give move
 * blocks between the list and their users and keep the count of blocks out, which decides when
 * Trim may free memory and when an orphaned arena deletes itself. That deletion is a plain delete
 * of the object, so an arena must be created with new.
 */
#include "storage/io/buffer_arena.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

namespace korvel {

namespace {

constexpr std::size_t kAlignment = 16;

}  // namespace

// For a block size of 100 the stride is 112 and a full chunk holds 65536 / 112 = 585 strides;
// chunks then hold 1, 2, 4, ... 512 and from there on 585. The 16-byte minimum also leaves room
// for the free-list link in the smallest block.
TBufferArena::TBufferArena(std::size_t blockSize)
    : blockSize_(blockSize),
      stride_(std::max<std::size_t>((blockSize + kAlignment - 1) / kAlignment * kAlignment,
                                    kAlignment)),
      stridesPerChunk_(std::max<std::size_t>(kChunkBytes / stride_, 1)) {}

TBufferArena::~TBufferArena() = default;

std::uint8_t* TBufferArena::NextFree(const std::uint8_t* block) {
  std::uint8_t* next = nullptr;
  std::memcpy(&next, block, sizeof next);
  return next;
}

// Overwrites the first bytes of the block, so its contents do not survive being given back.
void TBufferArena::SetNextFree(std::uint8_t* block, std::uint8_t* next) {
  std::memcpy(block, &next, sizeof next);
}

std::size_t TBufferArena::StridesIn(std::size_t index) const {
  // Doubling from one stride; past the full size's bit count the shift
  // would overflow, and the chunk is full long before.
  if (index >= 8 * sizeof(std::size_t) - 1) return stridesPerChunk_;
  return std::min(stridesPerChunk_, std::size_t{1} << index);
}

std::uint8_t* TBufferArena::Take() {
  std::uint8_t* block = nullptr;
  if (free_ != nullptr) {
    block = free_;
    free_ = NextFree(block);
    --freeCount_;
  } else {
    if (chunks_.empty() || carvedInLast_ == StridesIn(chunks_.size() - 1)) {
      const std::size_t bytes = stride_ * StridesIn(chunks_.size());
      // Reserve first: a failure after the chunk is made would lose it.
      chunks_.reserve(chunks_.size() + 1);
      // The counters change only after this allocation has succeeded, so a throw leaves the arena
      // as it was.
      chunks_.emplace_back(new std::uint8_t[bytes]);
      held_ += bytes;
      carvedInLast_ = 0;
    }
    block = chunks_.back().get() + carvedInLast_ * stride_;
    ++carvedInLast_;
  }
  ++out_;
  return block;
}

void TBufferArena::Give(std::uint8_t* block) {
  if (block == nullptr) return;
  SetNextFree(block, free_);
  free_ = block;
  ++freeCount_;
  --out_;
  // Must stay the last statement, since no member may be touched after the delete.
  if (out_ == 0 && orphaned_) delete this;
}

void TBufferArena::Orphan() {
  orphaned_ = true;
  if (out_ == 0) delete this;
}

void TBufferArena::Trim() {
  if (out_ > 0) return;
  chunks_.clear();
  chunks_.shrink_to_fit();
  held_ = 0;
  carvedInLast_ = 0;
  // The list links lie inside the chunks just freed, so the list has to be dropped with them; the
  // next Take starts again with a one-stride chunk.
  free_ = nullptr;
  freeCount_ = 0;
}

void TBufferArena::CheckInvariants() const {
  const auto fail = [](int number) {
    throw std::logic_error("buffer arena invariant " + std::to_string(number) + " broken");
  };
  // 1: the stride.
  if (stride_ < blockSize_ || stride_ % kAlignment != 0 || stride_ == 0) fail(1);
  if (stridesPerChunk_ != std::max<std::size_t>(kChunkBytes / stride_, 1)) fail(1);
  // 2: the count of carved blocks.
  if (chunks_.empty() ? carvedInLast_ != 0 : carvedInLast_ > StridesIn(chunks_.size() - 1)) fail(2);
  std::size_t carved = carvedInLast_;
  std::size_t held = 0;
  for (std::size_t c = 0; c < chunks_.size(); ++c) {
    held += StridesIn(c) * stride_;
    if (c + 1 < chunks_.size()) carved += StridesIn(c);
  }
  if (carved != out_ + freeCount_ || held != held_) fail(2);
  // 3: the free list.
  std::set<const std::uint8_t*> seen;
  std::size_t listed = 0;
  for (const std::uint8_t* block = free_; block != nullptr; block = NextFree(block)) {
    // Checked before the link is followed, so a list that loops back on itself ends in a throw
    // instead of running forever.
    if (++listed > freeCount_ || !seen.insert(block).second) fail(3);
    bool inside = false;
    for (std::size_t c = 0; c < chunks_.size() && !inside; ++c) {
      const std::uint8_t* begin = chunks_[c].get();
      // The last chunk counts only up to its carved strides, as a block beyond them was never
      // handed out.
      const std::size_t strides = c + 1 == chunks_.size() ? carvedInLast_ : StridesIn(c);
      if (block >= begin && block < begin + strides * stride_) {
        inside = static_cast<std::size_t>(block - begin) % stride_ == 0;
        if (!inside) fail(3);
      }
    }
    if (!inside) fail(3);
  }
  if (listed != freeCount_) fail(3);
  // 4: an orphan lives only for its blocks.
  if (orphaned_ && out_ == 0) fail(4);
}

}  // namespace korvel
