#pragma once

// What the B+tree needs of the table beneath it: the pages of one index
// (fetched pinned, released, taken from and given back to the free chain),
// the index's root page number and a few counts for its checks. The cursor
// implements it over its table; tests implement it over a bare index file.
//
// A fetch that cannot deliver a consistent page (the table changed under
// the read) answers false: the caller starts its operation again from the
// root. Every fetched or allocated page is released exactly once.

#include <cstdint>
#include <vector>

namespace korvel {

class TPage;

class IIndexPageStore {
 public:
  virtual ~IIndexPageStore() = default;

  // Page `number` of the index, pinned; false: start again.
  [[nodiscard]] virtual bool FetchPage(std::int32_t number, TPage*& out) = 0;
  virtual void ReleasePage(TPage* page) = 0;
  // A page of the index taken from the free chain (or appended), pinned,
  // cleared for the index and marked modified.
  virtual TPage* AllocPage() = 0;
  // Puts a pinned page on the free chain (the caller still releases it).
  virtual void FreePage(TPage& page) = 0;

  // The index's root page number (0: an empty index) and its change.
  virtual std::int32_t RootPage() const = 0;
  virtual void SetRootPage(std::int32_t page) = 0;

  // For the checks: the index file's page count and the data file's record
  // slots (leaf links lie in 1..RecordSlots()).
  virtual std::int32_t PageCount() const = 0;
  virtual std::int32_t RecordSlots() const = 0;
  // The free chain's pages, in chain order (checks only).
  virtual void FreePages(std::vector<std::int32_t>& out) = 0;

  // A reader that keeps being asked to start again retries once holding the
  // table's read lock, under which nothing changes.
  virtual void BeginReadLock() = 0;
  virtual void EndReadLock() = 0;

  // A copy of leaf `number` the store kept from earlier steps along the
  // leaves, while it still is exactly what the cache holds (null
  // otherwise, and always for a store that keeps none): a step reads it
  // instead of fetching the page.
  virtual const TPage* KeptLeaf(std::int32_t number) {
    (void)number;
    return nullptr;
  }
  // A walk stepped onto the pinned leaf `page`; `crossed`: from another
  // leaf. The store may keep a copy of it for the steps that follow.
  virtual void OfferLeaf(const TPage& page, bool crossed) {
    (void)page;
    (void)crossed;
  }

  // Raises `code` with the table's name and location.
  [[noreturn]] virtual void RaiseError(std::int32_t code, const char* what) const = 0;
};

}  // namespace korvel
