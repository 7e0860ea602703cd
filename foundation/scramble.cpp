/*
 * XORs each byte of the buffer with two counters, one rising and one falling, that wrap modulo
 * 256.
 */
#include "foundation/scramble.h"

namespace korvel {

void ScrambleBytes(void* buffer, std::size_t length, std::uint8_t seedLow, std::uint8_t seedHigh) {
  if ((length & 0xFFFF) == 0) return;
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::uint8_t lo = seedLow;
  std::uint8_t hi = seedHigh;
  for (std::size_t i = 0; i < length; ++i) {
    p[i] = std::uint8_t(p[i] ^ hi ^ lo);
    ++lo;
    --hi;
  }
}

}  // namespace korvel
