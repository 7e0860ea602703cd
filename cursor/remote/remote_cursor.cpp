// The remote cursor's requests and the reading of their replies.

#include "cursor/remote/remote_cursor.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "cursor/fields/field_values.h"
#include "cursor/remote/adopted_cursor.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/remote_session.h"
#include "wire/byte_order.h"
#include "wire/frame.h"
#include "wire/messages.h"
#include "wire/wire_error.h"

namespace korvel {

namespace {

// Bookmarks and keys are at most this long.
constexpr std::size_t kMaxBookmark = 1024;
// Open and ReadAdoptedCursor compare the server's engine version with this and hand the answer to
// TRemoteTableDefinitions::Read. Both must use the same threshold, or one of them would read the
// definitions by another layout than the other.
constexpr std::int64_t kDescriptionServerVersion = 41600;
// LocateRecord sends its field numbers as an array of this fixed size, two bytes a slot, so 256
// bytes whatever the number of fields. It is also the most fields a locate takes.
constexpr std::size_t kLocateFieldSlots = 128;
// One flag byte, a four-byte length and four zero bytes: 1 + 4 + 4. BlockWrite fills an area of
// this size for a stored BLOB and sends the content apart from it.
constexpr std::size_t kBlobValueArea = 9;

// A computed BLOB field does not count here, so BlockWrite sends it in the form of an ordinary
// field, inside its value area.
bool IsStoredBlob(const FieldDescriptor& field) {
  return field.DataType == field_type::kBlob && !field.Computed;
}

// The adoption pending on this thread (TCursorAdoption) and whether the
// next client cursor took it.
struct TPendingAdoption {
  // Compared by address with the directory of the cursor being made: a cursor of another directory
  // made on this thread leaves the adoption pending.
  TDataDirectory* Directory = nullptr;
  std::optional<TAdoptedCursor> Cursor;
  // Stays true after the cursor information has been moved out, which is how
  // TCursorAdoption::Taken can still answer.
  bool Taken = false;
};
// One pointer per thread, so an adoption pending here is not seen by cursors that other threads
// make at the same time.
thread_local TPendingAdoption* pendingAdoption = nullptr;

// Hands the pending adoption out once at most. The first client cursor of the matching directory
// gets it; a second one made in the same scope finds Cursor empty and creates a server cursor of
// its own.
std::optional<TAdoptedCursor> TakePendingAdoption(TDataDirectory& directory) {
  TPendingAdoption* pending = pendingAdoption;
  if (pending == nullptr || pending->Directory != &directory || !pending->Cursor) return std::nullopt;
  std::optional<TAdoptedCursor> adopted = std::move(pending->Cursor);
  // A moved-from optional still counts as holding a value. Without the reset the next cursor would
  // adopt an emptied block and share the handle.
  pending->Cursor.reset();
  pending->Taken = true;
  return adopted;
}

// Adopted client cursors whose first Open is still to come: it sends no
// request.
std::mutex adoptedLock;
// Shared by cursors of every thread, hence the lock. A cursor is known here by its address alone,
// so its entry must be gone before the object is.
std::set<const TRemoteCursor*> adoptedAwaitingOpen;

// Called by the adopting constructor; the mark is taken off by the first Open or, if no Open
// comes, by the destructor.
void MarkAdoptedOpen(const TRemoteCursor* cursor) {
  std::lock_guard guard(adoptedLock);
  adoptedAwaitingOpen.insert(cursor);
}

// Tests and removes in one step under the lock: true for the first call after the mark, false from
// then on, so a later Open of the same cursor goes to the server.
bool TakeAdoptedOpen(const TRemoteCursor* cursor) {
  std::lock_guard guard(adoptedLock);
  return adoptedAwaitingOpen.erase(cursor) != 0;
}

}  // namespace

// Two ways to a handle. With an adoption pending, the whole open state is copied from the block
// already read and no request is sent. Otherwise the server creates a cursor for the directory and
// this one stays closed until Open.
TRemoteCursor::TRemoteCursor(TDataDirectory& directory) : directory_(directory) {
  if (std::optional<TAdoptedCursor> adopted = TakePendingAdoption(directory)) {
    handle_ = adopted->Handle;
    table_ = std::move(adopted->Table);
    definitions_ = std::move(adopted->Definitions);
    state_ = std::move(adopted->State);
    counters_ = ShareRemoteTableCounters(&directory_, table_);
    PublishCounters();
    indexSlot_ = adopted->IndexSlot;
    recordSize_ = definitions_->Header.RecordSize;
    // The adopted state is taken as current from here on; changes counted later make MissedChange
    // true.
    changesSeen_ = directory_.ChangeCount();
    open_ = true;
    MarkAdoptedOpen(this);
    return;
  }
  TRemoteRequest request;
  request.Code = REQUEST_CREATECURSOR;
  request.AddInt32(directory_.RemoteHandle());
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { handle_ = reader.ReadInt32(); });
  // Zero stands for no handle throughout this class (CheckInvariants refuses it on an open
  // cursor), so a reply that brings it is treated as malformed.
  if (handle_ == 0) RaiseMalformed();
}

// The adoption mark goes first, even for a cursor that was never opened: a later cursor built at
// the same address would otherwise find it and skip its own Open. Errors of the free request end
// here, since an exception must not leave a destructor.
TRemoteCursor::~TRemoteCursor() {
  (void)TakeAdoptedOpen(this);
  // A cursor that was let go sends neither this free nor the close in Close.
  if (letGo_) return;
  try {
    TRemoteRequest request;
    request.Code = REQUEST_FREECURSOR;
    request.AddInt32(handle_);
    (void)Send(request);
  } catch (const std::exception& error) {
    // The server forgets the cursor with the connection anyway.
    std::cerr << "remote cursor free failed: " << error.what() << '\n';
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Exchange and replies

bool TRemoteCursor::CountsAsLastRequest(std::uint16_t code) {
  // The listed codes leave both the read-ahead buffer and lastRequestCode_ as they are, so a run
  // of reads goes on across them. After any other code TakeRecord finds the buffer empty and asks
  // the server again. Adding a code that moves the server cursor to this list would let stale
  // entries be handed out.
  switch (code) {
    case 310: case 320: case 400: case 410: case 420: case 430: case 440: case 640: case 650:
    case 660: case 670: case 680: case 690: case 700: case 710: case 720: case 730: case 780:
      return false;
    default:
      return true;
  }
}

TRemoteReply TRemoteCursor::Send(TRemoteRequest& request) {
  // Named requests land in this overload and ask for a packed reply. A request passed straight
  // from a Build function is a temporary, binds to the const overload and keeps the flag it was
  // built with.
  request.PackedReply = true;
  // The const view selects the other overload; without it this call would be to itself.
  return Send(std::as_const(request));
}

// The single way from this cursor to the server. Before the exchange it gives up what the request
// makes useless, and afterwards it settles the change counter and the last request code.
// FillReadAhead depends on that order: the buffer is emptied here first and filled from the reply
// afterwards.
TRemoteReply TRemoteCursor::Send(const TRemoteRequest& request) {
  BeforeRequest(request.Code);
  // A request that may move the server cursor ends the read-ahead buffer.
  firstBlock_ = false;
  if (CountsAsLastRequest(request.Code)) {
    readAhead_.clear();
    readAheadPayload_.clear();
    readAheadNext_ = 0;
  }
  // This cursor's own write is no change it missed: its reply (or its
  // error) is what it shows next, as a local cursor's own write keeps its
  // change counters.
  const bool current = open_ && !MissedChange();
  // Whether the cursor was up to date had to be settled before the exchange, because the write
  // itself can raise the count. Seen 7 of 7, then a write to 8: the cursor takes 8 as seen. Seen 6
  // of 7: it stays at 6, so the change it missed earlier is not hidden by its own.
  const bool writes = TDataDirectory::RequestChangesTables(request.Code);
  TRemoteReply reply;
  try {
    reply = directory_.SendRemoteRequest(request);
  } catch (...) {
    if (current && writes) changesSeen_ = directory_.ChangeCount();
    throw;
  }
  if (current && writes) changesSeen_ = directory_.ChangeCount();
  // Reached after a successful exchange only. When the exchange throws, the old code stays, but
  // the buffer was emptied above, so TakeRecord asks anew in either case.
  if (CountsAsLastRequest(request.Code)) lastRequestCode_ = request.Code;
  return reply;
}

// Adds server address, database and table to the error. Callers put no return after it: the checks
// in this class count on the engine's raise to leave by exception.
void TRemoteCursor::RaiseError(ErrorCode code, const std::string& detail) const {
  TErrorContext context;
  context.ServerAddress = directory_.Session().GetRemoteAddressText();
  context.DatabaseName = directory_.Name();
  context.TableName = table_;
  context.DetailText = detail;
  directory_.Engine().RaiseDataEngineError(code, context);
}

void TRemoteCursor::RaiseMalformed() const { RaiseError(KORVEL_UNCOMPRESS, "malformed cursor reply"); }

void TRemoteCursor::RequireOpen() const {
  if (!open_) RaiseError(KORVEL_NOCURRREC, "the remote cursor is not open");
}

// Sends the place this client shows, not the place the server cursor stands at. The two differ
// after a read-ahead: with ten entries read and three taken, the server is seven records further
// on. Requests whose effect depends on the current record therefore send this block, while those
// that set a position outright need just the handle.
void TRemoteCursor::AddPosition(TRemoteRequest& request) const {
  wire::TPositionBlock position;
  position.Handle = handle_;
  position.Bookmark = state_.Bookmark;
  position.Bof = state_.Bof;
  position.Eof = state_.Eof;
  position.AppendTo(request.Params);
}

// The one reader of a reply's state for requests that move or refresh the cursor. Read-ahead
// entries take another path, through ParseReadAhead.
void TRemoteCursor::ReadState(wire::TParamReader& reader) {
  wire::TCursorStateReply state = wire::TCursorStateReply::Read(reader, kMaxBookmark);
  // Natural order has 4-byte bookmarks; an index a key of its own length.
  if (state.Bookmark.empty()) wire::ThrowOverrun("cursor state out of range");
  // Assigned after the checks, so a malformed state leaves the previous position in place.
  state_ = std::move(state);
  PublishCounters();
}

// The buffer must have room for recordSize_ bytes, the size the table definitions gave at open. A
// record of another length raises instead of leaving a half-filled row unnoticed.
void TRemoteCursor::ReadRecordInto(wire::TParamReader& reader, std::uint8_t* record) const {
  if (reader.ReadInto(record, recordSize_) != recordSize_) wire::ThrowOverrun("record size");
}

ErrorCode TRemoteCursor::ReadResult16(wire::TParamReader& reader) const {
  return static_cast<ErrorCode>(reader.ReadUInt16());
}

// ---------------------------------------------------------------------------
// Open and close

TRemoteRequest TRemoteCursor::BuildOpenRequest(std::string_view table, bool exclusive,
                                               bool readOnly) const {
  TRemoteRequest request;
  request.Code = REQUEST_OPENCURSOR;
  request.AddInt32(handle_);
  request.AddText(table);
  request.AddByte(exclusive ? 1 : 0);
  request.AddByte(readOnly ? 1 : 0);
  return request;
}

// The arguments are not looked at when an adopted cursor gets its first Open, since table and
// definitions came with the block. In the usual case a cursor that is still open is closed first,
// and open_ turns true as the last step, after the whole reply has been read.
void TRemoteCursor::Open(std::string_view table, bool exclusive, bool readOnly) {
  if (TakeAdoptedOpen(this)) {
    // The server opened it already; its information came with it.
    return;
  }
  if (open_) Close();
  table_ = std::string(table);
  // Shared before the request is sent, because ReadState publishes the counters while the reply is
  // still being read.
  counters_ = ShareRemoteTableCounters(&directory_, table_);
  const TRemoteReply reply = Send(BuildOpenRequest(table, exclusive, readOnly));
  ReadReply(reply, [&](wire::TParamReader& reader) {
    // The server says here whether definitions follow. They are kept for the directory when they
    // do, which is what the other branch relies on for later cursors on the same table.
    const bool follow = reader.ReadBool();
    if (follow) {
      auto definitions = std::make_shared<const TRemoteTableDefinitions>(TRemoteTableDefinitions::Read(
          reader, directory_.GetRemoteEngineVersion() >= kDescriptionServerVersion));
      KeepRemoteDefinitions(&directory_, table_, definitions);
      definitions_ = std::move(definitions);
    } else {
      // A later cursor on a table of this directory: the first one's.
      definitions_ = FindRemoteDefinitions(&directory_, table_);
      if (definitions_ == nullptr) wire::ThrowOverrun("no table definitions");
    }
    // The reply's order is fixed: flag, definitions if announced, state, index slot. Each part can
    // be found only after the one before it has been read to its end.
    ReadState(reader);
    indexSlot_ = reader.ReadByte();
  });
  // Taken once from the header; the reading and sending of records, and the offsets into the
  // read-ahead payload, work with this size until the close.
  recordSize_ = definitions_->Header.RecordSize;
  changesSeen_ = directory_.ChangeCount();
  open_ = true;
}

// The local state goes before the request is sent, so the cursor is closed even if the exchange
// throws, and a second call does nothing. The handle stays: the same server cursor can be opened
// again, and the destructor frees it.
void TRemoteCursor::Close() {
  if (!open_) return;
  open_ = false;
  definitions_.reset();
  counters_.reset();
  state_ = wire::TCursorStateReply{};
  recordSize_ = 0;
  readAhead_.clear();
  readAheadPayload_.clear();
  readAheadNext_ = 0;
  // A block still on its way is read and dropped by the session's next
  // exchange; the server cursor's position no longer matters.
  ahead_ = 0;
  // Without this a reopened cursor would still count the server as standing past entries that no
  // longer exist.
  serverAhead_ = false;
  if (letGo_) return;
  TRemoteRequest request;
  request.Code = REQUEST_CLOSECURSOR;
  request.AddInt32(handle_);
  (void)Send(request);
}

// ---------------------------------------------------------------------------
// Navigation

void TRemoteCursor::SetIndexName(std::string_view name) {
  // The position sent is the one in the order that is being left. The state in the reply replaces
  // it, and its bookmark may have another length, since natural order and the indexes differ
  // there.
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_SETINDEXNAME;
  AddPosition(request);
  request.AddText(name);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

// No request is sent while the block from TakeFirstBlock is whole and the state is at the
// beginning. Send and TakeRecord both clear firstBlock_, so after the first record taken or the
// next request this goes to the server again.
void TRemoteCursor::SetToBegin() {
  RequireOpen();
  // A result that nothing has read from since its execution stands at its
  // start already, and the block its execution brought is that start.
  if (firstBlock_ && readAheadNext_ == 0 && state_.Bof) return;
  TRemoteRequest request;
  request.Code = REQUEST_SETTOBEGIN;
  request.AddInt32(handle_);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

void TRemoteCursor::SetToEnd() {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_SETTOEND;
  request.AddInt32(handle_);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

// The number goes to the server unchecked; where the cursor really stands afterwards is what the
// reply's state says.
void TRemoteCursor::SetToRecNo(std::int32_t n) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_SETTORECNO;
  request.AddInt32(handle_);
  request.AddInt32(n);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

void TRemoteCursor::Refresh() {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_REFRESH;
  AddPosition(request);
  // What the server cursor answers now has seen every change so far.
  const std::uint64_t changes = directory_.ChangeCount();
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
  // The count noted before the sending is used, not the present one. If it was 12 then and is 13
  // now, the cursor stays at 12 and MissedChange reports the change that came in during the
  // exchange.
  changesSeen_ = changes;
}

// Tested for difference, not for order. A closed cursor shows nothing that could be out of date,
// so it misses nothing.
bool TRemoteCursor::MissedChange() const {
  return open_ && changesSeen_ != directory_.ChangeCount();
}

// Throws away records read before the latest change, both those in the buffer and a block asked
// for ahead. The position stays, so the next TakeRecord finds no entries and reads on from the
// current bookmark. Marking the change as seen keeps the following calls from dropping the fresh
// block too.
void TRemoteCursor::DropStaleAnswers() {
  if (!MissedChange()) return;
  readAhead_.clear();
  readAheadPayload_.clear();
  readAheadNext_ = 0;
  firstBlock_ = false;
  DropAhead();
  changesSeen_ = directory_.ChangeCount();
}

bool TRemoteCursor::SetToBookmark(std::span<const std::uint8_t> bookmark, bool exact,
                                  bool keepLock) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_SETTOBOOKMARK;
  request.AddInt32(handle_);
  request.AddBytes(bookmark);
  request.AddByte(exact ? 1 : 0);
  request.AddByte(keepLock ? 1 : 0);
  bool found = false;
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) {
    // The state follows whether or not the bookmark was found, so the cursor mirrors the server's
    // position in both cases.
    found = reader.ReadBool();
    ReadState(reader);
  });
  return found;
}

// Both positions travel as their client cursors show them. The reply moves this cursor alone; the
// other one's state is read and left as it is.
void TRemoteCursor::SetToCursor(TRemoteCursor& other) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_SETTOCURSOR;
  AddPosition(request);
  other.AddPosition(request);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

// ---------------------------------------------------------------------------
// Records

ErrorCode TRemoteCursor::GetCurRecord(std::uint8_t* record, bool lock, bool* held) {
  // The lock byte is 0 for a plain read and 1 for a read that also locks; LockRecord sends 2
  // through the same path.
  return ReadCurrent(record, lock ? 1 : 0, held);
}

ErrorCode TRemoteCursor::LockRecord(std::uint8_t* record, bool* held) { return ReadCurrent(record, 2, held); }

// The caller's record is sent along and then replaced by the reply's. Null is allowed: zeros are
// sent and the record that comes back is dropped, while state, result and lock are still taken
// over.
ErrorCode TRemoteCursor::ReadCurrent(std::uint8_t* record, std::uint8_t lock, bool* held) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_GETCURRECORD;
  AddPosition(request);
  std::vector<std::uint8_t> image(recordSize_, 0);
  if (record != nullptr) std::memcpy(image.data(), record, recordSize_);
  request.AddBytes(image);
  request.AddByte(lock);
  ErrorCode result = KORVEL_NONE;
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) {
    // State and record follow whatever the result is, so they are read before the caller gets to
    // see a nonzero one.
    result = ReadResult16(reader);
    ReadState(reader);
    ReadRecordInto(reader, image.data());
    // A server that does not say whether it holds the lock holds none the
    // client could count on.
    const bool locked = lock != 0 && !reader.AtEnd() && reader.ReadByte() != 0;
    if (held != nullptr) *held = locked;
  });
  // The reply was read into a copy, so one that breaks off midway leaves the caller's record as it
  // was.
  if (record != nullptr) std::memcpy(record, image.data(), recordSize_);
  return result;
}

// Gives the current record with the contents of its stored BLOBs in a single exchange. When the
// reply ends after the state, Record and Blobs stay empty and Result tells why.
TRemoteCursor::TClone TRemoteCursor::CloneCurRecord() {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_CLONECURRECORD;
  AddPosition(request);
  TClone clone;
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) {
    clone.Result = ReadResult16(reader);
    ReadState(reader);
    if (reader.AtEnd()) return;
    clone.Record.assign(recordSize_, 0);
    ReadRecordInto(reader, clone.Record.data());
    // One value per stored BLOB field: its length, then its bytes.
    while (!reader.AtEnd()) {
      const std::int32_t length = reader.ReadInt32();
      if (length < 0) wire::ThrowOverrun("clone: negative BLOB length");
      std::vector<std::uint8_t> value;
      // An empty value has no data parameter behind its length. Values of 3 and 0 bytes come as
      // length 3, three bytes, length 0; reading data for the second would swallow the next
      // value's length.
      if (length > 0) {
        const std::span<const std::uint8_t> bytes = reader.Next(wire::kMaxPayload);
        // The announced length and the size of the parameter must agree exactly, or the values
        // after this one could not be told apart.
        if (bytes.size() != static_cast<std::size_t>(length)) {
          wire::ThrowOverrun("clone: BLOB data of another length");
        }
        value.assign(bytes.begin(), bytes.end());
      }
      clone.Blobs.push_back(std::move(value));
    }
  });
  return clone;
}

// Replaces the whole read-ahead buffer with the next block, either the one already asked for (when
// claim is set and it matches code and count) or one requested now from the position this cursor
// shows. It does not move the cursor: the entries do so as they are taken.
void TRemoteCursor::FillReadAhead(bool forward, std::int32_t count, bool claim) {
  RequireOpen();
  const std::uint16_t code = forward ? REQUEST_GETNEXTRECORD : REQUEST_GETPRIORRECORD;
  // The last block's buffer takes the next reply.
  readAhead_.clear();
  readAheadNext_ = 0;
  // The old payload is given away for reuse, so entries and record pointers into it must be
  // finished with by now.
  KeepReplyBuffer(std::move(readAheadPayload_));
  readAheadPayload_ = {};
  std::optional<TRemoteReply> claimed;
  if (claim) claimed = ClaimAhead(code, count);
  TRemoteReply reply;
  if (claimed) {
    reply = std::move(*claimed);
  } else {
    TRemoteRequest request;
    request.Code = code;
    AddPosition(request);
    request.AddInt32(count);
    reply = Send(request);
  }
  // The reply's payload is kept whole; the entries point into it.
  if (reply.Packed) {
    // Either form of reply ends up as one block of payload bytes, since the entries are offsets
    // into such a block and ParseReadAhead knows no other form.
    readAheadPayload_ = std::move(reply.Payload);
  } else {
    readAheadPayload_ = wire::PackParams(reply.Params);
  }
  ParseReadAhead(count);
  // The server cursor read them all: it stands past the entries this
  // cursor has yet to take.
  if (count > 1) serverAhead_ = true;
}

// Fills the buffer without an exchange, from entries that came with a statement's result. They are
// copied, so the caller's bytes need not outlive the call. Because Send is not involved, this sets
// by hand what a request would have left behind; with the code for a forward read in place, the
// first GetNextRecord takes from the buffer instead of asking.
void TRemoteCursor::TakeFirstBlock(std::span<const std::uint8_t> entries, std::int32_t count) {
  RequireOpen();
  ahead_ = 0;
  readAheadPayload_.assign(entries.begin(), entries.end());
  ParseReadAhead(count);
  serverAhead_ = count > 1;
  // The block stands for a read ahead from the result's start.
  lastRequestCode_ = REQUEST_GETNEXTRECORD;
  firstBlock_ = true;
}

// Turns readAheadPayload_ into entries without copying a record: each entry holds its result, its
// state and the offsets of its bookmark and record. The payload must stay unchanged as long as
// entries are left to take.
void TRemoteCursor::ParseReadAhead(std::int32_t count) {
  readAhead_.clear();
  readAheadNext_ = 0;
  bufferCount_ = count;
  aheadAsked_ = false;
  // A reply that lies leaves no entry behind.
  struct TDropOnFailure {
    TRemoteCursor& cursor;
    bool done = false;
    ~TDropOnFailure() {
      if (done) return;
      cursor.readAhead_.clear();
      cursor.readAheadPayload_.clear();
    }
  } drop{*this};
  ReadPayload(readAheadPayload_, [&](wire::TParamReader& reader) {
    const std::uint8_t* base = readAheadPayload_.data();
    while (!reader.AtEnd()) {
      // The server stops after a nonzero result: one entry more than asked
      // for, or after that, is a reply that lies.
      if (static_cast<std::int32_t>(readAhead_.size()) >= count ||
          (!readAhead_.empty() && readAhead_.back().Result != KORVEL_NONE)) {
        // Asked for 3, a fourth entry ends up here. So does a second entry when the first had a
        // nonzero result, because a nonzero result is the last thing a block may hold.
        wire::ThrowOverrun("read ahead: entries beyond the count");
      }
      TBufferedEntry entry;
      entry.Result = ReadResult16(reader);
      std::span<const std::uint8_t> bookmark;
      // The bookmark is not copied here; it comes back as a view of the payload. TakeRecord and
      // ReadAhead put it into the state once the entry is used.
      entry.State = wire::TCursorStateReply::ReadInPlace(reader, kMaxBookmark, bookmark);
      if (bookmark.empty()) wire::ThrowOverrun("cursor state out of range");
      // Kept as a distance from the payload's start: a bookmark beginning at byte 20 gives 20.
      // CheckInvariants can then test it against the payload's size.
      entry.BookmarkOffset = static_cast<std::size_t>(bookmark.data() - base);
      entry.BookmarkLength = bookmark.size();
      // An entry carries a full record even when its result is nonzero; TakeRecord later hides
      // that record from its caller.
      const std::span<const std::uint8_t> record = reader.Next(recordSize_);
      if (record.size() != recordSize_) wire::ThrowOverrun("record size");
      entry.RecordOffset = static_cast<std::size_t>(record.data() - base);
      readAhead_.push_back(std::move(entry));
    }
    if (readAhead_.empty()) wire::ThrowOverrun("read ahead: no entry");
  });
  // Reached only when the whole payload was read; on an exception before this the guard empties
  // the buffer.
  drop.done = true;
}

// Reads a block and gives out copies of all its entries at once. The copies are independent of the
// payload, which is dropped at the end. A block asked for ahead is not used here, since claim is
// false.
std::vector<TReadAheadEntry> TRemoteCursor::ReadAhead(bool forward, std::int32_t count) {
  FillReadAhead(forward, count, false);
  std::vector<TReadAheadEntry> entries;
  entries.reserve(readAhead_.size());
  for (const TBufferedEntry& buffered : readAhead_) {
    TReadAheadEntry entry;
    entry.Result = buffered.Result;
    entry.State = buffered.State;
    const std::uint8_t* base = readAheadPayload_.data();
    entry.State.Bookmark.assign(base + buffered.BookmarkOffset,
                                base + buffered.BookmarkOffset + buffered.BookmarkLength);
    entry.Record.assign(base + buffered.RecordOffset, base + buffered.RecordOffset + recordSize_);
    entries.push_back(std::move(entry));
  }
  // The cursor mirrors the last entry's state; nothing is left to take.
  const TReadAheadEntry& last = entries.back();
  // There is a last entry, because ParseReadAhead raises on a reply without one.
  state_ = last.State;
  PublishCounters();
  // The entries have been given out. Left in the buffer, they would be handed out a second time by
  // the next TakeRecord in the same direction.
  readAhead_.clear();
  readAheadPayload_.clear();
  readAheadNext_ = 0;
  return entries;
}

// Moves one record on, from the buffer when it still serves this direction, else after a refill.
// The record pointer leads into the payload and holds until the buffer is next filled or dropped,
// so a caller that needs it longer must copy it, as GetNextRecord and GetPriorRecord do.
ErrorCode TRemoteCursor::TakeRecord(bool forward, std::int32_t readAhead,
                                    const std::uint8_t*& record) {
  RequireOpen();
  const std::uint16_t code = forward ? REQUEST_GETNEXTRECORD : REQUEST_GETPRIORRECORD;
  // Any request that moved the server cursor in between (or one in the
  // other direction) makes the buffer's entries useless.
  const auto byBytes = static_cast<std::int32_t>(
      std::max<std::size_t>(kMaxRemoteReadAheadBytes / (std::size_t{recordSize_} + 64), 1));
  // Bounded by number and by bytes. If the byte limit were 64,000, a record of 936 bytes would
  // count as 1,000 and 64 entries would be the most. The byte bound is at least 1, so a very large
  // record is still read one at a time, and a readAhead of 0 or less becomes 1.
  const std::int32_t count = std::clamp(readAhead, 1, std::min(kMaxRemoteReadAhead, byBytes));
  // A change of direction shows as another request code: entries read forward are dropped when the
  // caller turns back, and the new block starts from the record shown, not from where the server
  // stands.
  if (lastRequestCode_ != code || ReadAheadLeft() == 0) FillReadAhead(forward, count, true);
  // Cleared even when the buffer served the record and no request went out: the cursor has left
  // the result's start, so SetToBegin has to ask the server.
  firstBlock_ = false;
  // The next block is asked for while this one's records are used.
  AskNextReadAhead(forward, count);
  TBufferedEntry& entry = readAhead_[readAheadNext_++];
  const std::uint8_t* base = readAheadPayload_.data();
  // The state's own bookmark keeps its capacity from entry to entry.
  std::vector<std::uint8_t> bookmark = std::move(state_.Bookmark);
  bookmark.assign(base + entry.BookmarkOffset, base + entry.BookmarkOffset + entry.BookmarkLength);
  // The entry's state was read without its bookmark, so the assignment would leave an empty one.
  // That is why the bookmark is filled from the payload in a buffer of its own and put back
  // afterwards.
  state_ = entry.State;
  state_.Bookmark = std::move(bookmark);
  PublishCounters();
  // The position follows the entry even when its result is nonzero, for instance to the end of the
  // records; just the record is withheld.
  record = entry.Result == KORVEL_NONE ? base + entry.RecordOffset : nullptr;
  return entry.Result;
}

namespace {

// The caller's copy of a record taken from the read-ahead: zeros when none
// was taken.
void CopyTakenRecord(std::uint8_t* record, const std::uint8_t* taken, std::size_t size) {
  // A caller that wants to move without reading passes null.
  if (record == nullptr) return;
  if (taken != nullptr) {
    std::memcpy(record, taken, size);
  } else {
    std::memset(record, 0, size);
  }
}

}  // namespace

// Unlike a bare TakeRecord, this leaves the caller with bytes of its own, which later requests do
// not touch. The buffer must hold recordSize_ bytes unless it is null.
ErrorCode TRemoteCursor::GetNextRecord(std::uint8_t* record, std::int32_t readAhead) {
  const std::uint8_t* taken = nullptr;
  const ErrorCode result = TakeRecord(true, readAhead, taken);
  CopyTakenRecord(record, taken, recordSize_);
  return result;
}

ErrorCode TRemoteCursor::GetPriorRecord(std::uint8_t* record, std::int32_t readAhead) {
  const std::uint8_t* taken = nullptr;
  const ErrorCode result = TakeRecord(false, readAhead, taken);
  CopyTakenRecord(record, taken, recordSize_);
  return result;
}

namespace {

// The BLOB contents of a record write: the count, then per value the
// server's buffer handle, the transient flag, the length and, when the
// length is above 0, the bytes.
void AddBlobValues(TRemoteRequest& request, std::span<const TRemoteBlobValue> blobs) {
  request.AddInt32(static_cast<std::int32_t>(blobs.size()));
  for (const TRemoteBlobValue& blob : blobs) {
    request.AddInt32(blob.Handle);
    request.AddInt32(blob.Transient ? 1 : 0);
    request.AddInt32(static_cast<std::int32_t>(blob.Value.size()));
    // An empty value ends with its length 0 and gets no data parameter. The receiver can tell from
    // the length whether bytes follow, so the two must agree.
    if (!blob.Value.empty()) request.AddBytes(blob.Value);
  }
}

}  // namespace

// The record goes both ways: sent as the caller filled it, then overwritten with what the append
// made of it. The optional stored buffer gets the second image of the reply. Both need room for
// recordSize_ bytes.
void TRemoteCursor::AppendRecord(std::uint8_t* record, bool resync, std::uint8_t* stored,
                                 std::span<const TRemoteBlobValue> blobs) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_APPENDRECORD;
  AddPosition(request);
  request.AddBytes(std::span<const std::uint8_t>(record, recordSize_));
  request.AddByte(resync ? 1 : 0);
  AddBlobValues(request, blobs);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) {
    ReadState(reader);
    // The caller's record as the append left it and the record as stored;
    // a server that sends the state alone leaves both as they were.
    if (reader.AtEnd()) return;
    ReadRecordInto(reader, record);
    // The second image is read even when nobody wants it, so that a reply without it is noticed.
    std::vector<std::uint8_t> image(recordSize_, 0);
    ReadRecordInto(reader, image.data());
    if (stored != nullptr) std::memcpy(stored, image.data(), recordSize_);
  });
}

// The reply brings a state and no record, so the caller's buffer keeps what was sent. A
// releaseLock of true asks the server to give up the record lock with the write.
void TRemoteCursor::ModifyRecord(std::uint8_t* record, bool releaseLock, bool resync,
                                 std::span<const TRemoteBlobValue> blobs) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_MODIFYRECORD;
  AddPosition(request);
  request.AddBytes(std::span<const std::uint8_t>(record, recordSize_));
  request.AddByte(releaseLock ? 1 : 0);
  request.AddByte(resync ? 1 : 0);
  AddBlobValues(request, blobs);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

void TRemoteCursor::DeleteRecord(const std::uint8_t* record, bool resync) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_DELETERECORD;
  AddPosition(request);
  // The request has a record parameter of full size in every case; without a record from the
  // caller it is sent as zeros.
  std::vector<std::uint8_t> image(recordSize_, 0);
  if (record != nullptr) std::memcpy(image.data(), record, recordSize_);
  request.AddBytes(image);
  request.AddByte(resync ? 1 : 0);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

// Takes no state from the reply, so the cursor goes on showing the position it had.
void TRemoteCursor::CancelRecord() {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_CANCELRECORD;
  request.AddInt32(handle_);
  (void)Send(request);
}

void TRemoteCursor::FlushBuffers(bool force, bool osFlush, bool dataChanged, bool indexChanged,
                                 bool blobsChanged) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_FLUSHBUFFERS;
  request.AddInt32(handle_);
  // Sent as five bytes in just this order; the list must follow the order of the request's
  // parameters, not be rearranged for reading.
  for (const bool flag : {force, osFlush, dataChanged, indexChanged, blobsChanged}) {
    request.AddByte(flag ? 1 : 0);
  }
  (void)Send(request);
}

void TRemoteCursor::FlushOSBuffers() {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_FLUSHOSBUFFERS;
  request.AddInt32(handle_);
  (void)Send(request);
}

// ---------------------------------------------------------------------------
// Key search, locate, ranges

TRemoteRequest TRemoteCursor::BuildFindRequest(std::span<const std::uint8_t> key,
                                               std::int32_t partialLength, bool nearest,
                                               std::int16_t fieldCount, bool wantRecord) const {
  TRemoteRequest request;
  request.Code = REQUEST_FIND;
  AddPosition(request);
  request.AddBytes(key);
  request.AddInt32(partialLength);
  request.AddByte(nearest ? 1 : 0);
  request.AddInt16(static_cast<std::uint16_t>(fieldCount));
  // Tells the server whether to add the record to its reply. FindKey derives it from the same
  // pointer it later tests when reading, so asking and reading cannot drift apart.
  request.AddByte(wantRecord ? 1 : 0);
  return request;
}

bool TRemoteCursor::FindKey(std::span<const std::uint8_t> key, std::int32_t partialLength,
                            bool nearest, std::int16_t fieldCount, std::uint8_t* recordOut) {
  RequireOpen();
  bool found = false;
  const TRemoteReply reply =
      Send(BuildFindRequest(key, partialLength, nearest, fieldCount, recordOut != nullptr));
  ReadReply(reply, [&](wire::TParamReader& reader) {
    found = reader.ReadBool();
    // The cursor takes the state even when no key matched, and a requested record is expected in
    // that case as well.
    ReadState(reader);
    if (recordOut != nullptr) ReadRecordInto(reader, recordOut);
  });
  return found;
}

// The values come as one record image of recordSize_ bytes, of which the fields named in
// fieldNumbers are the ones to compare. Their number and order are sent beside it.
bool TRemoteCursor::LocateRecord(std::span<const std::int16_t> fieldNumbers,
                                 const std::uint8_t* values, bool caseInsensitive,
                                 std::int16_t partialLength, std::uint8_t* recordOut) {
  RequireOpen();
  // Checked before the array is filled, since a 129th number would be written past its end.
  if (fieldNumbers.empty() || fieldNumbers.size() > kLocateFieldSlots) {
    RaiseError(KORVEL_REMOTEINVREQUEST, "locate takes 1 to 128 fields");
  }
  TRemoteRequest request;
  request.Code = REQUEST_LOCATE;
  AddPosition(request);
  request.AddInt16(static_cast<std::uint16_t>(fieldNumbers.size()));
  // Unused slots stay zero. Fields 3 and 7 take bytes 0 to 3 of the 256, and the count sent before
  // the array says that two slots are in use.
  std::vector<std::uint8_t> numbers(kLocateFieldSlots * 2, 0);
  for (std::size_t i = 0; i < fieldNumbers.size(); ++i) {
    wire::Store16(numbers.data() + 2 * i, static_cast<std::uint16_t>(fieldNumbers[i]));
  }
  request.AddBytes(numbers);
  request.AddBytes(std::span<const std::uint8_t>(values, recordSize_));
  request.AddByte(caseInsensitive ? 1 : 0);
  request.AddInt16(static_cast<std::uint16_t>(partialLength));
  request.AddByte(recordOut != nullptr ? 1 : 0);
  bool found = false;
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) {
    found = reader.ReadBool();
    ReadState(reader);
    if (recordOut != nullptr) ReadRecordInto(reader, recordOut);
  });
  return found;
}

void TRemoteCursor::SetKeyRange(std::span<const std::uint8_t> start, std::int32_t startFields,
                                std::span<const std::uint8_t> end, std::int32_t endFields) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_SETRANGE;
  AddPosition(request);
  // Each count follows the other key.
  request.AddBytes(start);
  request.AddInt32(endFields);
  request.AddBytes(end);
  request.AddInt32(startFields);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

void TRemoteCursor::CancelKeyRange() {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_RESETRANGE;
  AddPosition(request);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

// ---------------------------------------------------------------------------
// Locks and the full-text parameters

void TRemoteCursor::LockTable() {
  // The reply brings a state here, which the cursor takes over; UnlockTable gets none and leaves
  // the position alone.
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_LOCKTABLE;
  request.AddInt32(handle_);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

void TRemoteCursor::UnlockTable() {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_UNLOCKTABLE;
  request.AddInt32(handle_);
  (void)Send(request);
}

void TRemoteCursor::UnlockRecord(std::int32_t physicalRecord) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_UNLOCKRECORD;
  AddPosition(request);
  // The record to unlock is named by its own number, so it need not be the one the cursor stands
  // on.
  request.AddInt32(physicalRecord);
  (void)Send(request);
}

// The server's yes or no is returned as it is: a semaphore that was not obtained is a false, not
// an exception. The cursor's position is not touched.
bool TRemoteCursor::LockSemaphore(std::int32_t number) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_LOCKSEMAPHORE;
  request.AddInt32(handle_);
  request.AddInt32(number);
  bool done = false;
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { done = reader.ReadBool(); });
  return done;
}

bool TRemoteCursor::UnlockSemaphore(std::int32_t number) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_UNLOCKSEMAPHORE;
  request.AddInt32(handle_);
  request.AddInt32(number);
  bool done = false;
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { done = reader.ReadBool(); });
  return done;
}

TRemoteTextParams TRemoteCursor::TextIndexParams() {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_TEXTINDEXPARAMS;
  request.AddInt32(handle_);
  TRemoteTextParams params;
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) {
    // The three lists are told apart by their order alone.
    params.StopWords = reader.ReadTextList();
    params.SpaceChars = reader.ReadText();
    params.IncludeChars = reader.ReadText();
  });
  return params;
}

// ---------------------------------------------------------------------------
// Record blocks

TRemoteRequest TRemoteCursor::BuildBlockReadRequest(std::uint16_t code, std::int32_t count,
                                                    std::int32_t recordNumber,
                                                    std::span<const std::uint8_t> bookmark,
                                                    std::uint8_t offset,
                                                    bool returnToBookmark) const {
  TRemoteRequest request;
  request.Code = code;
  request.AddInt32(handle_);
  // The extra parameters stand between the handle and the count: an absolute read sends handle,
  // record number, count, and a bookmark read sends handle, bookmark, offset, flag, count. The
  // other codes send handle and count.
  if (code == REQUEST_READABSOLUTERECORDBLOCK) request.AddInt32(recordNumber);
  if (code == REQUEST_READBOOKMARKRECORDBLOCK) {
    request.AddBytes(bookmark);
    request.AddByte(offset);
    request.AddByte(returnToBookmark ? 1 : 0);
  }
  request.AddInt32(count);
  return request;
}

// Does the work of the six block readers, which differ in the code and the arguments they pass. On
// return the arrays are sized for count rows even if fewer came, and the Count of the result says
// how many are filled.
TBlockRead TRemoteCursor::BlockRead(std::uint16_t code, std::int32_t count,
                                    std::int32_t recordNumber,
                                    std::span<const std::uint8_t> bookmark, std::uint8_t offset,
                                    bool returnToBookmark, std::vector<std::uint8_t>& records,
                                    std::vector<std::uint8_t>& bookmarks) {
  RequireOpen();
  if (count < 0) RaiseError(KORVEL_REMOTEINVREQUEST, "a negative block count");
  TBlockRead read;
  std::optional<TRemoteReply> claimed;
  // A block asked for ahead is always a next block, so the other codes have no use for it and send
  // their own request.
  if (code == REQUEST_READNEXTRECORDBLOCK) claimed = ClaimAhead(code, count);
  const TRemoteReply reply =
      claimed ? std::move(*claimed)
              : Send(BuildBlockReadRequest(code, count, recordNumber, bookmark, offset,
                                           returnToBookmark));
  ReadReply(reply, [&](wire::TParamReader& reader) {
    read.Result = ReadResult16(reader);
    ReadState(reader);
    read.Count = reader.ReadInt32();
    // Tested before the count is used as a size: a negative number would turn into a huge one in
    // the next line.
    if (read.Count < 0 || read.Count > count) wire::ThrowOverrun("block: count beyond the ask");
    const auto n = static_cast<std::size_t>(read.Count);
    // Taken after ReadState, because the bookmarks of the block have the length of the state that
    // came with it, not of the one before.
    const std::size_t markSize = state_.Bookmark.size();
    const std::span<const std::uint8_t> got = reader.Next(n * recordSize_);
    const std::span<const std::uint8_t> marks = reader.Next(n * markSize);
    if (got.size() != n * recordSize_ || marks.size() != n * markSize) {
      wire::ThrowOverrun("block: records or bookmarks short");
    }
    // Rows that were not delivered stay zero. With count 10, 4 rows delivered, records of 100 and
    // bookmarks of 4 bytes, 400 and 16 bytes arrive while the arrays become 1,000 and 40 bytes
    // long.
    records.assign(static_cast<std::size_t>(count) * recordSize_, 0);
    bookmarks.assign(static_cast<std::size_t>(count) * markSize, 0);
    std::copy(got.begin(), got.end(), records.begin());
    std::copy(marks.begin(), marks.end(), bookmarks.begin());
  });
  // A full block read forward: the next one is asked for while the caller
  // uses this one.
  const bool forward = code == REQUEST_READNEXTRECORDBLOCK ||
                       code == REQUEST_READFIRSTRECORDBLOCK ||
                       code == REQUEST_READABSOLUTERECORDBLOCK;
  // A short block or a nonzero result means there is nothing worth fetching in advance. After a
  // first or an absolute block too, the one that follows is a next block, hence the fixed code.
  if (forward && read.Result == KORVEL_NONE && read.Count == count) {
    AskAhead(REQUEST_READNEXTRECORDBLOCK, count, state_.Bookmark, state_.Bof, state_.Eof);
  }
  return read;
}

TBlockRead TRemoteCursor::ReadFirstRecordBlock(std::int32_t count,
                                               std::vector<std::uint8_t>& records,
                                               std::vector<std::uint8_t>& bookmarks) {
  return BlockRead(REQUEST_READFIRSTRECORDBLOCK, count, 0, {}, 0, false, records, bookmarks);
}

TBlockRead TRemoteCursor::ReadNextRecordBlock(std::int32_t count,
                                              std::vector<std::uint8_t>& records,
                                              std::vector<std::uint8_t>& bookmarks) {
  return BlockRead(REQUEST_READNEXTRECORDBLOCK, count, 0, {}, 0, false, records, bookmarks);
}

TBlockRead TRemoteCursor::ReadPriorRecordBlock(std::int32_t count,
                                               std::vector<std::uint8_t>& records,
                                               std::vector<std::uint8_t>& bookmarks) {
  return BlockRead(REQUEST_READPRIORRECORDBLOCK, count, 0, {}, 0, false, records, bookmarks);
}

TBlockRead TRemoteCursor::ReadLastRecordBlock(std::int32_t count,
                                              std::vector<std::uint8_t>& records,
                                              std::vector<std::uint8_t>& bookmarks) {
  return BlockRead(REQUEST_READLASTRECORDBLOCK, count, 0, {}, 0, false, records, bookmarks);
}

TBlockRead TRemoteCursor::ReadAbsoluteRecordBlock(std::int32_t recordNumber, std::int32_t count,
                                                  std::vector<std::uint8_t>& records,
                                                  std::vector<std::uint8_t>& bookmarks) {
  return BlockRead(REQUEST_READABSOLUTERECORDBLOCK, count, recordNumber, {}, 0, false, records,
                   bookmarks);
}

TBlockRead TRemoteCursor::ReadBookmarkRecordBlock(std::int32_t offset,
                                                  std::span<const std::uint8_t> bookmark,
                                                  bool returnToBookmark, std::int32_t count,
                                                  std::vector<std::uint8_t>& records,
                                                  std::vector<std::uint8_t>& bookmarks) {
  // The offset travels as a byte.
  if (offset < 0 || offset > 255) RaiseError(KORVEL_REMOTEINVREQUEST, "block offset beyond 0..255");
  // The range was tested first, because the cast would quietly turn 256 into 0.
  return BlockRead(REQUEST_READBOOKMARKRECORDBLOCK, count, 0, bookmark,
                   static_cast<std::uint8_t>(offset), returnToBookmark, records, bookmarks);
}

void TRemoteCursor::RefreshRecordBlock(std::int32_t count, std::vector<std::uint8_t>& records,
                                       std::vector<std::uint8_t>& bookmarks) {
  RequireOpen();
  // Rows and bookmarks lie back to back, so their sizes must be exact multiples: 3 rows with
  // 4-byte bookmarks need 12 bytes. The length used is that of the current position's bookmark.
  const std::size_t markSize = state_.Bookmark.size();
  const auto n = static_cast<std::size_t>(std::max(count, 0));
  if (records.size() != n * recordSize_ || bookmarks.size() != n * markSize) {
    RaiseError(KORVEL_REMOTEINVREQUEST, "block arrays do not match the count");
  }
  TRemoteRequest request;
  request.Code = REQUEST_REFRESHRECORDBLOCK;
  request.AddInt32(handle_);
  request.AddInt32(count);
  request.AddBytes(records);
  request.AddBytes(bookmarks);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) {
    ReadState(reader);
    // The reply overwrites the caller's arrays in place and must fill them to the last byte.
    if (reader.ReadInto(records.data(), records.size()) != records.size() ||
        reader.ReadInto(bookmarks.data(), bookmarks.size()) != bookmarks.size()) {
      wire::ThrowOverrun("refresh block: short");
    }
  });
}

// Writes one record from separate field values, for AddRecordBlock and UpdateRecordBlock. The
// parameters are handle, record, bookmark and then the fields in the order of the table
// definitions. The record buffer is sent and then overwritten from the reply.
std::int32_t TRemoteCursor::BlockWrite(std::uint16_t code, std::span<const TBlockFieldValue> values,
                                       std::span<const std::uint8_t> bookmark, std::uint8_t* record,
                                       std::vector<std::uint8_t>* bookmarkOut) {
  RequireOpen();
  const std::vector<FieldDescriptor>& fields = definitions_->Fields;
  // Values are matched to fields by place, so a missing one would shift those behind it.
  if (values.size() != fields.size()) RaiseError(KORVEL_REMOTEINVREQUEST, "one value per field");
  TRemoteRequest request;
  request.Code = code;
  request.AddInt32(handle_);
  request.AddBytes(std::span<const std::uint8_t>(record, recordSize_));
  std::vector<std::uint8_t> mark(bookmark.begin(), bookmark.end());
  // An add has no bookmark to name. It sends zeros in the length of the current one, so the
  // parameter keeps its size.
  if (mark.empty()) mark.assign(state_.Bookmark.size(), 0);
  request.AddBytes(mark);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TBlockFieldValue& value = values[i];
    if (IsStoredBlob(fields[i])) {
      // Has-value byte, the length, and four bytes that stay zero: the
      // content follows as a parameter of its own.
      std::vector<std::uint8_t> area(kBlobValueArea, 0);
      area[0] = value.HasValue ? 1 : 0;
      wire::Store32(area.data() + 1, static_cast<std::uint32_t>(value.Bytes.size()));
      request.AddBytes(area);
      // Sent even when the content is empty, unlike in AddBlobValues: a stored BLOB is two
      // parameters here in every case.
      request.AddBytes(value.Bytes);
      continue;
    }
    // A flag byte and the field's full data size. A 3-byte value in a 10-byte field gives 11
    // bytes, the last 7 of them zero; a value longer than the field is cut to fit.
    std::vector<std::uint8_t> area(TFieldValues::DataSize(fields[i]) + 1, 0);
    area[0] = value.HasValue ? 1 : 0;
    std::memcpy(area.data() + 1, value.Bytes.data(), std::min(area.size() - 1, value.Bytes.size()));
    request.AddBytes(area);
  }
  std::int32_t result = 0;
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) {
    ReadState(reader);
    result = reader.ReadInt32();
    ReadRecordInto(reader, record);
    // Read whether or not the caller wants it; UpdateRecordBlock passes null and drops it.
    const std::span<const std::uint8_t> back = reader.Next(kMaxBookmark);
    if (bookmarkOut != nullptr) bookmarkOut->assign(back.begin(), back.end());
  });
  return result;
}

std::int32_t TRemoteCursor::AddRecordBlock(std::span<const TBlockFieldValue> values,
                                           std::vector<std::uint8_t>& bookmarkOut,
                                           std::uint8_t* record) {
  return BlockWrite(REQUEST_ADDRECORDBLOCK, values, {}, record, &bookmarkOut);
}

std::int32_t TRemoteCursor::UpdateRecordBlock(std::span<const TBlockFieldValue> values,
                                              std::span<const std::uint8_t> bookmark,
                                              std::uint8_t* record) {
  return BlockWrite(REQUEST_UPDATERECORDBLOCK, values, bookmark, record, nullptr);
}

// Deletes the records named by the bookmarks. The bookmarks are just sent, while the records array
// is sent and comes back rewritten, so it must have count rows beforehand.
std::int32_t TRemoteCursor::DeleteRecordBlock(std::int32_t count,
                                              std::span<const std::uint8_t> bookmarks,
                                              std::vector<std::uint8_t>& records) {
  RequireOpen();
  const auto n = static_cast<std::size_t>(std::max(count, 0));
  if (records.size() != n * recordSize_ || bookmarks.size() != n * state_.Bookmark.size()) {
    RaiseError(KORVEL_REMOTEINVREQUEST, "block arrays do not match the count");
  }
  TRemoteRequest request;
  request.Code = REQUEST_DELETERECORDBLOCK;
  request.AddInt32(handle_);
  request.AddInt32(count);
  request.AddBytes(records);
  request.AddBytes(bookmarks);
  std::int32_t result = 0;
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) {
    ReadState(reader);
    result = reader.ReadInt32();
    if (reader.ReadInto(records.data(), records.size()) != records.size()) {
      wire::ThrowOverrun("delete block: short");
    }
  });
  return result;
}

// Throws std::logic_error with the number of the first rule that does not hold. It reads the local
// state and sends nothing, so it can be called between any two requests.
void TRemoteCursor::CheckInvariants() const {
  if (open_) {
    if (handle_ == 0 || definitions_ == nullptr || recordSize_ == 0) {
      throw std::logic_error("remote cursor: 1: open without handle or definitions");
    }
    const std::size_t expected = indexSlot_ == 255 ? 4 : state_.Bookmark.size();
    if (state_.Bookmark.size() != expected || state_.Bookmark.empty()) {
      throw std::logic_error("remote cursor: 1: bookmark size");
    }
    definitions_->CheckInvariants();
    if (counters_ == nullptr) throw std::logic_error("remote cursor: 7: open without its table's counters");
    counters_->CheckInvariants();
  } else if (definitions_ != nullptr || !state_.Bookmark.empty()) {
    throw std::logic_error("remote cursor: 2: closed with state");
  }
  // Zero means that no counted request has succeeded yet. A code that CountsAsLastRequest excludes
  // can get here only if it was stored past Send's test.
  if (lastRequestCode_ != 0 && !CountsAsLastRequest(lastRequestCode_)) {
    throw std::logic_error("remote cursor: 3: last request code");
  }
  if (readAheadNext_ > readAhead_.size() ||
      (ReadAheadLeft() > 0 && lastRequestCode_ != REQUEST_GETNEXTRECORD &&
       lastRequestCode_ != REQUEST_GETPRIORRECORD)) {
    throw std::logic_error("remote cursor: 4: read-ahead buffer");
  }
  for (const TBufferedEntry& entry : readAhead_) {
    // Entries are offsets, so a payload that was replaced or cut while entries remained shows up
    // here and not as a read outside the buffer.
    if (entry.BookmarkOffset + entry.BookmarkLength > readAheadPayload_.size() ||
        entry.RecordOffset + recordSize_ > readAheadPayload_.size()) {
      throw std::logic_error("remote cursor: 4: entry outside the reply");
    }
  }
  if (firstBlock_ && (readAheadNext_ != 0 || lastRequestCode_ != REQUEST_GETNEXTRECORD)) {
    throw std::logic_error("remote cursor: 5: first block touched");
  }
  // A block may be under way for an open cursor and in the forward direction only, and for at
  // least two records.
  if (ahead_ != 0 && (!open_ || aheadCount_ < 2 ||
                      (aheadCode_ != REQUEST_GETNEXTRECORD &&
                       aheadCode_ != REQUEST_READNEXTRECORDBLOCK))) {
    throw std::logic_error("remote cursor: 6: a block asked for ahead");
  }
}

// ---------------------------------------------------------------------------
// Adoption of a server cursor

TAdoptedCursor ReadAdoptedCursor(TDataDirectory& directory, wire::TParamReader& reader,
                                 const THeldDefinitions* held) {
  // Reads the block strictly in its order and leaves the reader behind it. The result always has
  // definitions, a bookmark and a nonzero handle, which the adopting constructor uses without
  // testing them again.
  TAdoptedCursor adopted;
  adopted.Handle = reader.ReadInt32();
  adopted.Table = reader.ReadText();
  // The four open flags are read past to reach the definitions byte; their values are not used.
  for (int i = 0; i < 4; ++i) (void)reader.ReadByte();
  if (reader.ReadBool()) {
    const std::size_t from = reader.Position();
    auto definitions = std::make_shared<const TRemoteTableDefinitions>(TRemoteTableDefinitions::Read(
        reader, directory.GetRemoteEngineVersion() >= kDescriptionServerVersion));
    // Computed over exactly the bytes the definitions were read from, so it must come right after
    // that read, before the reader moves on to the state.
    adopted.DefinitionsStamp = wire::DefinitionsStamp(reader.Since(from));
    KeepRemoteDefinitions(&directory, adopted.Table, definitions);
    adopted.Definitions = std::move(definitions);
  } else if (held != nullptr && held->Definitions != nullptr) {
    adopted.Definitions = held->Definitions;
    adopted.DefinitionsStamp = held->Stamp;
    // Held definitions are kept for the directory like freshly read ones, so a later Open whose
    // reply brings none can find them.
    KeepRemoteDefinitions(&directory, adopted.Table, adopted.Definitions);
  } else {
    // The stamp stays 0 on this path, as neither the block nor the caller gave one.
    adopted.Definitions = FindRemoteDefinitions(&directory, adopted.Table);
    if (adopted.Definitions == nullptr) wire::ThrowOverrun("no table definitions");
  }
  wire::TCursorStateReply state = wire::TCursorStateReply::Read(reader, kMaxBookmark);
  // The same rule as in ReadState, needed here because no cursor exists yet that could read the
  // state itself.
  if (state.Bookmark.empty()) wire::ThrowOverrun("cursor state out of range");
  adopted.State = std::move(state);
  adopted.IndexSlot = reader.ReadByte();
  if (adopted.Handle == 0) wire::ThrowOverrun("no cursor handle");
  return adopted;
}

TCursorAdoption::TCursorAdoption(TDataDirectory& directory, TAdoptedCursor adopted) {
  // Sets this thread's pointer, which TakePendingAdoption looks at. The client cursor must
  // therefore be made on the same thread and before the scope ends.
  pendingAdoption = new TPendingAdoption{&directory, std::move(adopted), false};
}

TCursorAdoption::~TCursorAdoption() {
  // Runs for a taken adoption as well as for one nobody took. It has to happen on the thread that
  // made the scope, as the pointer belongs to that thread.
  delete pendingAdoption;
  pendingAdoption = nullptr;
}

bool TCursorAdoption::Taken() const { return pendingAdoption != nullptr && pendingAdoption->Taken; }

}  // namespace korvel
