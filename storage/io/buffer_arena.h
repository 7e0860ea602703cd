#pragma once

// Data blocks of one fixed size for the cached buffers of one file, carved
// from large chunks: caching a buffer then costs no heap allocation of its
// own, and the blocks of neighbouring buffers lie close together. Chunks
// start at one block and double up to kChunkBytes, so a file that caches a
// buffer or two (a statement's small result tables, each with its data and
// index file) holds about what it uses, not a whole chunk per file.
//
// A block handed out (Take) is the taker's until it gives it back (Give);
// a given-back block is reused before a new one is carved. Trim frees the
// chunks once no block is out: the cache calls it when it has emptied
// itself, so a closed or discarded cache keeps no memory. The arena belongs to its file and to the blocks out: the file
// calls Orphan when it goes, and the arena deletes itself then or when its
// last block comes back, whichever is later (a buffer may outlive the
// cache that made it).
//
// Not thread-safe on its own: every call for one file runs under that
// file's table lock, as the cache's own calls do.
//
// Invariants (CheckInvariants asserts them):
//  1. The block stride is the block size rounded up to 16 bytes (at least
//     16). Chunk i (from 0) holds min(2^i, full) strides, where a full chunk
//     is kChunkBytes / stride strides and at least one.
//  2. Carved blocks = blocks out + blocks on the free list; carving fills
//     the chunks in order, so only the last chunk has uncarved strides.
//     HeldBytes() is the sum of the chunks' strides times the stride.
//  3. Every block on the free list lies on a stride boundary inside a
//     chunk, and none appears twice.
//  4. An orphaned arena has a block out (the last Give deletes it).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvel {

class TBufferArena {
 public:
  // Bytes of one chunk (one stride when a block is larger). Below the C
  // library's threshold for mapping memory of its own.
  static constexpr std::size_t kChunkBytes = 64 * 1024;

  explicit TBufferArena(std::size_t blockSize);
  ~TBufferArena();
  TBufferArena(const TBufferArena&) = delete;
  TBufferArena& operator=(const TBufferArena&) = delete;

  std::size_t BlockSize() const { return blockSize_; }
  std::size_t Stride() const { return stride_; }
  std::size_t BlocksOut() const { return out_; }
  std::size_t ChunkCount() const { return chunks_.size(); }
  // Bytes of all chunks held.
  std::size_t HeldBytes() const { return held_; }

  // A block of BlockSize bytes, contents unspecified. std::bad_alloc when
  // no chunk can be had; nothing changes then.
  std::uint8_t* Take();
  // Takes back a block from Take. May delete the arena (orphaned, last
  // block): the caller must not touch it afterwards.
  void Give(std::uint8_t* block);
  // The owning file is going: deletes the arena now when no block is out,
  // else when the last one comes back.
  void Orphan();
  bool Orphaned() const { return orphaned_; }
  // Frees the chunks when no block is out.
  void Trim();

  // Throws std::logic_error naming the first broken invariant above.
  void CheckInvariants() const;

 private:
  // A free block holds the next free block's address in its first bytes.
  static std::uint8_t* NextFree(const std::uint8_t* block);
  static void SetNextFree(std::uint8_t* block, std::uint8_t* next);
  // Strides of chunk number index (invariant 1).
  std::size_t StridesIn(std::size_t index) const;

  std::size_t blockSize_;
  std::size_t stride_;
  std::size_t stridesPerChunk_;  // of a full chunk
  std::size_t held_ = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
  // Strides of the last chunk already carved.
  std::size_t carvedInLast_ = 0;
  std::uint8_t* free_ = nullptr;
  std::size_t freeCount_ = 0;
  std::size_t out_ = 0;
  bool orphaned_ = false;
};

}  // namespace korvel
