// The arena of fixed-size buffer blocks: against a model of the blocks
// handed out, its memory given back, and its life after its owner's.

#include "storage/io/buffer_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace korvel {
namespace {

// Fills a block with a pattern of its own, so that two blocks sharing
// bytes show up as a broken pattern.
void Stamp(std::uint8_t* block, std::size_t size, std::uint32_t tag) {
  for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<std::uint8_t>(tag * 131 + i);
}

bool Stamped(const std::uint8_t* block, std::size_t size, std::uint32_t tag) {
  for (std::size_t i = 0; i < size; ++i)
    if (block[i] != static_cast<std::uint8_t>(tag * 131 + i)) return false;
  return true;
}

TEST(BufferArena, BlocksNeverOverlapAndKeepTheirBytesWhileOut) {
  // Sizes below, at and above a stride (17 and 113 one byte past one), and
  // one larger than a chunk.
  for (const std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{17},
                                 std::size_t{100}, std::size_t{113}, std::size_t{4096},
                                 TBufferArena::kChunkBytes + 8}) {
    SCOPED_TRACE(size);
    auto* arena = new TBufferArena(size);
    EXPECT_GE(arena->Stride(), size);
    EXPECT_EQ(arena->Stride() % 16, 0u);
    std::mt19937 random(static_cast<std::uint32_t>(size));
    std::map<std::uint8_t*, std::uint32_t> out;  // block -> tag
    std::uint32_t tag = 0;
    for (int step = 0; step < 3000; ++step) {
      const bool take = out.empty() || random() % 3 != 0;
      if (take) {
        std::uint8_t* block = arena->Take();
        ASSERT_EQ(out.count(block), 0u) << "handed out twice";
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
        Stamp(block, size, ++tag);
        out[block] = tag;
      } else {
        auto it = out.begin();
        std::advance(it, static_cast<long>(random() % out.size()));
        ASSERT_TRUE(Stamped(it->first, size, it->second)) << "bytes changed while out";
        arena->Give(it->first);
        out.erase(it);
      }
      ASSERT_EQ(arena->BlocksOut(), out.size());
      if (step % 50 == 0) {
        ASSERT_NO_THROW(arena->CheckInvariants()) << "step " << step;
      }
    }
    for (const auto& [block, t] : out) {
      EXPECT_TRUE(Stamped(block, size, t));
      arena->Give(block);
    }
    EXPECT_NO_THROW(arena->CheckInvariants());
    delete arena;
  }
}

TEST(BufferArena, GivenBackBlocksAreReusedAndTrimFreesOnlyAnIdleArena) {
  TBufferArena arena(64);
  std::vector<std::uint8_t*> blocks;
  for (int i = 0; i < 2000; ++i) blocks.push_back(arena.Take());
  const std::size_t chunks = arena.ChunkCount();
  EXPECT_GT(chunks, 1u);
  std::uint8_t* last = blocks.back();
  blocks.pop_back();
  arena.Give(last);
  // The block given back comes out first, before anything new is carved.
  EXPECT_EQ(arena.Take(), last);
  blocks.push_back(last);
  arena.Trim();  // blocks are out: nothing goes
  EXPECT_EQ(arena.ChunkCount(), chunks);
  EXPECT_NO_THROW(arena.CheckInvariants());
  for (std::uint8_t* block : blocks) arena.Give(block);
  EXPECT_EQ(arena.ChunkCount(), chunks);  // kept until trimmed
  arena.Trim();
  EXPECT_EQ(arena.ChunkCount(), 0u);
  EXPECT_NO_THROW(arena.CheckInvariants());
  // Still usable after a trim.
  std::uint8_t* again = arena.Take();
  EXPECT_NE(again, nullptr);
  arena.Give(again);
}

// A file caching a block or two (a statement's small result tables each
// have a data and an index file) holds about what it uses; a busy one
// reaches whole chunks.
TEST(BufferArena, HeldMemoryFollowsTheBlocksCarved) {
  for (const std::size_t size : {std::size_t{64}, std::size_t{4096}, TBufferArena::kChunkBytes + 8}) {
    SCOPED_TRACE(size);
    TBufferArena arena(size);
    std::vector<std::uint8_t*> blocks;
    for (std::size_t n = 1; n <= 3000; ++n) {
      blocks.push_back(arena.Take());
      const std::size_t used = n * arena.Stride();
      ASSERT_GE(arena.HeldBytes(), used) << n;
      ASSERT_LE(arena.HeldBytes(), 2 * used) << n;
      ASSERT_LE(arena.HeldBytes(), used + TBufferArena::kChunkBytes) << n;
      if (n == 1) {
        EXPECT_EQ(arena.HeldBytes(), arena.Stride());
      }
      if (n % 500 == 0) {
        ASSERT_NO_THROW(arena.CheckInvariants()) << n;
      }
    }
    for (std::uint8_t* block : blocks) arena.Give(block);
    arena.Trim();
    EXPECT_EQ(arena.HeldBytes(), 0u);
    EXPECT_NO_THROW(arena.CheckInvariants());
  }
}

// An orphaned arena goes with its last block (the sanitizer's leak check
// and use-after-free check watch both ends).
TEST(BufferArena, AnOrphanLivesUntilItsLastBlockComesBack) {
  auto* idle = new TBufferArena(32);
  idle->Orphan();  // nothing out: gone at once

  auto* arena = new TBufferArena(32);
  std::uint8_t* a = arena->Take();
  std::uint8_t* b = arena->Take();
  arena->Orphan();
  EXPECT_TRUE(arena->Orphaned());
  EXPECT_NO_THROW(arena->CheckInvariants());
  Stamp(b, 32, 7);
  arena->Give(a);
  EXPECT_TRUE(Stamped(b, 32, 7));  // the other block is still good
  EXPECT_EQ(arena->BlocksOut(), 1u);
  arena->Give(b);  // deletes the arena
}

}  // namespace
}  // namespace korvel
