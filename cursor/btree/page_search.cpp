// Searches inside one index page.

#include "cursor/btree/page_search.h"

#include "storage/table/index_file.h"

namespace korvel {

namespace {

// The binary search every in-page search shares: an equal entry, else the
// last entry not above the key (0 when the key is below every entry).
struct TProbe {
  std::int32_t LastNotAbove = 0;
  bool Equal = false;
};

TProbe Probe(const TIndexKeyLayout& layout, const TPage& page, const std::uint8_t* key,
             std::uint32_t length) {
  std::int32_t low = 1;
  std::int32_t high = page.GetKeyCount();
  while (low <= high) {
    const std::int32_t mid = (low + high) / 2;
    const int r = CompareIndexKeys(layout, page.GetEntryKey(mid), key, length);
    if (r == 0) return {mid, true};
    if (r < 0)
      low = mid + 1;
    else
      high = mid - 1;
  }
  return {high, false};
}

}  // namespace

std::int32_t InsertPositionInPage(const TIndexKeyLayout& layout, const TPage& page,
                                  const std::uint8_t* key) {
  return Probe(layout, page, key, layout.KeyLength).LastNotAbove;
}

std::int32_t DeletePositionInPage(const TIndexKeyLayout& layout, const TPage& page,
                                  const std::uint8_t* key) {
  const std::int32_t p = Probe(layout, page, key, layout.KeyLength).LastNotAbove;
  return p < 1 ? 1 : p;
}

TPageSearch FindInPage(const TIndexKeyLayout& layout, const TPage& page, const std::uint8_t* key,
                       std::uint32_t length) {
  const TProbe probe = Probe(layout, page, key, length);
  TPageSearch out;
  out.Position = probe.LastNotAbove < 1 ? 1 : probe.LastNotAbove;
  out.Found = probe.Equal && page.IsLeaf();
  return out;
}

TPageSearch FirstEntryOfPage(const TPage& page) {
  (void)page;
  return {1, false, 0};
}

TPageSearch LastEntryOfPage(const TPage& page) {
  const std::int32_t n = page.GetKeyCount();
  return {n, false, page.GetRecordsBefore(n)};
}

}  // namespace korvel
