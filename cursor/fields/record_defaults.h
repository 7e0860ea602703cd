#pragma once

// A new record: a zeroed buffer with every field's default text stored in
// it, converted by the field's type. The keywords CURRENT_GUID, CURRENT_DATE,
// CURRENT_TIME and CURRENT_TIMESTAMP (any letter case) take the clock's
// values; CURRENT_TIME in a timestamp falls on day zero of the date-time
// scale (30 December 1899). Text that does not convert raises the
// converter's error (EConvertError) and no record is made.

#include <cstdint>
#include <span>
#include <string>

#include "cursor/fields/field_values.h"

namespace korvel {

// Where the default keywords take their values; tests give fixed ones.
class IRecordClock {
 public:
  virtual ~IRecordClock() = default;
  // The local date (day number) and time of day (milliseconds), read together.
  virtual void Now(std::int32_t& dayNumber, std::int32_t& msOfDay) = 0;
  virtual std::string NewGuid() = 0;
};

// The process's local clock and new GUIDs.
IRecordClock& SystemRecordClock();

class TRecordDefaults {
 public:
  TRecordDefaults(const TFieldList& fields, const TFieldValues& values,
                  IRecordClock& clock = SystemRecordClock())
      : fields_(fields), values_(values), clock_(clock) {}

  // Zeroes the record (the buffer size of the list) and stores the
  // defaults of the stored fields in field order; BLOB and computed fields
  // keep none. A record shorter than the buffer size raises
  // std::out_of_range; a default that does not convert leaves the record
  // as it was.
  void InitRecordBuffer(std::span<std::uint8_t> record) const;

  // The stored form of one default text for a field (DataSize bytes, or
  // the text with its terminator for strings). Raises EConvertError.
  std::string ConvertDefault(const FieldDescriptor& field) const;

 private:
  const TFieldList& fields_;
  const TFieldValues& values_;
  IRecordClock& clock_;
};

}  // namespace korvel
