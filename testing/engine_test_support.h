#pragma once

// Small helpers every engine test uses: the code of the engine error an
// action raises, and a field definition made from its essentials.

#include <cstdint>
#include <string>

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

}  // namespace korvel::testing
