#pragma once

// The key of a record in one index, built from the record buffer.
//
// For each key field in order: its null byte (1 a value, 0 NULL) and its
// value in key form (TDataEngine::EncodeFieldKeyValue; a string upper-cased
// under the table locale when the index is case-insensitive); a NULL field
// leaves its key bytes zero. RecordID (field -1) and RecordHash (field -2)
// come from the record prefix and always have a value. A non-unique index
// appends the RecordID in key form (IntegerKey) so that every key is
// unique. The record is never changed.

#include <cstdint>
#include <span>

#include "cursor/keys/index_key_layout.h"
#include "storage/format/table_format.h"

namespace korvel {

struct TCursorFieldDef;

// Writes the layout's KeyLength bytes of key (zeroed first). Field n of the
// layout is fields[n - 1]. std::invalid_argument for the full-text layout
// (its keys are built per word) and for a key field that is not in
// `fields`; std::out_of_range when the key buffer is shorter than the key
// or a field's value lies outside the record.
void BuildIndexKey(const TIndexKeyLayout& layout, std::span<const FieldDescriptor> fields,
                   std::span<const std::uint8_t> record, std::span<std::uint8_t> key);
// The same over a cursor's field definitions (their stored descriptors).
void BuildIndexKey(const TIndexKeyLayout& layout, std::span<const TCursorFieldDef> fields,
                   std::span<const std::uint8_t> record, std::span<std::uint8_t> key);

}  // namespace korvel
