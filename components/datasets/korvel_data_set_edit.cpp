// TKORVELDataSet: field values, editing, the key buffers and ranges.

#include <algorithm>
#include <cstring>

#include "components/datasets/korvel_data_set.h"
#include "cursor/core/data_cursor.h"
#include "framework/db_errors.h"
#include "framework/scopes.h"

namespace korvel {

namespace {

constexpr const char* kNotEditModeMessage = "Table is not in edit or insert mode";
constexpr const char* kNotIndexFieldMessage = "Field '%s' is not in the current index";
constexpr const char* kFieldIndexRangeMessage = "Field index out of range";
constexpr const char* kIndexFieldAccessMessage = "Cannot access index field '%s'";
constexpr const char* kNoIndexFieldsMessage = "No fields defined for the current index";

bool StateIn(TDataSetState state, std::initializer_list<TDataSetState> states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

// A value into a field: 64-bit integers through the 64-bit setter so
// they are not narrowed on the way; null clears the field.
void AssignValue(TField* field, const TVariant& value) {
  if (value.IsEmptyOrNull()) {
    field->Clear();
  } else if (field->DataType() == ftLargeint) {  // only TLargeintField has this type
    field->SetAsLargeInt(value.ToInt64());
  } else {
    field->SetAsVariant(value);
  }
}

}  // namespace

// ---- field values ---------------------------------------------------------------------

bool TKORVELDataSet::GetFieldData(int fieldNo, void* buffer) {
  // Field numbers run from 1 to FieldCount. A closed cursor, a number outside that range and the
  // lack of an active record all answer false, just as a null value does, so a caller cannot tell
  // these cases apart.
  if (cursor_ == nullptr || fieldNo <= 0 || fieldNo > cursor_->FieldCount()) return false;
  TRecordBuffer record = nullptr;
  if (!GetActiveRecBuf(record)) return false;
  bool isNull = true;
  if (buffer == nullptr) {
    // Only whether there is a value: room for the largest value, kept
    // between calls.
    nullScratch_.resize(static_cast<std::size_t>(cursor_->RecordSize()) + 8);
    cursor_->GetFieldValue(fieldNo, record, isNull, nullScratch_.data());
    return !isNull;
  }
  cursor_->GetFieldValue(fieldNo, record, isNull, buffer);
  return !isNull;
}

bool TKORVELDataSet::GetFieldData(TField* field, void* buffer) {
  // Numbers above 0 are read from the cursor's record. The other fields have no place there and
  // live in the area behind the record, at their own offset.
  if (field->FieldNo() > 0) return GetFieldData(field->FieldNo(), buffer);
  TRecordBuffer record = nullptr;
  if (!GetActiveRecBuf(record)) return false;
  if (!StateIn(State(), {TDataSetState::dsBrowse, TDataSetState::dsEdit, TDataSetState::dsInsert,
                         TDataSetState::dsCalcFields, TDataSetState::dsBlockRead})) {
    return true;
  }
  // One flag byte comes first, then the value. With a record size of 100 and an offset of 9, the
  // flag is byte 109 and the value starts at byte 110. SetFieldData writes the same layout, so the
  // two must change together.
  const std::uint8_t* area = record + layout_.RecordSize() + field->Offset();
  const bool hasValue = area[0] != 0;
  if (hasValue && buffer != nullptr) std::memcpy(buffer, area + 1, static_cast<std::size_t>(field->DataSize()));
  return hasValue;
}

void TKORVELDataSet::SetFieldData(TField* field, const void* buffer) {
  const TDataSetState state = State();
  if (!StateIn(state, {TDataSetState::dsEdit, TDataSetState::dsInsert, TDataSetState::dsSetKey,
                       TDataSetState::dsCalcFields, TDataSetState::dsFilter, TDataSetState::dsNewValue,
                       TDataSetState::dsInternalCalc})) {
    DatabaseError(kNotEditModeMessage, this);
  }
  // A key buffer takes only fields of the current index. When the index information holds no key
  // fields, just negative field numbers are refused.
  if (state == TDataSetState::dsSetKey &&
      (field->FieldNo() < 0 || (indexInfo_.KeyFieldCount > 0 && !field->IsIndexField()))) {
    DatabaseErrorFmt(kNotIndexFieldMessage, {field->DisplayName()}, this);
  }
  TRecordBuffer record = nullptr;
  if (!GetActiveRecBuf(record)) DatabaseError(kNotEditModeMessage, this);
  if (field->FieldNo() < 1) {
    std::uint8_t* area = record + layout_.RecordSize() + field->Offset();
    // A null buffer stores null: the flag becomes 0 and the old value bytes stay behind it, which
    // GetFieldData then ignores.
    area[0] = buffer != nullptr ? 1 : 0;
    if (buffer != nullptr) std::memcpy(area + 1, buffer, static_cast<std::size_t>(field->DataSize()));
  } else {
    // While calculated fields are being worked out, only fields outside the cursor's record may be
    // written, so a calculation cannot change stored data.
    if (state == TDataSetState::dsCalcFields) DatabaseError(kNotEditModeMessage, this);
    // Read-only protects records. In the set-key and filter states the value serves a search or a
    // comparison, so the check is lifted there.
    if (field->ReadOnly() && state != TDataSetState::dsSetKey && state != TDataSetState::dsFilter) {
      DatabaseErrorFmt(kFieldReadOnlyMessage, {field->DisplayName()}, this);
    }
    // Validation precedes the write, so a value it rejects by raising leaves the record unchanged.
    field->Validate(buffer);
    if (field->FieldKind() != TFieldKind::fkInternalCalc && cursor_ != nullptr) {
      cursor_->SetFieldValue(field->FieldNo(), record, false, false, buffer);
    }
  }
  // These three states end without a change event. Set-key, edit, insert and internal calculation
  // go on to announce the change.
  if (StateIn(state, {TDataSetState::dsCalcFields, TDataSetState::dsFilter, TDataSetState::dsNewValue})) return;
  DataEvent(TDataEvent::deFieldChange, reinterpret_cast<std::intptr_t>(field));
  // Computed fields follow the fields they are computed from.
  if (field->FieldKind() == TFieldKind::fkData && field->FieldNo() > 0 && cursor_ != nullptr &&
      cursor_->HasComputedFields()) {
    for (int i = 0; i < FieldCount(); ++i) {
      TField* other = Fields()[i];
      if (other == field || other->FieldKind() != TFieldKind::fkData || other->FieldNo() <= 0 ||
          other->FieldNo() > cursor_->FieldCount()) {
        continue;
      }
      // Each field with an expression is announced, whether or not it uses the changed field; the
      // dependencies are not examined here.
      if (cursor_->GetFieldDef(other->FieldNo()).Expression != nullptr) {
        DataEvent(TDataEvent::deFieldChange, reinterpret_cast<std::intptr_t>(other));
      }
    }
  }
}

// Opens the BLOB for reading, copies it whole into buffer and closes it again on success and on
// failure. The result is the number of bytes actually read; 0 also stands for no cursor, no field
// number or no active record.
std::int64_t TKORVELDataSet::GetBlobFieldData(int fieldNo, std::vector<std::uint8_t>& buffer) {
  buffer.clear();
  if (cursor_ == nullptr || fieldNo <= 0) return 0;
  TRecordBuffer record = nullptr;
  if (!GetActiveRecBuf(record)) return 0;
  const std::int32_t size = cursor_->OpenBlob(fieldNo, record, false, false, false, TDataCursor::kBlobModeRead);
  try {
    // The size is clamped before the cast because a negative number turned into size_t would ask
    // for an enormous buffer.
    buffer.resize(static_cast<std::size_t>(std::max(size, 0)));
    const std::int32_t read = size > 0 ? cursor_->GetBlob(fieldNo, record, false, size, buffer.data(), 0) : 0;
    // Trims the buffer to what arrived: if 500 bytes were announced and 480 read, it ends with 480
    // and the function returns 480.
    buffer.resize(static_cast<std::size_t>(std::max(read, 0)));
  } catch (...) {
    // Without this the BLOB would stay open on the record after a failed read or allocation.
    cursor_->FreeBlob(fieldNo, record, false, false);
    throw;
  }
  cursor_->FreeBlob(fieldNo, record, false, false);
  return static_cast<std::int64_t>(buffer.size());
}

void TKORVELDataSet::CloseBlob(TField* field) {
  if (cursor_ == nullptr || field->FieldNo() <= 0) return;
  TRecordBuffer buffer = ActiveBuffer();
  if (buffer == nullptr) return;
  // A BLOB that is not open on the active record is left alone, so closing twice does no harm.
  if (cursor_->FindOpenBlob(field->FieldNo(), buffer, false) == nullptr) return;
  cursor_->FreeBlob(field->FieldNo(), buffer, false, false);
}

void TKORVELDataSet::HandOverRecordBlobs(std::uint8_t* record) {
  // A BLOB stream that changed a value leaves it open for the record after
  // the stream is gone. Once the record is written or dropped nothing else
  // holds those buffers, so they become the record's alone (transient): the
  // cursor lets go of them when it posts the record, and FreeRecordBlobs
  // when the record is cancelled.
  if (cursor_ == nullptr || record == nullptr) return;
  for (std::int32_t n = 1; n <= cursor_->FieldCount(); ++n) {
    if (cursor_->GetFieldDef(n).Descriptor.DataType != field_type::kBlob) continue;
    if (TBlobBuffer* blob = cursor_->FindOpenBlob(n, record, false)) blob->SetTransient(true);
  }
}

void TKORVELDataSet::FreeRecordBlobs(std::uint8_t* record) {
  if (cursor_ == nullptr || record == nullptr) return;
  // Marking comes before freeing, so that buffers whose value a stream changed are let go as well
  // and do not outlive the dropped record.
  HandOverRecordBlobs(record);
  cursor_->FreeUnmodifiedBlobs(record);
}

std::unique_ptr<TStream> TKORVELDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  auto* blobField = dynamic_cast<TBlobField*>(field);
  if (blobField == nullptr) DatabaseErrorFmt(kFieldAccessMessage, {field->DisplayName(), "Blob"}, this);
  return NewKORVELBlobStream(*this, *blobField, mode);
}

TFieldClass TKORVELDataSet::GetFieldClass(TFieldType fieldType) const {
  return TKORVELBaseDataSet::GetFieldClass(fieldType);
}

TVariant TKORVELDataSet::GetStateFieldValue(TDataSetState state, TField* field) {
  return TKORVELBaseDataSet::GetStateFieldValue(state, field);
}

void TKORVELDataSet::SetStateFieldValue(TDataSetState state, TField* field, const TVariant& value) {
  if (state == TDataSetState::dsOldValue) DatabaseErrorFmt(kFieldReadOnlyMessage, {field->DisplayName()}, this);
  TKORVELBaseDataSet::SetStateFieldValue(state, field, value);
}

bool TKORVELDataSet::GetIsIndexField(TField* field) const {
  const int fieldNo = field->FieldNo();
  // This test also keeps the cast below honest: -1 as a 16-bit number is 65535, which equals
  // kRecordIdKeyField and would wrongly match an index on that pseudo field.
  if (fieldNo <= 0) return false;
  const auto begin = indexInfo_.KeyFields.begin();
  // Only the first KeyFieldCount entries count; the rest of the fixed array is not part of the
  // index.
  const auto end = begin + indexInfo_.KeyFieldCount;
  return std::find(begin, end, static_cast<std::uint16_t>(fieldNo)) != end;
}

// ---- editing ------------------------------------------------------------------------------

void TKORVELDataSet::InternalEdit() {
  TRecordBuffer buffer = ActiveBuffer();
  const ErrorCode code = cursor_->GetCurRecord(buffer, true);
  if (code != KORVEL_NONE) cursor_->RaiseTableError(code);
  // The snapshot is taken after the record has been read from the cursor, so the old values are
  // those at the start of the edit.
  std::memcpy(oldValues_.data(), buffer, static_cast<std::size_t>(layout_.RecordSize()));
}

void TKORVELDataSet::InternalPost() {
  TKORVELBaseDataSet::InternalPost();
  // Must come before the write, because the cursor lets go of the record's BLOB buffers while
  // posting only if they are already transient.
  HandOverRecordBlobs(ActiveBuffer());
  if (State() == TDataSetState::dsEdit) {
    cursor_->ModifyRecord(ActiveBuffer(), true, false, true);
  } else {
    cursor_->AppendRecord(ActiveBuffer(), true, false, false, false, true);
  }
}

void TKORVELDataSet::InternalAddRecord(TRecordBuffer buffer, bool append) {
  (void)append;
  HandOverRecordBlobs(buffer);
  cursor_->AppendRecord(buffer, true, false, false, false, true);
}

void TKORVELDataSet::InternalCancel() {
  if (cursor_ == nullptr) return;
  // Only an edit has something to cancel in the cursor. A new record exists just in the buffer, so
  // dropping its BLOB buffers below is enough.
  if (State() == TDataSetState::dsEdit) cursor_->CancelRecord();
  FreeRecordBlobs(ActiveBuffer());
}

void TKORVELDataSet::InternalDelete() {
  // Ends a pending edit and releases the active record's BLOB buffers before the record itself
  // goes.
  InternalCancel();
  cursor_->DeleteRecord(ActiveBuffer(), true);
}

void TKORVELDataSet::DoOnNewRecord() {
  if (copyOnAppend_ && cursor_ != nullptr) {
    // CloneCurRecord copies the record the cursor stands on, so the cursor is first brought to the
    // data set's position.
    UpdateCursorPos();
    TRecordBuffer buffer = ActiveBuffer();
    // A failed clone, such as when there is no current record, raises nothing: the new record
    // simply starts with zeroed old values.
    if (cursor_->CloneCurRecord(buffer) == KORVEL_NONE) {
      // The copy's BLOB buffers belong to this record alone: transient, so
      // posting or cancelling the record lets go of them (a BLOB stream
      // that opens one for good takes it over).
      HandOverRecordBlobs(buffer);
      std::memcpy(oldValues_.data(), buffer, static_cast<std::size_t>(layout_.RecordSize()));
    } else {
      std::fill(oldValues_.begin(), oldValues_.end(), std::uint8_t{0});
    }
  } else {
    std::fill(oldValues_.begin(), oldValues_.end(), std::uint8_t{0});
  }
  // Runs last, so whatever the framework does for a new record already finds the copied values and
  // the prepared old values.
  TKORVELBaseDataSet::DoOnNewRecord();
}

void TKORVELDataSet::Post() {
  TKORVELBaseDataSet::Post();
  // In the set-key state posting concerns the key buffer: its contents are kept and the data set
  // returns to browsing. Cancel is the counterpart and puts the saved buffer back.
  if (State() == TDataSetState::dsSetKey) PostKeyBuffer(true);
}

void TKORVELDataSet::Cancel() {
  TKORVELBaseDataSet::Cancel();
  if (State() == TDataSetState::dsSetKey) PostKeyBuffer(false);
}

// ---- key buffers -------------------------------------------------------------------------------

TField* TKORVELDataSet::GetIndexField(int index) const {
  if (index < 0 || static_cast<std::uint32_t>(index) >= indexInfo_.KeyFieldCount) {
    DatabaseError(kFieldIndexRangeMessage, this);
  }
  const std::uint16_t fieldNo = indexInfo_.KeyFields[static_cast<std::size_t>(index)];
  // Pseudo key fields have no field object, so they skip the lookup and end in the error below; an
  // index on the record ID reports "Cannot access index field 'RecordID'".
  const bool pseudo = fieldNo == kRecordIdKeyField || fieldNo == kRecordHashKeyField;
  TField* field = pseudo ? nullptr : Fields().FieldByNumber(fieldNo);
  if (field != nullptr) return field;
  // The name only for the message (every key search passes here).
  std::string name;
  if (fieldNo == kRecordIdKeyField) {
    name = "RecordID";
  } else if (fieldNo == kRecordHashKeyField) {
    name = "RecordHash";
  } else if (cursor_ != nullptr && fieldNo >= 1 && fieldNo <= cursor_->FieldCount()) {
    name = cursor_->GetFieldDef(fieldNo).Descriptor.Name;
  }
  DatabaseErrorFmt(kIndexFieldAccessMessage, {name}, this);
  return field;
}

void TKORVELDataSet::AssignIndexField(int index, TField* field) {
  TField* target = GetIndexField(index);
  if (field->IsNull()) {
    target->Clear();
  } else if (dynamic_cast<TLargeintField*>(target) != nullptr) {
    // The target's type decides: a 64-bit key field is set through the 64-bit setter so that large
    // values are not narrowed.
    target->SetAsLargeInt(field->AsLargeInt());
  } else {
    target->SetAsVariant(field->AsVariant());
  }
}

void TKORVELDataSet::SetKeyBuffer(TKeyIndex index, bool clear) {
  CheckBrowseMode();
  keyIndex_ = index;
  // The copy is made before any clearing, because PostKeyBuffer(false) restores the buffer from
  // it.
  keyBuffers_.Copy(index, TKeyIndex::Saved);
  if (clear) keyBuffers_.Clear(index);
  SetState(TDataSetState::dsSetKey);
  // The data set's modified flag stands for the key buffer's while keys are edited;
  // PostKeyBuffer(true) writes it back.
  SetModified(keyBuffers_.Modified(index));
  DataEvent(TDataEvent::deDataSetChange, 0);
}

void TKORVELDataSet::PostKeyBuffer(bool commit) {
  // Sent before the modified flag is read and the state changes, so anything a listener still
  // writes belongs to this key buffer.
  DataEvent(TDataEvent::deCheckBrowseMode, 0);
  if (commit) {
    keyBuffers_.SetModified(keyIndex_, Modified());
  } else {
    keyBuffers_.Copy(TKeyIndex::Saved, keyIndex_);
  }
  SetState(TDataSetState::dsBrowse);
  DataEvent(TDataEvent::deDataSetChange, 0);
}

void TKORVELDataSet::SetKeyFields(TKeyIndex index, const std::vector<TVariant>& values) {
  if (indexInfo_.KeyFieldCount == 0) DatabaseError(kNoIndexFieldsMessage, this);
  // Refused before anything changes: the key buffer and state stay as they
  // were.
  if (values.size() > indexInfo_.KeyFieldCount) DatabaseError(kFieldIndexRangeMessage, this);
  CheckActive();
  const TDataSetState oldState = SetTempState(TDataSetState::dsSetKey);
  const TKeyIndex oldIndex = keyIndex_;
  const bool oldModified = Modified();
  keyIndex_ = index;
  TryFinally(
      [&] {
        // Starts from false so that the flag stored at the end reflects only the assignments made
        // here; an empty value list leaves the buffer unmodified.
        SetModified(false);
        keyBuffers_.Clear(index);
        for (std::size_t i = 0; i < values.size(); ++i) AssignValue(GetIndexField(static_cast<int>(i)), values[i]);
        // The count marks how much of the key is given. With three key fields and two values, the
        // first two are assigned, the third stays cleared and the count is 2.
        keyBuffers_.SetFieldCount(index, static_cast<std::int32_t>(values.size()));
        keyBuffers_.SetModified(index, Modified());
      },
      [&] {
        // Runs even when an assignment raises, so the caller gets back its key buffer choice,
        // modified flag and state.
        keyIndex_ = oldIndex;
        SetModified(oldModified);
        RestoreState(oldState);
      });
}

void TKORVELDataSet::SetKeyFieldsFromList(const std::vector<TField*>& fields) {
  if (indexInfo_.KeyFieldCount == 0) DatabaseError(kNoIndexFieldsMessage, this);
  if (fields.size() > indexInfo_.KeyFieldCount) DatabaseError(kFieldIndexRangeMessage, this);
  CheckActive();
  const TDataSetState oldState = SetTempState(TDataSetState::dsSetKey);
  const TKeyIndex oldIndex = keyIndex_;
  const bool oldModified = Modified();
  keyIndex_ = TKeyIndex::RangeStart;
  TryFinally(
      [&] {
        SetModified(false);
        keyBuffers_.Clear(TKeyIndex::RangeStart);
        for (std::size_t i = 0; i < fields.size(); ++i) AssignIndexField(static_cast<int>(i), fields[i]);
        keyBuffers_.SetFieldCount(TKeyIndex::RangeStart, static_cast<std::int32_t>(fields.size()));
        // Set outright, unlike in SetKeyFields: ApplyRangeBuffers passes an unmodified buffer as
        // null, meaning no bound, and this start must count even if its values are null.
        keyBuffers_.SetModified(TKeyIndex::RangeStart, true);
        // Copied once the values, count and flag are complete, so both ends agree and the range
        // covers the records matching these key values.
        keyBuffers_.Copy(TKeyIndex::RangeStart, TKeyIndex::RangeEnd);
      },
      [&] {
        keyIndex_ = oldIndex;
        SetModified(oldModified);
        RestoreState(oldState);
      });
}

bool TKORVELDataSet::ApplyRangeBuffers() {
  if (cursor_ == nullptr) return false;
  // The applied pair remembers the range last given to the cursor. Equal buffers mean nothing
  // changed, and the false answer tells the caller so.
  if (keyBuffers_.Equal(TKeyIndex::RangeStart, TKeyIndex::AppliedStart) &&
      keyBuffers_.Equal(TKeyIndex::RangeEnd, TKeyIndex::AppliedEnd)) {
    return false;
  }
  const bool hasStart = keyBuffers_.Modified(TKeyIndex::RangeStart);
  const bool hasEnd = keyBuffers_.Modified(TKeyIndex::RangeEnd);
  cursor_->SetKeyRange(false, hasStart ? keyBuffers_.Record(TKeyIndex::RangeStart) : nullptr,
                       keyBuffers_.FieldCount(TKeyIndex::RangeStart),
                       hasEnd ? keyBuffers_.Record(TKeyIndex::RangeEnd) : nullptr,
                       keyBuffers_.FieldCount(TKeyIndex::RangeEnd));
  // Recorded only after the cursor took the range; if SetKeyRange raises, the applied pair stays
  // old and a later call tries again.
  keyBuffers_.Copy(TKeyIndex::RangeStart, TKeyIndex::AppliedStart);
  keyBuffers_.Copy(TKeyIndex::RangeEnd, TKeyIndex::AppliedEnd);
  return true;
}

bool TKORVELDataSet::ResetRange() {
  if (cursor_ == nullptr || !cursor_->RangeActive()) return false;
  cursor_->CancelKeyRange();
  if (keyBuffers_.Allocated()) {
    // Forgetting the applied bounds lets ApplyRangeBuffers see a difference when the same range is
    // asked for again. The range start and end buffers themselves are kept.
    keyBuffers_.Clear(TKeyIndex::AppliedStart);
    keyBuffers_.Clear(TKeyIndex::AppliedEnd);
  }
  return true;
}

void TKORVELDataSet::SwitchIndex(const std::string& indexName) {
  CheckActive();
  (void)ResetRange();
  UpdateCursorPos();
  // The range is cancelled before this point because its key values fit the fields of the index
  // being left.
  cursor_->SetIndexName(indexName);
  ClearIndexInfo();
  ClearBuffers();
  // The record buffers are released before the layout is computed, since their size comes from it;
  // they are allocated again below with the new size.
  SetBufListSize(0);
  ComputeBufferLayout();
  try {
    oldValues_.assign(static_cast<std::size_t>(layout_.TotalSize()), 0);
    SetBufListSize(BufferCount() + 1);
  } catch (...) {
    // Without its buffers the data set cannot go on: it closes.
    SetState(TDataSetState::dsInactive);
    // A second error while closing is swallowed so that the one that caused it reaches the caller.
    try {
      CloseCursor();
    } catch (...) {
    }
    throw;
  }
  // Read only once the buffers exist; until then the key field count is 0, as ClearIndexInfo left
  // it.
  ReadIndexInfo();
}

}  // namespace korvel
