/*
 * Keeps keys and record numbers in two parallel flat arrays: entry i is the keyLength_ bytes at i
 * * keyLength_ in one and records_[i] in the other. Start fixes the key length that the other
 * methods use as their stride, so it comes before Add. Changes to one array are matched in the
 * other, or the two drift apart.
 */
#include "cursor/filters/filter_key_list.h"

#include "storage/format/table_format.h"

namespace korvel {

namespace {

// The longest key of any index, with its suffix.
constexpr std::int32_t kLongestKey = static_cast<std::int32_t>(kMaxKeySize + kKeySuffixSize);

}  // namespace

// Swapping with empty temporaries gives the memory back; vector::clear would keep the capacity.
void TFilterKeyList::Clear() {
  slot_ = kNotBuilt;
  keyLength_ = 0;
  std::vector<std::uint8_t>().swap(keys_);
  std::vector<std::int32_t>().swap(records_);
}

void TFilterKeyList::Start(std::uint8_t slot, std::int32_t keyLength, std::size_t expected) {
  // Checked before Clear, so a rejected call leaves the previous list as it was.
  if (slot == kNotBuilt || keyLength < 1 || keyLength > kLongestKey) {
    throw std::logic_error("TFilterKeyList: no index slot or a bad key length");
  }
  Clear();
  slot_ = slot;
  keyLength_ = keyLength;
  keys_.reserve(expected * static_cast<std::size_t>(keyLength));
  records_.reserve(expected);
}

void TFilterKeyList::Add(const std::uint8_t* key, std::int32_t record) {
  keys_.insert(keys_.end(), key, key + keyLength_);
  records_.push_back(record);
}

// Compacts both arrays in place in one pass, so the order of the remaining entries, and with it
// the sorting, survives. With records 7, 9, 7, 4, erasing 7 moves 9 to place 0 and 4 to place 1,
// then cuts both arrays to two entries.
void TFilterKeyList::EraseRecord(std::int32_t record) {
  const auto length = static_cast<std::size_t>(keyLength_);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (records_[i] == record) continue;
    if (kept != i) {
      std::memmove(keys_.data() + kept * length, KeyAt(i), length);
      records_[kept] = records_[i];
    }
    ++kept;
  }
  records_.resize(kept);
  keys_.resize(kept * length);
}

// The part of the invariants that needs no key comparison; the template CheckInvariants calls it
// first, before it reads any key.
void TFilterKeyList::CheckShape() const {
  if (!Built()) {
    if (!records_.empty() || !keys_.empty() || keyLength_ != 0)
      throw std::logic_error("TFilterKeyList 1: entries without a built list");
    return;
  }
  if (keyLength_ < 1 || keyLength_ > kLongestKey)
    throw std::logic_error("TFilterKeyList 1: a built list without a sound key length");
  if (keys_.size() != records_.size() * static_cast<std::size_t>(keyLength_))
    throw std::logic_error("TFilterKeyList 2: the key bytes are not one key per record");
}

}  // namespace korvel
