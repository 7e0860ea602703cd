// The full-text index's word keys held back during a transaction and
// inserted in key order.

#include "cursor/fulltext/pending_words.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "cursor/core/data_cursor.h"
#include "cursor/fulltext/text_word_index.h"
#include "cursor/fulltext/text_word_key.h"

namespace korvel {

TPendingWords::TPendingWords(TDataCursor& cursor) : cursor_(cursor) {
  cursor_.OpenTable().SetDeferredWork(this);
}

TPendingWords::~TPendingWords() {
  if (cursor_.Table() != nullptr && cursor_.Table()->DeferredWork() == this)
    cursor_.Table()->SetDeferredWork(nullptr);
}

const std::uint8_t* TPendingWords::KeyAt(std::size_t i) const {
  return keys_.data() + i * kTextWordKeyLength;
}

void TPendingWords::Add(const std::uint8_t* key, std::int32_t record) {
  keys_.insert(keys_.end(), key, key + kTextWordKeyLength);
  records_.push_back(record);
  if (records_.size() >= kMostKeys) Apply();
}

bool TPendingWords::Withdraw(const std::uint8_t* key) {
  // The keys of the change being taken back are the newest ones.
  for (std::size_t i = records_.size(); i-- > 0;) {
    if (std::memcmp(KeyAt(i), key, kTextWordKeyLength) != 0) continue;
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i * kTextWordKeyLength),
                keys_.begin() + static_cast<std::ptrdiff_t>((i + 1) * kTextWordKeyLength));
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

void TPendingWords::Apply() {
  if (applying_ || records_.empty()) return;
  applying_ = true;
  std::vector<std::size_t> order(records_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::size_t done = 0;
  try {
    TTextWordIndex index(cursor_);
    const TIndexKeyLayout& layout = index.Tree().Layout();
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return CompareIndexKeys(layout, KeyAt(a), KeyAt(b), kTextWordKeyLength) < 0;
    });
    for (; done < order.size(); ++done)
      index.Tree().InsertIndexKey(KeyAt(order[done]), records_[order[done]]);
  } catch (...) {
    // The keys inserted leave the batch; the others stay for a later try.
    std::vector<std::uint8_t> keys;
    std::vector<std::int32_t> records;
    for (std::size_t i = done; i < order.size(); ++i) {
      keys.insert(keys.end(), KeyAt(order[i]), KeyAt(order[i]) + kTextWordKeyLength);
      records.push_back(records_[order[i]]);
    }
    keys_.swap(keys);
    records_.swap(records);
    applying_ = false;
    throw;
  }
  keys_.clear();
  records_.clear();
  applying_ = false;
}

void TPendingWords::Discard() noexcept {
  keys_.clear();
  records_.clear();
}

void TPendingWords::CheckInvariants() const {
  if (keys_.size() != records_.size() * kTextWordKeyLength)
    throw std::logic_error("pending words invariant 1: keys and records disagree");
  for (std::size_t i = 0; i < records_.size(); ++i) CheckTextWordKey(KeyAt(i));
  if (!records_.empty() &&
      (cursor_.Table() == nullptr || cursor_.Table()->DeferredWork() != this))
    throw std::logic_error("pending words invariant 3: a batch the table does not know");
}

}  // namespace korvel
