#pragma once

// Small helpers every engine test uses: the code of the engine error an
// action raises, and field and index definitions made from their essentials.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/error_codes.h"
#include "storage/engine/engine_error.h"
#include "storage/format/table_format.h"

namespace korvel::testing {

// The code of the engine error the action raises; KORVEL_NONE when it
// raises none. Other exceptions pass through.
template <class F>
ErrorCode CodeOf(F&& action) {
  try {
    action();
  } catch (const EKORVELEngineError& error) {
    return error.ErrorCode();
  }
  return KORVEL_NONE;
}

inline FieldDescriptor MakeField(std::int16_t number, const std::string& name, std::uint8_t type,
                                 std::uint16_t declaredSize = 0, std::uint8_t subType = 0) {
  FieldDescriptor field;
  field.Number = number;
  field.Name = name;
  field.DataType = type;
  field.SubType = subType;
  field.DeclaredSize = declaredSize;
  return field;
}

// An index over these key fields of a table with `fields`, its key size
// summed from them (0 when they do not add up) plus the suffix when not
// unique.
inline IndexDescriptor MakeIndex(const std::vector<FieldDescriptor>& fields,
                                 const std::string& name,
                                 const std::vector<std::int16_t>& keyFields, bool unique,
                                 std::uint8_t compression = kPackNone, bool descending = false) {
  IndexDescriptor index;
  index.Name = name;
  index.Unique = unique;
  index.Descending = descending;
  index.Compression = compression;
  index.KeyFieldCount = static_cast<std::uint8_t>(keyFields.size());
  for (std::size_t i = 0; i < keyFields.size(); ++i) index.FieldNumbers[i] = keyFields[i];
  std::uint32_t sum = 0;
  if (SumKeySize(index, fields, sum) != KORVEL_NONE) sum = 0;
  index.KeySize = static_cast<std::uint16_t>(sum + (unique ? 0 : kKeySuffixSize));
  return index;
}

// An index with a descending flag per key field; throws when the key
// fields do not add up to a key.
inline IndexDescriptor MakeFieldIndex(const std::vector<FieldDescriptor>& fields,
                                      const std::string& name,
                                      const std::vector<std::int16_t>& keyFields,
                                      const std::vector<bool>& descending, bool unique,
                                      std::uint8_t compression = kPackNone,
                                      bool caseInsensitive = false) {
  IndexDescriptor index;
  index.Name = name;
  index.Unique = unique;
  index.Compression = compression;
  index.CaseInsensitive = caseInsensitive;
  index.KeyFieldCount = static_cast<std::uint8_t>(keyFields.size());
  for (std::size_t i = 0; i < keyFields.size(); ++i) {
    index.FieldNumbers[i] = keyFields[i];
    index.FieldDescending[i] = i < descending.size() && descending[i] ? 1 : 0;
  }
  std::uint32_t size = 0;
  if (SumKeySize(index, fields, size) != KORVEL_NONE) throw std::runtime_error("key size");
  index.KeySize = static_cast<std::uint16_t>(size + (unique ? 0u : kKeySuffixSize));
  return index;
}

// The full-text index over these fields.
inline IndexDescriptor MakeFullTextIndex(const std::vector<std::int16_t>& textFields) {
  IndexDescriptor index;
  index.Name = kFullTextIndexName;
  index.KeySize = kFullTextKeySize;
  index.Compression = kPackFull;
  index.NoKeyCounts = true;
  index.KeyFieldCount = static_cast<std::uint8_t>(textFields.size());
  for (std::size_t i = 0; i < textFields.size(); ++i) index.FieldNumbers[i] = textFields[i];
  return index;
}

}  // namespace korvel::testing
