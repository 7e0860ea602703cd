#pragma once

// What a commit cut short (a killed process, a failed write) can leave in
// the BLOB file's free chain, and how the shared table steps around it.
//
// A commit fills the blocks it takes from the free chain before it writes
// the BLOB header that moves the chain's head past them. Cut in between,
// the head names a block holding bytes of a value whose id the data header
// never published, and the block's link to the rest of the chain is gone.
// Such a head is forgotten (the chain starts empty, in memory, and is
// written so with the next header): no value is ever written over, the
// blocks behind it stay unused until a repair. A head block holding bytes
// of a published id is damage and is left for the take to refuse (8963).

#include <cstdint>

#include "storage/engine/engine_error.h"
#include "storage/table/blob_file.h"
#include "storage/table/data_file.h"

namespace korvel {

inline void ForgetCutBlobFreeHead(TDataFile& data, TBlobFile& blob) {
  if (!blob.IsOpen()) return;
  const std::int32_t head = blob.GetHeader().Prefix.FreeChainHead;
  if (head < 1 || head > blob.GetBufferCount()) return;
  bool cut = false;
  try {
    TBlock* block = nullptr;
    if (!blob.GetBlock(nullptr, head, block)) return;
    cut = block->GetUsedBytes() != 0 && block->GetBlobID() > data.GetLastBlobID();
    blob.ReleaseBlock(block);
  } catch (const EKORVELEngineError&) {
    // A block that cannot be read is the take's to refuse.
    return;
  }
  if (cut) blob.SetFreeBlock(0);
}

}  // namespace korvel
