/*
 * Fills, clears and orders cursor bookmarks; the bytes do not say which form they have, so they
 * must be compared by an object with the same order and key length as the one that made them, and
 * the buffers are checked against Size() before use.
 */
#include "cursor/fields/bookmarks.h"

#include <cstring>
#include <stdexcept>

#include "storage/format/little_endian.h"

namespace korvel {

void TBookmarks::RequireSize(std::size_t size) const {
  if (size < Size()) throw std::out_of_range("bookmark buffer too small");
}

void TBookmarks::Clear(std::span<std::uint8_t> out) const {
  RequireSize(out.size());
  std::memset(out.data(), 0, Size());
}

void TBookmarks::Get(std::span<std::uint8_t> out, std::int32_t physicalRecord,
                     const std::uint8_t* currentKey) const {
  RequireSize(out.size());
  if (naturalOrder_) {
    le::StoreI32(out.data(), physicalRecord);
  } else if (currentKey != nullptr) {
    std::memcpy(out.data(), currentKey, keyLength_);
  } else {
    std::memset(out.data(), 0, keyLength_);
  }
}

int TBookmarks::Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                        const TKeyComparer& compareKeys) const {
  RequireSize(a.size());
  RequireSize(b.size());
  if (naturalOrder_) {
    const std::int32_t x = le::LoadI32(a.data());
    const std::int32_t y = le::LoadI32(b.data());
    // Compared rather than subtracted, since the difference of two 32-bit numbers can overflow.
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const int order = compareKeys(a.data(), b.data(), keyLength_);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace korvel
