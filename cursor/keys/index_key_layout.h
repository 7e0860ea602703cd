#pragma once

// The layout of one index's keys as comparison, key building and key
// stepping see it, and the comparison of two keys in index order.
//
// A key is, for each key field in order, one null byte (0 NULL, 1 a value)
// and the field's key bytes (the field's key size: 8 for BCD, else its
// stored size; RecordID 4, RecordHash 16). A key of a non-unique index ends
// with 4 more bytes, the record's RecordID in key form, that make it unique.
// Descending order is not in the key bytes: the comparison reverses a
// descending field's null byte and value.
//
// The full-text key (slot 31) is 68 bytes: a flag byte, the field number in
// 2 bytes (most significant first), a 61-byte word and the 4-byte RecordID.
//
// Invariants of a layout (CheckInvariants):
//  1. Segments are contiguous from offset 0: each starts where the previous
//     one ended (its offset + 1 + key size); the key length is the end of
//     the last one, plus 4 when the index is not unique.
//  2. The full-text layout has no segments and a key length of 68.
//  3. A sort order, when given, is a permutation of the 256 byte values.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "storage/format/table_format.h"

namespace korvel {

using TCollationOrder = std::array<std::uint8_t, 256>;

struct TKeySegment {
  std::uint16_t Offset = 0;   // of the null byte within the key
  std::uint16_t KeySize = 0;  // value bytes after the null byte
  std::int16_t FieldNumber = 0;
  std::uint8_t DataType = 0;
  bool IsString = false;
  bool Descending = false;
};

struct TIndexKeyLayout {
  std::uint8_t Slot = 0;
  std::uint16_t KeyLength = 0;  // suffix included
  bool Unique = true;
  bool FullText = false;
  bool CaseInsensitive = false;
  // 0: byte-wise comparison of every field.
  std::uint32_t LocaleId = 0;
  // The locale's 256-byte character order (entry 0 the lowest character),
  // for key construction; null with locale 0 (the identity order).
  const TCollationOrder* SortOrder = nullptr;
  std::vector<TKeySegment> Segments;

  // Bytes of the key fields without the unique suffix.
  std::uint16_t FieldBytes() const {
    return Segments.empty() ? 0
                            : static_cast<std::uint16_t>(Segments.back().Offset + 1 +
                                                         Segments.back().KeySize);
  }
  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;
};

// The layout of index `slot` of a table with these fields (field n at
// fields[n - 1]); KORVEL_INVALIDIDXDESC for a key field that is not among
// them, KORVEL_INVALIDKEY when the segments do not add up to the stored key
// size. A sort order that is not a permutation gives KORVEL_INVALIDKEY too.
[[nodiscard]] ErrorCode MakeKeyLayout(std::uint8_t slot, const IndexDescriptor& index,
                                      std::span<const FieldDescriptor> fields,
                                      std::uint32_t localeId, const TCollationOrder* sortOrder,
                                      TIndexKeyLayout& layout);

// True when the order holds every byte value exactly once.
bool IsPermutation(const TCollationOrder& order);

// -1, 0 or 1 for entryKey below, equal to or above searchKey in index
// order over their first `length` bytes. Full text: flag and field number
// byte-wise, the word by the locale's collation, the RecordID byte-wise.
// Other indexes, field by field while bytes remain: a string field under a
// locale compares its null byte byte-wise and its value by the collation,
// every other field byte-wise (null byte and value); a descending field
// reverses the result. Bytes left after the last field (the suffix)
// compare byte-wise ascending.
// CompareIndexKeys over the whole key length orders keys of this layout
// exactly as memcmp over that length does: no full-text key, no
// descending field, no string field compared by a locale's collation.
bool ComparesBytewise(const TIndexKeyLayout& layout);

int CompareIndexKeys(const TIndexKeyLayout& layout, const std::uint8_t* entryKey,
                     const std::uint8_t* searchKey, std::uint32_t length);

}  // namespace korvel
