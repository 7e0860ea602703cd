/*
 * Presents a single record buffer, owned elsewhere, as a one-row framework data set. TKORVELRecord
 * hands over the cursor and buffers, then opens or refreshes the data set; opening derives field
 * definitions and key fields from the cursor. Field reads and writes then pass through the cursor
 * straight to the bound buffer, so posting has nothing left to store. The stored-numbering flag
 * selects one of two field numberings for definitions, values and BLOBs alike, and must therefore
 * be set before the open.
 */
#include "components/korvel_record.h"

#include <algorithm>
#include <cstring>

#include "components/field_type_map.h"
#include "cursor/core/data_cursor.h"
#include "foundation/native_value.h"
#include "framework/db_errors.h"

namespace korvel {

TFieldDefValues FieldDescriptorToFieldDefValues(const FieldDescriptor& descriptor) {
  TFieldDefValues values;
  values.DataType = EngineTypeToFieldType(descriptor.DataType, descriptor.SubType);
  // Size depends on the type: the declared length for text and byte fields, the number of decimals
  // for BCD, and 0 for the rest. A BCD field declared with 4 decimals gets Size 4.
  switch (values.DataType) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftBytes:
    case ftVarBytes:
      values.Size = descriptor.DeclaredSize;
      break;
    case ftBCD:
      values.Size = descriptor.DeclaredDecimals;
      break;
    default:
      values.Size = 0;
      break;
  }
  values.Required = descriptor.Required;
  values.DefaultValue = descriptor.DefaultValue;
  values.MinValue = descriptor.MinValue;
  values.MaxValue = descriptor.MaxValue;
  values.Description = descriptor.Description;
  values.CharCase = descriptor.CharCase;
  values.Compression = descriptor.BlobCompression;
  return values;
}

// ---------------------------------------------------------------------------
// TKORVELBaseDataSet

void TKORVELBaseDataSet::DataConvert(TField* field, const void* source, void* dest, bool toNative) {
  // Clears the whole kBcdSize bytes whatever the value's length, so dest must have that much room.
  if (toNative && field->DataType() == ftBCD) std::memset(dest, 0, kBcdSize);
  TDataSet::DataConvert(field, source, dest, toNative);
}

void TKORVELBaseDataSet::AddFieldDef(int fieldNo, const std::string& name, TFieldType fieldType, int size,
                                     bool required, const std::string& defaultValue,
                                     const std::string& minValue, const std::string& maxValue,
                                     const std::string& description, std::uint8_t charCase,
                                     std::uint8_t compression) {
  // Defaults, bounds, case and compression stay the engine's business; the
  // framework's definition has no room for them.
  (void)defaultValue;
  (void)minValue;
  (void)maxValue;
  (void)description;
  (void)charCase;
  (void)compression;
  // Skipping a field does not shift the others, since the number is set explicitly below: if field
  // 2 is unknown, the definitions carry numbers 1 and 3.
  if (fieldType == ftUnknown) return;
  FieldDefs().BeginUpdate();
  try {
    TFieldDef* def = FieldDefs().AddFieldDef();
    def->SetName(name);
    def->SetDataType(fieldType);
    def->SetSize(size);
    def->SetRequired(required && fieldType != ftAutoInc);
    def->SetFieldNo(fieldNo);
  } catch (...) {
    FieldDefs().EndUpdate();
    throw;
  }
  FieldDefs().EndUpdate();
}

// ---------------------------------------------------------------------------
// TKORVELRecordDataSet

TKORVELRecordDataSet::~TKORVELRecordDataSet() { Close(); }

// Only stores the two values. InternalOpen derives the field definitions and key fields from them,
// so they have to be in place before the data set opens.
void TKORVELRecordDataSet::SetCursor(TDataCursor* cursor, bool storedNumbering) {
  cursor_ = cursor;
  storedNumbering_ = storedNumbering;
}

// Chooses the buffer at the moment of the call, so a newly bound buffer is used by the next field
// access. In the old-value state without an old record it falls back to the current one.
bool TKORVELRecordDataSet::GetActiveRecBuf(TRecordBuffer& buffer) const {
  // The old record is only read, never written (SetFieldData refuses the
  // old-value state).
  buffer = State() == TDataSetState::dsOldValue && oldRecordBuffer_ != nullptr
               ? const_cast<std::uint8_t*>(oldRecordBuffer_)
               : recordBuffer_;
  // Success says nothing about the pointer: it may be null when no buffer is bound, which is why
  // the callers test it as well.
  return true;
}

// Moves position_ and leaves the buffer argument alone, because the window slots already are the
// bound record. From 0, the first gmNext gives 1 and grOK, the second gives 2 and grEOF. From
// there gmPrior gives 1 and grOK, then 0 and grBOF.
TGetResult TKORVELRecordDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) {
  (void)buffer;
  (void)doCheck;
  if (cursor_ == nullptr) return TGetResult::grError;
  switch (mode) {
    case TGetMode::gmCurrent:
      if (position_ == 1) return TGetResult::grOK;
      return position_ > 1 ? TGetResult::grEOF : TGetResult::grBOF;
    case TGetMode::gmNext:
      // The clamp keeps repeated calls at the end on 2, so a single gmPrior still gets back to the
      // record.
      position_ = std::min(position_ + 1, 2);
      return position_ < 2 ? TGetResult::grOK : TGetResult::grEOF;
    case TGetMode::gmPrior:
      position_ = std::max(position_ - 1, 0);
      return position_ < 1 ? TGetResult::grBOF : TGetResult::grOK;
  }
  return TGetResult::grError;
}

int TKORVELRecordDataSet::GetRecordSize() const { return cursor_ != nullptr ? cursor_->GetRecordSize() : 0; }

void TKORVELRecordDataSet::InternalInitFieldDefs() {
  ClearFieldDefs();
  if (cursor_ == nullptr) return;
  // The count and the descriptors must come from the same numbering, because n becomes the field
  // number later passed to the matching cursor value calls.
  const std::int32_t count = storedNumbering_ ? cursor_->GetTableFieldCount() : cursor_->FieldCount();
  for (std::int32_t n = 1; n <= count; ++n) {
    const FieldDescriptor descriptor =
        storedNumbering_ ? cursor_->GetStoredFieldDef(n) : cursor_->GetFieldDef(n).Descriptor;
    const TFieldDefValues values = FieldDescriptorToFieldDefValues(descriptor);
    AddFieldDef(n, descriptor.Name, values.DataType, values.Size, values.Required, values.DefaultValue,
                values.MinValue, values.MaxValue, values.Description, values.CharCase, values.Compression);
  }
}

// Resets the key data first, so that without a cursor no field counts as an index field.
void TKORVELRecordDataSet::ReadIndexInfo() {
  keyFieldCount_ = 0;
  keyFields_.fill(0);
  indexUnique_ = false;
  keySize_ = 0;
  if (cursor_ == nullptr) return;
  // Natural order reads the primary index.
  const std::uint8_t slot = cursor_->IndexSlot() == kNaturalOrderSlot ? 0 : cursor_->IndexSlot();
  const IndexDescriptor& index = cursor_->GetIndexDef(slot);
  // Bounds the copy to the room in keyFields_.
  keyFieldCount_ = std::min<std::uint32_t>(index.KeyFieldCount, kMaxKeyFields);
  std::copy_n(index.FieldNumbers.begin(), keyFieldCount_, keyFields_.begin());
  indexUnique_ = index.Unique;
  keySize_ = index.KeySize;
}

// Without a cursor it returns with open_ still false, so IsCursorOpen reports that nothing was
// opened.
void TKORVELRecordDataSet::InternalOpen() {
  if (cursor_ == nullptr) return;
  // Every window slot is the bound buffer: there must be one.
  if (recordBuffer_ == nullptr) DatabaseError("No record buffer is bound");
  // Marks the definitions as out of date so that Update builds them again for the cursor now set.
  // This has to come before CreateFields, which works from them.
  FieldDefs().SetUpdated(false);
  FieldDefs().Update();
  ReadIndexInfo();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  // Before the record, so the first gmNext lands on it.
  position_ = 0;
  open_ = true;
}

// Unbinds the fields before destroying them. The cursor and the buffers stay set, so the data set
// can be opened again without a new bind.
void TKORVELRecordDataSet::InternalClose() {
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  keyFieldCount_ = 0;
  keyFields_.fill(0);
  indexUnique_ = false;
  keySize_ = 0;
  open_ = false;
}

bool TKORVELRecordDataSet::GetFieldData(int fieldNo, void* buffer) {
  // Record fields are numbered from 1; a lower number has no value here.
  if (cursor_ == nullptr || fieldNo <= 0) return false;
  TRecordBuffer record = nullptr;
  if (!GetActiveRecBuf(record) || record == nullptr) return false;
  bool isNull = true;
  if (buffer == nullptr) {
    // Only asks whether there is a value: read into room of the largest
    // value the field can hold.
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(cursor_->GetRecordSize()) + 8);
    if (storedNumbering_) {
      cursor_->GetStoredFieldValue(fieldNo, record, isNull, scratch.data());
    } else {
      cursor_->GetFieldValue(fieldNo, record, isNull, scratch.data());
    }
    return !isNull;
  }
  if (storedNumbering_) {
    cursor_->GetStoredFieldValue(fieldNo, record, isNull, buffer);
  } else {
    cursor_->GetFieldValue(fieldNo, record, isNull, buffer);
  }
  return !isNull;
}

bool TKORVELRecordDataSet::GetFieldData(TField* field, void* buffer) {
  return GetFieldData(field->FieldNo(), buffer);
}

// A write outside the edit, insert and set-key states is dropped without an error.
void TKORVELRecordDataSet::SetFieldData(TField* field, const void* buffer) {
  if (cursor_ == nullptr) return;
  const TDataSetState state = State();
  if (state != TDataSetState::dsEdit && state != TDataSetState::dsInsert && state != TDataSetState::dsSetKey) {
    return;
  }
  TRecordBuffer record = nullptr;
  if (!GetActiveRecBuf(record) || record == nullptr) return;
  if (field->FieldNo() > 0) {
    if (storedNumbering_) {
      cursor_->SetStoredFieldValue(field->FieldNo(), record, false, buffer);
    } else {
      cursor_->SetFieldValue(field->FieldNo(), record, false, false, buffer);
    }
  }
  // Sent after the write so that listeners read the new value. A field without a record number
  // stores nothing but is still announced.
  DataEvent(TDataEvent::deFieldChange, reinterpret_cast<std::intptr_t>(field));
}

std::int64_t TKORVELRecordDataSet::GetBlobFieldData(int fieldNo, std::vector<std::uint8_t>& buffer) {
  buffer.clear();
  if (cursor_ == nullptr || fieldNo <= 0) return 0;
  TRecordBuffer record = nullptr;
  if (!GetActiveRecBuf(record) || record == nullptr) return 0;
  // Stands outside the try block: if opening fails, there is no BLOB to free. Once it is open,
  // both paths below free it.
  const std::int32_t size = cursor_->OpenBlob(fieldNo, record, false, true, storedNumbering_, 1);
  try {
    buffer.resize(static_cast<std::size_t>(std::max(size, 0)));
    const std::int32_t read =
        size > 0 ? cursor_->GetBlob(fieldNo, record, storedNumbering_, size, buffer.data(), 0) : 0;
    // Shrinks the buffer to what was really read: a size of 100 with 60 bytes read leaves 60, and
    // a negative result leaves none.
    buffer.resize(static_cast<std::size_t>(std::max(read, 0)));
  } catch (...) {
    cursor_->FreeBlob(fieldNo, record, false, storedNumbering_);
    throw;
  }
  cursor_->FreeBlob(fieldNo, record, false, storedNumbering_);
  return static_cast<std::int64_t>(buffer.size());
}

void TKORVELRecordDataSet::CloseBlob(TField* field) {
  if (cursor_ == nullptr || field->FieldNo() <= 0) return;
  TRecordBuffer record = nullptr;
  if (!GetActiveRecBuf(record) || record == nullptr) return;
  cursor_->FreeBlob(field->FieldNo(), record, false, storedNumbering_);
}

bool TKORVELRecordDataSet::GetIsIndexField(TField* field) const {
  const int fieldNo = field->FieldNo();
  if (cursor_ == nullptr || fieldNo <= 0) return false;
  // Searches just the filled part of keyFields_. With keys 3 and 1 the count is 2, so fields 1 and
  // 3 match.
  return std::find(keyFields_.begin(), keyFields_.begin() + keyFieldCount_, fieldNo) !=
         keyFields_.begin() + keyFieldCount_;
}

// Assignments to old values are ignored, which keeps the old record read-only.
void TKORVELRecordDataSet::SetStateFieldValue(TDataSetState state, TField* field, const TVariant& value) {
  if (state == TDataSetState::dsOldValue) return;
  TKORVELBaseDataSet::SetStateFieldValue(state, field, value);
}

void TKORVELRecordDataSet::CheckInvariants() const {
  TDataSet::CheckInvariants();
  // Holds for a closed data set too, as position_ starts at 0 and closing does not change it.
  if (position_ < 0 || position_ > 2) throw std::logic_error("record data set: position out of 0..2");
  if (keyFieldCount_ > kMaxKeyFields) throw std::logic_error("record data set: too many key fields");
  if (open_ && (cursor_ == nullptr || recordBuffer_ == nullptr)) {
    throw std::logic_error("record data set: open without a bound record");
  }
}

// ---------------------------------------------------------------------------
// TKORVELRecord

TKORVELRecord::TKORVELRecord() : dataSet_(std::make_unique<TKORVELRecordDataSet>(nullptr)) {}

TKORVELRecord::~TKORVELRecord() = default;

// Leaves the data set's state alone: a closed one stays closed, and an open one is not refreshed.
void TKORVELRecord::BindOnly(TDataCursor* cursor, std::int32_t recordNumber, bool storedNumbering,
                             const std::uint8_t* oldRecord, std::uint8_t* record) {
  dataSet_->SetCursor(cursor, storedNumbering);
  dataSet_->SetRecordNumber(recordNumber);
  dataSet_->SetOldRecordBuffer(oldRecord);
  dataSet_->SetRecordBuffer(record);
}

void TKORVELRecord::Bind(TDataCursor* cursor, std::int32_t recordNumber, bool storedNumbering,
                         const std::uint8_t* oldRecord, std::uint8_t* record) {
  // Comes first because opening needs the cursor and the record buffer.
  BindOnly(cursor, recordNumber, storedNumbering, oldRecord, record);
  if (dataSet_->Active()) {
    dataSet_->Refresh();
  } else {
    dataSet_->Open();
  }
}

// Needed before fields are assigned, since SetFieldData ignores writes in the browse state.
void TKORVELRecord::BeginEdit() { dataSet_->Edit(); }

void TKORVELRecord::EndEdit() {
  if (dataSet_->State() != TDataSetState::dsEdit) return;
  // By now the changes are already in the bound buffer; posting ends the edit state through the
  // framework. Cancelling is reserved for an edit that changed nothing.
  if (dataSet_->Modified()) {
    dataSet_->Post();
  } else {
    dataSet_->Cancel();
  }
}

bool TKORVELRecord::IsEditing() const { return dataSet_->State() == TDataSetState::dsEdit; }

void TKORVELRecord::Close() {
  if (dataSet_->Active()) dataSet_->Close();
}

}  // namespace korvel
