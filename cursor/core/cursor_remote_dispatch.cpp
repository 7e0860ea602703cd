// A cursor of a remote directory: opened through the directory's session,
// its definitions taken from the open reply, and the server cursor's state
// taken over after every request. There is no TDataTable behind it: what a
// local cursor reads from the table's headers comes from the definitions
// or from the last state reply.

#include <algorithm>
#include <cstring>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter_state.h"
#include "cursor/indexes/index_definition_rules.h"
#include "cursor/remote/remote_cursor.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/request_codes.h"

namespace korvel {

namespace {

std::size_t Entries(std::int32_t count) { return static_cast<std::size_t>(std::max(count, 0)); }

std::string Cut(std::string text, std::size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

}  // namespace

TRemoteCursor& TDataCursor::Remote(std::uint16_t requestCode) const {
  if (RemoteClient() == nullptr) RemoteRequest(requestCode);
  RemoteClient()->DropStaleAnswers();
  return *RemoteClient();
}

void TDataCursor::CatchUpRemote() {
  TRemoteCursor* remote = RemoteClient();
  if (remote != nullptr) remote->DropStaleAnswers();
}

void TDataCursor::OpenRemoteCursor() {
  TRemoteCursor& remote = Remote(REQUEST_OPENCURSOR);
  FreeFieldDefinitions();
  ForgetSelection();
  remote.Open(tableName_, Exclusive(), ReadOnly());
  try {
    const TRemoteTableDefinitions& definitions = remote.Definitions();
    std::vector<TCursorFieldDef> defs;
    defs.reserve(definitions.Fields.size());
    const std::string database = Cut(GetDatabaseName(), kMaxQualifiedNameLength);
    std::int16_t n = 0;
    for (const FieldDescriptor& stored : definitions.Fields) {
      TCursorFieldDef def;
      def.Descriptor = stored;
      def.TableFieldNumber = ++n;
      if (!ResultCursor()) {
        def.QualifiedName = Cut(tableName_ + "." + stored.Name, kMaxQualifiedNameLength);
        def.DatabaseName = database;
      }
      defs.push_back(std::move(def));
    }
    InstallFieldDefinitions(std::move(defs), remote.RecordSize());
    isOpen_ = true;
    TakeTableAccess(definitions.ReadOnly, definitions.FilesReadOnly);
    SetLocaleId(static_cast<std::uint32_t>(definitions.Header.LocaleId));
    SizeRecordBuffers();
    AssignFilterCounts(false, 0);
    textParams_.Forget();
    SelectRemoteIndex(remote.IndexSlot());
    ApplyRemoteState();
  } catch (...) {
    try {
      CloseCursor(true);
    } catch (...) {
      // The open's own failure is the one to report.
    }
    throw;
  }
}

void TDataCursor::SelectRemoteIndex(std::uint8_t slot) {
  // The layout is made first: a lookup that raises leaves the current
  // index as it was, with its own layout.
  if (slot == kNaturalOrderSlot || slot == kNoIndexSelected) {
    if (slot == kNaturalOrderSlot) {
      SelectNaturalOrder();
    } else {
      ForgetSelection();
    }
    navigation_.ForgetTreePlace();
    return;
  }
  const TRemoteTableDefinitions& definitions = Remote(REQUEST_SETINDEXNAME).Definitions();
  // The definitions hold slots 0..m, then the full-text slot.
  const std::size_t last = definitions.Indexes.size() - 1;
  const IndexDescriptor* index = nullptr;
  if (slot == kFullTextSlot) {
    index = &definitions.Indexes[last];
  } else if (slot < last) {
    index = &definitions.Indexes[slot];
  }
  if (index == nullptr)
    RaiseTableError(KORVEL_INVALIDIDXDESC, "index slot " + std::to_string(slot));
  const TCollationOrder* order =
      LocaleId() != 0 ? &Engine().GetLocaleSortOrder(LocaleId()) : nullptr;
  TIndexKeyLayout layout;
  RaiseTableError(MakeKeyLayout(slot, *index, definitions.Fields, LocaleId(), order, layout),
                  index->Name);
  SelectIndexLayout(slot, std::move(layout));
  navigation_.ForgetTreePlace();
}

std::int32_t TDataCursor::RemoteSecondaryIndexCount() const {
  return static_cast<std::int32_t>(RemoteClient()->Definitions().Indexes.size()) - 2;
}

const IndexDescriptor& TDataCursor::RemoteIndexDef(std::uint32_t slot) const {
  static const IndexDescriptor kEmpty{};
  const std::vector<IndexDescriptor>& indexes = RemoteClient()->Definitions().Indexes;
  if (slot == kFullTextSlot) return indexes.back();
  if (slot + 1 < indexes.size()) return indexes[slot];
  return kEmpty;
}

void TDataCursor::SetRemoteIndexName(std::string_view name) {
  TRemoteCursor& remote = Remote(REQUEST_SETINDEXNAME);
  const TRemoteTableDefinitions& definitions = remote.Definitions();
  // The slot by name as the table names it (the primary's name is empty);
  // the full-text slot is not chosen by name.
  const std::string_view wanted = TrimIndexName(name);
  std::int32_t slot = -1;
  for (std::size_t i = 0; i + 1 < definitions.Indexes.size(); ++i) {
    if (CompareNames(TrimIndexName(definitions.Indexes[i].Name), wanted) == 0) {
      slot = static_cast<std::int32_t>(i);
      break;
    }
  }
  if (slot < 0) {
    TErrorContext context;
    context.DatabaseName = GetDatabaseName();
    context.TableName = GetDisplayName();
    context.IndexName = std::string(name);
    Engine().RaiseDataEngineError(KORVEL_INVALIDINDEXNAME, context);
  }
  if (!IsNaturalOrder() && slot == IndexSlot()) return;
  remote.SetIndexName(name);
  // The server's cursor drops its range with the index, as a local one.
  range_.Clear(1, 0);
  SelectRemoteIndex(static_cast<std::uint8_t>(slot));
  ApplyRemoteState();
}

void TDataCursor::SetRemoteIndexNumber(std::uint8_t slot) {
  const std::vector<IndexDescriptor>& indexes = Remote(REQUEST_SETINDEXNAME).Definitions().Indexes;
  // The wire switches an index only by its name (180). Natural order and
  // the full-text slot have none the server would take: naming them is
  // refused here with the table named, rather than the server's cursor
  // and this one left apart or the call dropped. A new request would
  // carry them; the one request older peers know stays as it is.
  if (slot == kNaturalOrderSlot || slot == kFullTextSlot) {
    TErrorContext context;
    context.DatabaseName = GetDatabaseName();
    context.TableName = GetDisplayName();
    context.IndexName = slot == kNaturalOrderSlot ? std::string("natural order")
                                                  : std::string(RemoteIndexDef(slot).Name);
    context.DetailText = "index slot " + std::to_string(slot) + " is not chosen by name";
    Engine().RaiseDataEngineError(KORVEL_INVALIDINDEXNAME, context);
  }
  // Slots 0..m; as a local cursor, another number is no index of the table.
  if (static_cast<std::size_t>(slot) + 1 >= indexes.size())
    RaiseTableError(KORVEL_INVALIDIDXDESC, "index slot " + std::to_string(slot));
  SetRemoteIndexName(indexes[slot].Name);
}

void TDataCursor::ApplyRemoteState() {
  const wire::TCursorStateReply& state = Remote(REQUEST_GETCURRECORD).State();
  navigation_.Assign(state.Logical, state.Physical, state.Bof, state.Eof);
  // The server's logical numbers count from the range's start already;
  // whether a range is set is this cursor's own record of it.
  range_.Assign(1, state.Visible, range_.Active());
  // The server's cursor applies the filters; this one only knows which
  // are on.
  bool anyActive = false;
  for (const auto& filter : FilterState().Filters) anyActive = anyActive || filter->Active;
  // Its visible count is what the filters leave.
  AssignFilterCounts(anyActive, anyActive ? state.Visible : 0);
}

void TDataCursor::LockRemoteRecord(std::int32_t physicalRecord) {
  TRemoteCursor& remote = Remote(REQUEST_GETCURRECORD);
  // The request locks the record the server's cursor stands on, which is
  // this cursor's: another record cannot be reached by it.
  if (physicalRecord != 0 && physicalRecord != CurrentPhysicalRecord()) {
    RaiseTableError(KORVEL_RECLOCKFAILED, "record " + std::to_string(physicalRecord));
  }
  std::vector<std::uint8_t> image(RecordSize(), 0);
  bool held = false;
  const std::int32_t n = CurrentPhysicalRecord();
  // As a local lock, it leaves the current record buffer as it was.
  (void)remote.LockRecord(image.data(), &held);
  if (held) remoteRecordLocks_.insert(n);
  ApplyRemoteState();
}

ErrorCode TDataCursor::TakeRemoteRecord(ErrorCode code, const std::vector<std::uint8_t>& image,
                                        std::uint8_t* buffer) {
  return TakeRemoteRecord(code, image.data(), buffer);
}

ErrorCode TDataCursor::TakeRemoteRecord(ErrorCode code, const std::uint8_t* image,
                                        std::uint8_t* buffer) {
  ApplyRemoteState();
  if (code == KORVEL_NONE) std::memcpy(CurrentRecord(), image, RecordSize());
  if (buffer != nullptr) {
    if (code == KORVEL_NONE) {
      std::memcpy(buffer, image, RecordSize());
    } else {
      std::memset(buffer, 0, RecordSize());
    }
  }
  return code;
}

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

}  // namespace korvel
