#pragma once

// The check of a record against its fields' required flag, minimum and
// maximum, in stored field order; the first field that fails decides.
//
//  - required and null: KORVEL_REQDERR (9732);
//  - a value, or a null string (read as the empty string), below a
//    non-empty minimum: KORVEL_MINVALERR (9730); above a non-empty maximum:
//    KORVEL_MAXVALERR (9731). A null of any other type is not compared.
//
// Limits are texts converted on each check: strings collate under the
// table's locale; dates, times and timestamps are SQL text; integers are
// decimal text compared in 64 bits (so a large integer's limit beyond the
// 32-bit range counts whole); floats and BCD take "." as the decimal point
// (BCD compares as currency); a boolean fails a minimum FALSE when true and
// a maximum TRUE when false. Bytes, varbytes and BLOB fields have no
// limits. A limit that does not convert raises EConvertError. The record
// is only read.

#include <cstdint>
#include <span>

#include "cursor/fields/field_values.h"

namespace korvel {

struct TRecordCheckResult {
  ErrorCode Code = KORVEL_NONE;
  const FieldDescriptor* Field = nullptr;  // the field that failed
  bool Failed() const { return Code != KORVEL_NONE; }
};

class TRecordChecks {
 public:
  TRecordChecks(const TFieldList& fields, const TFieldValues& values)
      : fields_(fields), values_(values) {}

  [[nodiscard]] TRecordCheckResult ValidateRecordBuffer(std::span<const std::uint8_t> record) const;

  // -1, 0 or 1: the field's value (non-null, or a null string) against a
  // limit text. Raises EConvertError for a limit that does not convert.
  int CompareWithLimit(const FieldDescriptor& field, std::span<const std::uint8_t> record,
                       const std::string& limit) const;

 private:
  const TFieldList& fields_;
  const TFieldValues& values_;
};

}  // namespace korvel
