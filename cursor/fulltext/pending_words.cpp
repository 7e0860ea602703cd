// The full-text index's word keys held back during a transaction and put
// into the index in key order.

#include "cursor/fulltext/pending_words.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string_view>

#include "cursor/btree/bulk_build.h"
#include "cursor/core/data_cursor.h"
#include "cursor/fulltext/text_word_index.h"
#include "cursor/fulltext/text_word_key.h"

namespace korvel {

namespace {

std::string_view WordBytesOf(const std::uint8_t* key) {
  const auto* word = reinterpret_cast<const char*>(key + text_word_key_offset::kWord);
  return {reinterpret_cast<const char*>(key),
          text_word_key_offset::kWord + ::strnlen(word, kTextWordAreaSize)};
}

std::uint32_t IdBytesOf(const std::uint8_t* key) {
  const std::uint8_t* id = key + text_word_key_offset::kRecordID;
  return (std::uint32_t{id[0]} << 24) | (std::uint32_t{id[1]} << 16) |
         (std::uint32_t{id[2]} << 8) | std::uint32_t{id[3]};
}

// A word's place in the look-up table: a few multiplications over its
// bytes eight at a time (a word is at most 64 bytes), as every key of a
// batch looks its word up.
std::size_t WordHash(std::string_view bytes) {
  std::uint64_t hash = bytes.size() * 0x9E3779B97F4A7C15ULL;
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, bytes.data() + at, 8);
    hash = (hash ^ chunk) * 0xFF51AFD7ED558CCDULL;
    hash ^= hash >> 32;
  }
  if (at < bytes.size()) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, bytes.data() + at, bytes.size() - at);
    hash ^= chunk;
  }
  // Every byte reaches the low bits the table takes.
  hash ^= hash >> 33;
  hash *= 0xC4CEB9FE1A85EC53ULL;
  hash ^= hash >> 33;
  return static_cast<std::size_t>(hash);
}

// The page store of a bulk build: notes every page the build takes, so that
// a build that fails half way gives them all back to the free chain.
class TTakenPages final : public IIndexPageStore {
 public:
  TTakenPages(IIndexPageStore& store, std::vector<std::int32_t>& taken)
      : store_(store), taken_(taken) {}

  bool FetchPage(std::int32_t number, TPage*& out) override {
    return store_.FetchPage(number, out);
  }
  void ReleasePage(TPage* page) override { store_.ReleasePage(page); }
  TPage* AllocPage() override {
    TPage* page = store_.AllocPage();
    taken_.push_back(page->Number());
    return page;
  }
  void FreePage(TPage& page) override { store_.FreePage(page); }
  std::int32_t RootPage() const override { return store_.RootPage(); }
  void SetRootPage(std::int32_t page) override { store_.SetRootPage(page); }
  std::int32_t PageCount() const override { return store_.PageCount(); }
  std::int32_t RecordSlots() const override { return store_.RecordSlots(); }
  void FreePages(std::vector<std::int32_t>& out) override { store_.FreePages(out); }
  void BeginReadLock() override { store_.BeginReadLock(); }
  void EndReadLock() override { store_.EndReadLock(); }
  void RaiseError(std::int32_t code, const char* what) const override {
    store_.RaiseError(code, what);
  }

 private:
  IIndexPageStore& store_;
  std::vector<std::int32_t>& taken_;
};

// Puts the pages back on the free chain; a page that cannot be had is left
// (the index never names it: a later repair takes it back).
void GiveBack(IIndexPageStore& store, const std::vector<std::int32_t>& taken) noexcept {
  for (const std::int32_t number : taken) {
    try {
      TPage* page = nullptr;
      if (!store.FetchPage(number, page)) continue;
      try {
        store.FreePage(*page);
      } catch (...) {
        store.ReleasePage(page);
        throw;
      }
      store.ReleasePage(page);
    } catch (...) {
    }
  }
}

}  // namespace

TPendingWords::TPendingWords(TDataCursor& cursor) : cursor_(cursor) {
  cursor_.OpenTable().SetDeferredWork(this);
}

TPendingWords::~TPendingWords() {
  if (cursor_.Table() != nullptr && cursor_.Table()->DeferredWork() == this)
    cursor_.Table()->SetDeferredWork(nullptr);
}

void TPendingWords::MakeKey(const TEntry& entry, std::uint8_t* out) const {
  const std::string& word = words_[entry.Word];
  std::memcpy(out, word.data(), word.size());
  std::memset(out + word.size(), 0, kTextWordKeyLength - word.size());
  std::uint8_t* id = out + text_word_key_offset::kRecordID;
  id[0] = static_cast<std::uint8_t>(entry.IdBytes >> 24);
  id[1] = static_cast<std::uint8_t>(entry.IdBytes >> 16);
  id[2] = static_cast<std::uint8_t>(entry.IdBytes >> 8);
  id[3] = static_cast<std::uint8_t>(entry.IdBytes);
}

void TPendingWords::Add(const std::uint8_t* key, std::int32_t record) {
  if (entries_.empty()) {
    // Nothing is held: the root read applies nothing.
    intoEmpty_ = cursor_.OpenTable().GetIndexRootPage(kFullTextSlot) == 0;
  }
  const std::uint32_t word = AddWord(WordBytesOf(key));
  entries_.push_back({word, IdBytesOf(key), record});
  if (entries_.size() >= (intoEmpty_ ? kMostBuildKeys : kMostKeys)) Apply();
}

std::uint32_t TPendingWords::LookUpWord(std::string_view bytes) const {
  if (slots_.empty()) return kNoWord;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = WordHash(bytes) & mask;; at = (at + 1) & mask) {
    const std::uint32_t held = slots_[at];
    if (held == 0) return kNoWord;
    if (words_[held - 1] == bytes) return held - 1;
  }
}

std::uint32_t TPendingWords::AddWord(std::string_view bytes) {
  if (const std::uint32_t known = LookUpWord(bytes); known != kNoWord) return known;
  words_.emplace_back(bytes);
  const auto word = static_cast<std::uint32_t>(words_.size() - 1);
  if (words_.size() * 2 > slots_.size()) {
    slots_.assign(std::max<std::size_t>(1024, slots_.size() * 2), 0);
    for (std::uint32_t w = 0; w < words_.size(); ++w) PlaceWord(w);
  } else {
    PlaceWord(word);
  }
  return word;
}

void TPendingWords::PlaceWord(std::uint32_t word) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = WordHash(words_[word]) & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = word + 1;
}

bool TPendingWords::Withdraw(const std::uint8_t* key) {
  const std::uint32_t word = LookUpWord(WordBytesOf(key));
  if (word == kNoWord) return false;
  const std::uint32_t id = IdBytesOf(key);
  // The keys of the change being taken back are the newest ones.
  for (std::size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].Word != word || entries_[i].IdBytes != id) continue;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

std::vector<TPendingWords::TEntry> TPendingWords::SortedEntries(
    const TIndexKeyLayout& layout) const {
  // The words in index order, each as the key it gives with one RecordID:
  // words whose keys compare equal so share a rank.
  const std::size_t wordCount = words_.size();
  std::vector<std::uint8_t> keys(wordCount * kTextWordKeyLength);
  for (std::uint32_t w = 0; w < wordCount; ++w)
    MakeKey({w, 0, 0}, keys.data() + std::size_t{w} * kTextWordKeyLength);
  const auto keyOf = [&](std::uint32_t w) { return keys.data() + std::size_t{w} * kTextWordKeyLength; };
  std::vector<std::uint32_t> byOrder(wordCount);
  std::iota(byOrder.begin(), byOrder.end(), 0u);
  std::sort(byOrder.begin(), byOrder.end(), [&](std::uint32_t a, std::uint32_t b) {
    return CompareIndexKeys(layout, keyOf(a), keyOf(b), kTextWordKeyLength) < 0;
  });
  ranks_.assign(wordCount, 0);
  std::uint32_t rank = 0;
  for (std::size_t i = 0; i < wordCount; ++i) {
    if (i > 0 && CompareIndexKeys(layout, keyOf(byOrder[i - 1]), keyOf(byOrder[i]),
                                  kTextWordKeyLength) != 0)
      ++rank;
    ranks_[byOrder[i]] = rank;
  }
  // Keys of different ranks order as their words; keys of one rank as
  // their RecordID bytes. A counting pass by rank keeps the arrival order,
  // which appends give in RecordID order already; a rank that is not gets
  // sorted.
  std::vector<std::size_t> starts(std::size_t{rank} + 2, 0);
  for (const TEntry& entry : entries_) ++starts[ranks_[entry.Word] + 1];
  std::partial_sum(starts.begin(), starts.end(), starts.begin());
  std::vector<TEntry> sorted(entries_.size());
  std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
  for (const TEntry& entry : entries_) sorted[next[ranks_[entry.Word]]++] = entry;
  const auto byId = [](const TEntry& a, const TEntry& b) { return a.IdBytes < b.IdBytes; };
  for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
    const auto first = sorted.begin() + static_cast<std::ptrdiff_t>(starts[r]);
    const auto last = sorted.begin() + static_cast<std::ptrdiff_t>(starts[r + 1]);
    if (!std::is_sorted(first, last, byId)) std::stable_sort(first, last, byId);
  }
  return sorted;
}

std::size_t TPendingWords::FirstRepeat(const std::vector<TEntry>& sorted) const {
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (ranks_[sorted[i].Word] == ranks_[sorted[i - 1].Word] &&
        sorted[i].IdBytes == sorted[i - 1].IdBytes)
      return i;
  }
  return sorted.size();
}

void TPendingWords::BuildInBulk(TIndexTree& tree, const std::vector<TEntry>& sorted,
                                std::size_t count) {
  std::vector<std::int32_t> taken;
  try {
    TTakenPages store(tree.Store(), taken);
    TIndexBulkBuild build(tree.Layout(), store);
    std::uint8_t key[kTextWordKeyLength];
    for (std::size_t i = 0; i < count; ++i) {
      MakeKey(sorted[i], key);
      build.Add(key, sorted[i].Record);
    }
    build.Finish();
  } catch (...) {
    GiveBack(tree.Store(), taken);
    throw;
  }
}

void TPendingWords::Apply() {
  if (applying_ || entries_.empty()) return;
  applying_ = true;
  std::vector<TEntry> sorted;
  std::size_t done = 0;
  try {
    TTextWordIndex index(cursor_);
    TIndexTree& tree = index.Tree();
    sorted = SortedEntries(tree.Layout());
    if (tree.Store().RootPage() == 0) {
      // The keys before a repeated one go in; the repeat raises as its
      // insertion would.
      const std::size_t count = FirstRepeat(sorted);
      BuildInBulk(tree, sorted, count);
      done = count;
      if (done < sorted.size()) tree.Store().RaiseError(KORVEL_KEYVIOL, "key already in the index");
    } else {
      std::uint8_t key[kTextWordKeyLength];
      for (; done < sorted.size(); ++done) {
        MakeKey(sorted[done], key);
        tree.InsertIndexKey(key, sorted[done].Record);
      }
    }
  } catch (...) {
    // The keys put in leave the batch; the others stay for a later try.
    if (!sorted.empty())
      entries_.assign(sorted.begin() + static_cast<std::ptrdiff_t>(done), sorted.end());
    applying_ = false;
    throw;
  }
  Clear();
  applying_ = false;
}

void TPendingWords::Clear() noexcept {
  entries_.clear();
  words_.clear();
  slots_.clear();
}

void TPendingWords::Discard() noexcept { Clear(); }

void TPendingWords::CheckInvariants() const {
  for (std::uint32_t w = 0; w < words_.size(); ++w) {
    if (LookUpWord(words_[w]) != w)
      throw std::logic_error("pending words invariant 1: a word not found at its index");
  }
  std::uint8_t key[kTextWordKeyLength];
  for (const TEntry& entry : entries_) {
    if (entry.Word >= words_.size())
      throw std::logic_error("pending words invariant 1: a key names no word");
    MakeKey(entry, key);
    CheckTextWordKey(key);
  }
  if (!entries_.empty() &&
      (cursor_.Table() == nullptr || cursor_.Table()->DeferredWork() != this))
    throw std::logic_error("pending words invariant 3: a batch the table does not know");
}

}  // namespace korvel
