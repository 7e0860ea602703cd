#pragma once

// TDataSetBufferLayout: where the parts of one framework record buffer of a
// cursor data set lie.
//
//   [0, RecordSize)                         the engine record
//   [RecordSize, RecInfoOffset)             calculated fields: per field a
//                                           has-value byte, then its data
//   [RecInfoOffset, RecInfoOffset + 8)      record information:
//                                           bytes 0..3 logical record number
//                                           (int32, native order), byte 4 the
//                                           bookmark flag (0 current, 1 BOF,
//                                           2 EOF, 3 inserted), 5..7 zero
//   [BookmarkOffset, TotalSize)             the bookmark (BookmarkSize bytes)
//
// Invariants (CheckInvariants):
//  1. All sizes are >= 0; RecInfoOffset = RecordSize + CalcFieldsSize.
//  2. BookmarkOffset = RecInfoOffset + 8; TotalSize = BookmarkOffset +
//     BookmarkSize.
//  3. An empty layout (Clear) has every size 0 and TotalSize 0.

#include <cstdint>

#include "framework/data_set.h"

namespace korvel {

class TDataSetBufferLayout {
 public:
  static constexpr int kRecInfoSize = 8;

  // Raises std::invalid_argument for a negative size.
  void Compute(int recordSize, int calcFieldsSize, int bookmarkSize);
  void Clear() noexcept;

  int RecordSize() const { return recordSize_; }
  int CalcFieldsSize() const { return calcFieldsSize_; }
  int BookmarkSize() const { return bookmarkSize_; }
  int RecInfoOffset() const { return recordSize_ + calcFieldsSize_; }
  int BookmarkOffset() const { return RecInfoOffset() + kRecInfoSize; }
  int TotalSize() const { return empty_ ? 0 : BookmarkOffset() + bookmarkSize_; }

  std::uint8_t* CalcArea(std::uint8_t* buffer) const { return buffer + recordSize_; }
  std::uint8_t* Bookmark(std::uint8_t* buffer) const { return buffer + BookmarkOffset(); }
  const std::uint8_t* Bookmark(const std::uint8_t* buffer) const { return buffer + BookmarkOffset(); }

  std::int32_t RecordNumber(const std::uint8_t* buffer) const;
  void SetRecordNumber(std::uint8_t* buffer, std::int32_t recordNumber) const;
  TBookmarkFlag BookmarkFlag(const std::uint8_t* buffer) const;
  void SetBookmarkFlag(std::uint8_t* buffer, TBookmarkFlag flag) const;
  // Zeroes the calculated-field area.
  void ClearCalcArea(std::uint8_t* buffer) const;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;
  // Also checks one buffer: its spare record-information bytes are zero
  // and its bookmark flag is one of the four.
  void CheckBuffer(const std::uint8_t* buffer) const;

 private:
  int recordSize_ = 0;
  int calcFieldsSize_ = 0;
  int bookmarkSize_ = 0;
  bool empty_ = true;
};

}  // namespace korvel
