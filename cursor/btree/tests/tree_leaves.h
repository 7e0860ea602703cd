#pragma once

// The leaf entries of one index of an open cursor's table, in key order,
// as tests compare them with their models: (key bytes, record number).
// The walk is bounded by the tree depth and the index file's page count.

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/core/data_cursor.h"

namespace korvel::testing {

using TTreeLeaf = std::pair<std::vector<std::uint8_t>, std::int32_t>;

inline std::vector<TTreeLeaf> TreeLeaves(TDataCursor& cursor, std::uint8_t slot) {
  std::vector<TTreeLeaf> out;
  TCursorPageStore store(cursor, slot);
  std::int32_t n = store.RootPage();
  for (int depth = 0; n != 0 && depth <= TIndexTree::kMaxDepth; ++depth) {
    TPage* page = nullptr;
    if (!store.FetchPage(n, page)) throw std::runtime_error("fetch");
    const bool leaf = page->IsLeaf();
    if (!leaf) n = page->GetEntryLink(1);
    store.ReleasePage(page);
    if (leaf) break;
  }
  for (std::int32_t guard = 0; n != 0 && guard <= store.PageCount(); ++guard) {
    TPage* page = nullptr;
    if (!store.FetchPage(n, page)) throw std::runtime_error("fetch");
    for (std::int32_t e = 1; e <= page->GetKeyCount(); ++e) {
      const std::uint8_t* k = page->GetEntryKey(e);
      out.emplace_back(std::vector<std::uint8_t>(k, k + page->KeySize()), page->GetEntryLink(e));
    }
    n = page->GetNextPage();
    store.ReleasePage(page);
  }
  return out;
}

}  // namespace korvel::testing
