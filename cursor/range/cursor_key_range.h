#pragma once

// TCursorKeyRange: the key range a cursor shows of its current index. It
// owns the range's two keys (each either closed, holding a key of the
// current index, or open), whether a range is set at all, and the range's
// bounds: the logical numbers of its first and last key in the index
// (natural order and an unranged index: 1..the records shown).
//
// The range keeps no index: the caller passes the current index's key
// layout and length wherever keys are compared or copied. Navigation reads
// the bounds; the filters read whether a range is set and ask whether a
// key lies inside it.
//
// Invariants (CheckInvariants):
//  1. First and Last are not negative.
//  2. No range set: both ends are open.
//  3. An open end's key bytes are all zero.
//  4. A closed end's key bytes past the length it was taken with are zero:
//     the key rooms are sized for the longest key, and taking a key touches
//     only the bytes the new and the previous key take.
//  5. A closed end has its key room. A room is made when its end is first
//     closed (most cursors never set a range, and a statement opens many
//     cursors); an end without one reads as all zero.

#include <array>
#include <cstdint>
#include <memory>

#include "cursor/keys/index_key_layout.h"
#include "storage/format/table_format.h"

namespace korvel {

class TCursorKeyRange {
 public:
  using TKey = std::array<std::uint8_t, kMaxKeySize + kKeySuffixSize>;

  bool Active() const { return active_; }
  std::int32_t First() const { return first_; }
  std::int32_t Last() const { return last_; }
  // The closed ends' keys; null for an open end.
  const std::uint8_t* StartKey() const { return startOpen_ ? nullptr : startKey_->data(); }
  const std::uint8_t* EndKey() const { return endOpen_ ? nullptr : endKey_->data(); }
  // The key buffers themselves (sized for any key), to read.
  const TKey& StartKeyBuffer() const { return startKey_ ? *startKey_ : kNoKey; }
  const TKey& EndKeyBuffer() const { return endKey_ ? *endKey_ : kNoKey; }

  // A range from low to high (keyLength bytes each); a null end is open.
  // Either end may be this range's own key (one end set anew, the other
  // kept).
  void Set(const std::uint8_t* low, const std::uint8_t* high, std::uint32_t keyLength);
  // No range: both ends open, bounds first..last.
  void Clear(std::int32_t first, std::int32_t last);
  // Bounds as the caller counted them (a range that ends before it starts
  // is empty: 0..0 after Normalize).
  void SetBounds(std::int32_t first, std::int32_t last);
  void SetBoundsNormalized(std::int64_t first, std::int64_t last);
  // State set as a whole by positioning work; clearing the flag opens both
  // ends.
  void Assign(std::int32_t first, std::int32_t last, bool active);

  // The records between the bounds (0 when either bound is not positive).
  std::int32_t Count() const;
  bool ContainsLogical(std::int64_t n) const { return n >= first_ && n <= last_; }
  // Where a key of the current index lies: -1 before a closed start, 1
  // after a closed end, 0 inside (always 0 without a range).
  int Place(const TIndexKeyLayout& layout, const std::uint8_t* key,
            std::uint32_t keyLength) const;
  bool Contains(const TIndexKeyLayout& layout, const std::uint8_t* key,
                std::uint32_t keyLength) const {
    return Place(layout, key, keyLength) == 0;
  }

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  // What an end without a key room reads as.
  static const TKey kNoKey;

  std::unique_ptr<TKey> startKey_;
  std::unique_ptr<TKey> endKey_;
  // Bytes of each key that may be other than zero (invariants 3 and 4).
  std::uint32_t startUsed_ = 0;
  std::uint32_t endUsed_ = 0;
  bool startOpen_ = true;
  bool endOpen_ = true;
  bool active_ = false;
  std::int32_t first_ = 0;
  std::int32_t last_ = 0;
};

}  // namespace korvel
