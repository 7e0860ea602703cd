#include "cursor/range/cursor_key_range.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace korvel {

namespace {

void TakeKey(TCursorKeyRange::TKey& to, bool& open, const std::uint8_t* key,
             std::uint32_t keyLength) {
  to.fill(0);
  open = key == nullptr;
  if (key != nullptr) std::memcpy(to.data(), key, std::min<std::size_t>(keyLength, to.size()));
}

}  // namespace

void TCursorKeyRange::Set(const std::uint8_t* low, const std::uint8_t* high,
                          std::uint32_t keyLength) {
  TakeKey(startKey_, startOpen_, low, keyLength);
  TakeKey(endKey_, endOpen_, high, keyLength);
  active_ = true;
}

void TCursorKeyRange::Clear(std::int32_t first, std::int32_t last) {
  // An open end's key is zero already (invariant 3): a remote cursor clears
  // its range with every record it takes, and need not fill 8 KB for it.
  if (!startOpen_) TakeKey(startKey_, startOpen_, nullptr, 0);
  if (!endOpen_) TakeKey(endKey_, endOpen_, nullptr, 0);
  active_ = false;
  SetBounds(first, last);
}

void TCursorKeyRange::SetBounds(std::int32_t first, std::int32_t last) {
  first_ = std::max(first, 0);
  last_ = std::max(last, 0);
}

void TCursorKeyRange::SetBoundsNormalized(std::int64_t first, std::int64_t last) {
  if (first <= 0 || last < first) {
    first_ = last_ = 0;
    return;
  }
  first_ = static_cast<std::int32_t>(first);
  last_ = static_cast<std::int32_t>(last);
}

void TCursorKeyRange::Assign(std::int32_t first, std::int32_t last, bool active) {
  if (!active) {
    Clear(first, last);
    return;
  }
  active_ = true;
  SetBounds(first, last);
}

std::int32_t TCursorKeyRange::Count() const {
  if (first_ <= 0 || last_ <= 0) return 0;
  return std::max(last_ - first_ + 1, 0);
}

int TCursorKeyRange::Place(const TIndexKeyLayout& layout, const std::uint8_t* key,
                           std::uint32_t keyLength) const {
  if (!active_) return 0;
  if (!startOpen_ && CompareIndexKeys(layout, key, startKey_.data(), keyLength) < 0) return -1;
  if (!endOpen_ && CompareIndexKeys(layout, key, endKey_.data(), keyLength) > 0) return 1;
  return 0;
}

void TCursorKeyRange::CheckInvariants() const {
  auto fail = [](const char* what) {
    throw std::logic_error(std::string("TCursorKeyRange: ") + what);
  };
  if (first_ < 0 || last_ < 0) fail("1: a negative bound");
  if (!active_ && !(startOpen_ && endOpen_)) fail("2: a closed end without a range");
  auto zero = [](const TKey& key) {
    return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; });
  };
  if ((startOpen_ && !zero(startKey_)) || (endOpen_ && !zero(endKey_)))
    fail("3: an open end keeps key bytes");
}

}  // namespace korvel
