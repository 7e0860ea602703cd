#pragma once

// The page store of one index of an open cursor's table: pages come from
// the index file's cache through the cursor (pinned, released), new pages
// from the free chain or the end of the file, and the root page number from
// the index file's header. Changes need the cursor's write lock, as every
// change of the table's files does.
//
// The store of the full-text index (slot 31) first applies the table's
// deferred work (the word keys a cursor holds back during a transaction,
// cursor/fulltext/pending_words.h) at each call, so that no reader or
// writer of the index meets it without them.

#include <cstdint>
#include <vector>

#include "cursor/btree/index_page_store.h"

namespace korvel {

class TDataCursor;
class TLeafCopy;

// The copy of an index leaf the walks of this thread keep
// (storage/table/leaf_copy.h): a walk along the leaves of any cursor's
// index steps in it without fetching the page while it stands.
TLeafCopy& WalkLeafCopy();

class TCursorPageStore final : public IIndexPageStore {
 public:
  TCursorPageStore(TDataCursor& cursor, std::uint8_t slot);

  std::uint8_t Slot() const { return slot_; }

  [[nodiscard]] bool FetchPage(std::int32_t number, TPage*& out) override;
  void ReleasePage(TPage* page) override;
  TPage* AllocPage() override;
  void FreePage(TPage& page) override;
  std::int32_t RootPage() const override;
  void SetRootPage(std::int32_t page) override;
  std::int32_t PageCount() const override;
  std::int32_t RecordSlots() const override;
  void FreePages(std::vector<std::int32_t>& out) override;
  // The thread's copy of a leaf (WalkLeafCopy); none for the full-text
  // index, whose reads first apply the table's deferred work.
  const TPage* KeptLeaf(std::int32_t number) override;
  void OfferLeaf(const TPage& page, bool crossed) override;
  void BeginReadLock() override;
  void EndReadLock() override;
  [[noreturn]] void RaiseError(std::int32_t code, const char* what) const override;

 private:
  void ApplyDeferredWork() const;

  TDataCursor& cursor_;
  std::uint8_t slot_;
};

}  // namespace korvel
