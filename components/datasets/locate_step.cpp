/*
 * Turns field names and key values into one record search on the cursor. Run resolves the names,
 * has WriteValues fill a key buffer through the fields, and takes the partial length from the last
 * of them. It then passes the stored field numbers and the keys to LocateRecord together with
 * buffer_, which receives the record. Run has to come before Record(), because buffer_ has no size
 * until then.
 */
#include "components/datasets/locate_step.h"

#include "components/datasets/korvel_data_set.h"
#include "cursor/core/data_cursor.h"
#include "framework/db_errors.h"
#include "framework/scopes.h"

namespace korvel {

namespace {

constexpr const char* kTooManyLocateFieldsMessage = "Too many fields for locate";
constexpr const char* kNoLocateFieldsMessage = "No fields specified for locate";
constexpr const char* kBlobInLocateMessage = "Blob field '%s' not allowed in locate or lookup";
constexpr const char* kLocateValueMissingMessage = "Field index out of range";

}  // namespace

std::uint16_t TDataSetLocateStep::PartialLength(const TField& lastField, bool partialKey) {
  if (!partialKey || lastField.DataType() != ftString) return 0;
  const std::size_t length = lastField.AsString().size();
  // Capped to fit 16 bits: a text of 70000 characters gives 65535.
  return static_cast<std::uint16_t>(std::min<std::size_t>(length, 0xFFFF));
}

void TDataSetLocateStep::WriteValues(const std::vector<TField*>& fields, const TVariant& keyValues) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    TField* field = fields[i];
    if (field->IsBlob()) DatabaseErrorFmt(kBlobInLocateMessage, {field->DisplayName()}, &dataSet_);
    TVariant value;
    if (keyValues.IsArray()) {
      const auto& items = keyValues.Items();
      // Item i belongs to field i. Too few items are an error, while surplus ones are ignored.
      if (i >= items.size()) DatabaseError(kLocateValueMissingMessage, &dataSet_);
      value = items[i];
    } else if (i == 0) {
      value = keyValues;
    } else {
      // A single value fills the first field only; the others stay as ClearRecordBuffer left them.
      continue;
    }
    if (value.IsEmptyOrNull()) {
      field->Clear();
    } else if (dynamic_cast<TLargeintField*>(field) != nullptr) {
      field->SetAsLargeInt(value.ToInt64());
    } else {
      field->SetAsVariant(value);
    }
  }
}

bool TDataSetLocateStep::Run(const std::string& keyFields, const TVariant& keyValues, unsigned options) {
  dataSet_.CheckBrowseMode();
  dataSet_.CursorPosChanged();
  TDataCursor* cursor = dataSet_.Cursor();
  if (cursor == nullptr) return false;
  std::vector<TField*> fields;
  dataSet_.GetFieldList(fields, keyFields);
  // The limit also keeps the field count within the 16-bit number passed to LocateRecord.
  if (fields.size() > kMaxLocateFields) DatabaseError(kTooManyLocateFieldsMessage, &dataSet_);
  if (fields.empty()) DatabaseError(kNoLocateFieldsMessage, &dataSet_);

  const auto size = static_cast<std::size_t>(dataSet_.Layout().TotalSize());
  std::vector<std::uint8_t> keys(size, 0);
  buffer_.assign(size, 0);
  cursor->ClearRecordBuffer(keys.data());
  std::uint16_t partialLength = 0;
  const TDataSetState oldState = dataSet_.SetTempState(TDataSetState::dsFilter);
  std::uint8_t* oldBuffer = dataSet_.filterBuffer_;
  dataSet_.filterBuffer_ = keys.data();
  TryFinally(
      [&] {
        WriteValues(fields, keyValues);
        // Must run while filterBuffer_ still points to the keys, since the length is that of the
        // text just written there.
        partialLength = PartialLength(*fields.back(), (options & loPartialKey) != 0);
      },
      [&] {
        dataSet_.filterBuffer_ = oldBuffer;
        dataSet_.RestoreState(oldState);
      });

  std::vector<std::int16_t> numbers;
  numbers.reserve(fields.size());
  for (TField* field : fields) {
    const TCursorFieldDef* def = cursor->StoredFieldDefByName(field->FieldName());
    // A field without a stored definition in the cursor cannot be searched and raises an error.
    if (def == nullptr) DatabaseErrorFmt(kFieldNotFoundMessage, {field->FieldName()}, &dataSet_);
    numbers.push_back(def->Descriptor.Number);
  }
  return cursor->LocateRecord(static_cast<std::int16_t>(numbers.size()), numbers.data(), buffer_.data(),
                              partialLength, (options & loCaseInsensitive) != 0, keys.data());
}

}  // namespace korvel
