#pragma once

// Input of the expression tree reader target: one byte choosing the kind
// numbering (bit 0 set: the older one), then the tree buffer.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvel::fuzz {

// Writes the seed inputs through save(name, bytes).
void WriteExpressionTreeSeeds(
    const std::function<void(const std::string&, const std::vector<std::uint8_t>&)>& save);

}  // namespace korvel::fuzz
