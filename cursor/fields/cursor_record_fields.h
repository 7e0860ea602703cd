#pragma once

// The record-buffer units of one open cursor, built from its field
// definitions: the field list and the value, default, check and counter
// units over it. The cursor rebuilds them when its definitions change.

#include <cstdint>
#include <vector>

#include "cursor/fields/field_list.h"
#include "cursor/fields/field_values.h"
#include "cursor/fields/record_checks.h"
#include "cursor/fields/record_counters.h"
#include "cursor/fields/record_defaults.h"

namespace korvel {

struct TCursorRecordFields {
  TCursorRecordFields() = default;
  TCursorRecordFields(const TCursorRecordFields&) = delete;
  TCursorRecordFields& operator=(const TCursorRecordFields&) = delete;

  TFieldList List;
  TFieldValues Values{List, 0};
  TRecordDefaults Defaults{List, Values};
  TRecordChecks Checks{List, Values};
  TRecordCounters Counters{List, Values};

  // What the units were built from; a different one means a rebuild.
  const void* BuiltTable = nullptr;
  const void* BuiltFrom = nullptr;
  std::size_t BuiltCount = 0;
  std::uint32_t BuiltRecordSize = 0;
  std::uint32_t BuiltLocale = 0;
  bool Valid = false;
};

}  // namespace korvel
