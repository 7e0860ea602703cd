// The page store of one index over an open cursor.

#include "cursor/btree/cursor_page_store.h"

#include <stdexcept>
#include <string>

#include "cursor/core/data_cursor.h"
#include "storage/table/data_table.h"
#include "storage/table/index_file.h"
#include "storage/table/leaf_copy.h"
#include "storage/format/table_format.h"

namespace korvel {

TCursorPageStore::TCursorPageStore(TDataCursor& cursor, std::uint8_t slot)
    : cursor_(cursor), slot_(slot) {}

void TCursorPageStore::ApplyDeferredWork() const {
  if (slot_ != kFullTextSlot) return;
  if (ITableDeferredWork* work = cursor_.Table()->DeferredWork()) work->Apply();
}

bool TCursorPageStore::FetchPage(std::int32_t number, TPage*& out) {
  ApplyDeferredWork();
  return cursor_.FetchIndexPage(slot_, number, out);
}

void TCursorPageStore::ReleasePage(TPage* page) { cursor_.ReleaseIndexPage(page); }

TPage* TCursorPageStore::AllocPage() {
  ApplyDeferredWork();
  return cursor_.AllocIndexPage(slot_);
}

void TCursorPageStore::FreePage(TPage& page) {
  // A freed page carries no links into the tree.
  page.SetPriorPage(0);
  cursor_.FreeIndexPage(page);
}

std::int32_t TCursorPageStore::RootPage() const {
  ApplyDeferredWork();
  return cursor_.Table()->GetIndexRootPage(slot_);
}

void TCursorPageStore::SetRootPage(std::int32_t page) {
  ApplyDeferredWork();
  cursor_.Table()->SetIndexRootPage(slot_, page);
}

std::int32_t TCursorPageStore::PageCount() const {
  ApplyDeferredWork();
  return cursor_.Table()->IndexFile().GetBufferCount();
}

std::int32_t TCursorPageStore::RecordSlots() const {
  return cursor_.Table()->GetPhysicalRecordCount();
}

void TCursorPageStore::FreePages(std::vector<std::int32_t>& out) {
  ApplyDeferredWork();
  out.clear();
  const std::int32_t count = PageCount();
  std::int32_t n = cursor_.GetFreeIndexPage();
  // A chain longer than the file is a cycle: stop there, the check reports it.
  while (n >= 1 && n <= count && static_cast<std::int32_t>(out.size()) <= count) {
    out.push_back(n);
    TPage* page = nullptr;
    // Read as raw bytes, as the allocation does: a free page holds no entries.
    if (!cursor_.FetchIndexPage(kNoIndexSlot, n, page))
      RaiseError(KORVEL_INDEXCORRUPT, "free chain page changed");
    const std::int32_t next = page->GetNextPage();
    ReleasePage(page);
    n = next;
  }
}

TLeafCopy& WalkLeafCopy() {
  // One per thread: the copy is the file's page, checked against the file
  // at each use, so any cursor of the thread walking that leaf may read it.
  thread_local TLeafCopy copy;
  return copy;
}

const TPage* TCursorPageStore::KeptLeaf(std::int32_t number) {
  if (slot_ >= kFullTextSlot) return nullptr;
  return WalkLeafCopy().Find(*cursor_.Table(), slot_, number);
}

void TCursorPageStore::OfferLeaf(const TPage& page, bool crossed) {
  if (slot_ >= kFullTextSlot) return;
  WalkLeafCopy().Offer(*cursor_.Table(), slot_, page, crossed);
}

void TCursorPageStore::BeginReadLock() {
  ApplyDeferredWork();
  cursor_.BeginReadLock();
}

void TCursorPageStore::EndReadLock() { cursor_.EndReadLock(); }

void TCursorPageStore::RaiseError(std::int32_t code, const char* what) const {
  cursor_.RaiseTableError(code, what);
  throw std::logic_error(std::string("index error without a code: ") + what);
}

}  // namespace korvel
