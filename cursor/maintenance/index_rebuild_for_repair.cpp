// The index side of a table check: the structure walk of every index, and
// the rebuild of all indexes from the live records when a check found them
// wrong (or the caller asked for it).

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <vector>

#include "cursor/blobs/blob_slots.h"
#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/core/data_cursor.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "cursor/maintenance/table_verifier.h"
#include "storage/table/data_table.h"

namespace korvel {

// Every leaf entry names a record the pass counted live, no record is
// named twice, the entries are as many as the live records, and each
// entry's key is the key built from the record it names: so the index
// holds exactly one right entry per live record. The walk is bounded by
// the tree's depth and the index file's page count.
bool TTableVerifier::LeavesMatchRecords(std::uint8_t slot) {
  TCursorPageStore store(cursor_, slot);
  std::int32_t n = store.RootPage();
  for (std::int32_t depth = 0; n != 0; ++depth) {
    if (depth > TIndexTree::kMaxDepth) return false;
    TPage* page = nullptr;
    if (!store.FetchPage(n, page)) return false;
    const bool leaf = page->IsLeaf();
    const std::int32_t down = leaf ? n : page->GetEntryLink(1);
    store.ReleasePage(page);
    if (leaf) break;
    n = down;
  }
  // Every entry first, then the records in slot order: they are read in
  // runs rather than one read call each in key order.
  constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;
  std::vector<std::uint32_t> entryOf(static_cast<std::size_t>(std::max(recordSlots_, 0)) + 1,
                                     kNoEntry);
  std::vector<std::uint8_t> keys;
  std::uint32_t entries = 0;
  const auto live = static_cast<std::uint32_t>(std::max(liveCount_, 0));
  std::int32_t keySize = -1;
  for (std::int32_t pages = 0; n != 0; ++pages) {
    if (pages > store.PageCount()) return false;
    TPage* page = nullptr;
    if (!store.FetchPage(n, page)) return false;
    if (keySize < 0) {
      keySize = page->KeySize();
      keys.reserve(static_cast<std::size_t>(live) * static_cast<std::size_t>(keySize));
    }
    bool fine = page->KeySize() == keySize && entries + page->GetKeyCount() <= live;
    for (std::int32_t e = 1; fine && e <= page->GetKeyCount(); ++e) {
      const std::int32_t link = page->GetEntryLink(e);
      fine = CountedLive(link) && link <= recordSlots_ &&
             entryOf[static_cast<std::size_t>(link)] == kNoEntry;
      if (!fine) break;
      entryOf[static_cast<std::size_t>(link)] = entries++;
      const std::uint8_t* key = page->GetEntryKey(e);
      keys.insert(keys.end(), key, key + keySize);
    }
    const std::int32_t next = page->GetNextPage();
    store.ReleasePage(page);
    if (!fine) return false;
    n = next;
  }
  if (entries != live) return false;
  if (entries == 0) return true;
  const auto length = static_cast<std::size_t>(keySize);
  std::vector<std::uint8_t> built(kKeyBufferSize, 0);
  if (length > built.size()) return false;
  std::vector<std::uint8_t> image(record_.size(), 0);
  for (std::int32_t link = 1; link <= recordSlots_; ++link) {
    const std::uint32_t entry = entryOf[static_cast<std::size_t>(link)];
    if (entry == kNoEntry) continue;
    ReadSlot(link, image.data());
    if (TDataCursor::GetRecordStatus(image.data()) != kRecordInUse) return false;
    TDataCursor::SetRecordLink(image.data(), link);
    keys_->BuildKey(slot, image.data(), built.data());
    if (!std::equal(built.begin(), built.begin() + static_cast<std::ptrdiff_t>(length),
                    keys.begin() + static_cast<std::ptrdiff_t>(entry * length)))
      return false;
  }
  return true;
}

void TTableVerifier::IndexPass() {
  const std::string step = log_.IndexStep();
  log_.Step(step, 0);
  const std::int32_t count = table_.GetIndexCount();
  for (std::int32_t s = 0; s <= count && indexesSound_; ++s) {
    const auto slot = static_cast<std::uint8_t>(s);
    try {
      const std::int32_t root = table_.GetIndexRootPage(slot);
      TIndexTree& tree = keys_->Tree(slot);
      bool sound = true;
      if (root == 0) {
        sound = liveCount_ == 0;
      } else {
        sound = tree.CheckIndexSubtree(root, nullptr, -1) && tree.RecordCount() == liveCount_ &&
                LeavesMatchRecords(slot);
      }
      if (!sound) indexesSound_ = false;
    } catch (const std::exception&) {
      indexesSound_ = false;
    }
    log_.Step(step, static_cast<std::int32_t>((s + 1) * 100 / (count + 1)));
  }
  if (!indexesSound_) return;
  bool apart = false;
  try {
    apart = FreePagesApart();
  } catch (const std::exception&) {
    apart = false;
  }
  if (!apart) {
    // The rebuild starts the index file's pages, and so its free chain, anew.
    log_.Fault("Invalid free index page chain");
    result_ = false;
    indexesSound_ = false;
  }
}

// The index file's free chain leads only through pages no tree and no
// parameter chain uses, ends within the file and never comes back to a
// page: a page handed out from it must never be one in use.
bool TTableVerifier::FreePagesApart() {
  TIndexFile& file = table_.IndexFile();
  const std::int32_t count = file.GetBufferCount();
  const IndexFileHeader& header = file.GetHeader();
  std::unordered_set<std::int32_t> used;
  for (std::uint32_t s = 0; s < kIndexSlotCount; ++s) {
    const auto slot = static_cast<std::uint8_t>(s);
    // The trees, inner pages first (their entries link the pages below).
    std::vector<std::int32_t> todo;
    if (header.RootPages[s] != 0) todo.push_back(header.RootPages[s]);
    TCursorPageStore store(cursor_, slot);
    while (!todo.empty()) {
      const std::int32_t n = todo.back();
      todo.pop_back();
      if (n < 1 || n > count) return false;
      if (!used.insert(n).second) continue;
      TPage* page = nullptr;
      if (!store.FetchPage(n, page)) return false;
      if (page->IsInner()) {
        for (std::int32_t e = 1; e <= page->GetKeyCount(); ++e) todo.push_back(page->GetEntryLink(e));
      }
      store.ReleasePage(page);
    }
    // The parameter chain, through each page's next link.
    for (std::int32_t n = header.ParamPages[s]; n != 0;) {
      if (n < 1 || n > count || !used.insert(n).second) return false;
      TPage* page = nullptr;
      if (!table_.GetIndexPage(nullptr, kNoIndexSlot, n, page)) return false;
      const std::int32_t next = page->GetNextPage();
      table_.ReleaseIndexPage(page);
      n = next;
    }
  }
  std::unordered_set<std::int32_t> free;
  for (std::int32_t n = header.Prefix.FreeChainHead; n != 0;) {
    if (n < 1 || n > count || used.contains(n) || !free.insert(n).second) return false;
    TPage* page = nullptr;
    if (!table_.GetIndexPage(nullptr, kNoIndexSlot, n, page)) return false;
    const std::int32_t next = page->GetNextPage();
    table_.ReleaseIndexPage(page);
    n = next;
  }
  return true;
}

void TTableVerifier::DropDuplicateRecord(std::uint8_t* record, std::int32_t n) {
  blob_slots::ForEachBlobField(cursor_, false, [&](std::int32_t, const FieldDescriptor& field) {
    const std::int32_t first = blob_slots::ReadFirst(field, record);
    if (first <= 0) return;
    try {
      cursor_.FreeBlocks(first, blob_slots::ReadId(field, record));
    } catch (const EKORVELEngineError&) {
      // A damaged chain stays where it lies: freeing part of it could hand
      // another value's blocks out twice.
    }
  });
  TRecord* slot = nullptr;
  if (!cursor_.FetchRecord(n, false, slot)) cursor_.RaiseTableError(KORVEL_FILECORRUPT);
  // The free chain is built again from the status bytes at the end.
  slot->SetStatus(kRecordFree);
  cursor_.ReleaseRecordBuffer(slot);
  table_.DecRecordCount();
  --liveCount_;
  MarkLive(n, false);
}

void TTableVerifier::RebuildIndexes() {
  if (options_.VerifyOnly) {
    log_.Line("Indexes do not match record data and are invalid");
    result_ = false;
    return;
  }
  const bool forced = Forced();
  if (!forced) log_.Line("Indexes do not match record data and are invalid, starting to fix indexes");
  const std::string step = TVerifyLog::RebuildStep(forced);
  log_.Step(step, 0);

  // Empty trees; the parameter pages went with them.
  cursor_.LoadTextIndexParams();
  table_.IndexFile().EmptyFile();
  keys_ = std::make_unique<TCursorIndexKeys>(cursor_);
  cursor_.textParams_.MarkChanged();
  cursor_.WriteTextIndexParams();

  const std::int32_t last = table_.GetIndexCount();
  std::vector<std::vector<std::uint8_t>> built(static_cast<std::size_t>(last) + 1);
  std::uint8_t* record = record_.data();
  std::int32_t lastReported = 0;
  for (std::int32_t n = 1; n <= recordSlots_; ++n) {
    std::int32_t id = 0;
    try {
      ReadSlot(n, record);
      if (TDataCursor::GetRecordStatus(record) != kRecordInUse) continue;
      TDataCursor::SetRecordLink(record, n);
      id = TDataCursor::GetRecordID(record);
      // Every key first; the unique ones are looked up before anything of
      // the record enters an index, so a violation leaves nothing to undo.
      bool violation = false;
      for (std::int32_t s = 0; s <= last; ++s) {
        const auto slot = static_cast<std::uint8_t>(s);
        built[s].assign(kKeyBufferSize, 0);
        keys_->BuildKey(slot, record, built[s].data());
        if (table_.GetIndexDescriptor(slot).Unique && keys_->KeyExists(slot, built[s].data()))
          violation = true;
      }
      if (violation) {
        DropDuplicateRecord(record, n);
        log_.KeyViolationInRebuild(n, id);
        continue;
      }
      std::int32_t inserted = 0;
      try {
        for (; inserted <= last; ++inserted) {
          keys_->InsertKey(static_cast<std::uint8_t>(inserted), built[inserted].data(), n);
        }
        cursor_.IndexRecordWords(record);
      } catch (...) {
        // The record keeps its slot; keys it got are taken back so that
        // no index holds part of it.
        for (std::int32_t s = inserted - 1; s >= 0; --s) {
          try {
            keys_->DeleteKey(static_cast<std::uint8_t>(s), built[s].data());
          } catch (...) {
            // The error that stopped the insert is the one reported.
          }
        }
        throw;
      }
    } catch (const std::exception& error) {
      log_.ErrorInRebuild(error.what(), n, id);
    }
    ReportProgress(step, n, recordSlots_, lastReported);
  }
  log_.Step(step, 100);
  if (!forced) {
    log_.Line("Invalid indexes fixed");
    result_ = false;
  }
}

}  // namespace korvel
