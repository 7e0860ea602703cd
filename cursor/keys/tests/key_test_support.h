/*
 * Builds index key layouts and raw key buffers by hand, so a test can name every byte it expects.
 * MakeLayout packs the given segments back to back, the Put helpers write a segment at the offset
 * that packing yields, and Compare orders two finished keys under the same layout.
 */
#pragma once

// Layouts and keys for the key-construction tests, made by hand so a test
// states exactly the bytes it means.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/keys/index_key_layout.h"
#include "foundation/ordered_keys.h"
#include "storage/format/table_format.h"

namespace korvel::keys_test {

using TKey = std::vector<std::uint8_t>;

struct SegmentSpec {
  std::uint8_t DataType;
  std::uint16_t KeySize;
  bool Descending = false;
};

// Each segment takes a null byte plus its key bytes: {string 5, integer 4} lands at offsets 0 and
// 6, and a non-unique layout then ends at 6 + 5 + 4 = 15. The layout keeps the order pointer, so
// the table must outlive it.
inline TIndexKeyLayout MakeLayout(const std::vector<SegmentSpec>& specs, bool unique = true,
                                  std::uint32_t locale = 0,
                                  const TCollationOrder* order = nullptr) {
  TIndexKeyLayout layout;
  layout.Slot = 1;
  layout.Unique = unique;
  layout.LocaleId = locale;
  layout.SortOrder = order;
  std::uint16_t at = 0;
  std::int16_t number = 1;
  for (const SegmentSpec& s : specs) {
    TKeySegment seg;
    seg.Offset = at;
    seg.KeySize = s.KeySize;
    seg.FieldNumber = number++;
    seg.DataType = s.DataType;
    seg.IsString = s.DataType == field_type::kString;
    seg.Descending = s.Descending;
    layout.Segments.push_back(seg);
    at = static_cast<std::uint16_t>(at + 1 + s.KeySize);
  }
  layout.KeyLength = static_cast<std::uint16_t>(at + (unique ? 0 : kKeySuffixSize));
  return layout;
}

inline TIndexKeyLayout FullTextLayout(std::uint32_t locale = 0,
                                      const TCollationOrder* order = nullptr) {
  TIndexKeyLayout layout;
  layout.Slot = kFullTextSlot;
  layout.FullText = true;
  layout.KeyLength = kFullTextKeySize;
  layout.LocaleId = locale;
  layout.SortOrder = order;
  return layout;
}

// The 0xAB filler reveals which bytes a call left alone.
inline TKey Buffer() { return TKey(kKeyBufferSize, 0xAB); }

// Writes one segment's null byte and key bytes at `offset`.
inline void PutInt(TKey& key, std::size_t offset, std::int32_t v) {
  key[offset] = 1;
  IntegerKey(v, key.data() + offset + 1);
}
inline void PutNull(TKey& key, std::size_t offset, std::size_t keySize) {
  key[offset] = 0;
  std::memset(key.data() + offset + 1, 0, keySize);
}
inline void PutText(TKey& key, std::size_t offset, std::size_t keySize, const std::string& text) {
  key[offset] = 1;
  std::memset(key.data() + offset + 1, 0, keySize);
  // Copying at most keySize - 1 characters leaves a closing zero even when the text is cut. A
  // keySize of 0 would wrap the subtraction.
  std::memcpy(key.data() + offset + 1, text.data(), std::min(text.size(), keySize - 1));
}

inline int Compare(const TIndexKeyLayout& layout, const TKey& a, const TKey& b) {
  return CompareIndexKeys(layout, a.data(), b.data(), layout.KeyLength);
}

}  // namespace korvel::keys_test
