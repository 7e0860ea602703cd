// TKORVELDataSet: opening and closing, the record buffers, reading records,
// navigation, bookmarks and record counts.

#include "components/datasets/korvel_data_set.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "components/component_globals.h"
#include "components/korvel_engine.h"
#include "cursor/core/data_cursor.h"
#include "framework/db_errors.h"
#include "storage/engine/engine_error.h"
#include "framework/scopes.h"

namespace korvel {

namespace {

constexpr const char* kErrorCreatingHandleMessage = "Error creating table handle";

}  // namespace

TKORVELDataSet::TKORVELDataSet(TComponent* owner) : TKORVELBaseDataSet(owner) {}

TKORVELDataSet::~TKORVELDataSet() {
  // A descendant closes in its own destructor; this is the last chance for
  // one that did not.
  try {
    SetUpdateObject(nullptr);
    Close();
  } catch (...) {
  }
  // Reached with a cursor still held when Close threw or left it in place. Each step has its own
  // handler because an exception must not leave a destructor.
  if (cursor_ != nullptr) {
    try {
      FreeCursor();
    } catch (...) {
    }
  }
}

// ---- properties -------------------------------------------------------------

void TKORVELDataSet::SetAutoDisplayLabels(bool on) {
  if (on == autoDisplayLabels_) return;
  autoDisplayLabels_ = on;
  // Labels are only ever put on, not taken off: ApplyDisplayLabels returns at once when the option
  // is off, so switching it off on an open data set leaves the labels already applied.
  if (Active()) ApplyDisplayLabels();
}

// Keeps the link between data set and update object one to one from both ends. The old object is
// released first, then the new one is taken away from any other data set that holds it, and only
// then is the pointer here changed. Setting the object already held does nothing, which also ends
// the chain if the two sides call each other.
void TKORVELDataSet::SetUpdateObject(TKORVELDataSetUpdateObject* updateObject) {
  if (updateObject == updateObject_) return;
  if (updateObject_ != nullptr && updateObject_->GetDataSet() == this) updateObject_->SetDataSet(nullptr);
  if (updateObject != nullptr) {
    TKORVELDataSet* other = updateObject->GetDataSet();
    if (other != nullptr && other != this) other->SetUpdateObject(nullptr);
    // The other data set may have unbound it already; bind it here either way.
    updateObject->SetDataSet(this);
  }
  // The free notification follows the pointer: withdrawn for the old object, requested for the new
  // one, so that Notification can null updateObject_ when the object is destroyed.
  if (updateObject_ != nullptr) RemoveFreeNotification(updateObject_);
  updateObject_ = updateObject;
  if (updateObject_ != nullptr) FreeNotification(updateObject_);
}

void TKORVELDataSet::Notification(TComponent* component, TOperation operation) {
  TKORVELBaseDataSet::Notification(component, operation);
  if (operation == TOperation::opRemove && component == updateObject_) updateObject_ = nullptr;
}

// ---- opening and closing -------------------------------------------------------

void TKORVELDataSet::OpenCursor(bool infoQuery) {
  cursor_ = CreateCursor();
  if (cursor_ == nullptr) DatabaseError(kErrorCreatingHandleMessage, this);
  // The filter handles must know the cursor before the base class goes on opening, since they
  // ignore requests to add or activate filters while no cursor is bound.
  filters_.Bind(cursor_.get());
  TKORVELBaseDataSet::OpenCursor(infoQuery);
}

void TKORVELDataSet::CloseCursor() {
  // The cursor is released in the cleanup step, so a base-class close that fails still leaves this
  // data set without a cursor and with the filter handles unbound.
  TryFinally([&] { TKORVELBaseDataSet::CloseCursor(); },
             [&] {
               if (cursor_ != nullptr) FreeCursor();
               cursor_.reset();
               filters_.Bind(nullptr);
             });
}

void TKORVELDataSet::FreeCursor() {
  filters_.Forget();
  if (cursor_ == nullptr) return;
  // Ownership moves to a local variable before the cursor is closed. Code that runs during
  // CloseCursor therefore sees cursor_ as null, and the cursor object is destroyed on return even
  // when CloseCursor throws.
  std::unique_ptr<TDataCursor> cursor = std::move(cursor_);
  filters_.Bind(nullptr);
  cursor->CloseCursor();
}

void TKORVELDataSet::DoBeforeClose() {
  const TDataSetState state = State();
  // A pending edit, insert or key entry is cancelled, not posted, and this happens before the base
  // class does its own work for closing.
  if (state == TDataSetState::dsEdit || state == TDataSetState::dsInsert || state == TDataSetState::dsSetKey) {
    Cancel();
  }
  TKORVELBaseDataSet::DoBeforeClose();
}

void TKORVELDataSet::ClearIndexInfo() { indexInfo_ = TDataSetIndexInfo{}; }

void TKORVELDataSet::ReadIndexInfo() {
  ClearIndexInfo();
  if (cursor_ == nullptr) return;
  const std::uint8_t slot = cursor_->IndexSlot();
  // Natural order has no index and so no key fields.
  if (slot > kFullTextSlot || slot == kFullTextSlot) return;
  const IndexDescriptor& index = cursor_->GetIndexDef(slot);
  // The count is capped at kMaxKeyFields, the limit CheckInvariants enforces, and the capped count
  // also bounds the copy loop below.
  indexInfo_.KeyFieldCount = std::min<std::uint32_t>(index.KeyFieldCount, kMaxKeyFields);
  for (std::uint32_t i = 0; i < indexInfo_.KeyFieldCount; ++i) {
    indexInfo_.KeyFields[i] = static_cast<std::uint16_t>(index.FieldNumbers[i]);
  }
  indexInfo_.Unique = index.Unique;
  indexInfo_.KeySize = index.KeySize;
}

// Needs an open cursor, which gives two of the three sizes. With a 100-byte record, 20 bytes of
// calculated fields and a 12-byte bookmark, the record information lies at 120, the bookmark at
// 128, and a whole buffer takes 140 bytes.
void TKORVELDataSet::ComputeBufferLayout() {
  layout_.Compute(cursor_->RecordSize(), CalcFieldsSize(), cursor_->GetBookmarkSize());
}

void TKORVELDataSet::AllocateKeyBuffers() {
  // The clearing routine keeps this raw pointer for as long as the key buffers exist, and each
  // later Clear calls through it. The key buffers must therefore be freed, or at least not cleared
  // again, once the cursor is gone.
  TDataCursor* cursor = cursor_.get();
  oldValues_.assign(static_cast<std::size_t>(layout_.TotalSize()), 0);
  try {
    keyBuffers_.Allocate(layout_.RecordSize(), [cursor](std::uint8_t* record) { cursor->ClearRecordBuffer(record); });
  } catch (...) {
    // Either both the old-values buffer and the key buffers exist or neither does, so a failed
    // allocation takes the first one back before the error goes on.
    std::vector<std::uint8_t>().swap(oldValues_);
    throw;
  }
}

void TKORVELDataSet::FreeKeyBuffers() noexcept {
  keyBuffers_.Free();
  std::vector<std::uint8_t>().swap(oldValues_);
  keyIndex_ = TKeyIndex::Key;
}

// Prepares the data set around a cursor that is already open; OpenCursor must have set cursor_.
// The order matters: definitions come before the fields created from them, fields are bound before
// labels and origins are written to them, and the layout is computed before the key buffers that
// take their size from it.
void TKORVELDataSet::InternalOpen() {
  canModify_ = !cursor_->ReadOnly() && !cursor_->TableReadOnly();
  FieldDefs().SetUpdated(false);
  FieldDefs().Update();
  ReadIndexInfo();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  ApplyDisplayLabels();
  ApplyFieldOrigins();
  ComputeBufferLayout();
  AllocateKeyBuffers();
  cursor_->SetReadBlockSize(dataSetBlockReadSize_);
  AfterCursorOpen();
  // Filters go on only after the fields and buffers are ready. The cursor is then sent to the
  // beginning, so the first read does not start from wherever the steps above left it.
  if (Filtered()) ActivateFilters(false);
  cursor_->SetToBegin();
}

void TKORVELDataSet::InternalClose() {
  // The cursor frees its filters itself.
  filters_.Forget();
  filtersInternal_ = false;
  viewState_ = TViewState{};
  FreeKeyBuffers();
  std::vector<std::uint8_t>().swap(nullScratch_);
  std::vector<std::uint8_t>().swap(filterScratch_);
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  ClearIndexInfo();
  canModify_ = false;
  // With the layout cleared TotalSize is 0, which GetRecNo tests before it reads a record number
  // from a buffer.
  layout_.Clear();
}

void TKORVELDataSet::InternalInitFieldDefs() {
  ClearFieldDefs();
  if (cursor_ == nullptr) return;
  const std::int32_t count = cursor_->FieldCount();
  // Cursor fields are numbered from 1, so the last valid number is the count itself. The same
  // number is stored in the definition and is what later finds the cursor field again through
  // FieldNo.
  for (std::int32_t n = 1; n <= count; ++n) {
    // The engine's descriptors carry no mark for fields kept from view:
    // every cursor field is shown.
    const TCursorFieldDef& def = cursor_->GetFieldDef(n);
    const TFieldDefValues values = FieldDescriptorToFieldDefValues(def.Descriptor);
    AddFieldDef(n, def.Descriptor.Name, values.DataType, values.Size, values.Required, values.DefaultValue,
                values.MinValue, values.MaxValue, values.Description, values.CharCase, values.Compression);
  }
}

namespace {

bool IsDataField(const TField* field) {
  return field->FieldKind() == TFieldKind::fkData || field->FieldKind() == TFieldKind::fkInternalCalc ||
         field->FieldKind() == TFieldKind::fkAggregate;
}

}  // namespace

void TKORVELDataSet::ApplyDisplayLabels() {
  if (!autoDisplayLabels_ || cursor_ == nullptr) return;
  for (int i = 0; i < FieldCount(); ++i) {
    TField* field = Fields()[i];
    // Skips fields with no counterpart in the cursor: other field kinds, and numbers outside
    // 1..FieldCount. With 5 cursor fields, numbers 0 and 6 are both passed over, so GetFieldDef is
    // not asked for a field that does not exist.
    if (!IsDataField(field) || field->FieldNo() <= 0 || field->FieldNo() > cursor_->FieldCount()) continue;
    const std::string& description = cursor_->GetFieldDef(field->FieldNo()).Descriptor.Description;
    // A field without a description keeps the label it has.
    if (!description.empty()) field->SetDisplayLabel(description);
  }
}

void TKORVELDataSet::ApplyFieldOrigins() {
  if (cursor_ == nullptr) return;
  for (int i = 0; i < FieldCount(); ++i) {
    TField* field = Fields()[i];
    if (!IsDataField(field) || field->FieldNo() <= 0 || field->FieldNo() > cursor_->FieldCount()) continue;
    field->SetOrigin(cursor_->GetFieldDef(field->FieldNo()).QualifiedName);
  }
}

// ---- record buffers ---------------------------------------------------------------

TRecordBuffer TKORVELDataSet::AllocRecordBuffer() {
  // A cleared layout has a total size of 0; one byte is then allocated in its place. Zeroing the
  // buffer also gives the record information the zero spare bytes that CheckBuffer demands, and a
  // bookmark flag of 0. The buffer must be released with FreeRecordBuffer, which uses the matching
  // delete[].
  const auto size = static_cast<std::size_t>(std::max(layout_.TotalSize(), 1));
  auto* buffer = new std::uint8_t[size];
  std::memset(buffer, 0, size);
  return buffer;
}

void TKORVELDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  delete[] buffer;
  buffer = nullptr;
}

void TKORVELDataSet::ClearCalcFields(TRecordBuffer buffer) { layout_.ClearCalcArea(buffer); }

void TKORVELDataSet::InitRecord(TRecordBuffer buffer) {
  TKORVELBaseDataSet::InitRecord(buffer);
  // Marks the record as one the cursor does not hold yet: GetCurrentRecord refuses any active
  // buffer whose flag is not bfCurrent, and record number 0 is what GetRecNo reports for it.
  layout_.SetBookmarkFlag(buffer, TBookmarkFlag::bfInserted);
  layout_.SetRecordNumber(buffer, 0);
}

void TKORVELDataSet::InternalInitRecord(TRecordBuffer buffer) {
  if (cursor_ != nullptr) cursor_->InitRecordBuffer(buffer);
}

TBookmarkFlag TKORVELDataSet::GetBookmarkFlag(TRecordBuffer buffer) const { return layout_.BookmarkFlag(buffer); }

void TKORVELDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) { layout_.SetBookmarkFlag(buffer, flag); }

void TKORVELDataSet::GetBookmarkData(TRecordBuffer buffer, TBookmark& data) const {
  const std::uint8_t* bookmark = layout_.Bookmark(buffer);
  data.assign(bookmark, bookmark + layout_.BookmarkSize());
}

void TKORVELDataSet::SetBookmarkData(TRecordBuffer buffer, const TBookmark& data) {
  // A bookmark of another size (none, or from another index) never writes
  // past the bookmark area.
  std::uint8_t* bookmark = layout_.Bookmark(buffer);
  const auto size = static_cast<std::size_t>(layout_.BookmarkSize());
  // The area is zeroed first so that a short bookmark leaves no old bytes behind it. With a
  // 12-byte area, an 8-byte bookmark is followed by four zeros, and a 16-byte one loses its last
  // four bytes.
  std::memset(bookmark, 0, size);
  std::memcpy(bookmark, data.data(), std::min(size, data.size()));
}

// Chooses the buffer that field values are read from or written to in the present state. The
// result is false, with a null buffer, when the state has none. The casts remove const because the
// framework's buffer type is a plain mutable pointer, so a caller can write to the key and
// old-value buffers through it.
bool TKORVELDataSet::GetActiveRecBuf(TRecordBuffer& buffer) const {
  buffer = nullptr;
  switch (State()) {
    case TDataSetState::dsSetKey:
      if (keyBuffers_.Allocated()) {
        buffer = const_cast<TDataSetKeyBuffers&>(keyBuffers_).Record(keyIndex_);
      }
      break;
    case TDataSetState::dsCalcFields:
      // A lookup buffer, when set, takes precedence over the framework's own calculation buffer.
      buffer = lookupBuffer_ != nullptr ? lookupBuffer_ : CalcBuffer();
      break;
    case TDataSetState::dsFilter:
      buffer = filterBuffer_;
      break;
    case TDataSetState::dsOldValue:
      if (!oldValues_.empty()) buffer = const_cast<std::uint8_t*>(oldValues_.data());
      break;
    case TDataSetState::dsCurValue:
    case TDataSetState::dsInternalCalc:
      break;
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
    case TDataSetState::dsNewValue:
      // IsEmpty is not asked here, unlike in the default case: a record being inserted into an
      // empty data set still needs its buffer.
      buffer = ActiveBuffer();
      break;
    default:
      if (!IsEmpty()) buffer = ActiveBuffer();
      break;
  }
  return buffer != nullptr;
}

// ---- reading records ------------------------------------------------------------------

TGetResult TKORVELDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) {
  if (cursor_ == nullptr) return TGetResult::grError;
  ErrorCode code = KORVEL_NONE;
  std::exception_ptr error;
  try {
    switch (mode) {
      case TGetMode::gmCurrent:
        code = cursor_->GetCurRecord(buffer, false);
        break;
      case TGetMode::gmNext:
        code = cursor_->GetNextRecord(buffer);
        break;
      case TGetMode::gmPrior:
        code = cursor_->GetPriorRecord(buffer);
        break;
    }
  } catch (const std::exception& raised) {
    // An exception is turned into a code so that raised and returned answers take the same path.
    // One that stands for the beginning or end of the data thus becomes grBOF or grEOF and is not
    // passed on. The exception itself is kept so that a real error can be rethrown unchanged.
    code = GetExceptionErrorCode(raised);
    error = std::current_exception();
  }
  return MapCursorAnswer(buffer, code, error, doCheck);
}

TGetResult TKORVELDataSet::MapCursorAnswer(TRecordBuffer buffer, ErrorCode code, std::exception_ptr error,
                                           bool doCheck) {
  switch (code) {
    case KORVEL_NONE:
      // The flag and record number are stored before GetCalcFields, because a calculation may ask
      // for RecNo, which reads the number from the buffer. The bookmark comes from the cursor's
      // current position, not from the record bytes, so it matches only while the cursor still
      // stands on the record just read.
      layout_.SetBookmarkFlag(buffer, TBookmarkFlag::bfCurrent);
      layout_.SetRecordNumber(buffer, cursor_->CurrentRecordNumber());
      GetCalcFields(buffer);
      cursor_->GetBookmark(layout_.Bookmark(buffer));
      return TGetResult::grOK;
    case KORVEL_BOF:
      // At either end only the record number is refreshed; the bookmark flag, calculated fields
      // and bookmark in the buffer stay as they were.
      layout_.SetRecordNumber(buffer, cursor_->CurrentRecordNumber());
      return TGetResult::grBOF;
    case KORVEL_EOF:
      layout_.SetRecordNumber(buffer, cursor_->CurrentRecordNumber());
      return TGetResult::grEOF;
    default:
      break;
  }
  // Having no current record also updates the number, but still counts as an error: it throws when
  // doCheck is set and otherwise gives grError.
  if (code == KORVEL_NOCURRREC) layout_.SetRecordNumber(buffer, cursor_->CurrentRecordNumber());
  if (doCheck) {
    // The exception the cursor raised goes on as it was (its context
    // intact); a code the cursor answered is raised through the cursor.
    if (error != nullptr) std::rethrow_exception(error);
    cursor_->RaiseTableError(code);
    // A cursor that does not know the code raises nothing for it.
    throw EKORVELEngineError(code);
  }
  return TGetResult::grError;
}

int TKORVELDataSet::GetNextRecords() {
  if (cursor_ == nullptr) return TKORVELBaseDataSet::GetNextRecords();
  // The cursor may read as many records ahead as the window wants.
  const std::int32_t saved = cursor_->ReadBlockSize();
  // The block size is only ever raised here: with a window of 20 records, a setting of 1 becomes
  // 20 while 50 stays 50. The saved value is put back afterwards, even on an error.
  cursor_->SetReadBlockSize(std::max(saved, BufferCount()));
  int result = 0;
  TryFinally([&] { result = TKORVELBaseDataSet::GetNextRecords(); },
             [&] {
               // The cursor is tested again because the reading may have closed the data set.
               if (cursor_ != nullptr) cursor_->SetReadBlockSize(saved);
             });
  return result;
}

int TKORVELDataSet::GetPriorRecords() {
  if (cursor_ == nullptr) return TKORVELBaseDataSet::GetPriorRecords();
  const std::int32_t saved = cursor_->ReadBlockSize();
  cursor_->SetReadBlockSize(std::max(saved, BufferCount()));
  int result = 0;
  TryFinally([&] { result = TKORVELBaseDataSet::GetPriorRecords(); },
             [&] {
               if (cursor_ != nullptr) cursor_->SetReadBlockSize(saved);
             });
  return result;
}

bool TKORVELDataSet::GetCurrentRecord(TRecordBuffer buffer) {
  if (cursor_ == nullptr || IsEmpty()) return false;
  // An active buffer with any other flag, such as that of a newly inserted record, has no stored
  // record to fetch.
  if (layout_.BookmarkFlag(ActiveBuffer()) != TBookmarkFlag::bfCurrent) return false;
  // GetCurRecord reads wherever the cursor stands, so the cursor is first brought to the active
  // record. Unlike GetRecord, this fills in no record number, calculated fields or bookmark.
  UpdateCursorPos();
  return cursor_->GetCurRecord(buffer, false) == KORVEL_NONE;
}

void TKORVELDataSet::InternalFirst() {
  if (cursor_ != nullptr) cursor_->SetToBegin();
}

void TKORVELDataSet::InternalLast() {
  if (cursor_ != nullptr) cursor_->SetToEnd();
}

void TKORVELDataSet::InternalRefresh() {
  if (cursor_ != nullptr) cursor_->ResyncCursor();
}

void TKORVELDataSet::InternalHandleException() { HandleApplicationException(std::current_exception()); }

void TKORVELDataSet::SetBlockReadSize(int size) {
  TKORVELBaseDataSet::SetBlockReadSize(size);
  // A size below 1 reaches the base class only. The last positive size is remembered even without
  // a cursor, and InternalOpen applies it to the next one.
  if (size < 1) return;
  dataSetBlockReadSize_ = size;
  if (cursor_ != nullptr) cursor_->SetReadBlockSize(size);
}

// ---- bookmarks ---------------------------------------------------------------------

bool TKORVELDataSet::BookmarkFits(const TBookmark& bookmark) const {
  // The size must match exactly and be above 0, so an empty bookmark never fits. The check covers
  // length alone: a bookmark of the right size can still name a record that is gone.
  return cursor_ != nullptr && layout_.BookmarkSize() > 0 &&
         bookmark.size() == static_cast<std::size_t>(layout_.BookmarkSize());
}

void TKORVELDataSet::InternalGotoBookmark(const TBookmark& bookmark) {
  if (cursor_ == nullptr) return;
  // A bookmark of another index (or none) cannot name a record here; the
  // cursor would read past it.
  if (!BookmarkFits(bookmark)) DatabaseError(kRecordNotFoundMessage, this);
  (void)cursor_->SetToBookmark(bookmark.data(), true, false);
}

void TKORVELDataSet::InternalSetToRecord(TRecordBuffer buffer) {
  TBookmark bookmark;
  GetBookmarkData(buffer, bookmark);
  InternalGotoBookmark(bookmark);
}

bool TKORVELDataSet::BookmarkValid(const TBookmark& bookmark) {
  if (cursor_ == nullptr) return false;
  // Testing a bookmark moves the cursor to it, so the base class is told beforehand that the
  // cursor may no longer stand on the active record.
  CursorPosChanged();
  if (!BookmarkFits(bookmark)) return false;
  return cursor_->SetToBookmark(bookmark.data(), true, false);
}

// An empty bookmark sorts after any other, and two empty ones are equal. When sizes do not fit the
// cursor, the bytes decide: {1, 2} against {1, 2, 3} gives -1, since a prefix comes first.
int TKORVELDataSet::CompareBookmarks(const TBookmark& first, const TBookmark& second) {
  if (first.empty() && second.empty()) return 0;
  if (second.empty()) return -1;
  if (first.empty()) return 1;
  if (BookmarkFits(first) && BookmarkFits(second)) return cursor_->CompareBookmarks(first.data(), second.data());
  // Bookmarks of another size are not the cursor's: ordered by their bytes.
  const int order = std::lexicographical_compare(first.begin(), first.end(), second.begin(), second.end()) ? -1
                    : first == second                                                                       ? 0
                                                                                                            : 1;
  return order;
}

// ---- positions and counts ----------------------------------------------------------------

int TKORVELDataSet::GetRecNo() const {
  CheckActive();
  // While fields are being calculated, the record in question is in the calculation buffer, which
  // need not be the active one.
  TRecordBuffer buffer = State() == TDataSetState::dsCalcFields ? CalcBuffer() : ActiveBuffer();
  if (buffer == nullptr || layout_.TotalSize() == 0) return 0;
  return layout_.RecordNumber(buffer);
}

void TKORVELDataSet::SetRecNo(int recNo) {
  CheckBrowseMode();
  // Setting the number already current ends here, so no scroll events are fired for it.
  if (cursor_ == nullptr || recNo == RecNo()) return;
  DoBeforeScroll();
  (void)cursor_->SetToRecNo(recNo);
  Resync(rmCenter);
  DoAfterScroll();
}

bool TKORVELDataSet::CursorInRawOrder() const {
  // Natural (physical) order, or the live result of a query over its
  // source table.
  return cursor_->IsNaturalOrder() || (cursor_->ResultCursor() && !cursor_->MemoryResult());
}

int TKORVELDataSet::GetRecordCount() const {
  CheckActive();
  if (cursor_ == nullptr) return 0;
  const TKORVELEngine* engine = GetDefaultEngine();
  // Without a default engine, counts respect filters. Only when that setting is off and the cursor
  // is in raw order does the cursor's plain count serve; in every other case the visible records
  // are counted.
  const bool filterCounts = engine == nullptr || engine->FilterRecordCounts();
  if (!filterCounts && CursorInRawOrder()) return cursor_->GetRecordCount();
  return cursor_->VisibleRecordCount();
}

int TKORVELDataSet::ExactRecordCount() {
  CheckActive();
  return cursor_ == nullptr ? 0 : cursor_->VisibleRecordCount();
}

bool TKORVELDataSet::IsSequenced() const {
  if (cursor_ == nullptr) return false;
  const TKORVELEngine* engine = GetDefaultEngine();
  const bool filterCounts = engine == nullptr || engine->FilterRecordCounts();
  // The setting works in reverse of GetRecordCount's shortcut: when filters count, a cursor in raw
  // order is reported as not sequenced, and when they do not, any open cursor is sequenced.
  if (filterCounts) return !CursorInRawOrder();
  return true;
}

// ---- invariants ------------------------------------------------------------------------------

void TKORVELDataSet::CheckInvariants() const {
  TKORVELBaseDataSet::CheckInvariants();
  layout_.CheckInvariants();
  keyBuffers_.CheckInvariants();
  filters_.CheckInvariants();
  if (indexInfo_.KeyFieldCount > kMaxKeyFields) throw std::logic_error("data set: too many key fields");
  if (Active() && cursor_ != nullptr) {
    if (layout_.RecordSize() != cursor_->RecordSize()) {
      throw std::logic_error("data set: record size is not the cursor's");
    }
    if (layout_.BookmarkSize() != cursor_->GetBookmarkSize()) {
      throw std::logic_error("data set: bookmark size is not the cursor's");
    }
    if (!keyBuffers_.Allocated() || keyBuffers_.RecordSize() != layout_.RecordSize()) {
      throw std::logic_error("data set: key buffers do not fit the record");
    }
    if (oldValues_.size() != static_cast<std::size_t>(layout_.TotalSize())) {
      throw std::logic_error("data set: old-values buffer is not one full buffer");
    }
    for (int i = 0; i < WindowRecordCount(); ++i) layout_.CheckBuffer(Buffer(i));
  }
  // The opening state is exempt because the cursor and buffers are created before the data set
  // becomes active.
  if (!Active() && State() != TDataSetState::dsOpening) {
    if (cursor_ != nullptr) throw std::logic_error("data set: closed with a cursor");
    if (keyBuffers_.Allocated() || !oldValues_.empty()) throw std::logic_error("data set: closed with buffers");
    if (filters_.Expression() != nullptr || filters_.Callback() != nullptr) {
      throw std::logic_error("data set: closed with filter handles");
    }
    if (indexInfo_.KeyFieldCount != 0) throw std::logic_error("data set: closed with index information");
  }
}

}  // namespace korvel
