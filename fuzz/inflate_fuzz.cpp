// Whole-buffer decompression of untrusted bytes: must fail cleanly with the
// decompression error, never crash, hang or exceed its output cap.
#include <cstddef>
#include <cstdint>

#include "foundation/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto out = korvel::InflateBuffer(data, size, 1 << 20);
    (void)out;
  } catch (const korvel::ECompressionError&) {
  }
  return 0;
}
