// The face's record blocks: a local cursor's go to TRecordBlocks
// (blocks/record_blocks.h); a remote cursor's are the server's block
// requests, whose answers are copied into the caller's arrays, after which
// this cursor stands where the server's cursor stands.

#include <algorithm>
#include <cstring>
#include <vector>

#include "cursor/blocks/record_blocks.h"
#include "cursor/core/data_cursor.h"
#include "cursor/remote/remote_cursor.h"
#include "storage/engine/request_codes.h"

namespace korvel {

namespace {

std::size_t Entries(std::int32_t count) { return static_cast<std::size_t>(std::max(count, 0)); }

}  // namespace

// The arrays of a remote read: the client sizes its own, this copies
// `count` entries of each into the caller's.
TBlockRead TDataCursor::TakeRemoteBlock(std::int32_t count, const TBlockRead& read,
                                        const std::vector<std::uint8_t>& gotRecords,
                                        const std::vector<std::uint8_t>& gotBookmarks,
                                        std::uint8_t* records, std::uint8_t* bookmarks) {
  const std::size_t n = Entries(count);
  const std::size_t recordBytes = n * RecordSize();
  const std::size_t markBytes = n * static_cast<std::size_t>(GetBookmarkSize());
  if (n > 0) {
    std::memset(records, 0, recordBytes);
    std::memset(bookmarks, 0, markBytes);
    std::copy_n(gotRecords.begin(), std::min(recordBytes, gotRecords.size()), records);
    std::copy_n(gotBookmarks.begin(), std::min(markBytes, gotBookmarks.size()), bookmarks);
  }
  ApplyRemoteState();
  return read;
}

TBlockRead TDataCursor::ReadFirstRecordBlock(std::int32_t count, std::uint8_t* records,
                                             std::uint8_t* bookmarks) {
  if (!IsRemote()) return TRecordBlocks(*this).ReadFirst(count, records, bookmarks);
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> marks;
  const TBlockRead read =
      Remote(REQUEST_READFIRSTRECORDBLOCK).ReadFirstRecordBlock(count, got, marks);
  return TakeRemoteBlock(count, read, got, marks, records, bookmarks);
}

TBlockRead TDataCursor::ReadNextRecordBlock(std::int32_t count, std::uint8_t* records,
                                            std::uint8_t* bookmarks) {
  if (!IsRemote()) return TRecordBlocks(*this).ReadNext(count, records, bookmarks);
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> marks;
  const TBlockRead read = Remote(REQUEST_READNEXTRECORDBLOCK).ReadNextRecordBlock(count, got, marks);
  return TakeRemoteBlock(count, read, got, marks, records, bookmarks);
}

TBlockRead TDataCursor::ReadPriorRecordBlock(std::int32_t count, std::uint8_t* records,
                                             std::uint8_t* bookmarks) {
  if (!IsRemote()) return TRecordBlocks(*this).ReadPrior(count, records, bookmarks);
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> marks;
  const TBlockRead read =
      Remote(REQUEST_READPRIORRECORDBLOCK).ReadPriorRecordBlock(count, got, marks);
  return TakeRemoteBlock(count, read, got, marks, records, bookmarks);
}

TBlockRead TDataCursor::ReadLastRecordBlock(std::int32_t count, std::uint8_t* records,
                                            std::uint8_t* bookmarks) {
  if (!IsRemote()) return TRecordBlocks(*this).ReadLast(count, records, bookmarks);
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> marks;
  const TBlockRead read = Remote(REQUEST_READLASTRECORDBLOCK).ReadLastRecordBlock(count, got, marks);
  return TakeRemoteBlock(count, read, got, marks, records, bookmarks);
}

TBlockRead TDataCursor::ReadAbsoluteRecordBlock(std::int32_t recordNumber, std::int32_t count,
                                                std::uint8_t* records, std::uint8_t* bookmarks) {
  if (!IsRemote()) {
    return TRecordBlocks(*this).ReadAbsolute(recordNumber, count, records, bookmarks);
  }
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> marks;
  const TBlockRead read = Remote(REQUEST_READABSOLUTERECORDBLOCK)
                              .ReadAbsoluteRecordBlock(recordNumber, count, got, marks);
  return TakeRemoteBlock(count, read, got, marks, records, bookmarks);
}

TBlockRead TDataCursor::ReadBookmarkRecordBlock(std::int32_t offset, const std::uint8_t* bookmark,
                                                bool returnToBookmark, std::int32_t count,
                                                std::uint8_t* records, std::uint8_t* bookmarks) {
  if (!IsRemote()) {
    return TRecordBlocks(*this).ReadBookmark(offset, bookmark, returnToBookmark, count, records,
                                             bookmarks);
  }
  TRemoteCursor& remote = Remote(REQUEST_READBOOKMARKRECORDBLOCK);
  const std::span<const std::uint8_t> mark(bookmark, static_cast<std::size_t>(GetBookmarkSize()));
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> marks;
  const TBlockRead read =
      remote.ReadBookmarkRecordBlock(offset, mark, returnToBookmark, count, got, marks);
  return TakeRemoteBlock(count, read, got, marks, records, bookmarks);
}

void TDataCursor::RefreshRecordBlock(std::int32_t count, std::uint8_t* records,
                                     std::uint8_t* bookmarks) {
  if (!IsRemote()) return TRecordBlocks(*this).Refresh(count, records, bookmarks);
  TRemoteCursor& remote = Remote(REQUEST_REFRESHRECORDBLOCK);
  const std::size_t n = Entries(count);
  std::vector<std::uint8_t> inOut(records, records + n * RecordSize());
  std::vector<std::uint8_t> marks(bookmarks,
                                  bookmarks + n * static_cast<std::size_t>(GetBookmarkSize()));
  remote.RefreshRecordBlock(count, inOut, marks);
  std::copy(inOut.begin(), inOut.end(), records);
  std::copy(marks.begin(), marks.end(), bookmarks);
  ApplyRemoteState();
}

std::int32_t TDataCursor::AddRecordBlock(std::span<const TBlockFieldValue> values,
                                         std::uint8_t* bookmarkOut, std::uint8_t* record) {
  if (!IsRemote()) return TRecordBlocks(*this).Add(values, bookmarkOut, record);
  std::vector<std::uint8_t> mark;
  const std::int32_t added = Remote(REQUEST_ADDRECORDBLOCK).AddRecordBlock(values, mark, record);
  // The new record's bookmark is the server's, in this cursor's size.
  const auto size = static_cast<std::size_t>(GetBookmarkSize());
  std::fill_n(bookmarkOut, size, 0);
  std::copy_n(mark.begin(), std::min(size, mark.size()), bookmarkOut);
  ApplyRemoteState();
  return added;
}

std::int32_t TDataCursor::UpdateRecordBlock(std::span<const TBlockFieldValue> values,
                                            const std::uint8_t* bookmark, std::uint8_t* record) {
  if (!IsRemote()) return TRecordBlocks(*this).Update(values, bookmark, record);
  TRemoteCursor& remote = Remote(REQUEST_UPDATERECORDBLOCK);
  const std::span<const std::uint8_t> mark(bookmark, static_cast<std::size_t>(GetBookmarkSize()));
  const std::int32_t updated = remote.UpdateRecordBlock(values, mark, record);
  ApplyRemoteState();
  return updated;
}

std::int32_t TDataCursor::DeleteRecordBlock(std::int32_t count, const std::uint8_t* bookmarks,
                                            std::uint8_t* records) {
  if (!IsRemote()) return TRecordBlocks(*this).Delete(count, bookmarks, records);
  TRemoteCursor& remote = Remote(REQUEST_DELETERECORDBLOCK);
  const std::size_t n = Entries(count);
  const std::span<const std::uint8_t> marks(bookmarks,
                                            n * static_cast<std::size_t>(GetBookmarkSize()));
  std::vector<std::uint8_t> inOut(records, records + n * RecordSize());
  const std::int32_t deleted = remote.DeleteRecordBlock(count, marks, inOut);
  std::copy(inOut.begin(), inOut.end(), records);
  ApplyRemoteState();
  return deleted;
}

}  // namespace korvel
