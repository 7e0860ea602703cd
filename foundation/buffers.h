#pragma once

// Heap helpers for the engine's raw buffers (record images, page images, bit
// storage). Raw blocks come from the C heap (std::malloc family) so that they
// can grow in place; objects are freed with delete.

#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace korvel {

// Frees a raw block held in a pointer variable (when set) and clears the
// variable.
template <class T>
void FreeBuffer(T*& buffer) {
  if (buffer != nullptr) {
    std::free(const_cast<std::remove_cv_t<T>*>(buffer));
    buffer = nullptr;
  }
}

// Deletes an object held in a pointer variable. The variable is cleared
// before the object is destroyed, so it is clear even when the destructor
// throws and nothing can reach a half-destroyed object through it.
template <class T>
void FreeAndClear(T*& object) {
  T* doomed = object;
  object = nullptr;
  delete doomed;
}

// Resizes a raw block of `size` bytes to `newSize` bytes:
// - newSize <= 0 frees the block and sets size to 0;
// - a larger size grows the block and zero-fills exactly the added bytes;
// - a smaller size shrinks the block only when allowShrink is set, otherwise
//   block and size stay as they are.
// On allocation failure throws std::bad_alloc with block and size unchanged.
void ResizeRawBuffer(std::int64_t newSize, void*& buffer, std::int64_t& size, bool allowShrink);

template <class T, std::integral S>
void ResizeBuffer(S newSize, T*& buffer, S& size, bool allowShrink) {
  static_assert(std::is_trivially_copyable_v<T> || std::is_void_v<T>,
                "raw buffers hold plain bytes only");
  void* raw = buffer;
  std::int64_t rawSize = static_cast<std::int64_t>(size);
  ResizeRawBuffer(static_cast<std::int64_t>(newSize), raw, rawSize, allowShrink);
  buffer = static_cast<T*>(raw);
  size = static_cast<S>(rawSize);  // rawSize is 0, the old size or newSize
}

// The smallest multiple of `unit` that is >= value (value itself when it is a
// multiple). unit must be positive (std::invalid_argument otherwise); a result
// beyond the int64 range throws std::overflow_error.
std::int64_t RoundUpTo(std::int64_t value, std::int64_t unit);

}  // namespace korvel
