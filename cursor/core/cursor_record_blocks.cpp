// The face's record blocks: each goes to the cursor's table side, the
// local one's to TRecordBlocks (blocks/record_blocks.h), the remote one's
// to the server's block requests.

#include "cursor/core/cursor_table_side.h"
#include "cursor/core/data_cursor.h"

namespace korvel {

// The caller owns both arrays and sizes them for the full count, not for the records found. A
// remote read's TakeRemoteBlock zeroes count entries of each before copying: with count 10 and
// 64-byte records, 640 bytes of records are written even if three came back. A count of zero or
// less leaves both untouched there.
TBlockRead TDataCursor::ReadFirstRecordBlock(std::int32_t count, std::uint8_t* records,
                                             std::uint8_t* bookmarks) {
  return side_->ReadFirstRecordBlock(count, records, bookmarks);
}

TBlockRead TDataCursor::ReadNextRecordBlock(std::int32_t count, std::uint8_t* records,
                                            std::uint8_t* bookmarks) {
  return side_->ReadNextRecordBlock(count, records, bookmarks);
}

TBlockRead TDataCursor::ReadPriorRecordBlock(std::int32_t count, std::uint8_t* records,
                                             std::uint8_t* bookmarks) {
  return side_->ReadPriorRecordBlock(count, records, bookmarks);
}

TBlockRead TDataCursor::ReadLastRecordBlock(std::int32_t count, std::uint8_t* records,
                                            std::uint8_t* bookmarks) {
  return side_->ReadLastRecordBlock(count, records, bookmarks);
}

// The record number comes before the count; both are 32-bit integers, so swapped arguments would
// still compile.
TBlockRead TDataCursor::ReadAbsoluteRecordBlock(std::int32_t recordNumber, std::int32_t count,
                                                std::uint8_t* records, std::uint8_t* bookmarks) {
  return side_->ReadAbsoluteRecordBlock(recordNumber, count, records, bookmarks);
}

TBlockRead TDataCursor::ReadBookmarkRecordBlock(std::int32_t offset, const std::uint8_t* bookmark,
                                                bool returnToBookmark, std::int32_t count,
                                                std::uint8_t* records, std::uint8_t* bookmarks) {
  return side_->ReadBookmarkRecordBlock(offset, bookmark, returnToBookmark, count, records,
                                        bookmarks);
}

// No TBlockRead comes back, so the caller learns the outcome only through its two arrays. Unlike
// in DeleteRecordBlock, the bookmarks are not const, so they may be rewritten.
void TDataCursor::RefreshRecordBlock(std::int32_t count, std::uint8_t* records,
                                     std::uint8_t* bookmarks) {
  side_->RefreshRecordBlock(count, records, bookmarks);
}

// The span does not own its values: the caller keeps them alive until the call returns. Unlike
// AppendRecord, this makes no RequireWritable call before handing over.
std::int32_t TDataCursor::AddRecordBlock(std::span<const TBlockFieldValue> values,
                                         std::uint8_t* bookmarkOut, std::uint8_t* record) {
  return side_->AddRecordBlock(values, bookmarkOut, record);
}

std::int32_t TDataCursor::UpdateRecordBlock(std::span<const TBlockFieldValue> values,
                                            const std::uint8_t* bookmark, std::uint8_t* record) {
  return side_->UpdateRecordBlock(values, bookmark, record);
}

// The bookmarks are input only, packed one after another, count of them; records is the writable
// array.
std::int32_t TDataCursor::DeleteRecordBlock(std::int32_t count, const std::uint8_t* bookmarks,
                                            std::uint8_t* records) {
  return side_->DeleteRecordBlock(count, bookmarks, records);
}

}  // namespace korvel
