/*
 * Holds the parts of a data set that the other operations build on: its field list, its state
 * changes, the opening and closing of the cursor, the binding of fields and the passing of events
 * to data sources. SetActive drives opening through OpenCursor to OpenNow, which opens the
 * descendant's cursor and fills the record window, and CloseNow undoes that. Changes reach the
 * data sources through DataEvent, which holds them back while disableCount_ is above zero.
 * Temporary states share that counter, so each SetTempState needs its RestoreState, on the
 * exception path too.
 */
#include "framework/data_set.h"

#include <algorithm>
#include <cstring>

#include "framework/data_source_link.h"
#include "framework/db_errors.h"
#include "framework/strings.h"

namespace korvel {

// --- TFields ------------------------------------------------------------------

TField* TFields::Fields(int index) const {
  if (index < 0 || index >= Count()) DatabaseError("Field index out of range", dataSet_);
  return list_[static_cast<std::size_t>(index)];
}

int TFields::IndexOf(const TField* field) const {
  auto it = std::find(list_.begin(), list_.end(), field);
  return it == list_.end() ? -1 : static_cast<int>(it - list_.begin());
}

TField* TFields::FindField(std::string_view name) const {
  for (TField* field : list_) {
    if (SameText(field->FieldName(), name)) return field;
  }
  return nullptr;
}

TField* TFields::FieldByName(std::string_view name) const {
  TField* field = FindField(name);
  if (field == nullptr) DatabaseErrorFmt(kFieldNotFoundMessage, {name}, dataSet_);
  return field;
}

// Calculated and lookup fields all get number -1 from BindFields, so a number picks out one field
// only among those bound to a definition.
TField* TFields::FieldByNumber(int fieldNo) const {
  for (TField* field : list_) {
    if (field->FieldNo() == fieldNo) return field;
  }
  return nullptr;
}

void TFields::Add(TField* field) {
  if (IndexOf(field) < 0) list_.push_back(field);
}

void TFields::Remove(TField* field) {
  auto it = std::find(list_.begin(), list_.end(), field);
  if (it != list_.end()) list_.erase(it);
}

// Each field is taken off the list before it is deleted, so a Remove for it during its destruction
// finds nothing and does no harm.
void TFields::Clear() {
  while (!list_.empty()) {
    TField* field = list_.back();
    list_.pop_back();
    delete field;
  }
}

// For " Id ; Name" from position 0 this returns "Id" and leaves position at 5, just past the
// separator; the next call returns "Name" and leaves it at 10, the end.
std::string ExtractFieldName(std::string_view fields, std::size_t& position) {
  std::size_t start = position;
  while (position < fields.size() && fields[position] != ';') ++position;
  std::string name(fields.substr(start, position - start));
  if (position < fields.size()) ++position;
  // Blanks around a name are not part of it.
  std::size_t first = name.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  std::size_t last = name.find_last_not_of(' ');
  return name.substr(first, last - first + 1);
}

// --- TDataSet: life, state and events ------------------------------------------

TDataSet::TDataSet(TComponent* owner) : TComponent(owner), fields_(this), fieldDefs_(this, this) {}

TDataSet::~TDataSet() {
  Destroying();
  // A descendant closes in its own destructor (its operations are gone
  // here); whatever is left must not point back at this object.
  while (!dataSources_.empty()) dataSources_.back()->SetDataSet(nullptr);
  // The loop ends only because a field leaves the list when it is deleted or loses its data set.
  // Fields owned by another component are merely detached, since their owner deletes them.
  while (fields_.Count() > 0) {
    TField* field = fields_[fields_.Count() - 1];
    if (field->Owner() == this) {
      delete field;
    } else {
      field->SetDataSet(nullptr);
    }
  }
  DestroyComponents();
}

// The opening state passes this check and CheckInactive as well, because Active() is false while
// state_ is no longer dsInactive.
void TDataSet::CheckActive() const {
  if (state_ == TDataSetState::dsInactive) DatabaseError(kDataSetClosedMessage, this);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError(kDataSetOpenMessage, this);
}

// A real change of state clears modified_ and is announced; setting the state already held does
// neither.
void TDataSet::SetState(TDataSetState state) {
  if (state_ == state) return;
  state_ = state;
  modified_ = false;
  DataEvent(TDataEvent::deUpdateState, 0);
}

// Unlike SetState, this keeps modified_ and announces nothing. The raised disableCount_ also keeps
// events caused in the temporary state from the data sources.
TDataSetState TDataSet::SetTempState(TDataSetState state) {
  TDataSetState old = state_;
  state_ = state;
  ++disableCount_;
  return old;
}

void TDataSet::RestoreState(TDataSetState state) {
  state_ = state;
  if (disableCount_ > 0) --disableCount_;
}

void TDataSet::DisableControls() {
  // Only the outermost call clears the mark, which a temporary state may have left set; a nested
  // call must keep changes already noted.
  if (disableCount_ == 0) pendingChange_ = false;
  ++disableCount_;
}

void TDataSet::EnableControls() {
  if (disableCount_ == 0) return;
  --disableCount_;
  // Held-back events are not replayed one by one: however many there were, the sources get one
  // state update and one data set change.
  if (disableCount_ == 0 && pendingChange_) {
    pendingChange_ = false;
    DataEvent(TDataEvent::deUpdateState, 0);
    DataEvent(TDataEvent::deDataSetChange, 0);
  }
}

void TDataSet::DataEvent(TDataEvent event, std::intptr_t info) {
  if (event == TDataEvent::deFieldChange) {
    auto* field = reinterpret_cast<TField*>(info);
    if (field != nullptr) {
      if (field->FieldKind() == TFieldKind::fkData || field->FieldKind() == TFieldKind::fkInternalCalc) {
        modified_ = true;
      }
      // GetCalcFields switches state_ to dsCalcFields, so a field changed by the calculation fails
      // this test and does not start it again.
      if (state_ != TDataSetState::dsSetKey && calcFieldsSize_ > 0 &&
          (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) &&
          field->FieldKind() == TFieldKind::fkData) {
        GetCalcFields(ActiveBuffer());
      }
      field->Change();
    }
  }
  if (disableCount_ != 0) {
    if (event != TDataEvent::deFieldChange && event != TDataEvent::deCheckBrowseMode) pendingChange_ = true;
    return;
  }
  // A copy: a handler may detach a data source.
  std::vector<TDataSource*> sources = dataSources_;
  for (TDataSource* source : sources) {
    // A source detached by an earlier handler is still in the copy and may be gone, so it is
    // looked up again before use.
    if (std::find(dataSources_.begin(), dataSources_.end(), source) != dataSources_.end()) {
      source->DataEvent(event, info);
    }
  }
}

void TDataSet::AddDataSource(TDataSource* source) {
  if (std::find(dataSources_.begin(), dataSources_.end(), source) == dataSources_.end()) {
    dataSources_.push_back(source);
  }
  if (Active()) UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource* source) {
  auto it = std::find(dataSources_.begin(), dataSources_.end(), source);
  if (it != dataSources_.end()) dataSources_.erase(it);
  // During destruction the descendant's buffer operations no longer exist, so the window must not
  // be resized then.
  if (Active() && !IsDestroying()) UpdateBufferCount();
}

// --- opening and closing --------------------------------------------------------

void TDataSet::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    Fire(BeforeOpen);
    SetState(TDataSetState::dsOpening);
    try {
      OpenCursor(false);
    } catch (...) {
      // Whatever the opening got (a descendant's cursor, the buffers) goes.
      try {
        // A second failure while cleaning up is swallowed so that the caller gets the error that
        // stopped the opening.
        CloseCursor();
      } catch (...) {
      }
      state_ = TDataSetState::dsInactive;
      DataEvent(TDataEvent::deUpdateState, 0);
      throw;
    }
    SetState(TDataSetState::dsBrowse);
    Fire(AfterOpen);
    if (!IsEmpty()) DoAfterScroll();
  } else {
    // Runs while the data set is still active, so an exception from a BeforeClose handler leaves
    // it open.
    DoBeforeClose();
    SetState(TDataSetState::dsInactive);
    CloseCursor();
    Fire(AfterClose);
  }
}

void TDataSet::DoBeforeClose() { Fire(BeforeClose); }

void TDataSet::OpenCursor(bool infoQuery) {
  if (infoQuery) {
    InternalInitFieldDefs();
  } else {
    OpenNow();
  }
}

void TDataSet::CloseCursor() {
  if (internalOpenComplete_) CloseNow();
}

void TDataSet::OpenNow() {
  // Taken before InternalOpen, which may create fields itself. Only fields that came with the
  // opening are destroyed by CloseNow; those present beforehand stay.
  defaultFields_ = fields_.Count() == 0;
  InternalOpen();
  internalOpenComplete_ = true;
  int wanted = 1;
  // The most demanding source decides: if the sources ask for 4 and 10 records, the window has 10
  // and 11 buffers are allocated, the extra one being scratch. Without sources the window is 1.
  for (TDataSource* source : dataSources_) wanted = std::max(wanted, source->MaxLinkBufferCount());
  SetBufListSize(wanted + 1);
  bufferCount_ = wanted;
  ClearBuffers();
  GetNextRecords();
  bof_ = true;
}

void TDataSet::CloseNow() {
  // Cleared first, so a further CloseCursor does nothing even if a later step raises.
  internalOpenComplete_ = false;
  ClearBuffers();
  SetBufListSize(0);
  bufferCount_ = 0;
  InternalClose();
  if (defaultFields_) DestroyFields();
  defaultFields_ = false;
}

void TDataSet::InitFieldDefs() {
  if (IsCursorOpen()) {
    InternalInitFieldDefs();
    return;
  }
  // Open the cursor for the definitions only, and close it on every path.
  try {
    OpenCursor(true);
  } catch (...) {
    CloseCursor();
    throw;
  }
  CloseCursor();
}

// --- fields -------------------------------------------------------------------

void TDataSet::GetFieldList(std::vector<TField*>& list, std::string_view fieldNames) const {
  std::size_t position = 0;
  while (position < fieldNames.size()) {
    std::string name = ExtractFieldName(fieldNames, position);
    // Empty names are skipped, so "A;;B" gives two fields.
    if (!name.empty()) list.push_back(FieldByName(name));
  }
}

void TDataSet::CreateFields() {
  for (int i = 0; i < fieldDefs_.Count(); ++i) {
    TFieldDef* def = fieldDefs_[i];
    if (def->DataType() == ftUnknown) continue;
    def->CreateField(this);
  }
}

void TDataSet::DestroyFields() { fields_.Clear(); }

// Gives fields their numbers and lays out the calculated area. Each field there takes its data
// size plus one byte: sizes 4 and 8 get offsets 0 and 5, and calcFieldsSize_ ends at 14. With
// binding false only that size is reset.
void TDataSet::BindFields(bool binding) {
  calcFieldsSize_ = 0;
  for (int i = 0; i < fields_.Count(); ++i) {
    TField* field = fields_[i];
    if (!binding) continue;
    if (field->FieldKind() == TFieldKind::fkCalculated || field->FieldKind() == TFieldKind::fkLookup) {
      field->SetFieldNo(-1);
      field->SetOffset(calcFieldsSize_);
      calcFieldsSize_ += field->DataSize() + 1;
      continue;
    }
    TFieldDef* def = static_cast<TFieldDef*>(static_cast<TDefCollection&>(fieldDefs_).Find(field->FieldName()));
    if (def == nullptr) DatabaseErrorFmt(kFieldNotFoundMessage, {field->DisplayName()}, this);
    bool sameType = def->DataType() == field->DataType() ||
                    (def->DataType() == ftFixedChar && field->DataType() == ftString) ||
                    (def->DataType() == ftFmtMemo && field->DataType() == ftMemo);
    // A differing type is an error only when the definition's type has a field class; otherwise
    // the field is accepted as it is.
    if (!sameType && GetFieldClass(def->DataType()) != nullptr) {
      DatabaseErrorFmt(kFieldTypeMismatchMessage,
                       {field->DisplayName(), FieldTypeName(field->DataType()), FieldTypeName(def->DataType())}, this);
    }
    field->SetFieldNo(def->FieldNo());
    if (field->FieldKind() == TFieldKind::fkInternalCalc) {
      field->SetOffset(calcFieldsSize_);
      calcFieldsSize_ += field->DataSize() + 1;
    }
  }
}

// The previous calcBuffer_ and state are put back on both paths, so a calculation may run inside
// another temporary state.
void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  if (calcFieldsSize_ == 0 && !OnCalcFields) return;
  TDataSetState old = SetTempState(TDataSetState::dsCalcFields);
  TRecordBuffer oldCalc = calcBuffer_;
  calcBuffer_ = buffer;
  try {
    ClearCalcFields(buffer);
    CalculateFields(buffer);
  } catch (...) {
    calcBuffer_ = oldCalc;
    RestoreState(old);
    throw;
  }
  calcBuffer_ = oldCalc;
  RestoreState(old);
}

void TDataSet::CalculateFields(TRecordBuffer buffer) {
  (void)buffer;
  Fire(OnCalcFields);
}

// The field reads its value while state_ holds the requested state, which lets the descendant pick
// the matching record version.
TVariant TDataSet::GetStateFieldValue(TDataSetState state, TField* field) {
  TDataSetState old = SetTempState(state);
  TVariant value;
  try {
    value = field->Value();
  } catch (...) {
    RestoreState(old);
    throw;
  }
  RestoreState(old);
  return value;
}

void TDataSet::SetStateFieldValue(TDataSetState state, TField* field, const TVariant& value) {
  TDataSetState old = SetTempState(state);
  try {
    field->SetValue(value);
  } catch (...) {
    RestoreState(old);
    throw;
  }
  RestoreState(old);
}

std::int64_t TDataSet::GetBlobFieldData(int fieldNo, std::vector<std::uint8_t>& buffer) {
  (void)fieldNo;
  buffer.clear();
  return 0;
}

void TDataSet::DataConvert(TField* field, const void* source, void* dest, bool toNative) {
  (void)toNative;
  // Both sides must have room for DataSize() bytes and must not overlap.
  std::memcpy(dest, source, static_cast<std::size_t>(field->DataSize()));
}

void TDataSet::SetBlockReadSize(int size) {
  size = std::max(size, 0);
  // Pending edits are settled first, since block reading starts only from browse state.
  if (size > 0 && Active()) CheckBrowseMode();
  blockReadSize_ = size;
  // Reading in blocks is a state of its own while it lasts.
  if (size > 0 && state_ == TDataSetState::dsBrowse) {
    SetState(TDataSetState::dsBlockRead);
  } else if (size == 0 && state_ == TDataSetState::dsBlockRead) {
    SetState(TDataSetState::dsBrowse);
  }
}

// Two non-empty bookmarks answer 0 whatever their bytes, because this class knows no record order.
int TDataSet::CompareBookmarks(const TBookmark& first, const TBookmark& second) {
  if (first.empty() && second.empty()) return 0;
  if (second.empty()) return -1;
  if (first.empty()) return 1;
  return 0;
}

void TDataSet::CheckRequiredFields() {
  for (int i = 0; i < fields_.Count(); ++i) {
    TField* field = fields_[i];
    // Read-only fields and those that are not plain data fields are passed over; the first empty
    // required field raises and ends the check.
    if (field->Required() && !field->ReadOnly() && field->FieldKind() == TFieldKind::fkData && field->IsNull()) {
      DatabaseErrorFmt(kFieldRequiredMessage, {field->DisplayName()}, this);
    }
  }
}

void TDataSet::CheckCanModify() {
  if (!CanModify()) DatabaseError(kDataSetReadOnlyMessage, this);
}

void TDataSet::InternalPost() { CheckRequiredFields(); }

}  // namespace korvel
