#pragma once

// The B+tree of one index over its pages: insert, delete and update of
// keys, the existence test, the structure checks and the release of every
// page. It knows nothing of filters, ranges or cursors: it works through
// the key layout (comparison) and the page store (fetch, release, alloc,
// free, root page).
//
// Shape: the root is a page of type 3 (the only leaf) or type 0 (inner);
// below it inner pages (type 1) and leaves (type 2). An inner entry is the
// smallest key of its child's subtree, the child's page number and, with
// key counts (slots 0-30), the records below it; a leaf entry is a key and
// the physical record number. Each level is chained through prior/next page
// numbers in key order. Freed pages go to the index file's free chain.
//
// Writes are all-or-nothing: an insert or delete that fails (table full,
// damage met on the way) leaves every page, the root page number and the
// free chain's pages as they were (pages it had taken are given back).
//
// Invariants (CheckInvariants throws std::logic_error naming the number):
//  1. Every leaf lies at the same depth, at most 64 (the root at depth 1).
//  2. Keys ascend strictly under CompareIndexKeys over the full key length,
//     within each page and from page to page along each level.
//  3. Every inner entry's key equals its child's first key; with key counts
//     its count equals the child's total records.
//  4. The root is of type 0 or 3 (3 only when it is the only page), inner
//     pages of type 1, leaves of type 2; no page of the tree is empty.
//  5. Each level's prior/next chain visits exactly that level's pages in
//     key order and ends in 0 both ways.
//  6. Page numbers lie in 1..page count; no page is reachable twice, and no
//     page of the tree is on the free chain.
//  7. Leaf links lie within the data file's record slots.
//  8. Each page holds its own page invariants (the codec's counts, packing
//     and record counts); a compressed leaf's packed size fits its payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cursor/btree/index_page_store.h"
#include "cursor/keys/index_key_layout.h"

namespace korvel {

class TPage;

// Where a key absent from an index goes, as the look-up that found it
// absent learnt it: the pages from the root to the leaf and the insert
// position on each. Good for the insert of that key while the index stays
// as it was (a write checks and then inserts under one write lock); the
// insert checks it against the pages and descends afresh when it does not
// fit. Deeper trees than kDepth are not remembered.
struct TInsertPlace {
  static constexpr std::size_t kDepth = 8;
  // A page of the path and the position taken on it.
  struct TStop {
    std::int32_t Page = 0;
    std::int32_t Position = 0;
  };
  std::int32_t Root = 0;
  std::size_t Depth = 0;  // 0: nothing remembered
  std::array<TStop, kDepth> Path{};
  void Forget() { Depth = 0; }
};

class TIndexTree {
 public:
  // Deepest tree allowed (root at depth 1).
  static constexpr std::int32_t kMaxDepth = 64;

  TIndexTree(const TIndexKeyLayout& layout, IIndexPageStore& store);
  ~TIndexTree();
  TIndexTree(const TIndexTree&) = delete;
  TIndexTree& operator=(const TIndexTree&) = delete;

  const TIndexKeyLayout& Layout() const { return layout_; }
  IIndexPageStore& Store() const { return store_; }

  // Adds the key (layout key length) pointing at the record. An equal key
  // already in the index raises 9729; 8965 on damage; 9479 when the index
  // file cannot grow. Nothing changes on failure.
  void InsertIndexKey(const std::uint8_t* key, std::int32_t recordNumber);
  // The same, starting from the place KeyExists(key, place) remembered.
  void InsertIndexKey(const std::uint8_t* key, std::int32_t recordNumber,
                      const TInsertPlace& place);
  // Removes the key; 8965 when it is not in the index or on damage.
  // Nothing changes on failure.
  void DeleteIndexKey(const std::uint8_t* key);
  // DeleteIndexKey(oldKey), then InsertIndexKey(newKey, recordNumber); when
  // the insert fails the old key is put back.
  void UpdateIndexKey(const std::uint8_t* oldKey, const std::uint8_t* newKey,
                      std::int32_t recordNumber);
  // True when a leaf entry equals the key over the full key length.
  [[nodiscard]] bool KeyExists(const std::uint8_t* key);
  // The same; an absent key's place is remembered in `place` (forgotten
  // otherwise).
  [[nodiscard]] bool KeyExists(const std::uint8_t* key, TInsertPlace& place);

  // Frees every page of the index and sets the root page to 0 (the index is
  // dropped or emptied). 8965, with nothing freed, when the tree is damaged.
  void FreeAllPages();

  // The structural check of table verification for the subtree at `page`:
  // the page exists and holds entries; with a separator its first key
  // equals it; leaf links lie in the record slots; a leaf's entry count, or
  // an inner page's sum of counts, equals expectedCount (not checked when
  // negative, as without key counts); every child passes with its entry's
  // key and count. Depth is bounded and page numbers are checked: a damaged
  // tree gives false, never a hang.
  [[nodiscard]] bool CheckIndexSubtree(std::int32_t page, const std::uint8_t* separator,
                                       std::int64_t expectedCount);

  // Records in the index (0 for an empty one); without key counts this
  // walks the leaves.
  std::int64_t RecordCount();
  // Levels of the tree (0 for an empty index).
  std::int32_t Depth();

  // Throws std::logic_error naming the first broken invariant (see above).
  void CheckInvariants();

 private:
  class TChange;
  // What a change keeps of the pages it touches; reused by the next one.
  struct TChangeLists {
    struct TSaved {
      TPage* Page;
      std::unique_ptr<TPage> Copy;
    };
    std::vector<TPage*> Pinned;
    std::vector<TSaved> Saved;
    std::vector<TPage*> Taken;
    std::vector<TPage*> Freed;
    bool InUse = false;
    void Clear();
  };
  struct TLevel {
    TPage* Page = nullptr;
    std::int32_t Position = 0;
  };

  bool HasCounts() const;
  [[noreturn]] void Corrupt(const char* what) const;
  // Runs an operation again from the root while page fetches are refused,
  // the last time under the table's read lock; a refusal there is 8965.
  template <class F>
  auto WithRestarts(F&& body);
  template <class F>
  void WalkLevels(F&& visit);
  void CheckPageNumber(std::int32_t number) const;
  void CheckTreePage(const TPage& page, std::int32_t depth) const;
  void LearnParams(const TPage& page) const;

  // Fetches a page of the tree for a change, held until the change ends.
  TPage* FetchForChange(TChange& change, std::int32_t number);
  // The descent of a change: fills the path, root first, leaf last; the
  // positions are the insert (delete) positions, at least 1 on inner pages.
  void DescendForChange(TChange& change, const std::uint8_t* key, bool forDelete);
  // The path of a remembered place, fetched for the change and checked
  // against the pages; false (the path cleared) when it no longer fits.
  bool FollowPlace(TChange& change, const std::uint8_t* key, const TInsertPlace& place);

  bool WouldOverflow(TPage& leaf, const std::uint8_t* key, std::int32_t p);
  void InsertOnce(TChange& change, const std::uint8_t* key, std::int32_t recordNumber,
                  const TInsertPlace* place = nullptr);
  void InsertIntoPage(TChange& change, std::size_t level, const std::uint8_t* key,
                      std::int32_t count, std::int32_t link);
  void PropagateFirstKey(TChange& change, std::size_t level);
  void SplitIndexPage(TChange& change, TPage& oldPage, TPage& newPage);

  void DeleteOnce(TChange& change, const std::uint8_t* key);
  void RemoveFromPage(TChange& change, std::size_t level);
  void RemoveUnderfullInner(TChange& change, std::size_t level);
  void CollapseRoot(TChange& change);
  void UnlinkFromLevel(TChange& change, TPage& page);
  void MergeIntoLeft(TPage& left, TPage& page);
  void MergeIntoRight(TPage& page, TPage& right);
  void ShareWithLeft(TPage& left, TPage& page);
  void ShareWithRight(TPage& page, TPage& right);

  bool CheckSubtree(std::int32_t number, const std::uint8_t* separator, std::int64_t expected,
                    std::int32_t depth);

  const TIndexKeyLayout& layout_;
  IIndexPageStore& store_;
  std::vector<TLevel> path_;
  TChangeLists changeLists_;
  std::vector<std::uint8_t> scratchBytes_;
  std::int32_t lastRemovedLink_ = 0;
  mutable bool noKeyCounts_ = false;
  mutable bool noKeyCountsKnown_ = false;
};

}  // namespace korvel
