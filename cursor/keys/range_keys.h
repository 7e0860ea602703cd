#pragma once

// Key construction for ranges and searches: the lowest and highest key of
// an index, prefix keys widened to every key that starts with them, the key
// next above or below a value in index order, and the pair of keys that a
// comparison of the index's first field admits.
//
// Keys are in the form TIndexKeyLayout describes. Descending order is not in
// the key bytes, so "lowest" and "highest" below always mean index order:
// for each byte position of a key
//   - a null byte or a value byte of an ascending non-string field runs
//     from 0 (lowest) to 255 (highest), of a descending one from 255 to 0;
//   - a value byte of an ascending string field runs from the collation's
//     first character to its last (the layout's sort order; the identity
//     with no sort order), of a descending one the other way round;
//   - the suffix of a non-unique key runs from 0 to 255.
// The full-text key's flag byte and field number run from 0 to 255, its
// word (bytes 3-63) like an ascending string and its RecordID from 0 to 255.
//
// Stepping treats the bytes of a key as digits of those orders, so the next
// key above a value exists also for strings whose collation differs from
// the byte order. Every loop here is bounded: a step that runs past the
// top (or bottom) of the index reports it, and the range it was for is
// empty.
//
// Key buffers are spans of at least the layout's key length (the cursor's
// buffers hold kKeyBufferSize bytes); a shorter one, or a position beyond
// the key, throws std::out_of_range.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "cursor/keys/index_key_layout.h"

namespace korvel {

// Comparison operators of a range condition on an index's first field.
enum class TRangeOperator : std::uint8_t {
  Equal = 3,
  NotEqual = 4,
  Greater = 5,
  Less = 6,
  GreaterOrEqual = 7,
  LessOrEqual = 8,
  // The caller hands over both keys ready made.
  ReadyPair = 33,
  ReadyPairAlt = 34,
};

class TRangeKeys {
 public:
  // The layout (and its sort order) must outlive this object. A sort order
  // that is not a permutation of the byte values throws
  // std::invalid_argument.
  explicit TRangeKeys(const TIndexKeyLayout& layout);

  const TIndexKeyLayout& Layout() const { return layout_; }

  // ---- Collation helpers (the layout's locale and sort order).
  // Entry i of the sort order (entry 0 the lowest character).
  std::uint8_t CollationEntry(std::uint8_t i) const { return order_[i]; }
  // The character's place in the sort order.
  std::uint8_t CollationRank(std::uint8_t c) const { return rank_[c]; }
  // The first character after (before) c in the sort order that compares
  // different from c under the locale; the last (first) entry when none
  // does.
  std::uint8_t NextCollationChar(std::uint8_t c) const;
  std::uint8_t PreviousCollationChar(std::uint8_t c) const;
  // c compares equal under the locale to the first (last) entry.
  bool IsLowestCollationChar(std::uint8_t c) const;
  bool IsHighestCollationChar(std::uint8_t c) const;

  // ---- Whole keys and prefixes.
  // Every byte of the key at its lowest (highest) value.
  void FillLowestKey(std::span<std::uint8_t> key) const;
  void FillHighestKey(std::span<std::uint8_t> key) const;
  // Keeps the first `position` bytes and sets every later byte to its
  // lowest (highest) value: the smallest (largest) key that starts with the
  // kept bytes. Full text: the position counts as for a field whose null
  // byte were byte 2, i.e. 1 + the word characters kept; the word bytes
  // from there (at least from byte 3) and the RecordID are filled, the flag
  // and the field number are kept.
  void FillLowFrom(std::span<std::uint8_t> key, std::uint32_t position) const;
  void FillHighFrom(std::span<std::uint8_t> key, std::uint32_t position) const;

  // ---- Stepping (positions are byte offsets in the key).
  // Steps the key to the next value in index order at byte `position`,
  // carrying towards the front; byte 0 is never stepped. False when the
  // carry runs past byte 1: there is no next value, and bytes [0, length)
  // are set to their highest values.
  [[nodiscard]] bool IncrementKey(std::span<std::uint8_t> key, std::uint32_t position,
                                  std::uint32_t length) const;
  // The mirror image: false on running below byte 1, bytes [0, length) set
  // to their lowest values.
  [[nodiscard]] bool DecrementKey(std::span<std::uint8_t> key, std::uint32_t position,
                                  std::uint32_t length) const;
  // Makes key the smallest key above valueKey on its first `keep` bytes
  // (key and valueKey may be the same buffer). A non-string field steps at
  // byte `keep`, a string field at its last kept character (byte keep - 1),
  // or, when the kept characters end early, at the end of the text. Under a
  // locale a string step repeats (bounded) until the key compares above the
  // value. False when no key is above: the range it bounds is empty.
  [[nodiscard]] bool NextKeyAbove(std::span<std::uint8_t> key,
                                  std::span<const std::uint8_t> valueKey, std::uint32_t keep,
                                  bool isString) const;
  // The same downwards: the largest key below the value.
  [[nodiscard]] bool NextKeyBelow(std::span<std::uint8_t> key,
                                  std::span<const std::uint8_t> valueKey, std::uint32_t keep,
                                  bool isString) const;

  // The [lowKey, highKey] pair (inclusive, index order) of the keys whose
  // first field meets `op` against the value. On entry lowKey holds the
  // value's segment (null byte and key bytes; for full text the flag, the
  // field number and the word). partialLength > 0 compares that many
  // leading characters; fieldKeySize is the first field's key size (61 for
  // the full-text word). The operators compare values, so on a descending
  // field "greater" covers the keys that sort before the value. NULL is
  // below every value; greater and less (and the "or equal" forms with a
  // value) leave NULL keys out unless keepNulls is set or the field is a
  // string. A non-string NULL value makes the "or equal" forms equal.
  // NotEqual gives the range of the equal keys (the caller takes what is
  // outside), except that a NULL value gives the non-NULL keys. ReadyPair
  // only exchanges the keys on a descending field.
  // False when the range is empty: then lowKey is the highest key and
  // highKey the lowest, so low > high for every reader.
  [[nodiscard]] bool BuildRangeKey(TRangeOperator op, std::uint8_t dataType, bool keepNulls,
                                   bool valueIsNull, std::span<std::uint8_t> highKey,
                                   std::span<std::uint8_t> lowKey, std::uint32_t partialLength,
                                   std::uint32_t fieldKeySize) const;

 private:
  // How one byte position of a key orders its values.
  enum ByteKind : std::uint8_t {
    kPlain,
    kPlainDescending,
    kNull,  // a field's null byte: 0 or 1
    kNullDescending,
    kText,
    kTextDescending
  };

  ByteKind KindAt(std::uint32_t i) const { return kinds_[i]; }
  std::uint8_t LowestAt(std::uint32_t i) const;
  std::uint8_t HighestAt(std::uint32_t i) const;
  bool IsHighestAt(std::uint32_t i, std::uint8_t b) const;
  bool IsLowestAt(std::uint32_t i, std::uint8_t b) const;
  void CheckBuffer(std::span<const std::uint8_t> key) const;
  void FillFrom(std::span<std::uint8_t> key, std::uint32_t from, std::uint32_t to,
                bool highest) const;
  // The byte that was stepped, or -1 when the carry ran past byte 1.
  int Step(std::span<std::uint8_t> key, std::uint32_t position, std::uint32_t length,
           bool up) const;
  bool NextKey(std::span<std::uint8_t> key, std::span<const std::uint8_t> valueKey,
               std::uint32_t keep, bool isString, bool above) const;
  // After a step found no key beyond the value: the NULL keys when the step
  // went towards them and they count, else the empty range (false).
  bool NoKeyBeyond(bool towardsNulls, bool nullsStay, bool valueIsNull,
                   std::span<std::uint8_t> highKey, std::span<std::uint8_t> lowKey) const;
  void MakeEmptyRange(std::span<std::uint8_t> highKey, std::span<std::uint8_t> lowKey) const;

  const TIndexKeyLayout& layout_;
  TCollationOrder order_{};
  TCollationOrder rank_{};
  std::vector<ByteKind> kinds_;
};

}  // namespace korvel
