#pragma once

// TRemoteCursor: the client side of a cursor whose table lies behind a
// server. Every operation is one request (docs/formats/protocol.md, "Cursor
// requests"): the server does the work on a cursor of its own and answers
// with its state, which this object mirrors (record numbers, counts, the
// bookmark of the current position, BOF and EOF). Positioned requests carry
// the mirrored position, so the server cursor stands where this one does
// even after it moved on by itself (reads ahead, record blocks).
//
// Requests go through the directory's session (TDataDirectory::
// SendRemoteRequest: request lock, reconnect and one resend, server
// callbacks, error replies raised as engine errors). A reply that overruns
// or lacks a value raises 15002.
//
// Invariants (CheckInvariants):
//  1. Open: a handle, definitions, a record size above 0, and the mirrored
//     bookmark is BookmarkSize() bytes long (4 in natural order).
//  2. Closed: no definitions and an empty state.
//  3. The last request code is never one of the codes that do not count
//     (flushes, unlocks, semaphores, text-index parameters, callback
//     answers).
//  4. The read-ahead buffer's next entry is at most its entry count; each
//     entry's bookmark and record lie inside the kept reply; unread
//     entries are kept only while the last request code is 250 or 260 (a
//     result's first block counts as a 250).
//  5. The first block is marked untouched only while none of its entries
//     was taken and the last request code is 250.
//  6. A block asked for ahead (a forward fetch's next one, sent while this
//     one's entries are used) is outstanding only while the cursor is open,
//     with a code of 250 or 1270 and a count of at least 2; it is claimed
//     only by the read that would send that very request from the position
//     it was asked from, and any other request of the cursor drops it first.
//  7. Open: it shares its table's counters with the directory's other
//     cursors on the table (TRemoteTableCounters), whose invariants hold.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cursor/blocks/record_blocks.h"
#include "cursor/remote/remote_table_definitions.h"
#include "foundation/error_codes.h"
#include "storage/session/data_session.h"
#include "wire/cursor_blocks.h"
#include "wire/param_reader.h"
#include "wire/wire_error.h"

namespace korvel {

class TDataDirectory;
struct TRemoteRequest;
struct TRemoteReply;

// A read ahead asks for at most this many records (the server refuses
// more) and for no more than about this many bytes of records (a reply
// must fit in one frame).
inline constexpr std::int32_t kMaxRemoteReadAhead = 10000;
inline constexpr std::size_t kMaxRemoteReadAheadBytes = std::size_t{4} << 20;

// One entry of a read ahead (250, 260).
struct TReadAheadEntry {
  ErrorCode Result = KORVEL_NONE;
  wire::TCursorStateReply State;
  std::vector<std::uint8_t> Record;
};

// The values of a table creation (470) as they travel: the field and
// index descriptors in their stored 768-byte form.
struct TRemoteCreateTable {
  std::string Table;
  std::int32_t LocaleId = 0;
  std::int16_t UserMajorVersion = 0;
  std::int16_t UserMinorVersion = 0;
  bool Encrypted = false;
  std::string Password;
  std::string Description;
  std::int32_t IndexPageSize = 0;
  std::int32_t BlobBlockSize = 0;
  std::int32_t CreationValue = 0;
  // Absent: the engine's default list (count -1).
  std::optional<std::vector<std::string>> StopWords;
  std::string SpaceChars;
  std::string IncludeChars;
  bool FailIfExists = true;
  std::vector<std::vector<std::uint8_t>> Fields;  // 768 bytes each
  // Slots 0..m, then slot 31 (768 bytes each).
  std::vector<std::vector<std::uint8_t>> Indexes;
  std::vector<std::uint8_t> FullTextIndex;
};

// A modified BLOB value that travels with an append or modify: the
// server's handle of the buffer, the buffer's transient flag (the server's
// buffer takes it over) and the value.
struct TRemoteBlobValue {
  std::int32_t Handle = 0;
  bool Transient = false;
  std::span<const std::uint8_t> Value;
};

struct TRemoteTextParams {
  std::vector<std::string> StopWords;
  std::string SpaceChars;
  std::string IncludeChars;
};

class TRemoteCursor {
 public:
  // Creates the server cursor (140).
  explicit TRemoteCursor(TDataDirectory& directory);
  // Frees the server cursor (170); a lost server is not an error here.
  ~TRemoteCursor();
  TRemoteCursor(const TRemoteCursor&) = delete;
  TRemoteCursor& operator=(const TRemoteCursor&) = delete;

  std::int32_t Handle() const { return handle_; }
  bool IsOpen() const { return open_; }
  const wire::TCursorStateReply& State() const { return state_; }
  const TRemoteTableDefinitions& Definitions() const { return *definitions_; }
  std::uint16_t RecordSize() const { return recordSize_; }
  std::int32_t BookmarkSize() const { return static_cast<std::int32_t>(state_.Bookmark.size()); }
  std::uint8_t IndexSlot() const { return indexSlot_; }
  bool IsBOF() const { return state_.Bof; }
  bool IsEOF() const { return state_.Eof; }
  // The data header's stored form of the last update (the wire's value
  // minus 693594.0).
  double StoredLastUpdated() const { return wire::StoredLastUpdated(state_.LastUpdated); }
  // The code of the last request that counts (0 before any).
  std::uint16_t LastRequestCode() const { return lastRequestCode_; }
  // Whether a request's code becomes the last request code: flushes,
  // unlocks, semaphores, the data header, BLOBs, text-index parameters,
  // filter additions and callback answers neither move the cursor nor
  // answer with its record.
  static bool CountsAsLastRequest(std::uint16_t code);

  // ---- Open and close.
  void Open(std::string_view table, bool exclusive, bool readOnly);
  void Close();
  // The server let go of its cursor already (a statement's next execution
  // takes its result cursor away): the close and the free send nothing.
  void LetGo() { letGo_ = true; }

  // ---- Navigation.
  void SetIndexName(std::string_view name);
  void SetToBegin();
  void SetToEnd();
  void SetToRecNo(std::int32_t n);
  void Refresh();
  // Open, and the directory changed its tables (a rollback, or a write
  // through another of its cursors or statements) since the open, the last
  // Refresh or this cursor's own last write: the mirrored state and any
  // read ahead may show what is no longer so.
  bool MissedChange() const;
  // After such a change, what this cursor would answer without a request
  // (its read ahead, a result's first block, a block asked for ahead) goes:
  // its next operation asks the server cursor, which refreshes its view
  // where a local cursor refreshes, in its own operation. The mirrored
  // state stays as the last reply left it, as a local cursor's stays until
  // its next operation.
  void DropStaleAnswers();
  // What the last state any cursor of the directory on this table was told
  // says of the table (record slots, auto-increment counter, last update,
  // record count); null while closed.
  const TRemoteTableCounters* TableCounters() const { return counters_.get(); }
  // 340: true when the cursor stands on the bookmark's record.
  bool SetToBookmark(std::span<const std::uint8_t> bookmark, bool exact, bool keepLock);
  void SetToCursor(TRemoteCursor& other);

  // ---- Records. The results as the local cursor gives them (0, 8705,
  // 8706, 8709); record buffers are RecordSize() bytes.
  // With lock, `held` (when given) tells whether the server cursor holds
  // the record's lock after the request.
  ErrorCode GetCurRecord(std::uint8_t* record, bool lock, bool* held = nullptr);
  // 230 with lock byte 2: the server cursor locks the record it stands on
  // whatever the session's lock protocol (10258 when it cannot), then reads
  // it as GetCurRecord without a lock does.
  ErrorCode LockRecord(std::uint8_t* record, bool* held = nullptr);
  // 240: the server cursor's copy of its current record. With result 0
  // the copy comes back (its BLOB fields that are set name the server
  // cursor's new buffers) with each BLOB field's value, in field order
  // (empty for a null one).
  struct TClone {
    ErrorCode Result = KORVEL_NONE;
    std::vector<std::uint8_t> Record;
    std::vector<std::vector<std::uint8_t>> Blobs;
  };
  TClone CloneCurRecord();
  // One record forward or back. A request (250 / 260) asks for
  // `readAhead` records and its reply becomes the read-ahead buffer; the
  // following calls in the same direction take its entries without a
  // request while no other request that counts came between. Each entry
  // taken gives the cursor that entry's state.
  ErrorCode GetNextRecord(std::uint8_t* record, std::int32_t readAhead = 1);
  ErrorCode GetPriorRecord(std::uint8_t* record, std::int32_t readAhead = 1);
  // The same without a copy: `record` points at the entry's record in the
  // read-ahead buffer (valid until this cursor's next request or read),
  // or is null when the result is not 0.
  ErrorCode TakeRecord(bool forward, std::int32_t readAhead, const std::uint8_t*& record);
  // The first block of a statement's result, which came with its
  // execution: the entries of a 250 from the result's start (at most
  // `count`, at least one), kept as that read ahead's reply would be. Until
  // an entry is taken or a request goes, SetToBegin on the result at its
  // start keeps them and sends nothing.
  void TakeFirstBlock(std::span<const std::uint8_t> entries, std::int32_t count);
  // Entries of the read-ahead buffer not taken yet.
  std::size_t ReadAheadLeft() const { return readAhead_.size() - readAheadNext_; }
  // Up to `count` records in one request; stops after the first nonzero
  // result. The cursor mirrors the state of the last entry; the read-ahead
  // buffer is dropped.
  std::vector<TReadAheadEntry> ReadAhead(bool forward, std::int32_t count);
  // `record` comes back as the server's append left it (its slot in the
  // record link), `stored` (when given) as the record was stored, with its
  // auto-increment values.
  // blobs: the modified values whose server buffers the record's slots
  // name.
  void AppendRecord(std::uint8_t* record, bool resync, std::uint8_t* stored = nullptr,
                    std::span<const TRemoteBlobValue> blobs = {});
  void ModifyRecord(std::uint8_t* record, bool releaseLock, bool resync,
                    std::span<const TRemoteBlobValue> blobs = {});
  void DeleteRecord(const std::uint8_t* record, bool resync);
  void CancelRecord();
  void FlushBuffers(bool force, bool osFlush, bool dataChanged, bool indexChanged,
                    bool blobsChanged);
  void FlushOSBuffers();

  // ---- Key search, locate, ranges. key is KeyLength() bytes of the
  // current index.
  bool FindKey(std::span<const std::uint8_t> key, std::int32_t partialLength, bool nearest,
               std::int16_t fieldCount, std::uint8_t* recordOut);
  // Field numbers 1..n; values is a record image holding the values.
  bool LocateRecord(std::span<const std::int16_t> fieldNumbers, const std::uint8_t* values,
                    bool caseInsensitive, std::int16_t partialLength, std::uint8_t* recordOut);
  // An empty key is an open end.
  void SetKeyRange(std::span<const std::uint8_t> start, std::int32_t startFields,
                   std::span<const std::uint8_t> end, std::int32_t endFields);
  void CancelKeyRange();

  // ---- Locks.
  void LockTable();
  void UnlockTable();
  void UnlockRecord(std::int32_t physicalRecord);
  bool LockSemaphore(std::int32_t number);
  bool UnlockSemaphore(std::int32_t number);
  TRemoteTextParams TextIndexParams();

  // ---- Record blocks (the layouts of cursor/blocks/record_blocks.h).
  TBlockRead ReadFirstRecordBlock(std::int32_t count, std::vector<std::uint8_t>& records,
                                  std::vector<std::uint8_t>& bookmarks);
  TBlockRead ReadNextRecordBlock(std::int32_t count, std::vector<std::uint8_t>& records,
                                 std::vector<std::uint8_t>& bookmarks);
  TBlockRead ReadPriorRecordBlock(std::int32_t count, std::vector<std::uint8_t>& records,
                                  std::vector<std::uint8_t>& bookmarks);
  TBlockRead ReadLastRecordBlock(std::int32_t count, std::vector<std::uint8_t>& records,
                                 std::vector<std::uint8_t>& bookmarks);
  TBlockRead ReadAbsoluteRecordBlock(std::int32_t recordNumber, std::int32_t count,
                                     std::vector<std::uint8_t>& records,
                                     std::vector<std::uint8_t>& bookmarks);
  // offset: 0..255 (it travels as a byte; others raise 11308 here).
  TBlockRead ReadBookmarkRecordBlock(std::int32_t offset, std::span<const std::uint8_t> bookmark,
                                     bool returnToBookmark, std::int32_t count,
                                     std::vector<std::uint8_t>& records,
                                     std::vector<std::uint8_t>& bookmarks);
  // records and bookmarks hold `count` entries each; read again in place.
  void RefreshRecordBlock(std::int32_t count, std::vector<std::uint8_t>& records,
                          std::vector<std::uint8_t>& bookmarks);
  std::int32_t AddRecordBlock(std::span<const TBlockFieldValue> values,
                              std::vector<std::uint8_t>& bookmarkOut, std::uint8_t* record);
  std::int32_t UpdateRecordBlock(std::span<const TBlockFieldValue> values,
                                 std::span<const std::uint8_t> bookmark, std::uint8_t* record);
  std::int32_t DeleteRecordBlock(std::int32_t count, std::span<const std::uint8_t> bookmarks,
                                 std::vector<std::uint8_t>& records);

  // ---- Tables and indexes (remote_tables.cpp). Table names are those the
  // server checks; the cursor is closed for delete, rename and optimize.
  void ReadDataHeader(std::string_view table, std::vector<std::uint8_t>& header512,
                      std::string& description);
  std::int64_t TableSize();
  void CreateTable(const TRemoteCreateTable& create);
  void EmptyTable();
  void DeleteTable(std::string_view table);
  void RenameTable(std::string_view table, std::string_view newName);
  void OptimizeTable(std::string_view table, std::string_view index, std::uint8_t option,
                     bool progress);
  void CopyTable(std::string_view database, std::string_view table, std::uint8_t option,
                 bool progress);
  // Alter: the create values without the create flag; flag is the
  // no-backup flag of the local call.
  void AlterTable(const TRemoteCreateTable& values, bool progress, bool dataLost);
  // The five bytes of 490 in their order; the result byte.
  bool RepairTable(std::string_view table, std::uint8_t verifyOnly, std::uint8_t lenient,
                   std::uint8_t log, std::uint8_t status, std::uint8_t rebuild);
  void UpgradeTable(std::string_view table, std::uint8_t log, std::uint8_t status);
  // 560 / 570: the file a plain name in the server's database directory;
  // fields 768 bytes each.
  void TransferText(bool import, std::string_view file, char delimiter,
                    const std::vector<std::vector<std::uint8_t>>& fields,
                    std::string_view dateFormat, std::string_view timeFormat, char decimal,
                    bool fieldNames, bool progress);
  void LoadFromStream(std::span<const std::uint8_t> stream, std::uint8_t mode, bool progress,
                      bool recordErrors);
  std::vector<std::uint8_t> SaveToStream(std::uint8_t mode, bool progress);
  // The two option bytes go as given: the server reads them as its
  // progress (kind 2) and data-lost (kind 6) flags.
  void AddIndex(bool primary, std::span<const std::uint8_t> descriptor768, std::uint8_t option1,
                std::uint8_t option2);
  void DeleteIndex(std::string_view name);
  void DeleteAllIndexes();

  // ---- BLOBs (remote_tables.cpp). record is RecordSize() bytes; the
  // server's reply record replaces it where the request changes it.
  // The open carries this cursor's position, and the server's cursor,
  // standing there, opens the value under its read access: a change by
  // any writer is seen by it. Its state after that becomes this cursor's,
  // and `opened` (when given) tells the stored reference the value was
  // read from, when the server sends them (a server that does not leaves
  // the state as it was).
  struct TBlobOpened {
    bool StateCame = false;
    bool ReferenceCame = false;
    std::int32_t FirstBlock = 0;
    std::int32_t BlobID = 0;
  };
  std::vector<std::uint8_t> OpenBlob(std::int16_t field, std::uint8_t* record, std::uint8_t mode,
                                     bool byTableDef, TBlobOpened* opened = nullptr);
  void FreeBlob(std::int16_t field, const std::uint8_t* record, bool byTableDef);
  void FreeAllBlobs(bool all);
  std::vector<std::uint8_t> GetBlob(std::int16_t field, const std::uint8_t* record,
                                    std::int32_t offset, std::int32_t length, bool byTableDef);
  void PutBlob(std::int16_t field, std::uint8_t* record, std::int32_t offset,
               std::span<const std::uint8_t> data, bool byTableDef);
  void TruncateBlob(std::int16_t field, std::uint8_t* record, std::int32_t length,
                    bool byTableDef);
  std::int32_t GetBlobSize(std::int16_t field, const std::uint8_t* record, bool byTableDef);

  // ---- Filters (remote_tables.cpp): the server's filter handles.
  struct TAddedFilter {
    std::int32_t Handle = 0;
    std::uint8_t OptimizeLevel = 0;
  };
  TAddedFilter AddExpressionFilter(std::span<const std::uint8_t> tree, bool afterOthers,
                                   bool withCosts);
  std::int32_t AddCallbackFilter(bool afterOthers, bool withCosts);
  void DropFilter(std::int32_t handle);
  // The server's activation time in seconds.
  double ActivateFilter(std::int32_t handle);
  void DeactivateFilter(std::int32_t handle);

  // ---- The requests as they are built (also for tests of their bytes).
  static TRemoteRequest BuildCreateTableRequest(std::int32_t handle,
                                                const TRemoteCreateTable& create);
  static void AddTableValues(TRemoteRequest& request, const TRemoteCreateTable& values, bool alter,
                             bool progress, bool dataLost);
  TRemoteRequest BuildOpenRequest(std::string_view table, bool exclusive, bool readOnly) const;
  TRemoteRequest BuildFindRequest(std::span<const std::uint8_t> key, std::int32_t partialLength,
                                  bool nearest, std::int16_t fieldCount, bool wantRecord) const;
  TRemoteRequest BuildBlockReadRequest(std::uint16_t code, std::int32_t count,
                                       std::int32_t recordNumber,
                                       std::span<const std::uint8_t> bookmark, std::uint8_t offset,
                                       bool returnToBookmark) const;

  void CheckInvariants() const;

 private:
  // A request built here gets its reply as one payload (the readers below
  // take either form).
  TRemoteReply Send(TRemoteRequest& request);
  TRemoteReply Send(TRemoteRequest&& request) { return Send(request); }
  TRemoteReply Send(const TRemoteRequest& request);
  void AddPosition(TRemoteRequest& request) const;
  void ReadState(wire::TParamReader& reader);
  // 230 with the given lock byte (0 none, 1 the session's protocol, 2 lock).
  ErrorCode ReadCurrent(std::uint8_t* record, std::uint8_t lock, bool* held);
  void ReadRecordInto(wire::TParamReader& reader, std::uint8_t* record) const;
  ErrorCode ReadResult16(wire::TParamReader& reader) const;
  // Sends one 250 / 260 and keeps its reply as the read-ahead buffer.
  // claim: the block asked for ahead answers it when it is that request.
  void FillReadAhead(bool forward, std::int32_t count, bool claim);
  // Reads the entries of readAheadPayload_ (1..count); a payload that lies
  // leaves no entry behind.
  void ParseReadAhead(std::int32_t count);
  TBlockRead BlockRead(std::uint16_t code, std::int32_t count, std::int32_t recordNumber,
                       std::span<const std::uint8_t> bookmark, std::uint8_t offset,
                       bool returnToBookmark, std::vector<std::uint8_t>& records,
                       std::vector<std::uint8_t>& bookmarks);
  std::int32_t BlockWrite(std::uint16_t code, std::span<const TBlockFieldValue> values,
                          std::span<const std::uint8_t> bookmark, std::uint8_t* record,
                          std::vector<std::uint8_t>* bookmarkOut);
  void RequireOpen() const;

  // ---- Fetching ahead (remote_fetch_ahead.cpp).
  // After a full forward block: sends the request of the next one (code,
  // count, from that position) ahead of its use.
  void AskAhead(std::uint16_t code, std::int32_t count, std::span<const std::uint8_t> bookmark,
                bool bof, bool eof);
  // After the first take from a read-ahead buffer: its next block ahead
  // when the buffer is full and ends on a record.
  void AskNextReadAhead(bool forward, std::int32_t count);
  // The reply of the block asked for ahead when it is the request now due
  // (that code and count, from the position it was asked from); none when
  // no such block is out or it was dropped meanwhile.
  std::optional<TRemoteReply> ClaimAhead(std::uint16_t code, std::int32_t count);
  // Drops the block asked for ahead; the server cursor moved past this
  // one's position then.
  void DropAhead();
  // Before a request of this cursor: a dropped block left the server
  // cursor out of step for a request that names no position but acts on
  // the server cursor's (or answers with its state): it is put back first.
  // The state just taken tells the table's counters to the cursors on it.
  void PublishCounters() {
    if (counters_ != nullptr) counters_->Take(state_);
  }
  void BeforeRequest(std::uint16_t code);
  static bool ActsOnServerPosition(std::uint16_t code);
  static bool SetsServerPosition(std::uint16_t code);

  // Runs fn over the reply's parameters; an overrun raises 15002 with the
  // server's address.
  template <class Fn>
  void ReadReply(const TRemoteReply& reply, Fn&& fn) {
    std::vector<std::uint8_t> scratch;
    ReadPayload(reply.Values(scratch), fn);
  }
  template <class Fn>
  void ReadPayload(std::span<const std::uint8_t> payload, Fn&& fn) {
    wire::TParamReader reader(payload);
    try {
      fn(reader);
    } catch (const wire::EWireError& error) {
      RaiseError(KORVEL_UNCOMPRESS, error.what());
    }
  }
  [[noreturn]] void RaiseMalformed() const;
  [[noreturn]] void RaiseError(ErrorCode code, const std::string& detail) const;

  TDataDirectory& directory_;
  std::int32_t handle_ = 0;
  bool open_ = false;
  std::string table_;
  std::shared_ptr<const TRemoteTableDefinitions> definitions_;
  std::uint16_t recordSize_ = 0;
  std::uint8_t indexSlot_ = 255;
  wire::TCursorStateReply state_;
  // The table's counters, shared with the directory's other cursors on it.
  std::shared_ptr<TRemoteTableCounters> counters_;
  std::uint16_t lastRequestCode_ = 0;
  // The directory's rollback count when the server cursor last refreshed.
  std::uint64_t changesSeen_ = 0;
  bool letGo_ = false;
  // The last 250 / 260: its reply's payload, where each entry lies in it
  // (its state's bookmark left empty) and the next one to hand out.
  struct TBufferedEntry {
    ErrorCode Result = KORVEL_NONE;
    wire::TCursorStateReply State;
    std::size_t BookmarkOffset = 0;
    std::size_t BookmarkLength = 0;
    std::size_t RecordOffset = 0;
  };
  std::vector<std::uint8_t> readAheadPayload_;
  std::vector<TBufferedEntry> readAhead_;
  std::size_t readAheadNext_ = 0;
  // The buffer is the block an execution brought, untouched so far.
  bool firstBlock_ = false;
  // The count the buffer was asked with (a full buffer holds that many).
  std::int32_t bufferCount_ = 0;
  // The next block asked for ahead: its ticket (0: none out), code, count
  // and the position it continues from; whether this buffer's next block
  // was asked for already.
  std::uint64_t ahead_ = 0;
  std::uint16_t aheadCode_ = 0;
  std::int32_t aheadCount_ = 0;
  std::vector<std::uint8_t> aheadBookmark_;
  bool aheadBof_ = false;
  bool aheadEof_ = false;
  bool aheadAsked_ = false;
  // The server cursor may stand past this one's position: a read ahead of
  // several records, or a block asked for ahead and dropped, moved it.
  bool serverAhead_ = false;
};

}  // namespace korvel
