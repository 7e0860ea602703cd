// Page, record and block chains of the table's files as the cursor uses
// them: taking a page or block from the head of its file's free chain (or
// a new one at the end), giving it back, fetching records and blocks.
//
// Free-chain links come from the file: a head or link outside the file is
// damage and raises the file's corrupt error instead of being followed.

#include "cursor/core/data_cursor.h"
#include "storage/table/blob_file.h"
#include "storage/table/data_file.h"
#include "storage/table/index_file.h"

namespace korvel {

namespace {

// The page or block the free chain hands out next, checked against the
// file: 1..count are chain members, count + 1 appends.
std::int32_t CheckedHead(const TDataCursor& cursor, std::int32_t head, std::int32_t count,
                         ErrorCode corrupt, const char* what) {
  if (head < 1 || head > count + 1)
    cursor.RaiseTableError(corrupt, std::string(what) + " free chain head " + std::to_string(head));
  return head;
}

}  // namespace

TPage* TDataCursor::AllocIndexPageFor(std::uint8_t slot, std::uint8_t pageType) {
  TDataTable& table = OpenTable();
  TTableLockGuard guard(table);
  const std::int32_t count = table.IndexFile().GetBufferCount();
  const std::int32_t n =
      CheckedHead(*this, table.GetFreeIndexPage(), count, KORVEL_INDEXCORRUPT, "index page");
  TPage* page = nullptr;
  // Read as raw bytes: a free page holds no index entries to check.
  (void)table.GetIndexPage(nullptr, kNoIndexSlot, n, page);
  if (n <= count) {
    const std::int32_t next = page->GetNextPage();
    if (next < 0 || next > count || next == n) {
      table.ReleaseIndexPage(page);
      RaiseTableError(KORVEL_INDEXCORRUPT, "index page free chain link " + std::to_string(next));
    }
    table.SetFreeIndexPage(next == 0 ? count + 1 : next);
  }
  page->Clear(slot);
  page->SetPageType(pageType);
  page->SetDirty(true);
  return page;
}

TPage* TDataCursor::AllocIndexPage() {
  return AllocIndexPageFor(IndexSlot() <= kFullTextSlot ? IndexSlot() : kNoIndexSlot, kPageRootLeaf);
}

TPage* TDataCursor::AllocIndexPage(std::uint8_t slot) {
  return AllocIndexPageFor(slot <= kFullTextSlot ? slot : kNoIndexSlot, kPageRootLeaf);
}

TPage* TDataCursor::AllocTextParamsPage() { return AllocIndexPageFor(kNoIndexSlot, kPageParams); }

void TDataCursor::FreeIndexPage(TPage& page) {
  TDataTable& table = OpenTable();
  TTableLockGuard guard(table);
  const std::int32_t count = table.IndexFile().GetBufferCount();
  const std::int32_t head = table.GetFreeIndexPage();
  page.SetNextPage(head > count ? 0 : head);
  page.SetKeyCount(0);
  page.SetDirty(true);
  table.SetFreeIndexPage(page.Number());
}

bool TDataCursor::FetchIndexPage(std::uint8_t slot, std::int32_t number, TPage*& out) {
  return OpenTable().GetIndexPage(this, slot, number, out);
}

void TDataCursor::ReleaseIndexPage(TPage* page) {
  if (table_ != nullptr) table_->ReleaseIndexPage(page);
}

bool TDataCursor::AllocRecord(TRecord*& out) { return OpenTable().AllocRecord(this, out); }

void TDataCursor::FreeRecordSlot(TRecord& record) {
  TDataTable& table = OpenTable();
  // The cached-update copy keeps its freed records off the chain.
  if (CachedCopyMode()) {
    TTableLockGuard guard(table);
    record.SetStatus(kRecordFree);
    return;
  }
  table.FreeRecordSlot(record);
}

bool TDataCursor::FetchRecord(std::int32_t n, bool setOwnNumber, TRecord*& out) {
  TDataTable& table = OpenTable();
  if (!table.GetRecordBuffer(this, n, false, 0, out)) return false;
  if (setOwnNumber && !CachedCopyMode() && out->GetStatus() != kRecordFree) out->PutRecordNumber(n);
  return true;
}

void TDataCursor::ReleaseRecordBuffer(TRecord* record) {
  if (table_ != nullptr) table_->ReleaseRecordBuffer(record);
}

TBlock* TDataCursor::AllocBlobBlock() {
  TDataTable& table = OpenTable();
  TTableLockGuard guard(table);
  const std::int32_t count = table.BlobFile().GetBufferCount();
  const std::int32_t n =
      CheckedHead(*this, table.GetFreeBlock(), count, KORVEL_MEMOCORRUPT, "BLOB block");
  TBlock* block = nullptr;
  (void)table.GetBlobBlock(nullptr, n, block);
  if (n <= count) {
    const std::int32_t next = block->GetNextBlock();
    if (next < 0 || next > count || next == n) {
      table.ReleaseBlobBlock(block);
      RaiseTableError(KORVEL_MEMOCORRUPT, "BLOB block free chain link " + std::to_string(next));
    }
    table.SetFreeBlock(next == 0 ? count + 1 : next);
  }
  block->Clear(0);
  block->SetDirty(true);
  return block;
}

void TDataCursor::FreeBlobBlock(TBlock& block) {
  TDataTable& table = OpenTable();
  TTableLockGuard guard(table);
  const std::int32_t count = table.BlobFile().GetBufferCount();
  const std::int32_t head = table.GetFreeBlock();
  block.SetNextBlock(head > count ? 0 : head);
  block.SetDirty(true);
  table.SetFreeBlock(block.Number());
}

bool TDataCursor::FetchBlobBlock(std::int32_t n, std::int32_t readSize, TBlock*& out) {
  blobReadSize_ = readSize;
  return OpenTable().GetBlobBlock(this, n, out);
}

void TDataCursor::ReleaseBlobBlock(TBlock* block) {
  if (table_ != nullptr) table_->ReleaseBlobBlock(block);
}

}  // namespace korvel
