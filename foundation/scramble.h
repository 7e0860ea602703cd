#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel {

// Seeded in-place byte scrambler for values stored by older releases; a
// second call with the same seed restores the bytes. A length whose low 16
// bits are zero leaves the buffer untouched: stored data was written under
// that rule, so reading it back must follow it too.
void ScrambleBytes(void* buffer, std::size_t length, std::uint8_t seedLow, std::uint8_t seedHigh);

}  // namespace korvel
