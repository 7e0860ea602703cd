// The cursor object: creation and freeing, names, the remote seam, errors,
// the record-prefix accessors and the invariant check.

#include "cursor/core/data_cursor.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "cursor/core/cursor_table_side.h"
#include "cursor/remote/remote_cursor.h"
#include "cursor/streams/cached_copy.h"
#include "cursor/writes/write_scratch.h"
#include "expressions/expression_parser.h"
#include "expressions/expression_verifier.h"
#include "foundation/paths.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/request_codes.h"
#include "storage/format/little_endian.h"
#include "storage/session/data_session.h"
#include "storage/table/record_run.h"

namespace korvel {

namespace {

// The remote cursor requests this face knows by number.

std::string CutName(std::string_view name) {
  // Cuts by char count: a name of 64 keeps its first 60, and a shorter one stays whole.
  return std::string(name.substr(0, std::min(name.size(), kMaxTableNameLength)));
}

}  // namespace

TDataCursor::TDataCursor(TDataDirectory& directory, bool attachOnly) : directory_(directory) {
  // A remote cursor needs its server cursor first; nothing is registered
  // yet, so a refusal leaves no trace.
  const bool remote = directory_.DirectoryRemote();
  if (remote && !attachOnly) MakeClient(directory_);
  // The side is picked from the same remote flag as the client and the bitmaps, so the three
  // agree; CheckInvariants tests the side against the directory as rule 9.
  side_ = remote ? MakeRemoteTableSide(*this) : MakeLocalTableSide(*this);
  parser_ = std::make_unique<TExpressionParser>(this);
  verifier_ = std::make_unique<TExpressionVerifier>(this);
  if (!remote) MakeBitmaps();
  // Registration follows every step that builds a part. If one of those throws, the destructor
  // does not run and nothing would call RemoveCursor, so the directory must not hold the pointer
  // yet.
  directory_.AddCursor(this);
  positionInSync_ = true;
}

TDataCursor::~TDataCursor() {
  try {
    CloseCursor(true);
  } catch (const std::exception& error) {
    // A destructor cannot raise; the table stays with the directory, which
    // frees it.
    std::cerr << "cursor close failed: " << error.what() << '\n';
  } catch (...) {
    std::cerr << "cursor close failed\n";
  }
  // Reached after a clean close and after a failed one alike, so the directory does not keep a
  // pointer to a destroyed cursor.
  directory_.RemoveCursor(this);
}

TDataSession& TDataCursor::GetSession() const { return directory_.Session(); }

TDataEngine& TDataCursor::Engine() const { return directory_.Engine(); }

bool TDataCursor::IsRemote() const { return side_->Remote(); }

void TDataCursor::SetTableName(std::string_view name) {
  if (isOpen_) RaiseTableError(KORVEL_TABLEOPEN);
  // The extension goes before the cut. With a name of 58 characters and an extension of four,
  // cutting the 62 to 60 first would leave half an extension that no longer matches.
  std::string stored = RemoveExtension(name, Engine().TableDataExtension());
  stored = CutName(stored);
  if (stored != tableName_) tableName_ = std::move(stored);
}

// Unlike the table name, this may change while the cursor is open. An empty result makes
// GetDisplayName fall back to the table name.
void TDataCursor::SetDisplayName(std::string_view name) {
  displayName_ = CutName(RemoveExtension(name, Engine().TableDataExtension()));
}

std::string TDataCursor::GetDisplayName() const {
  return displayName_.empty() ? tableName_ : displayName_;
}

std::string TDataCursor::GetDatabaseName() const { return directory_.GetLocation(); }

// Only an upper bound: with a read size of 4096, a request for 5000 becomes 4096 and one for 100
// stays. A negative n passes through unchanged.
std::int32_t TDataCursor::ClampBlobReadSize(std::int32_t n) const {
  return std::min(n, blobReadSize_);
}

void TDataCursor::RaiseTableError(ErrorCode code, std::string_view text) const {
  // KORVEL_NONE returns quietly, so a caller can pass a result code on without testing it first.
  if (code == KORVEL_NONE) return;
  TErrorContext context;
  context.DatabaseName = GetDatabaseName();
  context.TableName = GetDisplayName();
  context.DetailText = std::string(text);
  Engine().RaiseDataEngineError(code, context);
}

void TDataCursor::RemoteRequest(std::uint16_t requestCode) const {
  TErrorContext context;
  context.DatabaseName = directory_.GetLocation();
  context.TableName = GetDisplayName();
  context.DetailText = "remote cursor request " + std::to_string(requestCode) + " (" +
                       TDataEngine::GetRequestName(requestCode) + ") is not available";
  // The method is declared [[noreturn]], so this call has to throw; coming back from it would be
  // undefined behaviour.
  Engine().RaiseDataEngineError(KORVEL_REMOTECONNECT, context);
}

TDataTable& TDataCursor::OpenTable() const {
  // A closed cursor has no current record to work on.
  if (table_ == nullptr) RaiseTableError(KORVEL_NOCURRREC);
  // Reached with a null table_ if RaiseTableError ever returned for a nonzero code, so this line
  // depends on that call throwing. A remote cursor holds no table and therefore raises above even
  // while open.
  return *table_;
}

// ---- Record prefix.

std::uint8_t TDataCursor::GetRecordStatus(const std::uint8_t* record) {
  return record[kRecordStatusOffset];
}

void TDataCursor::SetRecordStatus(std::uint8_t* record, std::uint8_t status) {
  record[kRecordStatusOffset] = status;
}

std::int32_t TDataCursor::GetRecordLink(const std::uint8_t* record) {
  // The prefix numbers are read and written as little-endian bytes, whatever the host's own order.
  return le::LoadI32(record + kRecordLinkOffset);
}

void TDataCursor::SetRecordLink(std::uint8_t* record, std::int32_t link) {
  // The cast keeps the bit pattern: -1 is stored as FFFFFFFF and GetRecordLink loads it as -1
  // again.
  le::Store32(record + kRecordLinkOffset, static_cast<std::uint32_t>(link));
}

std::int32_t TDataCursor::GetRecordID(const std::uint8_t* record) {
  return le::LoadI32(record + kRecordIdOffset);
}

void TDataCursor::SetRecordID(std::uint8_t* record, std::int32_t id) {
  le::Store32(record + kRecordIdOffset, static_cast<std::uint32_t>(id));
}

TDigest TDataCursor::GetRecordHash(const std::uint8_t* record) {
  TDigest hash{};
  std::memcpy(hash.data(), record + kRecordHashOffset, hash.size());
  return hash;
}

void TDataCursor::SetRecordHash(std::uint8_t* record, const TDigest& hash) {
  std::memcpy(record + kRecordHashOffset, hash.data(), hash.size());
}

std::int32_t TDataCursor::GetBlobSlot(std::int32_t fieldNumber, const std::uint8_t* record,
                                      bool stored) const {
  // The stored layout and the cursor's own field list can place the same field number differently,
  // so the flag must match the layout of the image passed in.
  const std::uint16_t offset =
      stored ? GetStoredFieldDef(fieldNumber).Offset : GetFieldDef(fieldNumber).Descriptor.Offset;
  // The slot follows the has-value byte and the first-block reference.
  return le::LoadI32(record + offset + 1 + blob_reference_offset::kBlobID);
}

void TDataCursor::SetBlobSlot(std::int32_t fieldNumber, std::uint8_t* record, bool stored,
                              std::int32_t slot) const {
  const std::uint16_t offset =
      stored ? GetStoredFieldDef(fieldNumber).Offset : GetFieldDef(fieldNumber).Descriptor.Offset;
  // Must address the same bytes as GetBlobSlot. For a field at offset 40 the has-value byte is 40
  // and the reference starts at 41, with kBlobID added to that. The has-value byte itself is left
  // as it was.
  le::StoreI32(record + offset + 1 + blob_reference_offset::kBlobID, slot);
}

void TDataCursor::ClearRecordBuffer(std::uint8_t* record) const {
  // The buffer must have room for RecordSize() bytes; the prefix is zeroed with the fields. On a
  // closed cursor the size is 0 and nothing is written.
  std::memset(record, 0, RecordSize());
}

// ---- Invariants.

void TDataCursor::CheckInvariants() const {
  // Throws at the first broken rule, so later ones go unreported. The leading number in a text is
  // that of the invariant in the header's list.
  auto fail = [](const char* what) { throw std::logic_error(std::string("TDataCursor: ") + what); };
  // Which rules hold depends on where the table is: the one question here
  // whose answer is the side's kind itself.
  const bool remote = side_->Remote();
  if (remote != directory_.DirectoryRemote()) fail("9: the table side is not the directory's kind");
  if (!isOpen_) {
    if (table_ != nullptr) fail("1: a closed cursor holds a table");
    if (!OwnFieldDefs().empty() || OwnFieldCount() != 0 || RecordSize() != 0)
      fail("1: a closed cursor holds field definitions");
    if (HasRecordBuffers()) fail("1: a closed cursor holds record buffers");
    if (callbacks_.AnyReport())
      fail("1: a closed cursor keeps a callback");
    if (LocaleId() != 0) fail("1: a closed cursor keeps a locale");
  } else {
    // Only a local cursor is held to this; an open remote one works through its client and has no
    // table.
    if (table_ == nullptr && !remote) fail("2: an open local cursor has no table");
    // The field set's own rules hold the count and the buffers' sizes.
    if (!HasRecordBuffers() && RecordSize() != 0) fail("2: an open cursor has no record buffers");
  }
  if (!remote && isOpen_ && !Position().Empty()) {
    if (IsNaturalOrder()) {
      if (!KeyLayout().Segments.empty() || KeyLength() != 0) fail("6: natural order holds a key");
    } else if (Position().Tree.Valid()) {
      // Compared only while the position names a leaf entry; without one the layout is not tested.
      if (KeyLayout().KeyLength != KeyLength()) fail("7: the layout's key length differs");
    }
  }
  // The bitmap goes along only in natural order and once it exists; otherwise the navigation unit
  // gets null.
  navigation_.CheckInvariants(!remote && isOpen_, !IsNaturalOrder(), KeyLength(),
                              IsNaturalOrder() && HasBitmaps() ? &VisibleBitmap() : nullptr);
  // The base class must be named in these calls: this class's own CheckInvariants hides theirs,
  // and an unqualified call would not reach them.
  TCursorOptions::CheckInvariants();
  TCursorIndexSelection::CheckInvariants();
  TCursorVisibleSet::CheckInvariants(!remote);
  TCursorRemoteSeam::CheckInvariants(remote);
  TCursorFieldSet::CheckInvariants();
  range_.CheckInvariants();
  callbacks_.CheckInvariants();
  locks_.CheckInvariants(table_ != nullptr, LockingActive());
  CheckFilterInvariants();
  CheckBlobInvariants();
  // Tests the pointer directly, since the unit is built on first use and a check should not be
  // what creates it.
  if (cachedCopy_) cachedCopy_->CheckInvariants();
  textParams_.CheckInvariants();
}

}  // namespace korvel
