// The BLOB requests of a data connection: a BLOB field of a record opened
// into a buffer of the server cursor (the record then names the buffer by
// its negated handle), read, written, truncated, sized and freed. The
// record travels with every request; the cursor finds the buffer from it
// among its own open buffers only, so another session's buffer is never
// reached. An open may carry the client's position and then answers with
// the cursor's state as well. Sizes a client gives are checked before
// anything is allocated: a read never asks for more than one reply can
// carry, and a write or a truncation grows the value by no more than the
// bytes the request holds.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cursor/blobs/blob_slots.h"
#include "cursor/core/data_cursor.h"
#include "foundation/error_codes.h"
#include "server/connection_threads.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"
#include "wire/cursor_blocks.h"
#include "wire/frame.h"

namespace korvel {

namespace {

[[noreturn]] void RaiseInvalid() { throw EKORVELEngineError(KORVEL_REMOTEINVREQUEST, TErrorContext{}); }

// Room a reply keeps for its own parameters besides the BLOB's bytes.
constexpr std::size_t kReplyReserve = 64 * 1024;

}  // namespace

void TServerThread::HandleBlob(std::uint16_t code) {
  TDataCursor& cursor = ReadCursor();
  if (!cursor.IsOpen()) RaiseInvalid();
  if (code == REQUEST_FREEALLBLOBS) {
    const bool all = ReadByte() != 0;
    cursor.FreeAllBlobs(all, true);
    BeginOk();
    PackReply();
    return;
  }
  const std::int16_t field = ReadInt16();
  std::vector<std::uint8_t> record(cursor.RecordSize());
  ReadRecord(cursor, record.data());
  // The by-definition flag comes last but decides which fields count; it
  // is read in its place below and the number checked against both.
  if (field < 1 || (field > cursor.FieldCount() && field > cursor.GetTableFieldCount())) {
    RaiseInvalid();
  }
  auto checkField = [&](bool byTableDef) {
    if (field > (byTableDef ? cursor.GetTableFieldCount() : cursor.FieldCount())) RaiseInvalid();
  };
  const std::size_t cap = wire::kMaxPayload - std::min<std::size_t>(wire::kMaxPayload, kReplyReserve);
  switch (code) {
    case REQUEST_OPENBLOB: {
      const std::uint8_t mode = ReadByte();
      const bool byTableDef = ReadByte() != 0;
      checkField(byTableDef);
      // The transient byte is not read as such; with the state bit, the
      // client's position follows it and the reply ends with the state:
      // the cursor stands where the client's does when its read access
      // sees another writer's change (Decision 49).
      std::size_t next = 0;
      const bool withState = PeekRequestBlockSize(next) && next == 1 &&
                             (ReadByte() & wire::kBlobOpenWithState) != 0;
      if (withState) {
        // The position is this cursor's, checked before it moves.
        if (&ReadCursor() != &cursor) RaiseInvalid();
        RestorePosition(cursor);
      }
      const std::int32_t size =
          cursor.OpenBlob(field, record.data(), false, false, byTableDef, mode);
      // The whole value goes back in this reply: one that cannot fit is
      // let go again and refused.
      if (size < 0 || static_cast<std::size_t>(size) + record.size() > cap) {
        cursor.FreeBlob(field, record.data(), false, byTableDef);
        RaiseInvalid();
      }
      std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
      const std::int32_t read = cursor.GetBlob(field, record.data(), byTableDef, size, data.data(), 0);
      BeginOk();
      WriteReplyBlock(record.data(), record.size());
      WriteReplyBlock(&read, sizeof read);
      WriteReplyBlock(data.data(), static_cast<std::size_t>(read));
      if (withState) {
        WriteState(cursor);
        // The reference the value was read from (the record's current one
        // when the record was read again): the client's record holds it
        // once its buffer goes, as a local open leaves the record.
        const BlobReference stored = cursor.GetOpenBlob(blob_slots::ReadFirst(
            blob_slots::BlobField(cursor, field, byTableDef), record.data())).Reference();
        WriteReplyBlock(&stored.FirstBlock, sizeof stored.FirstBlock);
        WriteReplyBlock(&stored.BlobID, sizeof stored.BlobID);
      }
      PackReply();
      return;
    }
    case REQUEST_FREEBLOB: {
      const bool byTableDef = ReadByte() != 0;
      checkField(byTableDef);
      cursor.FreeBlob(field, record.data(), false, byTableDef);
      BeginOk();
      PackReply();
      return;
    }
    case REQUEST_GETBLOB: {
      const std::int32_t offset = ReadInt32();
      const std::int32_t length = ReadInt32();
      const bool byTableDef = ReadByte() != 0;
      checkField(byTableDef);
      if (offset < 0 || length < 0 || static_cast<std::size_t>(length) > cap) RaiseInvalid();
      const std::int32_t size = cursor.GetBlobSize(field, record.data(), byTableDef);
      // Never more than the value holds from the offset on.
      const std::int64_t available = std::max<std::int64_t>(0, std::int64_t{size} - offset);
      std::vector<std::uint8_t> data(
          static_cast<std::size_t>(std::min<std::int64_t>(length, available)));
      const std::int32_t read =
          data.empty() ? 0
                       : cursor.GetBlob(field, record.data(), byTableDef,
                                        static_cast<std::int32_t>(data.size()), data.data(), offset);
      BeginOk();
      WriteReplyBlock(&read, sizeof read);
      WriteReplyBlock(data.data(), static_cast<std::size_t>(read));
      PackReply();
      return;
    }
    case REQUEST_PUTBLOB: {
      const std::int32_t offset = ReadInt32();
      const std::vector<std::uint8_t> data = ReadCountedBlock();
      const auto length = static_cast<std::int32_t>(data.size());
      const bool byTableDef = ReadByte() != 0;
      checkField(byTableDef);
      // No gap past the end: the value grows by what this request carries.
      const std::int32_t size = cursor.GetBlobSize(field, record.data(), byTableDef);
      if (offset < 0 || offset > size) RaiseInvalid();
      cursor.PutBlob(field, record.data(), byTableDef, length, data.data(), offset);
      BeginOk();
      WriteReplyBlock(record.data(), record.size());
      PackReply();
      return;
    }
    case REQUEST_TRUNCATEBLOB: {
      const std::int32_t length = ReadInt32();
      const bool byTableDef = ReadByte() != 0;
      checkField(byTableDef);
      const std::int32_t size = cursor.GetBlobSize(field, record.data(), byTableDef);
      // Growing by a truncation is bounded as a write is.
      if (length < 0 || (length > size && static_cast<std::size_t>(length) > cap)) RaiseInvalid();
      cursor.TruncateBlob(field, record.data(), byTableDef, length);
      BeginOk();
      WriteReplyBlock(record.data(), record.size());
      PackReply();
      return;
    }
    default: {
      const bool byTableDef = ReadByte() != 0;
      checkField(byTableDef);
      const std::int32_t size = cursor.GetBlobSize(field, record.data(), byTableDef);
      BeginOk();
      WriteReplyBlock(&size, sizeof size);
      PackReply();
      return;
    }
  }
}

}  // namespace korvel
