// Searches inside one index page.

#include "cursor/btree/page_search.h"

#include "storage/table/index_file.h"

namespace korvel {

namespace {

// The binary search every in-page search shares: an equal entry, else the
// last entry not above the key (0 when the key is below every entry).
struct TProbe {
  // Holds the matching entry itself when Equal is set, so callers can use it as the position in
  // both cases.
  std::int32_t LastNotAbove = 0;
  bool Equal = false;
};

// Relies on the page's keys ascending. With a length shorter than the full key several entries can
// compare equal, and the result is whichever one the halving meets first, not necessarily the
// leftmost.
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
  // Here every entry up to high is below the key and every later one above it. With keys 10, 20,
  // 30 and key 25, mid 2 moves low to 3, mid 3 moves high to 2, and 2 is returned; key 5 brings
  // high down to 0.
  return {high, false};
}

}  // namespace

std::int32_t InsertPositionInPage(const TIndexKeyLayout& layout, const TPage& page,
                                  const std::uint8_t* key) {
  // The 0 is passed on unclamped, so a key below entry 1 stays distinguishable from one that
  // belongs after it. An equal key yields its own entry's position, with nothing to mark the
  // match.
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
  // An inner entry repeats the smallest key of its child, so equality there only selects the child
  // to descend into.
  out.Found = probe.Equal && page.IsLeaf();
  return out;
}

TPageSearch SeekInPage(const TIndexKeyLayout& layout, const TPage& page, const std::uint8_t* key,
                       bool nearest) {
  const TProbe probe = Probe(layout, page, key, layout.KeyLength);
  const bool leaf = page.IsLeaf();
  TPageSearch out;
  if (probe.Equal) {
    out.Position = probe.LastNotAbove;
    out.Found = leaf;
  } else if (leaf && nearest && probe.LastNotAbove < page.GetKeyCount()) {
    // With leaf keys 10, 20, 30, key 25 rests on 3 and key 5 on 1. Key 35 fails the count test and
    // stays on 3, an entry below the key, with Found false.
    out.Position = probe.LastNotAbove + 1;
  } else {
    out.Position = probe.LastNotAbove < 1 ? 1 : probe.LastNotAbove;
  }
  out.Before = page.GetRecordsBefore(out.Position);
  return out;
}

// The first entry not below the key on a leaf is where a nearest seek rests.
TPageSearch SeekFirstInPage(const TIndexKeyLayout& layout, const TPage& page,
                            const std::uint8_t* key) {
  return SeekInPage(layout, page, key, true);
}

TPageSearch SeekLastInPage(const TIndexKeyLayout& layout, const TPage& page,
                           const std::uint8_t* key) {
  const TProbe probe = Probe(layout, page, key, layout.KeyLength);
  TPageSearch out;
  out.Position = probe.LastNotAbove < 1 ? 1 : probe.LastNotAbove;
  out.Found = probe.Equal && page.IsLeaf();
  out.Before = page.GetRecordsBefore(out.Position);
  return out;
}

TPageSearch SeekInRangePage(const TIndexKeyLayout& layout, const TPage& page,
                            const std::uint8_t* key, bool nearest, const std::uint8_t* endKey) {
  const std::int32_t count = page.GetKeyCount();
  const bool leaf = page.IsLeaf();
  const std::uint32_t length = layout.KeyLength;
  TPageSearch out;
  std::int64_t before = 0;
  for (std::int32_t i = 1; i <= count; ++i) {
    const std::uint8_t* entry = page.GetEntryKey(i);
    const int c = CompareIndexKeys(layout, entry, key, length);
    if (c == 0) {
      out.Position = i;
      out.Found = leaf;
      out.Before = before;
      return out;
    }
    // Equality with the key was tested first, so a matching entry is accepted even beyond endKey.
    // An entry equal to endKey still counts as inside the range.
    const bool aboveEnd = endKey != nullptr && CompareIndexKeys(layout, entry, endKey, length) > 0;
    if (c < 0 && !aboveEnd) {
      if (i == count) {
        out.Position = i;
        out.Before = before;
        return out;
      }
      before += page.GetEntryRecordCount(i);
      continue;
    }
    // Above the key (or past the range's end): a leaf with nearest rests
    // here unless the entry lies beyond the range; else one entry back.
    if (leaf && nearest && !aboveEnd) {
      out.Position = i;
      out.Before = before;
      return out;
    }
    if (i == 1) {
      out.Position = 1;
      out.Before = 0;
      return out;
    }
    out.Position = i - 1;
    // The running sum covers entries 1 to i - 1, but the position steps back onto i - 1. With
    // counts 4, 3, 5 and a stop at i = 3, 7 becomes 4 for position 2.
    out.Before = before - page.GetEntryRecordCount(i - 1);
    return out;
  }
  // Only an empty page gets here; the tree never searches one.
  out.Position = 1;
  return out;
}

TPageSearch LogicalPositionInPage(const TPage& page, std::int64_t n) {
  const std::int32_t count = page.GetKeyCount();
  TPageSearch out;
  if (count < 1) return out;
  if (page.IsLeaf()) {
    // On a leaf of 5 entries, n = 9 is clamped to 5 with Before 4, and Found stays false because
    // the clamp changed n.
    const std::int64_t p = n < 1 ? 1 : (n > count ? count : n);
    out.Position = static_cast<std::int32_t>(p);
    out.Before = p - 1;
    out.Found = p == n;
    return out;
  }
  std::int64_t before = 0;
  for (std::int32_t i = 1; i <= count; ++i) {
    const std::int64_t records = page.GetEntryRecordCount(i);
    // With counts 4, 3, 5 and n = 6, entry 1 reaches only 4 and entry 2 reaches 7, so the result
    // is position 2 with Before 4, leaving the second record of that child. If all counts are 0, a
    // positive n runs to the last entry.
    if (i == count || before + records >= n) {
      out.Position = i;
      out.Before = before;
      return out;
    }
    before += records;
  }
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
