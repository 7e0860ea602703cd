// A remote cursor's side: each operation one request to the server's
// cursor, whose state (position, counts, bookmark, record) the cursor takes
// over afterwards. The requests' parts the cursor keeps for itself (the
// definitions, the filter list, the BLOB buffers, the range keys, the
// record locks the replies reported) are kept in step here.

#include "cursor/core/remote_table_side.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "storage/table/blob_file.h"
#include "cursor/blobs/blob_slots.h"
#include "cursor/core/data_cursor.h"
#include "cursor/indexes/index_definition_rules.h"
#include "cursor/remote/remote_cursor.h"
#include "cursor/writes/write_locks.h"
#include "storage/engine/request_codes.h"
#include "storage/session/data_session.h"

namespace korvel {

namespace {

using TKeyBuffer = std::array<std::uint8_t, kKeyBufferSize>;

std::size_t BlockEntries(std::int32_t count) { return static_cast<std::size_t>(std::max(count, 0)); }

// The caller's key, or the current index's key of the caller's record.
std::span<const std::uint8_t> KeyOf(const TDataCursor& cursor, bool keyGiven,
                                    const std::uint8_t* from, TKeyBuffer& key) {
  if (from == nullptr) return {};
  if (keyGiven) {
    std::memcpy(key.data(), from, cursor.KeyLength());
  } else {
    cursor.BuildKeyFromRecord(from, key.data());
  }
  return {key.data(), cursor.KeyLength()};
}

}  // namespace

std::unique_ptr<ICursorTableSide> MakeRemoteTableSide(TDataCursor& cursor) {
  return std::make_unique<TRemoteTableSide>(cursor);
}

bool TRemoteTableSide::Remote() const { return true; }

// ---- Open and close.

void TRemoteTableSide::Open(bool alreadyOpenRemote) {
  // A server cursor already open (a result's) needs only the table.
  if (alreadyOpenRemote) {
    cursor_.OpenTableCursor(false);
    return;
  }
  cursor_.OpenRemoteCursor();
}

void TRemoteTableSide::Closing(std::exception_ptr& /*failure*/) noexcept {
  // Close never fails for a lost server: the local state goes anyway. A
  // result's server cursor belongs to its statement.
  if (!cursor_.ResultCursor()) {
    try {
      cursor_.Remote(REQUEST_CLOSECURSOR).Close();
    } catch (...) {
    }
  }
  // The server's cursor let its record locks go with the close.
  cursor_.remoteRecordLocks_.clear();
}

// ---- Table services and locks.

void TRemoteTableSide::Resync() {
  cursor_.Remote(REQUEST_REFRESH).Refresh();
  cursor_.ApplyRemoteState();
}

void TRemoteTableSide::FlushBuffers(const TFlushFlags& flags) {
  cursor_.Remote(REQUEST_FLUSHBUFFERS)
      .FlushBuffers(flags.Force, flags.OsFlush, flags.DataChanged, flags.IndexChanged,
                    flags.BlobsChanged);
}

void TRemoteTableSide::FlushOSBuffers() { cursor_.Remote(REQUEST_FLUSHOSBUFFERS).FlushOSBuffers(); }

void TRemoteTableSide::LockRecord(std::int32_t physicalRecord) {
  cursor_.LockRemoteRecord(physicalRecord);
}

void TRemoteTableSide::UnlockRecord(std::int32_t physicalRecord, bool localOnly) {
  if (!localOnly) cursor_.Remote(REQUEST_UNLOCKRECORD).UnlockRecord(physicalRecord);
  cursor_.remoteRecordLocks_.erase(physicalRecord);
}

bool TRemoteTableSide::HoldsRecordLock(std::int32_t physicalRecord) const {
  return cursor_.RemoteClient() != nullptr && cursor_.remoteRecordLocks_.contains(physicalRecord);
}

void TRemoteTableSide::LockTable() {
  cursor_.Remote(REQUEST_LOCKTABLE).LockTable();
  // The lock refreshed the server cursor's view, as a local lock does:
  // its counts and position come with the reply.
  cursor_.ApplyRemoteState();
}

void TRemoteTableSide::UnlockTable() { cursor_.Remote(REQUEST_UNLOCKTABLE).UnlockTable(); }

bool TRemoteTableSide::LockSemaphore(std::int32_t number) {
  return cursor_.Remote(REQUEST_LOCKSEMAPHORE).LockSemaphore(number);
}

bool TRemoteTableSide::UnlockSemaphore(std::int32_t number) {
  return cursor_.Remote(REQUEST_UNLOCKSEMAPHORE).UnlockSemaphore(number);
}

std::int64_t TRemoteTableSide::TableSize() { return cursor_.Remote(REQUEST_TABLESIZE).TableSize(); }

void TRemoteTableSide::ReadTextIndexParams() { cursor_.ReadRemoteTextIndexParams(); }

// ---- Positioning and reading.

void TRemoteTableSide::SetToBegin() {
  cursor_.Remote(REQUEST_SETTOBEGIN).SetToBegin();
  cursor_.ApplyRemoteState();
}

void TRemoteTableSide::SetToEnd() {
  cursor_.Remote(REQUEST_SETTOEND).SetToEnd();
  cursor_.ApplyRemoteState();
}

bool TRemoteTableSide::SetToRecNo(std::int32_t n) {
  cursor_.Remote(REQUEST_SETTORECNO).SetToRecNo(n);
  cursor_.ApplyRemoteState();
  const TCursorPosition& position = cursor_.Position();
  return !position.Bof && !position.Eof && cursor_.CurrentRecordNumber() == n;
}

ErrorCode TRemoteTableSide::GetCurRecord(std::uint8_t* buffer, bool lock) {
  TRemoteCursor& remote = cursor_.Remote(REQUEST_GETCURRECORD);
  // The caller's image travels for the server's change check under a lock.
  std::vector<std::uint8_t> image(cursor_.RecordSize(), 0);
  if (buffer != nullptr) std::memcpy(image.data(), buffer, cursor_.RecordSize());
  bool held = false;
  const std::int32_t n = cursor_.CurrentPhysicalRecord();
  const ErrorCode code = remote.GetCurRecord(image.data(), lock, &held);
  // A pessimistic session's server cursor locked the record it read.
  if (held) cursor_.remoteRecordLocks_.insert(n);
  return cursor_.TakeRemoteRecord(code, image, buffer);
}

ErrorCode TRemoteTableSide::CloneCurRecord(std::uint8_t* buffer) {
  return cursor_.RemoteCloneCurRecord(buffer);
}

ErrorCode TRemoteTableSide::GetNextRecord(std::uint8_t* buffer) {
  const std::uint8_t* record = nullptr;
  const ErrorCode code =
      cursor_.Remote(REQUEST_GETNEXTRECORD).TakeRecord(true, cursor_.ReadBlockSize(), record);
  return cursor_.TakeRemoteRecord(code, record, buffer);
}

ErrorCode TRemoteTableSide::GetPriorRecord(std::uint8_t* buffer) {
  const std::uint8_t* record = nullptr;
  const ErrorCode code =
      cursor_.Remote(REQUEST_GETPRIORRECORD).TakeRecord(false, cursor_.ReadBlockSize(), record);
  return cursor_.TakeRemoteRecord(code, record, buffer);
}

void TRemoteTableSide::SetToCursor(TDataCursor& other) {
  cursor_.Remote(REQUEST_SETTOCURSOR).SetToCursor(other.Remote(REQUEST_SETTOCURSOR));
  cursor_.ApplyRemoteState();
}

bool TRemoteTableSide::SetToBookmark(const std::uint8_t* bookmark, bool exact, bool keepLock) {
  TRemoteCursor& remote = cursor_.Remote(REQUEST_SETTOBOOKMARK);
  const bool found = remote.SetToBookmark(
      std::span<const std::uint8_t>(bookmark, static_cast<std::size_t>(cursor_.GetBookmarkSize())),
      exact, keepLock);
  cursor_.ApplyRemoteState();
  return found;
}

std::int32_t TRemoteTableSide::BookmarkRecord() const {
  // The server's position, as the last reply gave it.
  return cursor_.Position().Physical;
}

// ---- Key search and ranges.

bool TRemoteTableSide::FindKey(bool keyGiven, const std::uint8_t* source, std::uint8_t* recordOut,
                               std::uint16_t partialLength, bool nearest,
                               std::int32_t fieldCount) {
  TRemoteCursor& remote = cursor_.Remote(REQUEST_FIND);
  if (source == nullptr) return false;
  cursor_.RequireIndexOrder();
  TKeyBuffer key{};
  const std::span<const std::uint8_t> sent = KeyOf(cursor_, keyGiven, source, key);
  // More fields than the key has, or none, mean the whole key here; the
  // server takes only 0..the key's fields.
  const std::int32_t fields = std::clamp<std::int32_t>(fieldCount, 0, cursor_.KeyFieldCount());
  std::vector<std::uint8_t> image(cursor_.RecordSize(), 0);
  const bool found = remote.FindKey(sent, partialLength, nearest,
                                    static_cast<std::int16_t>(fields), image.data());
  cursor_.ApplyRemoteState();
  std::memcpy(cursor_.CurrentRecord(), image.data(), cursor_.RecordSize());
  if (recordOut != nullptr) std::memcpy(recordOut, image.data(), cursor_.RecordSize());
  return found;
}

void TRemoteTableSide::SetKeyRange(bool keyGiven, const std::uint8_t* start,
                                   std::int32_t startFieldCount, const std::uint8_t* end,
                                   std::int32_t endFieldCount) {
  TRemoteCursor& remote = cursor_.Remote(REQUEST_SETRANGE);
  cursor_.RequireIndexOrder();
  // Whole keys travel; the server fills the open fields of a partial one.
  TKeyBuffer low{};
  TKeyBuffer high{};
  const auto startKey = KeyOf(cursor_, keyGiven, start, low);
  const auto endKey = KeyOf(cursor_, keyGiven, end, high);
  const std::int32_t keyFields = cursor_.KeyFieldCount();
  remote.SetKeyRange(startKey, std::clamp<std::int32_t>(startFieldCount, 0, keyFields), endKey,
                     std::clamp<std::int32_t>(endFieldCount, 0, keyFields));
  // The server's cursor applies the range; this one keeps that one is
  // set (and its keys), so that cancelling it reaches the server.
  cursor_.range_.Set(startKey.empty() ? nullptr : low.data(),
                     endKey.empty() ? nullptr : high.data(), cursor_.KeyLength());
  cursor_.ApplyRemoteState();
}

void TRemoteTableSide::SetKeyRangeAtBegin(bool keyGiven, const std::uint8_t* start,
                                          std::int32_t startFieldCount, const std::uint8_t* end,
                                          std::int32_t endFieldCount) {
  SetKeyRange(keyGiven, start, startFieldCount, end, endFieldCount);
  SetToBegin();
}

void TRemoteTableSide::CancelKeyRange() {
  cursor_.Remote(REQUEST_RESETRANGE).CancelKeyRange();
  cursor_.range_.Clear(1, 0);
  cursor_.ApplyRemoteState();
}

bool TRemoteTableSide::LocateRecord(std::int16_t fieldCount, const std::int16_t* fieldNumbers,
                                    std::uint8_t* recordOut, std::uint16_t partialLength,
                                    bool caseInsensitive, const std::uint8_t* record) {
  TRemoteCursor& remote = cursor_.Remote(REQUEST_LOCATE);
  if (record == nullptr || fieldNumbers == nullptr) return false;
  std::vector<std::uint8_t> image(cursor_.RecordSize(), 0);
  const bool found = remote.LocateRecord(
      std::span<const std::int16_t>(
          fieldNumbers, static_cast<std::size_t>(std::max<std::int16_t>(fieldCount, 0))),
      record, caseInsensitive, static_cast<std::int16_t>(partialLength), image.data());
  cursor_.ApplyRemoteState();
  if (found) {
    std::memcpy(cursor_.CurrentRecord(), image.data(), cursor_.RecordSize());
    if (recordOut != nullptr) std::memcpy(recordOut, image.data(), cursor_.RecordSize());
  }
  return found;
}

// ---- Record blocks: the client sizes its own arrays, `count` entries of
// each are copied into the caller's.

TBlockRead TRemoteTableSide::ReadFirstRecordBlock(std::int32_t count, std::uint8_t* records,
                                                  std::uint8_t* bookmarks) {
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> marks;
  const TBlockRead read =
      cursor_.Remote(REQUEST_READFIRSTRECORDBLOCK).ReadFirstRecordBlock(count, got, marks);
  return cursor_.TakeRemoteBlock(count, read, got, marks, records, bookmarks);
}

TBlockRead TRemoteTableSide::ReadNextRecordBlock(std::int32_t count, std::uint8_t* records,
                                                 std::uint8_t* bookmarks) {
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> marks;
  const TBlockRead read =
      cursor_.Remote(REQUEST_READNEXTRECORDBLOCK).ReadNextRecordBlock(count, got, marks);
  return cursor_.TakeRemoteBlock(count, read, got, marks, records, bookmarks);
}

TBlockRead TRemoteTableSide::ReadPriorRecordBlock(std::int32_t count, std::uint8_t* records,
                                                  std::uint8_t* bookmarks) {
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> marks;
  const TBlockRead read =
      cursor_.Remote(REQUEST_READPRIORRECORDBLOCK).ReadPriorRecordBlock(count, got, marks);
  return cursor_.TakeRemoteBlock(count, read, got, marks, records, bookmarks);
}

TBlockRead TRemoteTableSide::ReadLastRecordBlock(std::int32_t count, std::uint8_t* records,
                                                 std::uint8_t* bookmarks) {
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> marks;
  const TBlockRead read =
      cursor_.Remote(REQUEST_READLASTRECORDBLOCK).ReadLastRecordBlock(count, got, marks);
  return cursor_.TakeRemoteBlock(count, read, got, marks, records, bookmarks);
}

TBlockRead TRemoteTableSide::ReadAbsoluteRecordBlock(std::int32_t recordNumber,
                                                     std::int32_t count, std::uint8_t* records,
                                                     std::uint8_t* bookmarks) {
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> marks;
  const TBlockRead read = cursor_.Remote(REQUEST_READABSOLUTERECORDBLOCK)
                              .ReadAbsoluteRecordBlock(recordNumber, count, got, marks);
  return cursor_.TakeRemoteBlock(count, read, got, marks, records, bookmarks);
}

TBlockRead TRemoteTableSide::ReadBookmarkRecordBlock(std::int32_t offset,
                                                     const std::uint8_t* bookmark,
                                                     bool returnToBookmark, std::int32_t count,
                                                     std::uint8_t* records,
                                                     std::uint8_t* bookmarks) {
  TRemoteCursor& remote = cursor_.Remote(REQUEST_READBOOKMARKRECORDBLOCK);
  const std::span<const std::uint8_t> mark(bookmark,
                                           static_cast<std::size_t>(cursor_.GetBookmarkSize()));
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> marks;
  const TBlockRead read =
      remote.ReadBookmarkRecordBlock(offset, mark, returnToBookmark, count, got, marks);
  return cursor_.TakeRemoteBlock(count, read, got, marks, records, bookmarks);
}

void TRemoteTableSide::RefreshRecordBlock(std::int32_t count, std::uint8_t* records,
                                          std::uint8_t* bookmarks) {
  TRemoteCursor& remote = cursor_.Remote(REQUEST_REFRESHRECORDBLOCK);
  const std::size_t n = BlockEntries(count);
  std::vector<std::uint8_t> inOut(records, records + n * cursor_.RecordSize());
  std::vector<std::uint8_t> marks(
      bookmarks, bookmarks + n * static_cast<std::size_t>(cursor_.GetBookmarkSize()));
  remote.RefreshRecordBlock(count, inOut, marks);
  std::copy(inOut.begin(), inOut.end(), records);
  std::copy(marks.begin(), marks.end(), bookmarks);
  cursor_.ApplyRemoteState();
}

std::int32_t TRemoteTableSide::AddRecordBlock(std::span<const TBlockFieldValue> values,
                                              std::uint8_t* bookmarkOut, std::uint8_t* record) {
  std::vector<std::uint8_t> mark;
  const std::int32_t added =
      cursor_.Remote(REQUEST_ADDRECORDBLOCK).AddRecordBlock(values, mark, record);
  // The new record's bookmark is the server's, in this cursor's size.
  const auto size = static_cast<std::size_t>(cursor_.GetBookmarkSize());
  std::fill_n(bookmarkOut, size, 0);
  std::copy_n(mark.begin(), std::min(size, mark.size()), bookmarkOut);
  cursor_.ApplyRemoteState();
  return added;
}

std::int32_t TRemoteTableSide::UpdateRecordBlock(std::span<const TBlockFieldValue> values,
                                                 const std::uint8_t* bookmark,
                                                 std::uint8_t* record) {
  TRemoteCursor& remote = cursor_.Remote(REQUEST_UPDATERECORDBLOCK);
  const std::span<const std::uint8_t> mark(bookmark,
                                           static_cast<std::size_t>(cursor_.GetBookmarkSize()));
  const std::int32_t updated = remote.UpdateRecordBlock(values, mark, record);
  cursor_.ApplyRemoteState();
  return updated;
}

std::int32_t TRemoteTableSide::DeleteRecordBlock(std::int32_t count, const std::uint8_t* bookmarks,
                                                 std::uint8_t* records) {
  TRemoteCursor& remote = cursor_.Remote(REQUEST_DELETERECORDBLOCK);
  const std::size_t n = BlockEntries(count);
  const std::span<const std::uint8_t> marks(
      bookmarks, n * static_cast<std::size_t>(cursor_.GetBookmarkSize()));
  std::vector<std::uint8_t> inOut(records, records + n * cursor_.RecordSize());
  const std::int32_t deleted = remote.DeleteRecordBlock(count, marks, inOut);
  std::copy(inOut.begin(), inOut.end(), records);
  cursor_.ApplyRemoteState();
  return deleted;
}

// ---- Record writes. The server's cursor runs each write with its checks
// and handlers; the new or changed record becomes the current one, as a
// local write leaves it.

void TRemoteTableSide::AppendRecord(std::uint8_t* buffer, bool resync, bool /*keepRecordNumber*/,
                                    bool /*keepAutoInc*/, bool /*skipUniqueChecks*/,
                                    bool /*computeHash*/) {
  // The modified BLOB values travel with it; the caller's record comes back
  // as the append left it, its open slots naming this cursor's buffers as
  // before.
  std::vector<TRemoteBlobValue> blobs;
  std::vector<std::uint8_t> image = cursor_.RemoteWriteImage(buffer, blobs);
  cursor_.Remote(REQUEST_APPENDRECORD)
      .AppendRecord(image.data(), resync, cursor_.CurrentRecord(), blobs);
  TDataCursor::SetRecordLink(buffer, TDataCursor::GetRecordLink(image.data()));
  cursor_.RemoteBlobsPosted(blobs);
  cursor_.ApplyRemoteState();
}

void TRemoteTableSide::ModifyRecord(std::uint8_t* buffer, bool releaseLock,
                                    bool /*skipUniqueChecks*/, bool resync) {
  const std::int32_t n = cursor_.CurrentPhysicalRecord();
  std::vector<TRemoteBlobValue> blobs;
  std::vector<std::uint8_t> image = cursor_.RemoteWriteImage(buffer, blobs);
  cursor_.Remote(REQUEST_MODIFYRECORD).ModifyRecord(image.data(), releaseLock, resync, blobs);
  cursor_.RemoteBlobsPosted(blobs);
  if (releaseLock && cursor_.GetSession().LockProtocol() == kPessimisticLocking)
    cursor_.remoteRecordLocks_.erase(n);
  cursor_.ApplyRemoteState();
}

void TRemoteTableSide::DeleteRecord(const std::uint8_t* record, bool resync) {
  const std::int32_t n = cursor_.CurrentPhysicalRecord();
  cursor_.Remote(REQUEST_DELETERECORD).DeleteRecord(record, resync);
  cursor_.remoteRecordLocks_.erase(n);  // the record's lock went with it
  // The server's cursor let go of its buffers, as a local delete does.
  if (cursor_.OpenBlobCount() > 0) cursor_.FreeAllBlobs(true, true);
  cursor_.ApplyRemoteState();
}

void TRemoteTableSide::CancelRecord() {
  const std::int32_t n = cursor_.CurrentPhysicalRecord();
  cursor_.Remote(REQUEST_CANCELRECORD).CancelRecord();
  if (cursor_.GetSession().LockProtocol() == kPessimisticLocking)
    cursor_.remoteRecordLocks_.erase(n);
  cursor_.ApplyRemoteState();
}

// ---- Indexes.

void TRemoteTableSide::SetIndexName(std::string_view name) { cursor_.SetRemoteIndexName(name); }

void TRemoteTableSide::SetIndexNumber(std::uint8_t slot) { cursor_.SetRemoteIndexNumber(slot); }

void TRemoteTableSide::AddIndex(const IndexDescriptor& index, bool primary, bool purgeDuplicates,
                                std::uint8_t option1, std::uint8_t option2) {
  // The option bytes only travel with the request.
  cursor_.CommitBeforeMaintenance();
  cursor_.RequireExclusive();
  cursor_.RequireWritable();
  cursor_.RemoteIndexChange(primary ? REQUEST_ADDPRIMARYINDEX : REQUEST_ADDSECONDARYINDEX, &index,
                            {}, purgeDuplicates, option1, option2);
}

bool TRemoteTableSide::IndexExists(std::string_view name) const {
  // The definitions the server sent with the open, read as a local
  // table's slots are.
  if (!cursor_.RemoteOpen()) cursor_.OpenTable();  // raises: no table here
  return FindIndexSlotByName(
             cursor_.GetSecondaryIndexCount(),
             [&](std::uint32_t slot) -> const IndexDescriptor& { return cursor_.GetIndexDef(slot); },
             name) >= 0;
}

void TRemoteTableSide::DeleteIndex(std::string_view name) {
  cursor_.RemoteIndexChange(REQUEST_DELETEINDEX, nullptr, name);
}

void TRemoteTableSide::DeleteAllIndexes() {
  cursor_.RemoteIndexChange(REQUEST_DELETEALLINDEXES, nullptr, {});
}

// ---- Filters: the server's cursor keeps the same list and evaluates it.

std::uint32_t TRemoteTableSide::FilterLocale() {
  // No table here: the locale came with the open.
  return cursor_.LocaleId();
}

std::unique_ptr<TFilter> TRemoteTableSide::MakeFilter(void* userData, bool withCosts,
                                                      bool afterOthers, TFilterCallback callback,
                                                      bool ownsExpression,
                                                      TExpToken* expression) {
  return cursor_.RemoteMakeFilter(userData, withCosts, afterOthers, callback, ownsExpression,
                                  expression);
}

void TRemoteTableSide::DropFilters(const std::vector<TFilter*>& dropped) {
  // The server's filters go first: a failed request leaves the list as it
  // was.
  if (!dropped.empty()) cursor_.RemoteFilterChange(REQUEST_DROPFILTER, dropped);
}

void TRemoteTableSide::FilterRemoved(std::size_t /*from*/, bool /*wasActive*/) {}

void TRemoteTableSide::ActivateFilters(TFilter* filter, const std::vector<TFilter*>& switched) {
  std::vector<TFilter*> sent = switched;
  if (filter != nullptr && sent.empty()) sent.push_back(filter);
  cursor_.RemoteFilterChange(REQUEST_ACTIVATEFILTER, sent);
  for (TFilter* f : sent) f->Activate();
  cursor_.UpdateFilteredState();
  // The reply's state taken over again now that the filters count as on
  // here too: the visible count is what they leave.
  cursor_.ApplyRemoteState();
}

void TRemoteTableSide::DeactivateFilters(const std::vector<TFilter*>& switched) {
  cursor_.RemoteFilterChange(REQUEST_DEACTIVATEFILTER, switched);
}

void TRemoteTableSide::FilterValuesChanged(TFilter& /*filter*/) {}

std::uint8_t TRemoteTableSide::OptimizeFilterExpression(TExpToken& /*tree*/, bool /*withCosts*/) {
  return 0;  // the server's cursor rates its own copy
}

bool TRemoteTableSide::ReorderAndOperands(TExpToken& /*tree*/, bool /*withCosts*/) {
  return false;
}

void TRemoteTableSide::CheckFilterInvariants() const {
  // The bitmaps are the server's.
}

// ---- Table operations.

std::string TRemoteTableSide::ReadClosedTableHeader(TableFileHeader& header) {
  return cursor_.RemoteReadTableHeader(header);
}

void TRemoteTableSide::CreateTable(TCreateTableInput& input, bool overwrite,
                                   const TLocaleStringList* stopWords,
                                   const TTextCharSet& spaceChars,
                                   const TTextCharSet& includeChars) {
  cursor_.RemoteCreateTable(input, overwrite, stopWords, spaceChars, includeChars);
}

void TRemoteTableSide::EmptyTable() { cursor_.RemoteTableOperation(REQUEST_EMPTYTABLE); }

void TRemoteTableSide::DeleteTable() { cursor_.RemoteTableOperation(REQUEST_DELETETABLE); }

void TRemoteTableSide::RenameTable(std::string_view newName) {
  cursor_.RemoteTableOperation(REQUEST_RENAMETABLE, newName);
}

void TRemoteTableSide::OptimizeTable(std::string_view indexName, bool noBackup) {
  // The server's option byte is the no-backup flag.
  cursor_.RemoteTableOperation(REQUEST_OPTIMIZETABLE, indexName, {}, noBackup ? 1 : 0);
}

void TRemoteTableSide::CopyTable(std::string_view databaseName, std::string_view tableName,
                                 bool copyIndexes) {
  cursor_.RemoteTableOperation(REQUEST_COPYTABLE, databaseName, tableName, copyIndexes ? 1 : 0);
}

bool TRemoteTableSide::RepairTable(bool verifyOnly, bool lenientBlobOwnership,
                                   bool /*undelete*/, bool forceIndexRebuild, std::uint8_t option1,
                                   std::uint8_t option2) {
  // Undelete is not part of the request.
  return cursor_.RemoteRepairTable(verifyOnly, lenientBlobOwnership, forceIndexRebuild, option1,
                                   option2);
}

void TRemoteTableSide::UpgradeTable(std::uint8_t /*option1*/, std::uint8_t /*option2*/) {
  cursor_.CommitBeforeMaintenance();
  cursor_.RequireClosed();
  cursor_.RemoteTableOperation(REQUEST_UPGRADETABLE);
}

void TRemoteTableSide::AlterTable(const TAlterTableInput& input) { cursor_.RemoteAlterTable(input); }

// ---- BLOBs.

TDataTable& TRemoteTableSide::ChainFiles(std::uint16_t requestCode) {
  cursor_.RemoteRequest(requestCode);
}

void TRemoteTableSide::ReadBlobValue(TBlobBuffer& buffer, std::int32_t fieldNumber,
                                     const FieldDescriptor& field, std::uint8_t* record,
                                     std::uint8_t mode, bool byTableDef) {
  // The server's cursor opens its own buffer and sends the whole value;
  // its reply record names that buffer, which this one stands for. The
  // caller's record keeps the stored reference until this buffer is in.
  std::vector<std::uint8_t> image(record, record + cursor_.RecordSize());
  std::optional<BlobReference> stored;
  const std::vector<std::uint8_t> value =
      cursor_.OpenRemoteBlob(fieldNumber, image.data(), mode, byTableDef, stored);
  const std::int32_t serverSlot = blob_slots::ReadFirst(field, image.data());
  if (serverSlot >= 0) cursor_.RaiseTableError(KORVEL_INVALIDBLOBHANDLE);
  buffer.SetServerHandle(-serverSlot);
  buffer.SetValue(value);
  if (stored) {
    // The reference the value was read from: the record's current one
    // when another writer replaced the value since the caller read the
    // record, which the record gets back when the buffer goes, as a
    // local open leaves it.
    buffer.SetReference(*stored);
  } else if (value.empty()) {
    // A server that does not tell: a stored value is never empty, so an
    // empty one means the server found the record's chain gone and read
    // the record again, which then holds no value here either.
    buffer.SetFirstBlock(0);
  }
}

// ---- Transfers: the server runs the job on a file of its database.

std::int32_t TRemoteTableSide::ImportTable(const TTextTransferJob& job) {
  return cursor_.RemoteTextTransfer(true, job);
}

std::int32_t TRemoteTableSide::ExportTable(const TTextTransferJob& job) {
  return cursor_.RemoteTextTransfer(false, job);
}

std::vector<std::uint8_t> TRemoteTableSide::SaveToStream(std::uint8_t mode) {
  return cursor_.RemoteSaveToStream(mode);
}

void TRemoteTableSide::LoadFromStream(const std::uint8_t* data, std::int32_t length,
                                      std::uint8_t mode) {
  cursor_.RemoteLoadFromStream(data, length, mode);
}

}  // namespace korvel
