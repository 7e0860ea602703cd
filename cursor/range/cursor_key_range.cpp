#include "cursor/range/cursor_key_range.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace korvel {

namespace {

// Takes key (keyLength bytes; null: an open end) into `to`, whose bytes
// from `used` on are zero: only the bytes of the old and the new key are
// touched (invariants 3 and 4). The room is made when a key first comes.
void TakeKey(std::unique_ptr<TCursorKeyRange::TKey>& to, std::uint32_t& used, bool& open,
             const std::uint8_t* key, std::uint32_t keyLength) {
  open = key == nullptr;
  if (to == nullptr) {
    if (key == nullptr) return;
    to = std::make_unique<TCursorKeyRange::TKey>();  // all zero
  }
  TCursorKeyRange::TKey& room = *to;
  const std::uint32_t length =
      key == nullptr ? 0 : std::min<std::uint32_t>(keyLength, static_cast<std::uint32_t>(room.size()));
  // The key may be this very buffer (one end set anew, the other kept).
  if (length > 0 && key != room.data()) std::memcpy(room.data(), key, length);
  if (used > length) std::memset(room.data() + length, 0, used - length);
  used = length;
}

}  // namespace

const TCursorKeyRange::TKey TCursorKeyRange::kNoKey{};

void TCursorKeyRange::Set(const std::uint8_t* low, const std::uint8_t* high,
                          std::uint32_t keyLength) {
  TakeKey(startKey_, startUsed_, startOpen_, low, keyLength);
  TakeKey(endKey_, endUsed_, endOpen_, high, keyLength);
  active_ = true;
}

void TCursorKeyRange::Clear(std::int32_t first, std::int32_t last) {
  // Only the bytes the keys took are cleared (invariants 3 and 4): a remote
  // cursor clears its range with every record it takes.
  TakeKey(startKey_, startUsed_, startOpen_, nullptr, 0);
  TakeKey(endKey_, endUsed_, endOpen_, nullptr, 0);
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
  if (!startOpen_ && CompareIndexKeys(layout, key, startKey_->data(), keyLength) < 0) return -1;
  if (!endOpen_ && CompareIndexKeys(layout, key, endKey_->data(), keyLength) > 0) return 1;
  return 0;
}

void TCursorKeyRange::CheckInvariants() const {
  auto fail = [](const char* what) {
    throw std::logic_error(std::string("TCursorKeyRange: ") + what);
  };
  if (first_ < 0 || last_ < 0) fail("1: a negative bound");
  if (!active_ && !(startOpen_ && endOpen_)) fail("2: a closed end without a range");
  auto zeroFrom = [](const TKey& key, std::uint32_t from) {
    return from <= key.size() &&
           std::all_of(key.begin() + from, key.end(), [](std::uint8_t b) { return b == 0; });
  };
  if ((!startOpen_ && startKey_ == nullptr) || (!endOpen_ && endKey_ == nullptr))
    fail("5: a closed end without its key room");
  if ((startOpen_ && !zeroFrom(StartKeyBuffer(), 0)) || (endOpen_ && !zeroFrom(EndKeyBuffer(), 0)))
    fail("3: an open end keeps key bytes");
  if (!zeroFrom(StartKeyBuffer(), startUsed_) || !zeroFrom(EndKeyBuffer(), endUsed_))
    fail("4: key bytes set past the length the key was taken with");
}

}  // namespace korvel
