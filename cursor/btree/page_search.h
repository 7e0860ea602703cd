#pragma once

// Searches inside one index page. Entries are numbered from 1; every
// search here takes a page with at least one entry (the tree raises 8965
// for an empty page before it searches). Comparisons are CompareIndexKeys
// over `length` bytes (the layout's key length unless given).
//
// The binary searches start with low 1 and high the entry count, probe
// (low + high) / 2 and stop on an equal entry; they differ in where the
// position rests when the key is absent:
//
//   search                  position when absent
//   FindInPage              last entry not above the key, else 1; found
//                           only on a leaf
//   SeekInPage              leaf with nearest: first entry above the key
//                           when one exists; else last not above, else 1
//   SeekFirstInPage         leaf: first entry not below the key when one
//                           exists; inner: last not above, else 1
//   SeekLastInPage          last entry not above the key, else 1
//   InsertPositionInPage    last entry not above the key, 0 below all
//   DeletePositionInPage    last entry not above the key, else 1
//
// `Before` is the records before the position (TPage::GetRecordsBefore):
// what a descent adds to its running logical number.

#include <cstdint>

#include "cursor/keys/index_key_layout.h"

namespace korvel {

class TPage;

struct TPageSearch {
  std::int32_t Position = 0;
  bool Found = false;
  std::int64_t Before = 0;
};

TPageSearch FindInPage(const TIndexKeyLayout& layout, const TPage& page, const std::uint8_t* key,
                       std::uint32_t length);
TPageSearch SeekInPage(const TIndexKeyLayout& layout, const TPage& page, const std::uint8_t* key,
                       bool nearest);
TPageSearch SeekFirstInPage(const TIndexKeyLayout& layout, const TPage& page,
                            const std::uint8_t* key);
TPageSearch SeekLastInPage(const TIndexKeyLayout& layout, const TPage& page,
                           const std::uint8_t* key);
std::int32_t InsertPositionInPage(const TIndexKeyLayout& layout, const TPage& page,
                                  const std::uint8_t* key);
std::int32_t DeletePositionInPage(const TIndexKeyLayout& layout, const TPage& page,
                                  const std::uint8_t* key);

// The range-bounded scan from entry 1 (linear, accumulating counts). On an
// inner page an equal entry ends the scan there; an entry below the key
// ends it there when it is the last, else adds its count and moves on; an
// entry above the key or above endKey ends it one entry back (unless at
// entry 1), taking that entry's count off again. On a leaf an equal entry
// is found; an entry below the key ends it there when it is the last, else
// adds 1; an entry above the key ends it there with nearest, else one back
// (unless at 1); an entry above endKey ends it one back in the same way.
TPageSearch SeekInRangePage(const TIndexKeyLayout& layout, const TPage& page,
                            const std::uint8_t* key, bool nearest, const std::uint8_t* endKey);

// The logical-number scan from entry 1 (linear, accumulating counts): the
// entry holding the n-th record of the page's subtree (n 1-based), i.e.
// the last entry whose first record's number is not above n; Found when
// that number equals n on a leaf. For n beyond the page's records the last
// entry. Without key counts every inner entry counts 0.
TPageSearch LogicalPositionInPage(const TPage& page, std::int64_t n);

// Entry 1 (nothing before it) and the last entry (the records before it).
TPageSearch FirstEntryOfPage(const TPage& page);
TPageSearch LastEntryOfPage(const TPage& page);

}  // namespace korvel
