/*
 * Describes where the parts of one record buffer lie: record data, calculated fields, record
 * information, then bookmark. Compute sets the sizes and the accessors derive their offsets from
 * them, so a buffer must be used with the layout it was allocated for. For a 100-byte record with
 * 20 bytes of calculated fields, the record number is at 120 and the bookmark flag at 124.
 */
#include "components/datasets/buffer_layout.h"

#include <cstring>
#include <stdexcept>

namespace korvel {

void TDataSetBufferLayout::Compute(int recordSize, int calcFieldsSize, int bookmarkSize) {
  // Checked before anything is assigned, so a throw leaves the previous layout intact.
  if (recordSize < 0 || calcFieldsSize < 0 || bookmarkSize < 0) {
    throw std::invalid_argument("buffer layout: negative size");
  }
  recordSize_ = recordSize;
  calcFieldsSize_ = calcFieldsSize;
  bookmarkSize_ = bookmarkSize;
  empty_ = false;
}

void TDataSetBufferLayout::Clear() noexcept {
  recordSize_ = 0;
  calcFieldsSize_ = 0;
  bookmarkSize_ = 0;
  empty_ = true;
}

std::int32_t TDataSetBufferLayout::RecordNumber(const std::uint8_t* buffer) const {
  std::int32_t number = 0;
  // Copied bytewise because the offset depends on the record size and need not be aligned for a
  // 32-bit read.
  std::memcpy(&number, buffer + RecInfoOffset(), sizeof number);
  return number;
}

void TDataSetBufferLayout::SetRecordNumber(std::uint8_t* buffer, std::int32_t recordNumber) const {
  std::memcpy(buffer + RecInfoOffset(), &recordNumber, sizeof recordNumber);
}

TBookmarkFlag TDataSetBufferLayout::BookmarkFlag(const std::uint8_t* buffer) const {
  return static_cast<TBookmarkFlag>(buffer[RecInfoOffset() + 4]);
}

void TDataSetBufferLayout::SetBookmarkFlag(std::uint8_t* buffer, TBookmarkFlag flag) const {
  buffer[RecInfoOffset() + 4] = static_cast<std::uint8_t>(flag);
}

void TDataSetBufferLayout::ClearCalcArea(std::uint8_t* buffer) const {
  if (calcFieldsSize_ > 0) std::memset(buffer + recordSize_, 0, static_cast<std::size_t>(calcFieldsSize_));
}

void TDataSetBufferLayout::CheckInvariants() const {
  if (recordSize_ < 0 || calcFieldsSize_ < 0 || bookmarkSize_ < 0) {
    throw std::logic_error("buffer layout: negative size");
  }
  if (RecInfoOffset() != recordSize_ + calcFieldsSize_ || BookmarkOffset() != RecInfoOffset() + kRecInfoSize) {
    throw std::logic_error("buffer layout: offsets out of order");
  }
  if (empty_) {
    if (recordSize_ != 0 || calcFieldsSize_ != 0 || bookmarkSize_ != 0 || TotalSize() != 0) {
      throw std::logic_error("buffer layout: an empty layout has sizes");
    }
  } else if (TotalSize() != BookmarkOffset() + bookmarkSize_) {
    throw std::logic_error("buffer layout: total size is not the sum of its parts");
  }
}

void TDataSetBufferLayout::CheckBuffer(const std::uint8_t* buffer) const {
  CheckInvariants();
  // An empty layout has a total size of zero, so there are no bytes to read.
  if (empty_) return;
  const std::uint8_t flag = buffer[RecInfoOffset() + 4];
  if (flag > static_cast<std::uint8_t>(TBookmarkFlag::bfInserted)) {
    throw std::logic_error("buffer layout: bookmark flag out of range");
  }
  // The setters leave the bytes after the flag alone, so whoever prepares a buffer must zero them
  // for this check to pass.
  for (int i = 5; i < kRecInfoSize; ++i) {
    if (buffer[RecInfoOffset() + i] != 0) throw std::logic_error("buffer layout: spare record-information byte set");
  }
}

}  // namespace korvel
