#pragma once

// A growable set of physical record numbers, one bit per record, numbered
// from 1. Record n is bit (n - 1) % 32 of word (n - 1) / 32, least significant
// bit first. Bits above Size() are always 0, which lets the word-wise
// operations and searches ignore the tail.

#include <cstdint>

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

 private:
  void MaskTail();

  std::uint32_t* words_ = nullptr;
  std::int64_t storageBytes_ = 0;  // may exceed wordCount_ * 4 after a shrink
  std::int32_t size_ = 0;
  std::int64_t capacity_ = 0;      // size_ rounded up to whole words, in bits
  std::int32_t remainder_ = 0;     // used bits of the last word; 0 when full
  std::int32_t wordCount_ = 0;
};

}  // namespace korvel
