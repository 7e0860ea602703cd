#pragma once

// The two translation tables between the framework's field types and the
// engine's type codes and subtypes.

#include <cstdint>

#include "framework/field_defs.h"

namespace korvel {

struct TEngineFieldType {
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
  bool operator==(const TEngineFieldType&) const = default;
};

TEngineFieldType FieldTypeToEngineType(TFieldType type);
// Engine types 0 to 23 (24 and above give ftUnknown), refined by subtype.
TFieldType EngineTypeToFieldType(std::uint8_t dataType, std::uint8_t subType);

}  // namespace korvel
