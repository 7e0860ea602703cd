/*
 * Resizes zero-filled raw heap blocks and rounds sizes up to a multiple of a unit. Both functions
 * report failure by throwing, and the resize updates the caller's pointer and size only once the
 * allocation has succeeded.
 */
#include "foundation/buffers.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace korvel {

void ResizeRawBuffer(std::int64_t newSize, void*& buffer, std::int64_t& size, bool allowShrink) {
  if (newSize <= 0) {
    if (buffer != nullptr || size > 0) {
      std::free(buffer);
      buffer = nullptr;
      size = 0;
    }
    return;
  }
  const std::int64_t oldSize = (buffer == nullptr || size < 0) ? 0 : size;
  if (newSize == oldSize) return;
  if (newSize < oldSize && !allowShrink) return;

  void* grown;
  if (oldSize == 0) {
    grown = std::calloc(static_cast<std::size_t>(newSize), 1);
    if (grown == nullptr) throw std::bad_alloc();
    std::free(buffer);  // a zero-sized stray block, if any
  } else {
    // The result goes to a separate variable because a failed realloc leaves the old block
    // allocated, and the caller must still own it.
    grown = std::realloc(buffer, static_cast<std::size_t>(newSize));
    if (grown == nullptr) throw std::bad_alloc();
    if (newSize > oldSize) {
      std::memset(static_cast<char*>(grown) + oldSize, 0,
                  static_cast<std::size_t>(newSize - oldSize));
    }
  }
  buffer = grown;
  size = newSize;
}

std::int64_t RoundUpTo(std::int64_t value, std::int64_t unit) {
  if (unit <= 0) throw std::invalid_argument("RoundUpTo needs a positive unit");
  // With unit 8, 13 leaves 5 and steps 3 to 16, while -13 leaves -5 and steps 5 to -8.
  const std::int64_t rest = value % unit;
  if (rest == 0) return value;
  // Round towards +infinity; a negative value has a negative remainder.
  const std::int64_t step = rest > 0 ? unit - rest : -rest;
  // Compared by subtraction, since the signed addition itself could overflow.
  if (value > std::numeric_limits<std::int64_t>::max() - step) {
    throw std::overflow_error("RoundUpTo result out of range");
  }
  return value + step;
}

}  // namespace korvel
