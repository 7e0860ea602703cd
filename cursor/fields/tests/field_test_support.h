/*
 * Builds field definitions and raw values for the record-buffer tests. Field makes one bare
 * definition, Lay gives a whole set its numbers, sizes and offsets, and MakeList passes the result
 * to a TFieldList and checks it. Raw and Text turn values into the bytes a field is written from,
 * and As reads bytes back.
 */
#pragma once

// Field lists for the record-buffer tests, laid out as a table would lay
// them out.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cursor/fields/field_list.h"
#include "storage/format/table_format.h"

namespace korvel::testing_fields {

inline TFieldDef Field(std::string name, std::uint8_t type, std::uint8_t subType = 0,
                       std::uint16_t size = 0, std::uint8_t decimals = 0) {
  TFieldDef field;
  field.Name = std::move(name);
  field.DataType = type;
  field.SubType = subType;
  field.DeclaredSize = size;
  field.DeclaredDecimals = decimals;
  return field;
}

// Numbers the fields, sets stored sizes and offsets; computed fields go
// after the record.
inline void Lay(std::vector<TFieldDef>& fields, std::uint32_t& recordSize) {
  // The layout is worked out on plain descriptors, since AssignRecordLayout does not take
  // TFieldDef.
  std::vector<FieldDescriptor> plain(fields.begin(), fields.end());
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i].Number = static_cast<std::int16_t>(i + 1);
  RecordLayout layout;
  ASSERT_EQ(AssignRecordLayout(plain, layout), KORVEL_NONE);
  recordSize = layout.RecordSize;
  std::uint32_t after = layout.RecordSize;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (plain[i].Computed) {
      plain[i].Offset = static_cast<std::uint16_t>(after);
      // The extra byte is the has-value byte in front of the data. With a 32-byte record, a
      // computed field storing 11 bytes sits at 32 and the next one at 44.
      after += plain[i].StoredSize + 1u;
    }
    // Assigns the descriptor part alone, so members that TFieldDef adds keep what the caller set.
    static_cast<FieldDescriptor&>(fields[i]) = plain[i];
  }
}

inline void MakeList(TFieldList& list, std::vector<TFieldDef> fields) {
  std::uint32_t recordSize = 0;
  Lay(fields, recordSize);
  ASSERT_EQ(list.Assign(std::move(fields), recordSize), KORVEL_NONE);
  ASSERT_TRUE(list.CheckInvariants());
}

// Gives the value's bytes in the machine's own order, without a terminator.
template <class T>
std::vector<std::uint8_t> Raw(T value) {
  std::vector<std::uint8_t> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

inline std::vector<std::uint8_t> Text(const std::string& text) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// Copies instead of casting the pointer, because field data may start at an odd offset. The caller
// must supply at least sizeof(T) bytes.
template <class T>
T As(const std::uint8_t* data) {
  T value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

}  // namespace korvel::testing_fields
