#pragma once

// Builds the B+tree of an empty index from all of its keys at once, the way
// a new index is best made: the keys arrive sorted, leaves are filled one
// after another in key order and chained as they fill, then each inner
// level is made from the first keys of the level below, until one page is
// left for the root. Every page is written once; nothing is searched.
//
// The tree it leaves is the one the format describes (index_pages.md) and
// TIndexTree keeps: the same page types, entries, counts, level chains and
// packing, so TIndexTree's inserts and deletes carry on from it. Leaves are
// filled as far as they go (packed leaves by their packed size); the
// entries of an inner level are spread evenly over its pages, which keeps
// every inner page but the root at least half full, as deletes expect.
//
// Invariants (CheckInvariants):
//  1. Keys were added in strictly ascending index order (full key length).
//  2. The open leaf is pinned and holds every key added since the last
//     full leaf; closed leaves are released, each holding at least one key.
//  3. The level list holds one entry per closed leaf: its first key, page
//     number and key count, in key order.
//  4. After Finish nothing is pinned and the store's root names the tree
//     (0 when no key was added).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cursor/btree/index_page_store.h"
#include "cursor/keys/index_key_layout.h"
#include "storage/format/index_page_codec.h"

namespace korvel {

class TPage;

class TIndexBulkBuild {
 public:
  // The store's index must be empty (root page 0).
  TIndexBulkBuild(const TIndexKeyLayout& layout, IIndexPageStore& store);
  // Releases a page still pinned (a build that failed half way leaves its
  // pages to the caller's restore of the index file).
  ~TIndexBulkBuild();
  TIndexBulkBuild(const TIndexBulkBuild&) = delete;
  TIndexBulkBuild& operator=(const TIndexBulkBuild&) = delete;

  // The next key (layout key length) and its record number. A key equal to
  // the previous one raises 9729; one below it is a caller's fault
  // (std::logic_error).
  void Add(const std::uint8_t* key, std::int32_t recordNumber);
  // Writes the inner levels and publishes the root.
  void Finish();

  std::int64_t KeysAdded() const { return added_; }
  void CheckInvariants() const;

 private:
  // One page of a level as its parent sees it.
  struct TChild {
    std::int32_t Page = 0;
    std::int64_t Count = 0;
  };
  struct TLevelList {
    std::vector<std::uint8_t> Keys;  // first keys, KeyLength each
    std::vector<TChild> Children;
  };

  void CloseLeaf();
  void OpenLeaf();
  bool LeafTakes(const std::uint8_t* key, std::int32_t recordNumber);
  // Writes one inner level above `below`; returns the level it made.
  TLevelList BuildInnerLevel(const TLevelList& below);
  void Release(TPage*& page);

  const TIndexKeyLayout& layout_;
  // The layout orders keys as their bytes: the order check is a memcmp.
  bool bytewise_ = false;
  IIndexPageStore& store_;
  IndexPageParams params_{};
  TPage* leaf_ = nullptr;
  std::int32_t previousLeaf_ = 0;
  std::vector<std::uint8_t> lastKey_;
  std::int64_t added_ = 0;
  bool finished_ = false;
  TLevelList leaves_;
};

}  // namespace korvel
