#pragma once

// A BLOB field's bytes in a record buffer: the has-value byte at the
// field's offset, then the int32 first block (the slot that holds the
// negated handle id while the field is open), then the int32 BLOB id.
// Shared by the BLOB units of the cursor; not part of its face.

#include <cstdint>

#include "cursor/core/data_cursor.h"
#include "storage/format/little_endian.h"
#include "storage/format/table_format.h"

namespace korvel::blob_slots {

inline std::uint8_t* FieldData(const FieldDescriptor& field, std::uint8_t* record) {
  return record + field.Offset + 1;
}
inline const std::uint8_t* FieldData(const FieldDescriptor& field, const std::uint8_t* record) {
  return record + field.Offset + 1;
}

inline std::int32_t ReadFirst(const FieldDescriptor& field, const std::uint8_t* record) {
  return le::LoadI32(FieldData(field, record) + blob_reference_offset::kFirstBlock);
}
inline void WriteFirst(const FieldDescriptor& field, std::uint8_t* record, std::int32_t value) {
  le::StoreI32(FieldData(field, record) + blob_reference_offset::kFirstBlock, value);
}
inline std::int32_t ReadId(const FieldDescriptor& field, const std::uint8_t* record) {
  return le::LoadI32(FieldData(field, record) + blob_reference_offset::kBlobID);
}
inline void WriteId(const FieldDescriptor& field, std::uint8_t* record, std::int32_t id) {
  le::StoreI32(FieldData(field, record) + blob_reference_offset::kBlobID, id);
}
inline void SetHasValue(const FieldDescriptor& field, std::uint8_t* record, bool on) {
  record[field.Offset] = on ? 1 : 0;
}

// A stored reference back in the record: first block, id and has-value.
inline void WriteReference(const FieldDescriptor& field, std::uint8_t* record,
                           const BlobReference& reference) {
  WriteFirst(field, record, reference.FirstBlock);
  WriteId(field, record, reference.BlobID);
  SetHasValue(field, record, reference.FirstBlock != 0);
}

// The field `n` as a BLOB field of the cursor's (or, byTableDef, the
// table's) definitions. 10753 for a field that holds no stored BLOB.
inline FieldDescriptor BlobField(const TDataCursor& cursor, std::int32_t n, bool byTableDef) {
  FieldDescriptor field =
      byTableDef ? cursor.GetStoredFieldDef(n) : cursor.GetFieldDef(n).Descriptor;
  if (field.DataType != field_type::kBlob || field.Computed || field.Number <= 0 ||
      field.Offset + 1 + kBlobReferenceSize > cursor.RecordSize()) {
    cursor.RaiseTableError(KORVEL_NOTABLOB, field.Name);
  }
  return field;
}

// Calls fn(fieldNumber, descriptor) for every stored BLOB field of the
// cursor's (byTableDef: the table's) definitions.
template <class Fn>
void ForEachBlobField(const TDataCursor& cursor, bool byTableDef, Fn&& fn) {
  if (byTableDef) {
    const std::int32_t count = cursor.GetTableFieldCount();
    for (std::int32_t i = 1; i <= count; ++i) {
      const FieldDescriptor field = cursor.TableFieldDefByNumber(i);
      if (field.DataType == field_type::kBlob && !field.Computed) fn(field.Number, field);
    }
    return;
  }
  for (std::int32_t i = 1; i <= cursor.FieldCount(); ++i) {
    const FieldDescriptor& field = cursor.GetFieldDef(i).Descriptor;
    if (field.DataType == field_type::kBlob && !field.Computed && field.Number > 0) fn(i, field);
  }
}

}  // namespace korvel::blob_slots
