/*
 * Rewrites BLOB chains in place so that the blocks before the last are full, and gives surplus
 * blocks back to the file. RepackBlobChains takes one first block at a time: ReadChain gathers the
 * whole value in memory and judges the chain, Packed tells whether it needs work, and only then
 * are blocks written and freed. The `held` marks are shared by the whole run and stay set for
 * refused chains and freed blocks, so no block is taken into two chains.
 */
#include "cursor/maintenance/upgrade_blob_chains.h"

#include <algorithm>
#include <vector>

#include "storage/table/blob_file.h"

namespace korvel {
namespace {

// The pinned block n, released with the scope.
class TPinnedBlock {
 public:
  TPinnedBlock(TBlobFile& file, std::int32_t n) : file_(file) {
    // The new table is open exclusively: nothing changes it under the read.
    if (!file_.GetBlock(nullptr, n, block_) || block_ == nullptr) {
      file_.RaiseBlobError(KORVEL_MEMOCORRUPT);
    }
  }
  ~TPinnedBlock() {
    if (block_ != nullptr) file_.ReleaseBlock(block_);
  }
  // A copy would release the same pin a second time.
  TPinnedBlock(const TPinnedBlock&) = delete;
  TPinnedBlock& operator=(const TPinnedBlock&) = delete;
  TBlock* operator->() const { return block_; }
  TBlock& operator*() const { return *block_; }

 private:
  TBlobFile& file_;
  TBlock* block_ = nullptr;
};

struct TChain {
  std::vector<std::int32_t> Blocks;
  std::vector<std::size_t> Used;
  std::vector<std::uint8_t> Bytes;
  std::int32_t BlobID = 0;
};

// The chain from `first` with its bytes; false when it is not sound.
// `held` marks the blocks of chains met so far.
bool ReadChain(TBlobFile& file, std::int32_t first, std::int32_t count, std::vector<bool>& held,
               TChain& chain) {
  std::int32_t total = 0;
  for (std::int32_t n = first; n != 0;) {
    // The range test comes first because n indexes `held`, whose last valid index is `count`.
    if (n < 1 || n > count || held[static_cast<std::size_t>(n)]) return false;
    held[static_cast<std::size_t>(n)] = true;
    chain.Blocks.push_back(n);
    TPinnedBlock block(file, n);
    if (n == first) {
      total = block->GetBlobSize();
      chain.BlobID = block->GetBlobID();
    }
    const std::size_t used = block->GetUsedBytes();
    const std::size_t at = chain.Bytes.size();
    chain.Bytes.resize(at + used);
    chain.Used.push_back(used);
    if (used > 0) {
      (void)block->ReadData(0, static_cast<std::int32_t>(used), chain.Bytes.data() + at);
    }
    // Stops a chain once it outgrows its stated size, before more of it is read. A negative total
    // counts as 0, since the cast would turn it into a huge limit.
    if (chain.Bytes.size() > static_cast<std::size_t>(std::max(total, 0))) return false;
    n = block->GetNextBlock();
  }
  return total > 0 && chain.Bytes.size() == static_cast<std::size_t>(total);
}

// Every block but the last full, and no block more than the bytes need.
bool Packed(const TChain& chain, std::size_t payload) {
  std::size_t left = chain.Bytes.size();
  for (const std::size_t used : chain.Used) {
    if (left == 0 || used != std::min(left, payload)) return false;
    left -= used;
  }
  return true;
}

}  // namespace

std::int32_t RepackBlobChains(TBlobFile& file, std::span<const std::int32_t> firstBlocks) {
  const std::int32_t count = file.GetBufferCount();
  const auto payload = static_cast<std::size_t>(file.Payload());
  if (count <= 0 || payload == 0) return 0;
  std::vector<bool> held(static_cast<std::size_t>(count) + 1, false);
  std::int32_t freed = 0;
  for (const std::int32_t first : firstBlocks) {
    if (first < 1 || first > count || held[static_cast<std::size_t>(first)]) continue;
    TChain chain;
    if (!ReadChain(file, first, count, held, chain)) continue;
    // Rounds up: with a payload of 100, 200 bytes need 2 blocks and 201 need 3. Blocks using 90,
    // 90 and 20 bytes become 100 and 100, and the third is freed.
    const std::size_t needed = (chain.Bytes.size() + payload - 1) / payload;
    if (Packed(chain, payload)) continue;
    // The value is already complete in chain.Bytes, so overwriting one block loses nothing that a
    // later block needs.
    for (std::size_t i = 0; i < needed; ++i) {
      TPinnedBlock block(file, chain.Blocks[i]);
      const std::size_t from = i * payload;
      const std::size_t size = std::min(payload, chain.Bytes.size() - from);
      (void)block->WriteData(0, static_cast<std::int32_t>(size), chain.Bytes.data() + from);
      block->SetPriorBlock(i == 0 ? 0 : chain.Blocks[i - 1]);
      block->SetNextBlock(i + 1 < needed ? chain.Blocks[i + 1] : 0);
    }
    for (std::size_t i = needed; i < chain.Blocks.size(); ++i) {
      TPinnedBlock block(file, chain.Blocks[i]);
      file.FreeBlock(*block, chain.BlobID);
      ++freed;
    }
  }
  return freed;
}

}  // namespace korvel
