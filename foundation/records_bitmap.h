#pragma once

// A growable set of physical record numbers, one bit per record, numbered
// from 1. Record n is bit (n - 1) % 32 of word (n - 1) / 32, least significant
// bit first.
//
// Invariants (CheckInvariants asserts them):
//  1. Size() >= 0; the word count is Size() rounded up to whole 32-bit words,
//     the capacity is that many words in bits, the remainder is Size() % 32.
//  2. Storage exists exactly when Size() > 0; its byte size is a whole number
//     of words and at least the word count (it only grows, 0 frees it).
//  3. No bits past Size(): the bits of the last word above the remainder are
//     0, and so is every stored word beyond the word count. The word-wise
//     operations and searches rely on it to ignore the tail, and a bitmap that
//     grows again shows the new records clear.

#include <bit>
#include <cstdint>
#include <type_traits>

namespace korvel {

class TRecordsBitmap {
 public:
  TRecordsBitmap() = default;
  ~TRecordsBitmap();
  TRecordsBitmap(const TRecordsBitmap& other);
  TRecordsBitmap& operator=(const TRecordsBitmap& other);
  TRecordsBitmap(TRecordsBitmap&& other) noexcept;
  TRecordsBitmap& operator=(TRecordsBitmap&& other) noexcept;

  std::int32_t Size() const { return size_; }
  // Sets the number of record bits. Bits 1..n keep their values; on a shrink
  // the bits above n are cleared, so growing again shows them clear. The
  // storage only grows (0 frees it). A negative n throws std::invalid_argument.
  void SetSize(std::int32_t n);

  // Record numbers outside 1..Size() are not in the set: GetBit gives false
  // and SetBit / ClearBit change nothing. The bitmap never grows on its own;
  // callers that track growing tables call SetSize first.
  bool GetBit(std::int32_t n) const;
  void SetBit(std::int32_t n);
  void ClearBit(std::int32_t n);

  std::int32_t CountSetBits() const;

  // Moves `position` to the count-th set record after it (FindNext; position 0
  // is before the first record) or before it (FindPrior; a position beyond the
  // end counts down from Size()). False, with position unchanged, when fewer
  // than `count` set records lie that way or when count < 1.
  bool FindNext(std::int32_t& position, std::int32_t count = 1) const;
  bool FindPrior(std::int32_t& position, std::int32_t count = 1) const;

  // Calls visit(n) for every set record n > after, in ascending order, a
  // 64-bit word at a time: the way to walk a whole set (FindNext costs a call
  // and a search per record). A visitor that returns bool stops the walk by
  // returning false. The bitmap must not change during the walk.
  template <class Visit>
  void ForEachSetRecord(Visit&& visit, std::int32_t after = 0) const;

  // this := this AND other / this OR other, over this bitmap's Size(): records
  // beyond other's Size() count as clear, and other's records beyond this
  // Size() are ignored.
  void IntersectWith(const TRecordsBitmap& other);
  void UnionWith(const TRecordsBitmap& other);
  // Flips / sets every record 1..Size().
  void InvertAll();
  void SetAll();
  // Clears every record.
  void ClearAll();
  void Clear() { ClearAll(); }
  // Takes other's Size() and bits.
  void Assign(const TRecordsBitmap& other);

  // Throws std::logic_error naming the first invariant above that does not
  // hold. For tests and debug checks.
  void CheckInvariants() const;

 private:
  void MaskTail();
  // Visits the set bits of one word whose bit 0 is record `first`; false
  // when the visitor asked to stop.
  template <class Visit, class Word>
  static bool VisitWord(Visit& visit, Word bits, std::int32_t first);

  std::uint32_t* words_ = nullptr;
  std::int64_t storageBytes_ = 0;  // may exceed wordCount_ * 4 after a shrink
  std::int32_t size_ = 0;
  std::int64_t capacity_ = 0;      // size_ rounded up to whole words, in bits
  std::int32_t remainder_ = 0;     // used bits of the last word; 0 when full
  std::int32_t wordCount_ = 0;
};

template <class Visit, class Word>
bool TRecordsBitmap::VisitWord(Visit& visit, Word bits, std::int32_t first) {
  if (bits == static_cast<Word>(~Word{0})) {
    // A full word needs no bit search: a counted loop the compiler can unroll.
    for (int i = 0; i < static_cast<int>(sizeof(Word) * 8); ++i) {
      if constexpr (std::is_same_v<std::invoke_result_t<Visit&, std::int32_t>, bool>) {
        if (!visit(first + i)) return false;
      } else {
        visit(first + i);
      }
    }
    return true;
  }
  while (bits != 0) {
    const std::int32_t n = first + std::countr_zero(bits);
    bits &= bits - 1;
    if constexpr (std::is_same_v<std::invoke_result_t<Visit&, std::int32_t>, bool>) {
      if (!visit(n)) return false;
    } else {
      visit(n);
    }
  }
  return true;
}

template <class Visit>
void TRecordsBitmap::ForEachSetRecord(Visit&& visit, std::int32_t after) const {
  // Record after + 1 is bit index `after`.
  const std::int32_t start = after < 0 ? 0 : after;
  if (start >= size_) return;
  std::int32_t w = start / 32;
  if (!VisitWord(visit, words_[w] & (~std::uint32_t{0} << (start % 32)), w * 32 + 1)) return;
  // Two stored words make one 64-bit word, the lower word in the low half.
  for (++w; w + 1 < wordCount_; w += 2) {
    const std::uint64_t bits = words_[w] | (std::uint64_t{words_[w + 1]} << 32);
    if (!VisitWord(visit, bits, w * 32 + 1)) return;
  }
  if (w < wordCount_) VisitWord(visit, words_[w], w * 32 + 1);
}

}  // namespace korvel
