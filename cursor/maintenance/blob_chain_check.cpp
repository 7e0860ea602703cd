// The BLOB chain check and undelete of verify and repair
// (blob_chain_check.h).

#include "cursor/maintenance/blob_chain_check.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/maintenance/verify_log.h"
#include "storage/table/blob_file.h"

namespace korvel {

namespace {

// A block pinned for the scope.
class TPinned {
 public:
  TPinned(TDataCursor& cursor, std::int32_t number) : cursor_(cursor) {
    for (int attempt = 0; !cursor_.FetchBlobBlock(number, 1, block_); ++attempt) {
      // Maintenance runs exclusively: a change under it is damage.
      if (attempt >= 2) cursor_.RaiseTableError(KORVEL_MEMOCORRUPT);
    }
  }
  ~TPinned() { cursor_.ReleaseBlobBlock(block_); }
  TPinned(const TPinned&) = delete;
  TPinned& operator=(const TPinned&) = delete;
  TBlock* operator->() const { return block_; }
  TBlock& operator*() const { return *block_; }

 private:
  TDataCursor& cursor_;
  TBlock* block_ = nullptr;
};

}  // namespace

bool TBlobChainCheck::VerifyChain(bool verifyOnly, std::int32_t& firstBlock, bool lenient,
                                  std::int32_t blobId, std::int32_t physicalRecord,
                                  std::int32_t recordId) {
  const TVerifyLog log(cursor_, verifyOnly);
  const bool repair = !verifyOnly;
  auto fault = [&](const char* prefix) { log.RecordFault(prefix, physicalRecord, recordId); };
  const std::int32_t count = cursor_.GetBlobBlockCount();
  const std::int64_t payload = cursor_.GetBlobPayloadSize();
  if (firstBlock < 1 || firstBlock > count || payload <= 0) {
    fault("Invalid BLOB offset in BLOB file");
    if (repair) firstBlock = 0;
    return false;
  }

  TPinned first(cursor_, firstBlock);
  if (first->GetBlobID() != blobId) {
    if (!lenient) {
      fault("Invalid BLOB offset in BLOB file");
      if (repair) firstBlock = 0;
      return false;
    }
    if (repair) first->SetBlobID(blobId);
  }
  if (repair) first->SetPriorBlock(0);
  const std::int64_t total = first->GetBlobSize();
  if (total < 1) {
    fault("BLOB size mismatch in BLOB file");
    if (repair) firstBlock = 0;
    return false;
  }

  bool sound = true;
  std::int64_t counted = 0;
  std::unordered_set<std::int32_t> held{firstBlock};
  // `current` is the block in hand; `first` stays pinned for the total.
  std::unique_ptr<TPinned> later;
  TBlock* current = &*first;
  auto cut = [&](const char* prefix) {
    fault(prefix);
    sound = false;
    if (repair) current->SetNextBlock(0);
  };
  while (true) {
    if (current->GetUsedBytes() > payload) {
      // More than a block holds: the bytes cannot be trusted, and a reader
      // refuses the block.
      fault("Invalid block size in BLOB file");
      sound = false;
      if (repair) {
        current->SetUsedBytes(
            static_cast<std::uint16_t>(std::clamp<std::int64_t>(total - counted, 1, payload)));
      }
    }
    const std::int32_t next = current->GetNextBlock();
    if (next == 0) break;
    const std::int64_t expected = std::min<std::int64_t>(payload, total - counted);
    if (current->GetUsedBytes() != expected) {
      cut("Invalid block size in BLOB file");
      break;
    }
    if (next < 1 || next > count) {
      cut("Invalid intra-block pointer in BLOB file");
      break;
    }
    if (held.contains(next)) {
      cut("Recursive intra-block pointer in BLOB file");
      break;
    }
    auto following = std::make_unique<TPinned>(cursor_, next);
    if ((*following)->GetBlobID() != blobId) {
      // Another value's block: stamping it over would break that value, so
      // the chain ends here unless ownership is lenient (an upgrade's ids).
      if (!lenient) {
        cut("Invalid intra-block pointer in BLOB file");
        break;
      }
      if (repair) (*following)->SetBlobID(blobId);
    }
    // A reader follows a chain only through blocks that name the block
    // before them and carry no total of their own.
    if ((*following)->GetPriorBlock() != current->Number()) {
      fault("Invalid intra-block pointer in BLOB file");
      sound = false;
    }
    if ((*following)->GetBlobSize() != 0) {
      fault("BLOB size mismatch in BLOB file");
      sound = false;
      if (repair) (*following)->SetBlobSize(0);
    }
    counted += current->GetUsedBytes();
    held.insert(next);
    if (repair) (*following)->SetPriorBlock(current->Number());
    later = std::move(following);
    current = &**later;
  }
  counted += current->GetUsedBytes();
  if (counted != total) {
    fault("BLOB size mismatch in BLOB file");
    sound = false;
    if (repair) {
      if (counted > 0) {
        first->SetBlobSize(static_cast<std::int32_t>(counted));
      } else {
        firstBlock = 0;
      }
    }
  }
  return sound;
}

bool TBlobChainCheck::RecoverDeleted(std::int32_t& firstBlock, std::int32_t blobId) {
  TDataTable& table = *cursor_.Table();
  const std::int32_t count = cursor_.GetBlobBlockCount();
  const std::int64_t payload = cursor_.GetBlobPayloadSize();
  if (payload <= 0 || count <= 0) return false;
  const std::int32_t head = table.BlobFile().GetHeader().Prefix.FreeChainHead;

  // The run on the free chain: the value's blocks were freed first to last,
  // each put at the head, so the run holds them last to first and ends at
  // the first block, the one that kept the total size.
  std::int32_t before = 0;  // the free block ahead of the run (0: the head)
  std::vector<std::int32_t> run;
  std::int32_t after = 0;
  std::int64_t total = 0;
  std::int32_t steps = 0;
  std::int32_t previous = 0;
  for (std::int32_t n = head; n != 0;) {
    if (n < 1 || n > count || ++steps > count) return false;
    TPinned block(cursor_, n);
    if (block->GetUsedBytes() != 0) return false;  // the free chain leads into a value
    const std::int32_t next = block->GetNextBlock();
    if (run.empty() && block->GetBlobID() != blobId) {
      previous = n;
      n = next;
      continue;
    }
    if (block->GetBlobID() != blobId) return false;
    if (run.empty()) before = previous;
    run.push_back(n);
    if (block->GetBlobSize() > 0) {
      total = block->GetBlobSize();
      after = next;
      break;
    }
    previous = n;
    n = next;
  }
  if (run.empty() || total <= 0) return false;
  const auto blocks = static_cast<std::int64_t>(run.size());
  // Every block but the last of a chain is full.
  if (total <= payload * (blocks - 1) || total > payload * blocks) return false;
  if (after < 0 || after > count) return false;

  if (before == 0) {
    cursor_.SetFreeBlock(after);
  } else {
    TPinned ahead(cursor_, before);
    ahead->SetNextBlock(after);
  }
  std::reverse(run.begin(), run.end());
  std::int64_t left = total;
  for (std::size_t i = 0; i < run.size(); ++i) {
    TPinned block(cursor_, run[i]);
    block->SetPriorBlock(i == 0 ? 0 : run[i - 1]);
    block->SetNextBlock(i + 1 < run.size() ? run[i + 1] : 0);
    const auto used = static_cast<std::uint16_t>(std::min<std::int64_t>(payload, left));
    block->SetUsedBytes(used);
    left -= used;
    block->SetBlobSize(i == 0 ? static_cast<std::int32_t>(total) : 0);
  }
  firstBlock = run.front();
  return true;
}

void TBlobChainCheck::CheckInvariants() const {
  if (!cursor_.IsOpen() || cursor_.Table() == nullptr)
    throw std::logic_error("TBlobChainCheck: 1: the cursor is not open on a local table");
}

}  // namespace korvel
