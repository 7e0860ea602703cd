// The cursor requests of a data connection: creating, opening, closing and
// freeing a server cursor, navigation, reading and writing records, key
// search, locate, ranges, bookmarks and locks. Each handler reads the
// cursor handle (checked against the session's own handles; 11308), checks
// the right the request needs before the record is touched (11288), reads
// its parameters (every length and count bounded by the frame and by the
// cursor), calls the cursor and writes its reply. Positioned requests
// restore the client's position first (TDataCursor::RestoreCursorPosition).
#include <algorithm>
#include <cstring>
#include <vector>

#include "cursor/blobs/blob_slots.h"
#include "cursor/core/data_cursor.h"
#include "foundation/error_codes.h"
#include "foundation/text.h"
#include "server/connection_threads.h"
#include "server/data_server.h"
#include "server/session_rights.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "wire/cursor_blocks.h"
#include "wire/frame.h"

namespace korvel {

namespace {

[[noreturn]] void RaiseInvalid() { throw EKORVELEngineError(KORVEL_REMOTEINVREQUEST, TErrorContext{}); }

// A read-ahead answers at most this many records in one reply.
constexpr std::int32_t kMaxReadAhead = 10000;
// LOCATE carries room for this many field numbers.
constexpr std::int16_t kMaxLocateFields = 128;
// Clients from this version on get the table's description.
constexpr std::int64_t kDescriptionClientVersion = 41600;

}  // namespace

// ---------------------------------------------------------------------------
// Parameters

TDataCursor& TServerThread::ReadCursor() {
  TServerSession& session = ServerSession();
  const auto id = static_cast<std::uint32_t>(ReadInt32());
  TDataCursor& cursor = session.Handles().Get<TDataCursor>(id, THandleKind::kCursor);
  if (&cursor.GetSession() != &session.EngineSession()) RaiseInvalid();
  return cursor;
}

void TServerThread::ReadBookmark(TDataCursor& cursor, std::uint8_t* bookmark) {
  const auto size = static_cast<std::size_t>(cursor.GetBookmarkSize());
  if (ReadRequestBlock(bookmark, size) != size) RaiseInvalid();
}

TDataCursor& TServerThread::ReadPosition() {
  TDataCursor& cursor = ReadCursor();
  RestorePosition(cursor);
  return cursor;
}

void TServerThread::RestorePosition(TDataCursor& cursor) {
  std::uint8_t bookmark[kKeyBufferSize] = {};
  const std::size_t length = ReadRequestBlock(bookmark, sizeof bookmark);
  const bool bof = ReadByte() != 0;
  const bool eof = ReadByte() != 0;
  if (!cursor.IsOpen()) return;
  // The bookmark of the cursor's current order, or none at all.
  if (length != static_cast<std::size_t>(cursor.GetBookmarkSize())) RaiseInvalid();
  cursor.RestoreCursorPosition(bookmark, bof, eof);
}

namespace {

// A temporary result of one of this session's statements (handles are per
// session) lives in the session's private folder, which no user has rights
// on; like a local result it is the session's own to read and change.
bool IsOwnResult(const TDataCursor& cursor) { return cursor.ResultCursor() && cursor.Temporary(); }

}  // namespace

std::uint32_t TServerThread::CursorRights(TDataCursor& cursor) {
  if (IsOwnResult(cursor)) return TConfiguration::GetAllRights();
  return DatabaseRightsOf(Server().Configuration(), ServerSession().UserName(), cursor.Directory().Name());
}

void TServerThread::CheckCursorRight(TDataCursor& cursor, std::uint32_t right) {
  if (IsOwnResult(cursor)) return;
  CheckRight(ServerSession().EngineSession(), cursor.Directory(), right);
}

void TServerThread::ReadRecord(TDataCursor& cursor, std::uint8_t* record) {
  const std::size_t size = cursor.RecordSize();
  if (ReadRequestBlock(record, size) != size) RaiseInvalid();
}

std::int32_t TServerThread::ReadEntryCount(std::size_t entrySize) {
  const std::int32_t count = ReadInt32();
  // Counted in 64 bits: N x entry size must fit in what a frame can carry
  // (no int32 overflow sizes an allocation).
  if (count < 0 ||
      static_cast<std::uint64_t>(count) * std::max<std::uint64_t>(entrySize, 1) >
          static_cast<std::uint64_t>(wire::kMaxPayload)) {
    RaiseInvalid();
  }
  return count;
}

std::int32_t TServerThread::ReadRecordsAndBookmarks(TDataCursor& cursor,
                                                    std::vector<std::uint8_t>& records,
                                                    std::vector<std::uint8_t>& bookmarks) {
  const std::size_t size = cursor.RecordSize();
  const auto markSize = static_cast<std::size_t>(cursor.GetBookmarkSize());
  const std::int32_t count = ReadEntryCount(size + markSize);
  records.assign(static_cast<std::size_t>(count) * size, 0);
  bookmarks.assign(static_cast<std::size_t>(count) * markSize, 0);
  if (ReadRequestBlock(records.data(), records.size()) != records.size()) RaiseInvalid();
  if (ReadRequestBlock(bookmarks.data(), bookmarks.size()) != bookmarks.size()) RaiseInvalid();
  return count;
}

void TServerThread::ReplyToSearch(TDataCursor& cursor, bool found, bool wanted,
                                  const std::vector<std::uint8_t>& record) {
  BeginOk();
  const std::uint8_t byte = found ? 1 : 0;
  WriteReplyBlock(&byte, 1);
  WriteState(cursor);
  if (wanted) WriteReplyBlock(record.data(), record.size());
  PackReply();
}

void TServerThread::WriteState(TDataCursor& cursor) {
  // Straight into the reply, in the order of wire::TCursorStateReply (a
  // read ahead writes one a record).
  std::int32_t numbers[7] = {};
  double lastUpdated = 0;
  std::uint8_t ends[2] = {};
  stateBookmark_.clear();
  if (cursor.IsOpen()) {
    numbers[0] = cursor.CurrentRecordNumber();
    numbers[1] = cursor.CurrentPhysicalRecord();
    numbers[2] = cursor.VisibleRecordCount();
    numbers[3] = cursor.GetPhysicalRecordCount();
    numbers[4] = cursor.GetLastAutoIncValue();
    lastUpdated = cursor.GetLastUpdated();
    numbers[5] = cursor.GetRecordCount();
    stateBookmark_.assign(static_cast<std::size_t>(cursor.GetBookmarkSize()), 0);
    cursor.GetBookmark(stateBookmark_.data());
    ends[0] = cursor.IsBOF() ? 1 : 0;
    ends[1] = cursor.IsEOF() ? 1 : 0;
  }
  for (int i = 0; i < 5; ++i) WriteReplyBlock(&numbers[i], 4);
  WriteReplyBlock(&lastUpdated, 8);
  WriteReplyBlock(&numbers[5], 4);
  WriteReplyBlock(stateBookmark_.data(), stateBookmark_.size());
  WriteReplyBlock(&ends[0], 1);
  WriteReplyBlock(&ends[1], 1);
}

void TServerThread::WriteTableDefinitions(TDataCursor& cursor) {
  TDataTable& table = *cursor.Table();
  // A user without a write right sees the table as read-only.
  const std::uint32_t rights = CursorRights(cursor);
  const bool mayWrite = (rights & ((1u << rkInsert) | (1u << rkUpdate) | (1u << rkDelete))) != 0;
  const std::uint8_t readOnly = !mayWrite || table.ReadOnly() ? 1 : 0;
  const std::uint8_t filesReadOnly = table.NoLocking() ? 1 : 0;
  WriteReplyBlock(&readOnly, 1);
  WriteReplyBlock(&filesReadOnly, 1);
  TableFileHeader header;
  const std::string password = cursor.ReadTableHeader(header);
  (void)password;  // never sent: the client holds its own passwords
  std::uint8_t image[kFieldDescriptorSize] = {};
  header.Encode(image);
  WriteReplyBlock(image, kTableFileHeaderSize);
  if (ClientVersion() >= kDescriptionClientVersion) WriteText(cursor.GetDescription());
  for (std::int32_t n = 1; n <= cursor.GetTableFieldCount(); ++n) {
    std::memset(image, 0, sizeof image);
    cursor.TableFieldDefByNumber(n).Encode(image);
    WriteReplyBlock(image, kFieldDescriptorSize);
  }
  std::memset(image, 0, sizeof image);
  cursor.GetIndexFileHeader(image);
  WriteReplyBlock(image, kTableFileHeaderSize);
  const std::int32_t last = cursor.GetSecondaryIndexCount();
  for (std::int32_t slot = 0; slot <= last; ++slot) {
    std::memset(image, 0, sizeof image);
    cursor.GetIndexDef(static_cast<std::uint32_t>(slot)).Encode(image);
    WriteReplyBlock(image, kIndexDescriptorSize);
  }
  std::memset(image, 0, sizeof image);
  cursor.GetIndexDef(31).Encode(image);
  WriteReplyBlock(image, kIndexDescriptorSize);
  std::memset(image, 0, sizeof image);
  cursor.GetBlobFileHeader(image);
  WriteReplyBlock(image, kTableFileHeaderSize);
}

// ---------------------------------------------------------------------------
// Create, open, close, free

void TServerThread::HandleCreateCursor() {
  TServerSession& session = ServerSession();
  TDataDirectory& directory = ReadDirectory();
  // The directory owns the cursor (it frees it with itself); the session's
  // registry hands out its id.
  auto* cursor = new TDataCursor(directory);
  try {
    session.Handles().Register(*cursor, THandleKind::kCursor);
    BeginOk();
    const auto id = static_cast<std::int32_t>(cursor->Id());
    WriteReplyBlock(&id, 4);
    PackReply();
  } catch (...) {
    session.Handles().Unregister(cursor->Id());
    delete cursor;
    throw;
  }
}

bool TServerThread::ClientHoldsDefinitions(const TDataCursor& cursor) const {
  for (const std::uint32_t id : ServerSession().Handles().Ids(THandleKind::kCursor)) {
    if (id == cursor.Id()) continue;
    const TDataCursor* other = TSafeObject::FromIdAs<TDataCursor>(id);
    if (other != nullptr && other->IsOpen() && other->Table() == cursor.Table()) return true;
  }
  return false;
}

void TServerThread::HandleOpenCursor() {
  TDataCursor& cursor = ReadCursor();
  // A statement's result stays on its table.
  if (ServerSession().Handles().Borrowed(cursor.Id())) RaiseInvalid();
  const std::string table = ReadTableName(cursor);
  const bool exclusive = ReadByte() != 0;
  const bool readOnly = ReadByte() != 0;
  if (cursor.IsOpen()) cursor.CloseCursor();
  cursor.SetTableName(table);
  cursor.SetExclusive(exclusive);
  cursor.SetReadOnly(readOnly);
  cursor.OpenCursor();
  try {
    BeginOk();
    // The definitions go with the first cursor on the table in its
    // directory that the client holds; the byte before them says whether
    // they follow. The client keeps them only while a cursor of its own
    // (or a result it was handed) is open on the table, so the table's
    // other opens on this side (a prepared statement's source tables, a
    // cursor it let go of) do not count: it never had, or no longer has,
    // their definitions.
    const std::uint8_t definitions = ClientHoldsDefinitions(cursor) ? 0 : 1;
    WriteReplyBlock(&definitions, 1);
    if (definitions != 0) WriteTableDefinitions(cursor);
    WriteState(cursor);
    const std::uint8_t slot = cursor.IndexSlot();
    WriteReplyBlock(&slot, 1);
    PackReply();
  } catch (...) {
    cursor.CloseCursor();
    throw;
  }
}

void TServerThread::HandleCloseCursor(bool free) {
  TServerSession& session = ServerSession();
  TDataCursor& cursor = ReadCursor();
  if (session.Handles().Borrowed(cursor.Id())) {
    // A statement's result: the statement closes and frees it.
    if (free) session.Handles().Unregister(cursor.Id());
  } else if (free) {
    session.Handles().Unregister(cursor.Id());
    delete &cursor;
  } else {
    cursor.CloseCursor();
  }
  BeginOk();
  PackReply();
}

// ---------------------------------------------------------------------------
// Navigation

void TServerThread::HandleNavigation(std::uint16_t code) {
  const bool positioned =
      code == REQUEST_SETINDEXNAME || code == REQUEST_REFRESH || code == REQUEST_RESETRANGE;
  TDataCursor& cursor = positioned ? ReadPosition() : ReadCursor();
  switch (code) {
    case REQUEST_SETINDEXNAME:
      cursor.SetIndexName(ReadText());
      break;
    case REQUEST_SETTOBEGIN:
      cursor.SetToBegin();
      break;
    case REQUEST_SETTOEND:
      cursor.SetToEnd();
      break;
    case REQUEST_SETTORECNO:
      (void)cursor.SetToRecNo(ReadInt32());
      break;
    case REQUEST_REFRESH:
      cursor.ResyncCursor();
      break;
    default:
      cursor.CancelKeyRange();
      break;
  }
  BeginOk();
  WriteState(cursor);
  PackReply();
}

void TServerThread::HandleSetToCursor() {
  TDataCursor& cursor = ReadPosition();
  TDataCursor& other = ReadPosition();
  cursor.SetToCursor(other);
  BeginOk();
  WriteState(cursor);
  PackReply();
}

void TServerThread::HandleGetCurRecord() {
  TDataCursor& cursor = ReadPosition();
  std::vector<std::uint8_t> record(cursor.RecordSize());
  ReadRecord(cursor, record.data());
  const std::uint8_t lock = ReadByte();
  const std::int32_t physical = cursor.CurrentPhysicalRecord();
  // 2: the cursor's record lock whatever the session's protocol, and no
  // read (a remote LockRecord): a read settles on a visible record, which
  // would move a cursor standing off an end or on a record a filter hides
  // where a local lock leaves it; the caller's buffer goes back as it came.
  std::int16_t result = KORVEL_NONE;
  if (lock == 2) {
    cursor.LockRecord(0);
  } else {
    result = static_cast<std::int16_t>(cursor.GetCurRecord(record.data(), lock == 1));
  }
  BeginOk();
  WriteReplyBlock(&result, 2);
  WriteState(cursor);
  WriteReplyBlock(record.data(), record.size());
  // Whether a lock was asked for and is held now (none is taken under a
  // table lock, on an exclusive table, ...): the client keeps count by it.
  if (lock != 0) {
    const std::uint8_t held = physical > 0 && cursor.HoldsRecordLock(physical) ? 1 : 0;
    WriteReplyBlock(&held, 1);
  }
  PackReply();
}

void TServerThread::HandleCloneCurRecord() {
  TDataCursor& cursor = ReadPosition();
  if (!cursor.IsOpen()) RaiseInvalid();
  std::vector<std::uint8_t> record(cursor.RecordSize());
  const auto result = static_cast<std::int16_t>(cursor.CloneCurRecord(record.data()));
  // The copy's BLOB values, one per stored BLOB field in field order; the
  // buffers the copy opened stay open for the client's write of it.
  std::vector<std::int32_t> opened;
  std::vector<std::vector<std::uint8_t>> values;
  std::size_t total = record.size();
  if (result == 0) {
    blob_slots::ForEachBlobField(cursor, false, [&](std::int32_t n, const FieldDescriptor& field) {
      std::vector<std::uint8_t> value;
      if (blob_slots::ReadFirst(field, record.data()) < 0) {
        opened.push_back(n);
        const std::int32_t size = cursor.GetBlobSize(n, record.data(), false);
        value.resize(static_cast<std::size_t>(std::max(size, 0)));
        if (!value.empty()) {
          (void)cursor.GetBlob(n, record.data(), false, size, value.data(), 0);
        }
      }
      total += value.size() + 8;
      values.push_back(std::move(value));
    });
  }
  // All of it goes in this reply: a copy that cannot fit lets its buffers
  // go again and is refused.
  if (total + 64 * 1024 > wire::kMaxPayload) {
    for (const std::int32_t n : opened) cursor.FreeBlob(n, record.data(), false, false);
    RaiseInvalid();
  }
  BeginOk();
  WriteReplyBlock(&result, 2);
  WriteState(cursor);
  if (result == 0) {
    WriteReplyBlock(record.data(), record.size());
    for (const std::vector<std::uint8_t>& value : values) {
      const auto length = static_cast<std::int32_t>(value.size());
      WriteReplyBlock(&length, sizeof length);
      if (length > 0) WriteReplyBlock(value.data(), value.size());
    }
  }
  PackReply();
}

void TServerThread::HandleReadAhead(bool forward) {
  TDataCursor& cursor = ReadPosition();
  const std::int32_t count = ReadInt32();
  if (count < 1 || count > kMaxReadAhead) RaiseInvalid();
  BeginOk();
  WriteReadAheadEntries(cursor, forward, count);
  PackReply();
}

void TServerThread::WriteReadAheadEntries(TDataCursor& cursor, bool forward, std::int32_t count) {
  // Reading more than one record leaves the server cursor past what the
  // client shows: the next positioned request restores the client's.
  if (count > 1) cursor.SetPositionInSync(false);
  std::vector<std::uint8_t> record(cursor.RecordSize());
  for (std::int32_t i = 0; i < count; ++i) {
    const auto result =
        static_cast<std::int16_t>(forward ? cursor.GetNextRecord(record.data())
                                          : cursor.GetPriorRecord(record.data()));
    WriteReplyBlock(&result, 2);
    WriteState(cursor);
    WriteReplyBlock(record.data(), record.size());
    if (result != 0) break;
  }
}

// ---------------------------------------------------------------------------
// Record writes

void TServerThread::ReadBlobContents(TDataCursor& cursor, std::uint8_t* record) {
  // Each entry takes at least three int32 values and their headers.
  const std::int32_t count = ReadEntryCount(24);
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t handle = ReadInt32();
    const std::int32_t transient = ReadInt32();
    const std::int32_t length = ReadInt32();
    // The length is the block that follows, to the byte; none follows an
    // empty value.
    std::size_t next = 0;
    if (length < 0 || transient < 0 || transient > 1 || handle <= 0) RaiseInvalid();
    if (length > 0 && (!PeekRequestBlockSize(next) || next != static_cast<std::size_t>(length))) {
      RaiseInvalid();
    }
    const std::vector<std::uint8_t> data =
        length > 0 ? ReadWholeBlock() : std::vector<std::uint8_t>{};
    // Only a buffer this cursor opened, and one that may be written.
    TBlobBuffer* buffer = nullptr;
    try {
      buffer = &cursor.GetOpenBlob(-handle);
    } catch (const EKORVELEngineError&) {
      RaiseInvalid();
    }
    if (buffer->Mode() == TDataCursor::kBlobModeAll) RaiseInvalid();
    buffer->SetSize(0);
    buffer->SetValue(data);
    buffer->SetTransient(transient != 0);
    buffer->SetModified(true);
    const FieldDescriptor& field = buffer->Field();
    blob_slots::WriteFirst(field, record, -handle);
    blob_slots::SetHasValue(field, record, buffer->Size() > 0);
  }
}

void TServerThread::HandleRecordWrite(std::uint16_t code) {
  if (code == REQUEST_CANCELRECORD) {
    ReadCursor().CancelRecord();
    BeginOk();
    PackReply();
    return;
  }
  TDataCursor& cursor = ReadCursor();
  std::uint8_t bookmark[kKeyBufferSize] = {};
  const std::size_t length = ReadRequestBlock(bookmark, sizeof bookmark);
  const bool bof = ReadByte() != 0;
  const bool eof = ReadByte() != 0;
  if (!cursor.IsOpen()) RaiseInvalid();
  if (length != static_cast<std::size_t>(cursor.GetBookmarkSize())) RaiseInvalid();
  cursor.RestoreCursorPosition(bookmark, bof, eof);
  std::vector<std::uint8_t> record(cursor.RecordSize());
  ReadRecord(cursor, record.data());
  if (code == REQUEST_APPENDRECORD) {
    const bool resync = ReadByte() != 0;
    ReadBlobContents(cursor, record.data());
    cursor.AppendRecord(record.data(), resync, false, false, false, true);
  } else if (code == REQUEST_MODIFYRECORD) {
    const bool releaseLock = ReadByte() != 0;
    const bool resync = ReadByte() != 0;
    ReadBlobContents(cursor, record.data());
    cursor.ModifyRecord(record.data(), releaseLock, false, resync);
  } else {
    const bool resync = ReadByte() != 0;
    cursor.DeleteRecord(record.data(), resync);
  }
  BeginOk();
  WriteState(cursor);
  // After the state, where a client that reads the state alone stops: the
  // caller's record as the append left it (its slot in the record link),
  // then the cursor's current record, the new one as stored (auto-increment
  // values filled in).
  if (code == REQUEST_APPENDRECORD) {
    WriteReplyBlock(record.data(), record.size());
    WriteReplyBlock(cursor.CurrentRecord(), record.size());
  }
  PackReply();
}

void TServerThread::HandleFlush(std::uint16_t code) {
  TDataCursor& cursor = ReadCursor();
  if (code == REQUEST_FLUSHBUFFERS) {
    TFlushFlags flags;
    flags.Force = ReadByte() != 0;
    flags.OsFlush = ReadByte() != 0;
    flags.DataChanged = ReadByte() != 0;
    flags.IndexChanged = ReadByte() != 0;
    flags.BlobsChanged = ReadByte() != 0;
    cursor.FlushBuffers(flags);
  } else {
    cursor.FlushOSBuffers();
  }
  BeginOk();
  PackReply();
}

// ---------------------------------------------------------------------------
// Bookmarks, key search, locate, ranges

void TServerThread::HandleSetToBookmark() {
  TDataCursor& cursor = ReadCursor();
  if (!cursor.IsOpen()) RaiseInvalid();
  std::vector<std::uint8_t> bookmark(static_cast<std::size_t>(cursor.GetBookmarkSize()));
  ReadBookmark(cursor, bookmark.data());
  const bool exact = ReadByte() != 0;
  const bool keepLock = ReadByte() != 0;
  const std::uint8_t result = cursor.SetToBookmark(bookmark.data(), exact, keepLock) ? 1 : 0;
  BeginOk();
  WriteReplyBlock(&result, 1);
  WriteState(cursor);
  PackReply();
}

void TServerThread::HandleFind() {
  TDataCursor& cursor = ReadPosition();
  if (!cursor.IsOpen() || cursor.IsNaturalOrder()) RaiseInvalid();
  std::uint8_t key[kKeyBufferSize] = {};
  if (ReadRequestBlock(key, sizeof key) != cursor.KeyLength()) RaiseInvalid();
  const std::int32_t partial = ReadInt32();
  const bool nearest = ReadByte() != 0;
  const std::int16_t fields = ReadInt16();
  const bool wanted = ReadByte() != 0;
  // The prefix may not reach past the key: at most every key field, and a
  // partial length no longer than the key.
  if (fields < 0 || fields > cursor.KeyFieldCount() || partial < 0 ||
      partial > static_cast<std::int32_t>(cursor.KeyLength()) ||
      (partial > 0 && fields >= cursor.KeyFieldCount())) {
    RaiseInvalid();
  }
  std::vector<std::uint8_t> record(cursor.RecordSize());
  const bool found = cursor.FindKey(true, key, record.data(), static_cast<std::uint16_t>(partial),
                                    nearest, fields);
  ReplyToSearch(cursor, found, wanted, record);
}

void TServerThread::HandleLocate() {
  TDataCursor& cursor = ReadPosition();
  if (!cursor.IsOpen()) RaiseInvalid();
  const std::int16_t count = ReadInt16();
  std::int16_t numbers[kMaxLocateFields] = {};
  if (ReadRequestBlock(numbers, sizeof numbers) != sizeof numbers) RaiseInvalid();
  // Only the fields the cursor has, and no more than the array holds.
  if (count < 1 || count > kMaxLocateFields) RaiseInvalid();
  for (std::int16_t i = 0; i < count; ++i) {
    if (numbers[i] < 1 || numbers[i] > cursor.FieldCount()) RaiseInvalid();
  }
  std::vector<std::uint8_t> values(cursor.RecordSize());
  ReadRecord(cursor, values.data());
  const bool caseInsensitive = ReadByte() != 0;
  const std::int16_t partial = ReadInt16();
  const bool wanted = ReadByte() != 0;
  if (partial < 0) RaiseInvalid();
  std::vector<std::uint8_t> record(cursor.RecordSize());
  const bool found = cursor.LocateRecord(count, numbers, record.data(),
                                         static_cast<std::uint16_t>(partial), caseInsensitive,
                                         values.data());
  ReplyToSearch(cursor, found, wanted, record);
}

void TServerThread::HandleSetRange() {
  TDataCursor& cursor = ReadPosition();
  if (!cursor.IsOpen() || cursor.IsNaturalOrder()) RaiseInvalid();
  std::uint8_t start[kKeyBufferSize] = {};
  std::uint8_t end[kKeyBufferSize] = {};
  // An empty key parameter is an open end.
  const std::size_t startLength = ReadRequestBlock(start, sizeof start);
  const std::int32_t endFields = ReadInt32();
  const std::size_t endLength = ReadRequestBlock(end, sizeof end);
  const std::int32_t startFields = ReadInt32();
  const auto keyLength = static_cast<std::size_t>(cursor.KeyLength());
  const auto fieldCount = static_cast<std::int32_t>(cursor.KeyFieldCount());
  if ((startLength != 0 && startLength != keyLength) || (endLength != 0 && endLength != keyLength) ||
      startFields < 0 || startFields > fieldCount || endFields < 0 || endFields > fieldCount) {
    RaiseInvalid();
  }
  cursor.SetKeyRange(true, startLength == 0 ? nullptr : start, startFields,
                     endLength == 0 ? nullptr : end, endFields);
  BeginOk();
  WriteState(cursor);
  PackReply();
}

// ---------------------------------------------------------------------------
// Locks and the full-text parameters

void TServerThread::HandleLocks(std::uint16_t code) {
  if (code == REQUEST_UNLOCKRECORD) {
    TDataCursor& cursor = ReadPosition();
    const std::int32_t physical = ReadInt32();
    cursor.UnlockRecord(physical);
    BeginOk();
    PackReply();
    return;
  }
  TDataCursor& cursor = ReadCursor();
  if (code == REQUEST_LOCKTABLE || code == REQUEST_UNLOCKTABLE) {
    if (code == REQUEST_LOCKTABLE) {
      cursor.LockTable();
    } else {
      cursor.UnlockTable();
    }
    BeginOk();
    if (code == REQUEST_LOCKTABLE) WriteState(cursor);
    PackReply();
    return;
  }
  const std::int32_t number = ReadInt32();
  const bool done = code == REQUEST_LOCKSEMAPHORE ? cursor.LockSemaphore(number)
                                                  : cursor.UnlockSemaphore(number);
  BeginOk();
  const std::uint8_t byte = done ? 1 : 0;
  WriteReplyBlock(&byte, 1);
  PackReply();
}

void TServerThread::HandleTextIndexParams() {
  TDataCursor& cursor = ReadCursor();
  if (!cursor.IsOpen()) RaiseInvalid();
  cursor.LoadTextIndexParams();
  const TLocaleStringList& words = cursor.GetTextIndexStopWords();
  std::vector<std::string> list;
  for (int i = 0; i < words.Count(); ++i) list.push_back(words[i]);
  const std::string spaces = CharSetToText(cursor.GetTextIndexSpaceChars());
  const std::string includes = CharSetToText(cursor.GetTextIndexIncludeChars());
  BeginOk();
  WriteList(list);
  WriteText(spaces);
  WriteText(includes);
  PackReply();
}

}  // namespace korvel
