#include "storage/table/leaf_copy.h"

#include <stdexcept>
#include <string>

#include "storage/table/data_table.h"
#include "storage/table/index_file.h"

namespace korvel {

TLeafCopy::TLeafCopy() = default;

TLeafCopy::~TLeafCopy() = default;

void TLeafCopy::Drop() {
  file_ = nullptr;
  stamp_ = 0;
  dirtied_ = 0;
  number_ = 0;
  slot_ = 0;
  // The page object stays for the next copy of the same file.
}

const TPage* TLeafCopy::Find(TDataTable& table, std::uint8_t slot, std::int32_t number) {
  if (number_ == 0 || number != number_ || slot != slot_) return nullptr;
  TIndexFile& file = table.IndexFile();
  if (&file != file_ || file.ContentStamp() != stamp_ || number > file.GetBufferCount()) {
    Drop();
    return nullptr;
  }
  if (file.DirtiedCount() == dirtied_) return page_.get();
  // Pages turned dirty since: the copy stands unless its page is one.
  TTableLockGuard guard(table);
  const std::uint64_t now = file.DirtiedCount();
  std::uint8_t turned = 0;
  if (file.ContentStamp() != stamp_ || !file.MarkDirtiedSince(dirtied_, number_, 1, &turned) ||
      turned != 0) {
    Drop();
    return nullptr;
  }
  dirtied_ = now;
  return page_.get();
}

void TLeafCopy::Offer(TDataTable& table, std::uint8_t slot, const TPage& page, bool crossed) {
  const std::int32_t number = page.Number();
  const bool again = offered_ == number;
  offered_ = number;
  if (crossed || again) Take(table, slot, page);
}

void TLeafCopy::Take(TDataTable& table, std::uint8_t slot, const TPage& page) {
  TTableLockGuard guard(table);
  TIndexFile& file = table.IndexFile();
  Drop();
  // A dirty page's later changes would not show in the dirtied log; a
  // stale one is no longer the cache's.
  if (page.Dirty() || page.Stale() || !page.IsLeaf() || page.Number() < 1 || &page.File() != &file)
    return;
  // A page object made for another file (a table closed and opened again)
  // is not reused.
  if (page_ == nullptr || &page_->File() != &file) page_ = file.CreatePage(slot);
  // The stamps before the copy: a change after them shows at the next use.
  stamp_ = file.ContentStamp();
  dirtied_ = file.DirtiedCount();
  page_->Assign(page);
  file_ = &file;
  number_ = page.Number();
  slot_ = slot;
}

void TLeafCopy::CheckInvariants() const {
  auto fail = [](const char* what) { throw std::logic_error(std::string("TLeafCopy: ") + what); };
  if (number_ == 0) {
    if (file_ != nullptr || stamp_ != 0) fail("invariant 1: an empty copy names a file");
    return;
  }
  if (number_ < 1 || file_ == nullptr || page_ == nullptr)
    fail("invariant 1: a copy without its file or page");
  if (page_->Number() != number_ || !page_->IsLeaf() || page_->Dirty())
    fail("invariant 1: the page held is not the clean leaf named");
}

}  // namespace korvel
