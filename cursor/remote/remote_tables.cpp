// The table, index, BLOB and filter requests of a remote cursor
// (docs/formats/protocol.md, "Table, index, BLOB, filter and statement
// requests"). Requests that answer with the cursor's state update the
// mirrored state; replies that overrun or lack a value raise 15002.
#include <cstring>

#include "cursor/remote/remote_cursor.h"
#include "storage/engine/request_codes.h"
#include "storage/session/data_directory.h"
#include "wire/frame.h"

namespace korvel {

namespace {

// Turns each cursor call into one server request: a request code, then the cursor's handle or
// position, then the parameters in a fixed order. Send carries the request out, and where the
// answer holds values a callback run by ReadReply takes them off in the order they were sent.
// Calls that work on the open table begin with RequireOpen, while those that are given a table
// name need just the handle. A reply that carries the cursor's state is passed to ReadState, after
// any values that precede it. BLOB calls also send the caller's record buffer, and some of them
// write the returned record back into it.
constexpr std::size_t kHeaderSize = 512;

}  // namespace

// ---------------------------------------------------------------------------
// Tables

void TRemoteCursor::ReadDataHeader(std::string_view table, std::vector<std::uint8_t>& header512,
                                   std::string& description) {
  // There is no RequireOpen here: the table is named in the request, so its header can be fetched
  // through a cursor that has no table open.
  TRemoteRequest request;
  request.Code = REQUEST_GETDATAHEADER;
  request.AddInt32(handle_);
  request.AddText(table);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) {
    const std::span<const std::uint8_t> header = reader.Next(kHeaderSize);
    // Next may hand back fewer bytes than asked for, so the size is checked before the copy; a
    // short header raises and leaves header512 as it was.
    if (header.size() != kHeaderSize) wire::ThrowOverrun("data header of another size");
    header512.assign(header.begin(), header.end());
    description = reader.ReadText();
  });
}

// Sends the handle alone and returns the 64-bit value of the reply. The mirrored state is neither
// needed nor changed.
std::int64_t TRemoteCursor::TableSize() {
  TRemoteRequest request;
  request.Code = REQUEST_TABLESIZE;
  request.AddInt32(handle_);
  const TRemoteReply reply = Send(request);
  std::int64_t size = 0;
  ReadReply(reply, [&](wire::TParamReader& reader) { size = reader.ReadInt64(); });
  return size;
}

// Writes the parameters that creating and altering a table have in common, after the code and
// handle the caller has already added. The order of the calls is the layout of the request, so
// none may be moved. The two forms differ in two places: creation has an extra byte of 1 after the
// table name, and alteration has the progress and dataLost bytes after FailIfExists. With alter
// false those last two arguments are ignored.
void TRemoteCursor::AddTableValues(TRemoteRequest& request, const TRemoteCreateTable& create,
                                   bool alter, bool progress, bool dataLost) {
  request.AddText(create.Table);
  if (!alter) request.AddByte(1);
  request.AddInt32(create.LocaleId);
  // The version numbers pass through an unsigned type of the same width, which keeps their bits.
  request.AddInt16(static_cast<std::uint16_t>(create.UserMajorVersion));
  request.AddInt16(static_cast<std::uint16_t>(create.UserMinorVersion));
  request.AddByte(create.Encrypted ? 1 : 0);
  request.AddText(create.Password);
  request.AddText(create.Description);
  request.AddInt32(create.IndexPageSize);
  request.AddInt32(create.BlobBlockSize);
  request.AddInt32(create.CreationValue);
  // The count tells an absent list from an empty one: no list sends -1, an empty list sends 0 with
  // no words after it, and a list of two words sends 2 and then both texts.
  if (create.StopWords) {
    request.AddInt32(static_cast<std::int32_t>(create.StopWords->size()));
    for (const std::string& word : *create.StopWords) request.AddText(word);
  } else {
    request.AddInt32(-1);
  }
  request.AddText(create.SpaceChars);
  request.AddText(create.IncludeChars);
  request.AddByte(create.FailIfExists ? 1 : 0);
  if (alter) {
    request.AddByte(progress ? 1 : 0);
    request.AddByte(dataLost ? 1 : 0);
  }
  // The count goes ahead of the descriptors, which follow as one AddBytes call per field in the
  // order of create.Fields.
  request.AddInt16(static_cast<std::uint16_t>(create.Fields.size()));
  for (const auto& field : create.Fields) request.AddBytes(field);
  // The byte holds the number of the last index rather than how many there are: three descriptors
  // send 2, a single one sends 0. The test for an empty list keeps size() - 1 from wrapping round
  // to 255. The full-text descriptor is outside this count and is added after the others.
  request.AddByte(static_cast<std::uint8_t>(create.Indexes.empty() ? 0 : create.Indexes.size() - 1));
  for (const auto& index : create.Indexes) request.AddBytes(index);
  request.AddBytes(create.FullTextIndex);
}

// Builds the request without sending it. The handle is an argument instead of handle_, so the
// request can be made for a handle other than this cursor's own; CreateTable passes its own.
TRemoteRequest TRemoteCursor::BuildCreateTableRequest(std::int32_t handle,
                                                      const TRemoteCreateTable& create) {
  TRemoteRequest request;
  request.Code = REQUEST_CREATETABLE;
  request.AddInt32(handle);
  AddTableValues(request, create, false, false, false);
  return request;
}

// Uses the layout of AddTableValues with alter set, which adds the progress and dataLost bytes.
// The reply's content is dropped, so the mirrored state is not refreshed by this call.
void TRemoteCursor::AlterTable(const TRemoteCreateTable& values, bool progress, bool dataLost) {
  TRemoteRequest request;
  request.Code = REQUEST_ALTERTABLE;
  request.AddInt32(handle_);
  AddTableValues(request, values, true, progress, dataLost);
  (void)Send(request);
}

// The five option bytes are passed on as given, not reduced to 0 or 1. The result is the boolean
// the server answers with, whether or not verifyOnly was set.
bool TRemoteCursor::RepairTable(std::string_view table, std::uint8_t verifyOnly,
                                std::uint8_t lenient, std::uint8_t log, std::uint8_t status,
                                std::uint8_t rebuild) {
  TRemoteRequest request;
  request.Code = REQUEST_REPAIRTABLE;
  request.AddInt32(handle_);
  request.AddText(table);
  request.AddByte(verifyOnly);
  request.AddByte(lenient);
  request.AddByte(log);
  request.AddByte(status);
  request.AddByte(rebuild);
  const TRemoteReply reply = Send(request);
  bool sound = false;
  ReadReply(reply, [&](wire::TParamReader& reader) { sound = reader.ReadBool(); });
  return sound;
}

// Takes the table by name and needs no open cursor; nothing is read from the reply.
void TRemoteCursor::UpgradeTable(std::string_view table, std::uint8_t log, std::uint8_t status) {
  TRemoteRequest request;
  request.Code = REQUEST_UPGRADETABLE;
  request.AddInt32(handle_);
  request.AddText(table);
  request.AddByte(log);
  request.AddByte(status);
  (void)Send(request);
}

// Import and export share one parameter layout, and the flag chooses just the request code. The
// position is sent first, and both directions answer with a state that replaces the mirrored one,
// so an export too may leave the cursor with newer values.
void TRemoteCursor::TransferText(bool import, std::string_view file, char delimiter,
                                 const std::vector<std::vector<std::uint8_t>>& fields,
                                 std::string_view dateFormat, std::string_view timeFormat,
                                 char decimal, bool fieldNames, bool progress) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = import ? REQUEST_IMPORTTABLE : REQUEST_EXPORTTABLE;
  AddPosition(request);
  request.AddText(file);
  // Going through an unsigned byte sends a delimiter above 127 as its plain byte value, whether
  // char is signed or not on the platform.
  request.AddByte(static_cast<std::uint8_t>(delimiter));
  request.AddInt16(static_cast<std::uint16_t>(fields.size()));
  for (const auto& field : fields) request.AddBytes(field);
  request.AddText(dateFormat);
  request.AddText(timeFormat);
  request.AddByte(static_cast<std::uint8_t>(decimal));
  request.AddByte(fieldNames ? 1 : 0);
  request.AddByte(progress ? 1 : 0);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

// Sends the whole stream in one request, its length ahead of its bytes, and then takes over the
// state the server reports after loading.
void TRemoteCursor::LoadFromStream(std::span<const std::uint8_t> stream, std::uint8_t mode,
                                   bool progress, bool recordErrors) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_LOADFROMSTREAM;
  AddPosition(request);
  request.AddInt32(static_cast<std::int32_t>(stream.size()));
  request.AddBytes(stream);
  request.AddByte(mode);
  request.AddByte(progress ? 1 : 0);
  request.AddByte(recordErrors ? 1 : 0);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

// Returns the stream as a vector of its own. The reply holds a length, the bytes and then the
// cursor's state, so the state can be read only once the bytes have been taken.
std::vector<std::uint8_t> TRemoteCursor::SaveToStream(std::uint8_t mode, bool progress) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_SAVETOSTREAM;
  AddPosition(request);
  request.AddByte(mode);
  request.AddByte(progress ? 1 : 0);
  const TRemoteReply reply = Send(request);
  std::vector<std::uint8_t> stream;
  ReadReply(reply, [&](wire::TParamReader& reader) {
    const std::int32_t length = reader.ReadInt32();
    // The limit is the largest payload and not the announced length, so that surplus bytes show up
    // as well as missing ones: a length of 100 with 90 or 110 bytes raises. The sign is tested
    // first because a negative length would turn into a huge number in the cast.
    const std::span<const std::uint8_t> bytes = reader.Next(wire::kMaxPayload);
    if (length < 0 || bytes.size() != static_cast<std::size_t>(length)) {
      wire::ThrowOverrun("stream of another length");
    }
    stream.assign(bytes.begin(), bytes.end());
    ReadState(reader);
  });
  return stream;
}

void TRemoteCursor::CreateTable(const TRemoteCreateTable& create) {
  (void)Send(BuildCreateTableRequest(handle_, create));
}

// Sends the handle without the position, unlike most calls here that need an open table, but still
// reads the new state from the reply.
void TRemoteCursor::EmptyTable() {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_EMPTYTABLE;
  request.AddInt32(handle_);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

void TRemoteCursor::DeleteTable(std::string_view table) {
  TRemoteRequest request;
  request.Code = REQUEST_DELETETABLE;
  request.AddInt32(handle_);
  request.AddText(table);
  (void)Send(request);
}

// The old name goes before the new one; the server can tell them apart only by this order.
void TRemoteCursor::RenameTable(std::string_view table, std::string_view newName) {
  TRemoteRequest request;
  request.Code = REQUEST_RENAMETABLE;
  request.AddInt32(handle_);
  request.AddText(table);
  request.AddText(newName);
  (void)Send(request);
}

// Table and index are both given by name, so no open table is required. The option byte is passed
// through unchanged.
void TRemoteCursor::OptimizeTable(std::string_view table, std::string_view index,
                                  std::uint8_t option, bool progress) {
  TRemoteRequest request;
  request.Code = REQUEST_OPTIMIZETABLE;
  request.AddInt32(handle_);
  request.AddText(table);
  request.AddText(index);
  request.AddByte(option);
  request.AddByte(progress ? 1 : 0);
  (void)Send(request);
}

// Works with or without an open table: the request is the same, but the mirrored state is updated
// only when open_ is set.
void TRemoteCursor::CopyTable(std::string_view database, std::string_view table,
                              std::uint8_t option, bool progress) {
  TRemoteRequest request;
  request.Code = REQUEST_COPYTABLE;
  request.AddInt32(handle_);
  request.AddText(database);
  request.AddText(table);
  request.AddByte(option);
  request.AddByte(progress ? 1 : 0);
  const TRemoteReply reply = Send(request);
  // A cursor that is not open gets an empty state back.
  if (open_) ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

// ---------------------------------------------------------------------------
// Index definitions

void TRemoteCursor::AddIndex(bool primary, std::span<const std::uint8_t> descriptor768,
                             std::uint8_t option1, std::uint8_t option2) {
  // Primary and secondary indexes differ only in the request code. The descriptor is sent exactly
  // as the caller encoded it, and the state in the reply replaces the mirrored one.
  RequireOpen();
  TRemoteRequest request;
  request.Code = primary ? REQUEST_ADDPRIMARYINDEX : REQUEST_ADDSECONDARYINDEX;
  AddPosition(request);
  request.AddBytes(descriptor768);
  request.AddByte(option1);
  request.AddByte(option2);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

void TRemoteCursor::DeleteIndex(std::string_view name) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_DELETEINDEX;
  AddPosition(request);
  request.AddText(name);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

// Same exchange as DeleteIndex but with no name after the position.
void TRemoteCursor::DeleteAllIndexes() {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_DELETEALLINDEXES;
  AddPosition(request);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

// ---------------------------------------------------------------------------
// BLOBs

namespace {

// Builds the opening part shared by the BLOB requests: code, handle, field number and the full
// record. Callers append their own parameters afterwards, in the order their request needs. The
// record must point to at least recordSize readable bytes.
TRemoteRequest BlobRequest(std::uint16_t code, std::int32_t handle, std::int16_t field,
                           const std::uint8_t* record, std::size_t recordSize) {
  TRemoteRequest request;
  request.Code = code;
  request.AddInt32(handle);
  request.AddInt16(static_cast<std::uint16_t>(field));
  request.AddBytes({record, recordSize});
  return request;
}

}  // namespace

// Opens a field's BLOB and returns its data. The reply is read in stages: the record, the data
// with its length, then optionally the state, then optionally the block reference. The flags in
// facts tell the caller how far the reply went. The record buffer is overwritten first, so it may
// already have changed when a later check raises.
std::vector<std::uint8_t> TRemoteCursor::OpenBlob(std::int16_t field, std::uint8_t* record,
                                                  std::uint8_t mode, bool byTableDef,
                                                  TBlobOpened* opened) {
  RequireOpen();
  TRemoteRequest request = BlobRequest(REQUEST_OPENBLOB, handle_, field, record, recordSize_);
  request.AddByte(mode);
  request.AddByte(byTableDef ? 1 : 0);
  // Where the transient byte goes (the server does not read it as that):
  // the position follows, and the state is asked for.
  request.AddByte(wire::kBlobOpenWithState);
  AddPosition(request);
  const TRemoteReply reply = Send(request);
  std::vector<std::uint8_t> data;
  TBlobOpened facts;
  ReadReply(reply, [&](wire::TParamReader& reader) {
    ReadRecordInto(reader, record);
    const std::int32_t size = reader.ReadInt32();
    const std::span<const std::uint8_t> bytes = reader.Next(wire::kMaxPayload);
    if (size < 0 || bytes.size() != static_cast<std::size_t>(size)) {
      wire::ThrowOverrun("BLOB data of another length");
    }
    data.assign(bytes.begin(), bytes.end());
    // A reply may end here, or again after the state. Neither is an error: StateCame and
    // ReferenceCame are set only once their part has been read.
    if (reader.AtEnd()) return;
    ReadState(reader);
    facts.StateCame = true;
    if (reader.AtEnd()) return;
    facts.FirstBlock = reader.ReadInt32();
    facts.BlobID = reader.ReadInt32();
    // A stored reference names a block (0: no value), never a buffer.
    if (facts.FirstBlock < 0) wire::ThrowOverrun("BLOB reference names no block");
    facts.ReferenceCame = true;
  });
  // Copied out after ReadReply has returned, so a reply that raises leaves the caller's opened
  // untouched. Callers that don't need the facts pass null.
  if (opened != nullptr) *opened = facts;
  return data;
}

// The record is sent but not read back, so the caller's buffer stays as it is, unlike in PutBlob
// and TruncateBlob.
void TRemoteCursor::FreeBlob(std::int16_t field, const std::uint8_t* record, bool byTableDef) {
  RequireOpen();
  TRemoteRequest request = BlobRequest(REQUEST_FREEBLOB, handle_, field, record, recordSize_);
  request.AddByte(byTableDef ? 1 : 0);
  (void)Send(request);
}

// Needs no open table and sends no record, just the handle and the flag.
void TRemoteCursor::FreeAllBlobs(bool all) {
  TRemoteRequest request;
  request.Code = REQUEST_FREEALLBLOBS;
  request.AddInt32(handle_);
  request.AddByte(all ? 1 : 0);
  (void)Send(request);
}

// Reads up to length bytes from offset. The result may be shorter than asked for, so callers must
// go by its size.
std::vector<std::uint8_t> TRemoteCursor::GetBlob(std::int16_t field, const std::uint8_t* record,
                                                 std::int32_t offset, std::int32_t length,
                                                 bool byTableDef) {
  RequireOpen();
  TRemoteRequest request = BlobRequest(REQUEST_GETBLOB, handle_, field, record, recordSize_);
  request.AddInt32(offset);
  request.AddInt32(length);
  request.AddByte(byTableDef ? 1 : 0);
  const TRemoteReply reply = Send(request);
  std::vector<std::uint8_t> data;
  ReadReply(reply, [&](wire::TParamReader& reader) {
    const std::int32_t read = reader.ReadInt32();
    const std::span<const std::uint8_t> bytes = reader.Next(wire::kMaxPayload);
    // With length 100, a reply of 40 with 40 bytes is accepted and gives a vector of 40; a reply
    // of 120 raises even if 120 bytes came, since a caller may have room for just what it asked
    // for.
    if (read < 0 || read > length || bytes.size() != static_cast<std::size_t>(read)) {
      wire::ThrowOverrun("BLOB bytes of another length");
    }
    data.assign(bytes.begin(), bytes.end());
  });
  return data;
}

// Writes data at offset and then overwrites the caller's record with the one the server returns.
// The buffer must therefore be writable for the full record, and the caller has to go on with its
// new content.
void TRemoteCursor::PutBlob(std::int16_t field, std::uint8_t* record, std::int32_t offset,
                            std::span<const std::uint8_t> data, bool byTableDef) {
  RequireOpen();
  TRemoteRequest request = BlobRequest(REQUEST_PUTBLOB, handle_, field, record, recordSize_);
  request.AddInt32(offset);
  request.AddInt32(static_cast<std::int32_t>(data.size()));
  request.AddBytes(data);
  request.AddByte(byTableDef ? 1 : 0);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadRecordInto(reader, record); });
}

// Like PutBlob, replaces the caller's record with the server's copy after the change.
void TRemoteCursor::TruncateBlob(std::int16_t field, std::uint8_t* record, std::int32_t length,
                                 bool byTableDef) {
  RequireOpen();
  TRemoteRequest request = BlobRequest(REQUEST_TRUNCATEBLOB, handle_, field, record, recordSize_);
  request.AddInt32(length);
  request.AddByte(byTableDef ? 1 : 0);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadRecordInto(reader, record); });
}

// Asks for the size alone, without fetching data; zero is a valid answer and a negative one
// raises.
std::int32_t TRemoteCursor::GetBlobSize(std::int16_t field, const std::uint8_t* record,
                                        bool byTableDef) {
  RequireOpen();
  TRemoteRequest request = BlobRequest(REQUEST_GETBLOBSIZE, handle_, field, record, recordSize_);
  request.AddByte(byTableDef ? 1 : 0);
  const TRemoteReply reply = Send(request);
  std::int32_t size = 0;
  ReadReply(reply, [&](wire::TParamReader& reader) {
    size = reader.ReadInt32();
    if (size < 0) wire::ThrowOverrun("negative BLOB size");
  });
  return size;
}

// ---------------------------------------------------------------------------
// Filters

TRemoteCursor::TAddedFilter TRemoteCursor::AddExpressionFilter(std::span<const std::uint8_t> tree,
                                                               bool afterOthers, bool withCosts) {
  // Sends the expression tree with its length ahead of it. The reply has no state, so adding a
  // filter leaves the mirrored state alone; ActivateFilter and DeactivateFilter are the calls that
  // refresh it.
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_ADDEXPRFILTER;
  request.AddInt32(handle_);
  request.AddInt32(static_cast<std::int32_t>(tree.size()));
  request.AddBytes(tree);
  request.AddByte(1);
  request.AddByte(afterOthers ? 1 : 0);
  request.AddByte(withCosts ? 1 : 0);
  const TRemoteReply reply = Send(request);
  TAddedFilter added;
  ReadReply(reply, [&](wire::TParamReader& reader) {
    added.Handle = reader.ReadInt32();
    added.OptimizeLevel = reader.ReadByte();
    // Zero is refused as a handle, so callers can use it to mean no filter. The optimize level
    // must be 0, 1 or 2.
    if (added.Handle == 0 || added.OptimizeLevel > 2) wire::ThrowOverrun("filter reply out of range");
  });
  return added;
}

// Sends no expression, just the two flags, and gets back a handle under the same non-zero rule as
// AddExpressionFilter, but no optimize level.
std::int32_t TRemoteCursor::AddCallbackFilter(bool afterOthers, bool withCosts) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_ADDCALLBACKFILTER;
  request.AddInt32(handle_);
  request.AddByte(afterOthers ? 1 : 0);
  request.AddByte(withCosts ? 1 : 0);
  const TRemoteReply reply = Send(request);
  std::int32_t handle = 0;
  ReadReply(reply, [&](wire::TParamReader& reader) {
    handle = reader.ReadInt32();
    if (handle == 0) wire::ThrowOverrun("no filter handle");
  });
  return handle;
}

// The handle follows the position, and the state that comes back replaces the mirrored one.
void TRemoteCursor::DropFilter(std::int32_t handle) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_DROPFILTER;
  AddPosition(request);
  request.AddInt32(handle);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

// Returns the time the server reports for the activation. That value stands before the state in
// the reply, so it has to be taken off first.
double TRemoteCursor::ActivateFilter(std::int32_t handle) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_ACTIVATEFILTER;
  AddPosition(request);
  request.AddInt32(handle);
  const TRemoteReply reply = Send(request);
  double seconds = 0.0;
  ReadReply(reply, [&](wire::TParamReader& reader) {
    // The double arrives as eight raw bytes. The size is checked before the copy so that memcpy
    // cannot read past a short value, and memcpy is used because the bytes need not be aligned for
    // a double.
    const std::span<const std::uint8_t> time = reader.Next(8);
    if (time.size() != sizeof seconds) wire::ThrowOverrun("activation time of another size");
    std::memcpy(&seconds, time.data(), sizeof seconds);
    ReadState(reader);
  });
  return seconds;
}

// The counterpart of ActivateFilter; its reply holds the state alone, with no time ahead of it.
void TRemoteCursor::DeactivateFilter(std::int32_t handle) {
  RequireOpen();
  TRemoteRequest request;
  request.Code = REQUEST_DEACTIVATEFILTER;
  AddPosition(request);
  request.AddInt32(handle);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

}  // namespace korvel
