#pragma once

// TFilterKeyList: the index keys of the few records a filter leaves
// visible, in that index's order, so that navigation steps from key to key
// instead of walking the whole tree past hidden records. Flat: one array of
// fixed-length keys of the index's own key length and the records beside
// it, no buffer of its own per key.
//
// The list is built only when navigation first needs it (the cursor decides
// when; a count never does) and kept in step with the records the cursor
// writes; any other change of the view drops it.
//
// Invariants (CheckInvariants):
//  1. Not built: no entries and no index slot; built: an index slot and a
//     key length of 1..kKeyBufferSize.
//  2. One record per key: the key bytes are exactly Size() x KeyLength().
//  3. The keys ascend under the list's comparison (equal keys may follow
//     each other only when the index repeats keys; the cursor's keys end
//     with the record, so they never do).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace korvel {

class TFilterKeyList {
 public:
  static constexpr std::uint8_t kNotBuilt = 128;

  bool Built() const { return slot_ != kNotBuilt; }
  std::uint8_t Slot() const { return slot_; }
  std::int32_t KeyLength() const { return keyLength_; }
  std::size_t Size() const { return records_.size(); }
  bool Empty() const { return records_.empty(); }
  const std::uint8_t* KeyAt(std::size_t i) const {
    return keys_.data() + i * static_cast<std::size_t>(keyLength_);
  }
  std::int32_t RecordAt(std::size_t i) const { return records_[i]; }

  // Not built; the memory goes.
  void Clear();
  // Built for the index slot, empty, room for `expected` entries.
  void Start(std::uint8_t slot, std::int32_t keyLength, std::size_t expected);
  // Adds an entry at the end (while building; Sort puts them in order).
  void Add(const std::uint8_t* key, std::int32_t record);
  // Sorts the entries by `compare(a, b) < 0` on their keys.
  template <class Compare>
  void Sort(Compare compare);
  // The first entry whose key is not below `key`.
  template <class Compare>
  std::size_t LowerBound(const std::uint8_t* key, Compare compare) const;
  // Puts an entry in its place by key.
  template <class Compare>
  void Insert(const std::uint8_t* key, std::int32_t record, Compare compare);
  // Drops every entry of the record.
  void EraseRecord(std::int32_t record);

  // Throws std::logic_error naming the first broken invariant.
  template <class Compare>
  void CheckInvariants(Compare compare) const;

 private:
  void CheckShape() const;

  std::uint8_t slot_ = kNotBuilt;
  std::int32_t keyLength_ = 0;
  std::vector<std::uint8_t> keys_;
  std::vector<std::int32_t> records_;
};

template <class Compare>
void TFilterKeyList::Sort(Compare compare) {
  std::vector<std::uint32_t> order(records_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return compare(KeyAt(a), KeyAt(b)) < 0;
  });
  const auto length = static_cast<std::size_t>(keyLength_);
  std::vector<std::uint8_t> keys(keys_.size());
  std::vector<std::int32_t> records(records_.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::memcpy(keys.data() + i * length, KeyAt(order[i]), length);
    records[i] = records_[order[i]];
  }
  keys_ = std::move(keys);
  records_ = std::move(records);
}

template <class Compare>
std::size_t TFilterKeyList::LowerBound(const std::uint8_t* key, Compare compare) const {
  std::size_t low = 0;
  std::size_t high = Size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (compare(KeyAt(middle), key) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

template <class Compare>
void TFilterKeyList::Insert(const std::uint8_t* key, std::int32_t record, Compare compare) {
  const std::size_t at = LowerBound(key, compare);
  const auto length = static_cast<std::ptrdiff_t>(keyLength_);
  keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(at) * length, key, key + length);
  records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(at), record);
}

template <class Compare>
void TFilterKeyList::CheckInvariants(Compare compare) const {
  CheckShape();
  for (std::size_t i = 1; i < Size(); ++i) {
    if (compare(KeyAt(i - 1), KeyAt(i)) > 0) {
      throw std::logic_error("TFilterKeyList 3: the keys do not ascend");
    }
  }
}

}  // namespace korvel
