// The record-block requests of a data connection (1270-1360): block reads,
// refresh, and the add, update and delete blocks, answered with the cursor's
// record blocks (cursor/blocks/record_blocks.h). Every count is checked
// against the frame and the record size before anything is allocated; the
// writes check the insert, update or delete right first. A block read moves
// the server cursor on its own, so it leaves the position mark cleared: the
// next positioned request puts the cursor where the client says it is.
#include <cstring>
#include <vector>

#include "cursor/blocks/record_blocks.h"
#include "cursor/core/data_cursor.h"
#include "cursor/fields/field_values.h"
#include "foundation/error_codes.h"
#include "server/connection_threads.h"
#include "server/data_server.h"
#include "server/session_rights.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"
#include "wire/byte_order.h"

namespace korvel {

namespace {

[[noreturn]] void RaiseInvalid() { throw EKORVELEngineError(KORVEL_REMOTEINVREQUEST, TErrorContext{}); }

// A BLOB field's value area of a block write: has-value byte, int32 length,
// four bytes that stay zero (never an address).
constexpr std::size_t kBlobValueArea = 9;

}  // namespace

void TServerThread::HandleBlockRead(std::uint16_t code) {
  TDataCursor& cursor = ReadCursor();
  if (!cursor.IsOpen()) RaiseInvalid();
  const std::size_t size = cursor.RecordSize();
  const auto markSize = static_cast<std::size_t>(cursor.GetBookmarkSize());
  std::int32_t recordNumber = 0;
  std::vector<std::uint8_t> bookmark;
  std::uint8_t offset = 0;
  bool returnFlag = false;
  if (code == REQUEST_READABSOLUTERECORDBLOCK) recordNumber = ReadInt32();
  if (code == REQUEST_READBOOKMARKRECORDBLOCK) {
    bookmark.resize(markSize);
    ReadBookmark(cursor, bookmark.data());
    offset = ReadByte();
    returnFlag = ReadByte() != 0;
  }
  const std::int32_t count = ReadEntryCount(size + markSize);
  std::vector<std::uint8_t> records(static_cast<std::size_t>(count) * size);
  std::vector<std::uint8_t> bookmarks(static_cast<std::size_t>(count) * markSize);
  TRecordBlocks blocks(cursor);
  TBlockRead read;
  // The fill moves the cursor: whatever happens, the client's position is
  // the one to restore next.
  cursor.SetPositionInSync(false);
  switch (code) {
    case REQUEST_READNEXTRECORDBLOCK:
      read = blocks.ReadNext(count, records.data(), bookmarks.data());
      break;
    case REQUEST_READPRIORRECORDBLOCK:
      read = blocks.ReadPrior(count, records.data(), bookmarks.data());
      break;
    case REQUEST_READFIRSTRECORDBLOCK:
      read = blocks.ReadFirst(count, records.data(), bookmarks.data());
      break;
    case REQUEST_READLASTRECORDBLOCK:
      read = blocks.ReadLast(count, records.data(), bookmarks.data());
      break;
    case REQUEST_READABSOLUTERECORDBLOCK:
      read = blocks.ReadAbsolute(recordNumber, count, records.data(), bookmarks.data());
      break;
    default:
      read = blocks.ReadBookmark(offset, bookmark.data(), returnFlag, count, records.data(),
                                 bookmarks.data());
      break;
  }
  cursor.SetPositionInSync(false);
  BeginOk();
  const auto result = static_cast<std::int16_t>(read.Result);
  WriteReplyBlock(&result, 2);
  WriteState(cursor);
  WriteReplyBlock(&read.Count, 4);
  WriteReplyBlock(records.data(), static_cast<std::size_t>(read.Count) * size);
  WriteReplyBlock(bookmarks.data(), static_cast<std::size_t>(read.Count) * markSize);
  PackReply();
}

void TServerThread::HandleRefreshBlock() {
  TDataCursor& cursor = ReadCursor();
  if (!cursor.IsOpen()) RaiseInvalid();
  std::vector<std::uint8_t> records;
  std::vector<std::uint8_t> bookmarks;
  const std::int32_t count = ReadRecordsAndBookmarks(cursor, records, bookmarks);
  cursor.SetPositionInSync(false);
  TRecordBlocks(cursor).Refresh(count, records.data(), bookmarks.data());
  cursor.SetPositionInSync(false);
  BeginOk();
  WriteState(cursor);
  WriteReplyBlock(records.data(), records.size());
  WriteReplyBlock(bookmarks.data(), bookmarks.size());
  PackReply();
}

void TServerThread::HandleBlockWrite(std::uint16_t code) {
  TDataCursor& cursor = ReadCursor();
  if (!cursor.IsOpen()) RaiseInvalid();
  const std::size_t size = cursor.RecordSize();
  const auto markSize = static_cast<std::size_t>(cursor.GetBookmarkSize());
  std::vector<std::uint8_t> record(size);
  std::vector<std::uint8_t> bookmark(markSize);
  ReadRecord(cursor, record.data());
  ReadBookmark(cursor, bookmark.data());
  std::vector<TBlockFieldValue> values(cursor.FieldCount());
  for (std::int32_t n = 1; n <= cursor.FieldCount(); ++n) {
    const FieldDescriptor& field = cursor.FieldDefByNumber(n).Descriptor;
    TBlockFieldValue& value = values[static_cast<std::size_t>(n - 1)];
    if (field.DataType == field_type::kBlob && !field.Computed) {
      std::uint8_t area[kBlobValueArea] = {};
      if (ReadRequestBlock(area, sizeof area) != sizeof area) RaiseInvalid();
      value.HasValue = area[0] != 0;
      const auto length = static_cast<std::int32_t>(wire::Load32(area + 1));
      // The content's length must be what its own parameter carries; it is
      // checked against the bytes that arrived before anything is sized.
      std::size_t next = 0;
      if (length < 0 || !PeekRequestBlockSize(next) || next != static_cast<std::size_t>(length)) {
        RaiseInvalid();
      }
      value.Bytes.resize(next);
      if (ReadRequestBlock(value.Bytes.data(), value.Bytes.size()) != next) RaiseInvalid();
      continue;
    }
    const std::size_t dataSize = TFieldValues::DataSize(field);
    std::vector<std::uint8_t> area(dataSize + 1);
    if (ReadRequestBlock(area.data(), area.size()) != area.size()) RaiseInvalid();
    value.HasValue = area[0] != 0;
    value.Bytes.assign(area.begin() + 1, area.end());
  }
  TRecordBlocks blocks(cursor);
  cursor.SetPositionInSync(false);
  const std::int32_t result = code == REQUEST_ADDRECORDBLOCK
                                  ? blocks.Add(values, bookmark.data(), record.data())
                                  : blocks.Update(values, bookmark.data(), record.data());
  cursor.SetPositionInSync(false);
  BeginOk();
  WriteState(cursor);
  WriteReplyBlock(&result, 4);
  WriteReplyBlock(record.data(), record.size());
  WriteReplyBlock(bookmark.data(), bookmark.size());
  PackReply();
}

void TServerThread::HandleDeleteBlock() {
  TDataCursor& cursor = ReadCursor();
  if (!cursor.IsOpen()) RaiseInvalid();
  std::vector<std::uint8_t> records;
  std::vector<std::uint8_t> bookmarks;
  const std::int32_t count = ReadRecordsAndBookmarks(cursor, records, bookmarks);
  cursor.SetPositionInSync(false);
  const std::int32_t result = TRecordBlocks(cursor).Delete(count, bookmarks.data(), records.data());
  cursor.SetPositionInSync(false);
  BeginOk();
  WriteState(cursor);
  WriteReplyBlock(&result, 4);
  WriteReplyBlock(records.data(), records.size());
  PackReply();
}

}  // namespace korvel
