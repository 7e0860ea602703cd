#pragma once

// Bookmarks: where a cursor stands, as bytes a caller keeps. In natural
// order (no index) a bookmark is the 4-byte physical record number; under
// an index it is the current key, as long as the index's keys.

#include <cstdint>
#include <functional>
#include <span>

namespace korvel {

// Three-way comparison of two keys of the current index over a length.
using TKeyComparer = std::function<int(const std::uint8_t* a, const std::uint8_t* b,
                                       std::size_t length)>;

class TBookmarks {
 public:
  static constexpr std::uint32_t kNaturalOrderSize = 4;

  // Natural order, or an index whose keys are `keyLength` bytes.
  TBookmarks(bool naturalOrder, std::uint32_t keyLength)
      : naturalOrder_(naturalOrder), keyLength_(keyLength) {}

  std::uint32_t Size() const { return naturalOrder_ ? kNaturalOrderSize : keyLength_; }

  // Zeros over the bookmark size (out must hold Size() bytes).
  void Clear(std::span<std::uint8_t> out) const;
  // The bookmark of a position: the physical record number in natural
  // order; under an index the current key, or zeros when there is none.
  void Get(std::span<std::uint8_t> out, std::int32_t physicalRecord,
           const std::uint8_t* currentKey) const;
  // 1, 0 or -1 as `a` stands after, on or before `b`: physical record
  // numbers in natural order, else the index's own key order.
  int Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
              const TKeyComparer& compareKeys) const;

 private:
  void RequireSize(std::size_t size) const;

  bool naturalOrder_;
  std::uint32_t keyLength_;
};

}  // namespace korvel
