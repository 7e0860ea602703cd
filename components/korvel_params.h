#pragma once

// TKORVELParams: the parameters of a custom-function call (and, later, of
// queries and server procedures), on the framework's TParams. Only what the
// custom-function bridge uses is here: loading values from an engine
// parameter block.

#include <cstdint>
#include <span>

#include "framework/params.h"
#include "storage/format/table_format.h"

namespace korvel {

class TKORVELParams : public TParams {
 public:
  explicit TKORVELParams(TComponent* owner = nullptr) : TParams(owner) {}

  // One parameter per descriptor (name, type from the engine type and
  // subtype, value). Each value lies in `block` at the descriptor's Offset:
  // a presence byte (1: a value, else NULL), then StoredSize bytes. The
  // block may come from another process: a descriptor whose slot reaches
  // outside the block raises engine error 11308 and nothing outside the
  // block is read. A string value ends at its terminator or its slot.
  void LoadFromDescriptors(std::span<const FieldDescriptor> descriptors,
                           std::span<const std::uint8_t> block);
};

}  // namespace korvel
