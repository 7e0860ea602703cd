// Reading an index's B+tree: descents, steps, logical numbers, range bounds.

#include "cursor/btree/tree_walk.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "cursor/btree/index_page_store.h"
#include "cursor/btree/page_search.h"
#include "foundation/error_codes.h"
#include "foundation/records_bitmap.h"
#include "storage/table/index_file.h"

namespace korvel {

// A page pinned in the store, released when replaced and on every exit.
class TTreeWalk::TPin {
 public:
  explicit TPin(IIndexPageStore& store) : store_(store) {}
  ~TPin() { Release(); }
  TPin(const TPin&) = delete;
  TPin& operator=(const TPin&) = delete;

  // False (the old page still pinned): the store asks to start again.
  [[nodiscard]] bool Fetch(std::int32_t number) {
    TPage* fetched = nullptr;
    if (!store_.FetchPage(number, fetched) || fetched == nullptr) return false;
    Release();
    page_ = fetched;
    number_ = number;
    return true;
  }
  void Release() {
    if (page_ != nullptr) store_.ReleasePage(page_);
    page_ = nullptr;
    number_ = 0;
  }
  const TPage& operator*() const { return *page_; }
  const TPage* operator->() const { return page_; }
  std::int32_t Number() const { return number_; }

 private:
  IIndexPageStore& store_;
  TPage* page_ = nullptr;
  std::int32_t number_ = 0;
};

// Where a descent ended: the leaf (pinned by the caller's pin), the search
// there, the records before the leaf entry and whether every inner entry
// taken carried its child's first key (only when the descent was asked).
struct TTreeWalk::TDescent {
  bool Empty = false;
  TPageSearch Search;
  std::int64_t Before = 0;
  bool SeparatorsHold = true;
};

namespace {

// The store's read lock for one attempt.
class TReadLock {
 public:
  explicit TReadLock(IIndexPageStore& store) : store_(store) { store_.BeginReadLock(); }
  ~TReadLock() { store_.EndReadLock(); }
  TReadLock(const TReadLock&) = delete;
  TReadLock& operator=(const TReadLock&) = delete;

 private:
  IIndexPageStore& store_;
};

// A step inside the leaf `page` the position lies on: Moved (the position
// on the next or prior entry), Restart when the leaf no longer holds the
// position's key where it was, nothing when the step leaves the leaf.
std::optional<TStep> StepInLeaf(const TIndexKeyLayout& layout, const TPage& page,
                                TTreePosition& position, bool forward) {
  const std::int32_t count = page.GetKeyCount();
  if (!page.IsLeaf() || count < 1) return TStep::Restart;
  if (position.Entry < 1 || position.Entry > count ||
      CompareIndexKeys(layout, page.GetEntryKey(position.Entry), position.Key.data(),
                       layout.KeyLength) != 0)
    return TStep::Restart;
  const std::int32_t entry = forward ? position.Entry + 1 : position.Entry - 1;
  if (entry < 1 || entry > count) return std::nullopt;
  // As Fill: the entry, its rank one on, its record and key.
  position.Entry = entry;
  position.Logical += forward ? 1 : -1;
  position.Record = page.GetEntryLink(entry);
  position.KeyBytes = layout.KeyLength;
  std::memcpy(position.Key.data(), page.GetEntryKey(entry), layout.KeyLength);
  return TStep::Moved;
}

}  // namespace

TTreeWalk::TTreeWalk(const TIndexKeyLayout& layout, IIndexPageStore& store)
    : layout_(layout), store_(store) {}

void TTreeWalk::Corrupt(const char* what) const {
  store_.RaiseError(KORVEL_INDEXCORRUPT, what);
  std::abort();  // a store whose RaiseError returns breaks its contract
}

int TTreeWalk::Compare(const std::uint8_t* entryKey, const std::uint8_t* key) const {
  return CompareIndexKeys(layout_, entryKey, key, layout_.KeyLength);
}

// An attempt answers nullopt to start again. A few plain attempts, then one
// under the read lock; a restart there is damage.
template <class Attempt>
auto TTreeWalk::Settle(Attempt&& attempt) {
  for (int i = 0; i < kPlainRestarts; ++i) {
    if (auto result = attempt()) return *result;
  }
  TReadLock lock(store_);
  if (auto result = attempt()) return *result;
  Corrupt("index pages keep changing under a reader holding the read lock");
}

bool TTreeWalk::FetchChecked(TPin& pin, std::int32_t number) {
  // A number outside the file is damage, or a page freed and the file cut
  // under us: either way not a page to read.
  if (number < 1 || number > store_.PageCount()) return false;
  return pin.Fetch(number);
}

bool TTreeWalk::FetchRoot(TPin& pin, bool& empty) {
  empty = false;
  const std::int32_t root = store_.RootPage();
  if (root == 0) {
    empty = true;
    return true;
  }
  if (!FetchChecked(pin, root)) return false;
  const std::uint8_t type = pin->GetPageType();
  if (type != kPageRootInner && type != kPageRootLeaf) return false;
  if (pin->GetKeyCount() < 1) return false;
  if (pin->KeySize() != layout_.KeyLength) Corrupt("index page key size differs from the index");
  return true;
}

template <class Pick>
bool TTreeWalk::Descend(Pick&& pick, TPin& pin, TDescent& out, bool checkSeparators,
                        bool rank) {
  out = TDescent{};
  if (!FetchRoot(pin, out.Empty)) return false;
  if (out.Empty) return true;
  for (std::int32_t depth = 1;; ++depth) {
    const TPage& page = *pin;
    const std::int32_t count = page.GetKeyCount();
    if (count < 1) return false;
    const TPageSearch search = pick(page);
    if (search.Position < 1 || search.Position > count) return false;
    out.Before += search.Before;
    if (page.IsLeaf()) {
      out.Search = search;
      if (!rank || !page.Params().NoKeyCounts) return true;
      std::int64_t chainBefore = 0;
      if (!LeafRank(page, pin.Number(), chainBefore)) return false;
      out.Before += chainBefore;
      return true;
    }
    // A path longer than any tree can be: a cycle of child links.
    if (depth >= kMaxTreeDepth) return false;
    std::array<std::uint8_t, kTreeKeySize> separator;
    if (checkSeparators) {
      std::memcpy(separator.data(), page.GetEntryKey(search.Position), layout_.KeyLength);
    }
    if (!FetchChecked(pin, page.GetEntryLink(search.Position))) return false;
    const std::uint8_t type = pin->GetPageType();
    if (type != kPageInner && type != kPageLeaf) return false;
    if (pin->GetKeyCount() < 1) return false;
    // Only asked for by the search that needs it: the child's first entry
    // is seldom where the search goes, so reading it costs a cache miss.
    if (checkSeparators && Compare(pin->GetEntryKey(1), separator.data()) != 0)
      out.SeparatorsHold = false;
  }
}

// Without key counts: the entries of the leaves before this one, along the
// chain of prior links.
bool TTreeWalk::LeafRank(const TPage& leaf, std::int32_t pageNumber, std::int64_t& before) {
  before = 0;
  TPin pin(store_);
  std::int32_t prior = leaf.GetPriorPage();
  std::int32_t after = pageNumber;
  const std::int32_t limit = store_.PageCount();
  for (std::int32_t hops = 0; prior != 0; ++hops) {
    if (hops >= limit) return false;
    if (!FetchChecked(pin, prior)) return false;
    if (pin->GetPageType() != kPageLeaf || pin->GetKeyCount() < 1 || pin->GetNextPage() != after)
      return false;
    before += pin->GetKeyCount();
    after = prior;
    prior = pin->GetPriorPage();
  }
  return true;
}

void TTreeWalk::Fill(const TPage& leaf, std::int32_t pageNumber, std::int32_t entry,
                     std::int64_t before, TTreePosition& position) const {
  position.Page = pageNumber;
  position.Entry = entry;
  position.Logical = before + 1;
  position.Record = leaf.GetEntryLink(entry);
  position.KeyBytes = layout_.KeyLength;
  std::memcpy(position.Key.data(), leaf.GetEntryKey(entry), layout_.KeyLength);
}

std::int32_t TTreeWalk::GetRootPage() {
  return Settle([&]() -> std::optional<std::int32_t> {
    TPin pin(store_);
    bool empty = false;
    if (!FetchRoot(pin, empty)) return std::nullopt;
    return empty ? 0 : pin.Number();
  });
}

bool TTreeWalk::FindExactKey(const std::uint8_t* key, TTreePosition& position) {
  const std::uint32_t length =
      layout_.Unique ? layout_.KeyLength : layout_.KeyLength - kKeySuffixSize;
  return FindKey(key, length, position);
}

bool TTreeWalk::FindKey(const std::uint8_t* key, std::uint32_t length, TTreePosition& position) {
  return Settle([&]() -> std::optional<bool> {
    TPin pin(store_);
    TDescent d;
    auto pick = [&](const TPage& page) { return FindInPage(layout_, page, key, length); };
    if (!Descend(pick, pin, d, false, false)) return std::nullopt;
    if (d.Empty || !d.Search.Found) return false;
    const std::int64_t logical = position.Logical;
    Fill(*pin, pin.Number(), d.Search.Position, 0, position);
    position.Logical = logical;
    return true;
  });
}

bool TTreeWalk::KeyExists(const std::uint8_t* key) {
  TTreePosition position;
  return FindKey(key, layout_.KeyLength, position);
}

bool TTreeWalk::KeyExistsForRecord(const std::uint8_t* key, std::int32_t record) {
  return Settle([&]() -> std::optional<bool> {
    TPin pin(store_);
    TDescent d;
    auto pick = [&](const TPage& page) {
      return FindInPage(layout_, page, key, layout_.KeyLength);
    };
    if (!Descend(pick, pin, d, true, false)) return std::nullopt;
    if (d.Empty || !d.Search.Found || !d.SeparatorsHold) return false;
    return pin->GetEntryLink(d.Search.Position) == record;
  });
}

bool TTreeWalk::PositionOnKey(const std::uint8_t* key, TTreePosition& position) {
  const TTreeSeek seek = SeekKey(key, false);
  if (!seek.Found) return false;
  position = seek.Position;
  return true;
}

TTreeSeek TTreeWalk::SeekKey(const std::uint8_t* key, bool nearest) {
  return SeekOnLeaf(key, nearest, true);
}

TTreeSeek TTreeWalk::SeekKeyUnranked(const std::uint8_t* key, bool nearest) {
  return SeekOnLeaf(key, nearest, false);
}

TTreeSeek TTreeWalk::SeekOnLeaf(const std::uint8_t* key, bool nearest, bool rank) {
  return Settle([&]() -> std::optional<TTreeSeek> {
    TPin pin(store_);
    TDescent d;
    auto pick = [&](const TPage& page) { return SeekInPage(layout_, page, key, nearest); };
    if (!Descend(pick, pin, d, false, rank)) return std::nullopt;
    TTreeSeek out;
    if (d.Empty) return out;
    Fill(*pin, pin.Number(), d.Search.Position, rank ? d.Before : -1, out.Position);
    out.Found = d.Search.Found;
    out.Compare = Compare(out.Position.Key.data(), key);
    return out;
  });
}

TTreeSeek TTreeWalk::SeekKeyInRange(const std::uint8_t* key, bool nearest,
                                    const std::uint8_t* endKey) {
  return Settle([&]() -> std::optional<TTreeSeek> {
    TPin pin(store_);
    TDescent d;
    auto pick = [&](const TPage& page) {
      return SeekInRangePage(layout_, page, key, nearest, endKey);
    };
    if (!Descend(pick, pin, d)) return std::nullopt;
    TTreeSeek out;
    if (d.Empty) return out;
    Fill(*pin, pin.Number(), d.Search.Position, d.Before, out.Position);
    out.Found = d.Search.Found;
    out.Compare = Compare(out.Position.Key.data(), key);
    return out;
  });
}

// The descent to the entry a page pick chooses on every level.
template <class Pick>
bool TTreeWalk::EntryAtEnd(Pick pick, TTreePosition& position) {
  return Settle([&]() -> std::optional<bool> {
    TPin pin(store_);
    TDescent d;
    if (!Descend(pick, pin, d)) return std::nullopt;
    if (d.Empty) return false;
    Fill(*pin, pin.Number(), d.Search.Position, d.Before, position);
    return true;
  });
}

bool TTreeWalk::FirstEntry(TTreePosition& position) {
  return EntryAtEnd([](const TPage& page) { return FirstEntryOfPage(page); }, position);
}

bool TTreeWalk::LastEntry(TTreePosition& position) {
  return EntryAtEnd([](const TPage& page) { return LastEntryOfPage(page); }, position);
}

// Whether the leaf `pageNumber` really is the first (last) of its level:
// a chain link of 0 in the middle of the level would end a walk early.
bool TTreeWalk::ChainEnds(std::int32_t pageNumber, bool forward, bool& ends) {
  TPin pin(store_);
  TDescent d;
  auto pick = [forward](const TPage& page) {
    return forward ? LastEntryOfPage(page) : FirstEntryOfPage(page);
  };
  if (!Descend(pick, pin, d)) return false;
  ends = !d.Empty && pin.Number() == pageNumber;
  return true;
}

TStep TTreeWalk::Step(TTreePosition& position, bool forward) {
  // The store's copy of the leaf, while it still is the cached page, spares
  // the fetch (a cache look-up and the table's lock, twice) of a step that
  // stays in the leaf.
  if (const TPage* kept = store_.KeptLeaf(position.Page)) {
    if (const std::optional<TStep> step = StepInLeaf(layout_, *kept, position, forward))
      return *step;
  }
  TPin pin(store_);
  if (!FetchChecked(pin, position.Page)) return TStep::Restart;
  if (const std::optional<TStep> step = StepInLeaf(layout_, *pin, position, forward)) {
    if (*step == TStep::Moved) store_.OfferLeaf(*pin, false);
    return *step;
  }
  return forward ? NextLeaf(pin, position) : PriorLeaf(pin, position);
}

TStep TTreeWalk::NextLeaf(TPin& pin, TTreePosition& position) {
  const std::int32_t from = pin.Number();
  const std::int32_t next = pin->GetNextPage();
  if (next == 0) {
    bool ends = false;
    pin.Release();
    if (!ChainEnds(from, true, ends) || !ends) return TStep::Restart;
    return TStep::Ended;
  }
  if (!FetchChecked(pin, next)) return TStep::Restart;
  // An empty sibling, a sibling that does not link back or keys that do
  // not rise across the link: the level changed (or is damaged).
  if (pin->GetPageType() != kPageLeaf || pin->GetKeyCount() < 1 || pin->GetPriorPage() != from ||
      Compare(pin->GetEntryKey(1), position.Key.data()) <= 0)
    return TStep::Restart;
  Fill(*pin, next, 1, position.Logical, position);
  store_.OfferLeaf(*pin, true);
  return TStep::Moved;
}

TStep TTreeWalk::PriorLeaf(TPin& pin, TTreePosition& position) {
  const std::int32_t from = pin.Number();
  const std::int32_t prior = pin->GetPriorPage();
  if (prior == 0) {
    bool ends = false;
    pin.Release();
    if (!ChainEnds(from, false, ends) || !ends) return TStep::Restart;
    return TStep::Ended;
  }
  if (!FetchChecked(pin, prior)) return TStep::Restart;
  const std::int32_t count = pin->GetKeyCount();
  if (pin->GetPageType() != kPageLeaf || count < 1 || pin->GetNextPage() != from ||
      Compare(pin->GetEntryKey(count), position.Key.data()) >= 0)
    return TStep::Restart;
  Fill(*pin, prior, count, position.Logical - 2, position);
  store_.OfferLeaf(*pin, true);
  return TStep::Moved;
}

// Step changes the position only when it moved: no copy to step from.
TStep TTreeWalk::StepForward(TTreePosition& position) { return Step(position, true); }

TStep TTreeWalk::StepBackward(TTreePosition& position) { return Step(position, false); }

// One settled step: from the position, else from where its key now lies.
// The common case steps in place; only a restart works on a copy.
std::optional<bool> TTreeWalk::TryStep(TTreePosition& position, bool forward) {
  const TStep step = Step(position, forward);
  if (step != TStep::Restart) return step == TStep::Moved;
  // Re-seek the key: the nearest entry, then decide from how it compares.
  TTreePosition moved;
  {
    TPin pin(store_);
    TDescent d;
    const std::uint8_t* key = position.Key.data();
    auto pick = [&](const TPage& page) { return SeekInPage(layout_, page, key, true); };
    if (!Descend(pick, pin, d)) return std::nullopt;
    if (d.Empty) return false;
    Fill(*pin, pin.Number(), d.Search.Position, d.Before, moved);
  }
  const int c = Compare(moved.Key.data(), position.Key.data());
  if ((forward && c > 0) || (!forward && c < 0)) {
    position = moved;
    return true;
  }
  const TStep again = Step(moved, forward);
  if (again == TStep::Restart) return std::nullopt;
  if (again == TStep::Ended) return false;
  position = moved;
  return true;
}

bool TTreeWalk::NextEntry(TTreePosition& position) {
  return Settle([&]() { return TryStep(position, true); });
}

bool TTreeWalk::PriorEntry(TTreePosition& position) {
  return Settle([&]() { return TryStep(position, false); });
}

std::int64_t TTreeWalk::RecordCount() {
  return Settle([&]() -> std::optional<std::int64_t> {
    TPin pin(store_);
    TDescent d;
    if (!Descend([](const TPage& page) { return LastEntryOfPage(page); }, pin, d))
      return std::nullopt;
    if (d.Empty) return 0;
    return d.Before + 1;
  });
}

std::optional<std::int64_t> TTreeWalk::TryRangeFirst(const std::uint8_t* startKey,
                                                     TTreePosition* first) {
  TPin pin(store_);
  TDescent d;
  auto pick = [&](const TPage& page) {
    return startKey == nullptr ? FirstEntryOfPage(page) : SeekFirstInPage(layout_, page, startKey);
  };
  if (!Descend(pick, pin, d)) return std::nullopt;
  if (d.Empty) return 0;
  TTreePosition local;
  TTreePosition& at = first != nullptr ? *first : local;
  Fill(*pin, pin.Number(), d.Search.Position, d.Before, at);
  if (startKey == nullptr || Compare(at.Key.data(), startKey) >= 0) return at.Logical;
  // Every entry of this leaf lies below the start: the next one, if any.
  pin.Release();
  const TStep step = Step(at, true);
  if (step == TStep::Restart) return std::nullopt;
  if (step == TStep::Ended || Compare(at.Key.data(), startKey) < 0) return 0;
  return at.Logical;
}

std::optional<std::int64_t> TTreeWalk::TryRangeLast(const std::uint8_t* endKey) {
  TPin pin(store_);
  TDescent d;
  auto pick = [&](const TPage& page) {
    return endKey == nullptr ? LastEntryOfPage(page) : SeekLastInPage(layout_, page, endKey);
  };
  if (!Descend(pick, pin, d)) return std::nullopt;
  if (d.Empty) return 0;
  TTreePosition at;
  Fill(*pin, pin.Number(), d.Search.Position, d.Before, at);
  if (endKey == nullptr || Compare(at.Key.data(), endKey) <= 0) return at.Logical;
  pin.Release();
  const TStep step = Step(at, false);
  if (step == TStep::Restart) return std::nullopt;
  if (step == TStep::Ended || Compare(at.Key.data(), endKey) > 0) return 0;
  return at.Logical;
}

std::int64_t TTreeWalk::RangeFirst(const std::uint8_t* startKey) {
  return Settle([&]() { return TryRangeFirst(startKey); });
}

std::int64_t TTreeWalk::RangeLast(const std::uint8_t* endKey) {
  return Settle([&]() { return TryRangeLast(endKey); });
}

TRangeBounds TTreeWalk::ComputeRangeBounds(const std::uint8_t* startKey,
                                           const std::uint8_t* endKey, TTreePosition* first) {
  // The position goes out only with bounds that are not empty.
  const auto hand = [first](const TRangeBounds& bounds) {
    if (first != nullptr && (bounds.First == 0 || first->Logical != bounds.First)) first->Page = 0;
    return bounds;
  };
  if (first != nullptr) first->Page = 0;
  if (startKey != nullptr && endKey != nullptr && Compare(startKey, endKey) > 0) return {};
  if (layout_.Unique && startKey != nullptr && endKey != nullptr && Compare(startKey, endKey) == 0) {
    // One whole key of a unique index (a key look-up): one descent finds
    // its entry, and the step along the leaf level past it shows that no
    // equal key follows.
    return hand(Settle([&]() -> std::optional<TRangeBounds> {
      TPin pin(store_);
      TDescent d;
      auto pick = [&](const TPage& page) { return SeekFirstInPage(layout_, page, startKey); };
      if (!Descend(pick, pin, d)) return std::nullopt;
      if (d.Empty) return TRangeBounds{};
      TTreePosition at;
      Fill(*pin, pin.Number(), d.Search.Position, d.Before, at);
      pin.Release();
      if (Compare(at.Key.data(), startKey) < 0) {
        // Every entry of this leaf lies below the key: the next one, if any.
        const TStep step = Step(at, true);
        if (step == TStep::Restart) return std::nullopt;
        if (step == TStep::Ended) return TRangeBounds{};
      }
      if (Compare(at.Key.data(), startKey) != 0) return TRangeBounds{};
      if (first != nullptr) *first = at;
      const std::int64_t firstLogical = at.Logical;
      const TStep step = Step(at, true);
      if (step == TStep::Restart) return std::nullopt;
      if (step == TStep::Ended || Compare(at.Key.data(), endKey) > 0)
        return TRangeBounds{firstLogical, firstLogical};
      // Equal keys after all: the last one by its own descent.
      const std::optional<std::int64_t> last = TryRangeLast(endKey);
      if (!last) return std::nullopt;
      return TRangeBounds{firstLogical, *last};
    }));
  }
  // A restart of either bound starts both over: they must come from one
  // state of the tree.
  return hand(Settle([&]() -> std::optional<TRangeBounds> {
    const std::optional<std::int64_t> firstLogical = TryRangeFirst(startKey, first);
    if (!firstLogical) return std::nullopt;
    const std::optional<std::int64_t> last = TryRangeLast(endKey);
    if (!last) return std::nullopt;
    if (*firstLogical == 0 || *last == 0 || *firstLogical > *last) return TRangeBounds{};
    return TRangeBounds{*firstLogical, *last};
  }));
}

bool TTreeWalk::GotoLogical(std::int64_t n, TTreePosition& position) {
  if (n < 1) return false;
  return Settle([&]() -> std::optional<bool> {
    TPin pin(store_);
    bool empty = false;
    if (!FetchRoot(pin, empty)) return std::nullopt;
    if (empty) return false;
    const bool counts = !pin->Params().NoKeyCounts;
    pin.Release();
    TDescent d;
    if (counts) {
      std::int64_t remaining = n;
      auto pick = [&](const TPage& page) {
        const TPageSearch s = LogicalPositionInPage(page, remaining);
        remaining -= s.Before;
        return s;
      };
      if (!Descend(pick, pin, d)) return std::nullopt;
      if (d.Empty) return false;
      if (!d.Search.Found) return false;  // beyond the last record
      Fill(*pin, pin.Number(), d.Search.Position, d.Before, position);
      return true;
    }
    // Without counts: along the leaf chain from the first leaf.
    if (!Descend([](const TPage& page) { return FirstEntryOfPage(page); }, pin, d))
      return std::nullopt;
    if (d.Empty) return false;
    std::int64_t before = 0;
    const std::int32_t limit = store_.PageCount();
    for (std::int32_t hops = 0;; ++hops) {
      const std::int32_t count = pin->GetKeyCount();
      if (n <= before + count) {
        Fill(*pin, pin.Number(), static_cast<std::int32_t>(n - before), n - 1, position);
        return true;
      }
      before += count;
      const std::int32_t from = pin.Number();
      const std::int32_t next = pin->GetNextPage();
      if (next == 0) return false;
      if (hops >= limit || !FetchChecked(pin, next)) return std::nullopt;
      if (pin->GetPageType() != kPageLeaf || pin->GetKeyCount() < 1 || pin->GetPriorPage() != from)
        return std::nullopt;
    }
  });
}

std::int64_t TTreeWalk::MarkRecordsUpToKey(const TTreePosition& from, const std::uint8_t* key,
                                           std::uint32_t length, TRecordsBitmap& bitmap) {
  // `at` is the last entry marked and survives restarts: a restart resumes
  // after its key, so nothing is counted twice.
  TTreePosition at = from;
  bool started = false;
  std::int64_t marked = 0;
  auto attempt = [&]() -> std::optional<std::int64_t> {
    TPin pin(store_);
    std::int32_t entry = 0;
    if (FetchChecked(pin, at.Page) && pin->IsLeaf() && at.Entry >= 1 &&
        at.Entry <= pin->GetKeyCount() && Compare(pin->GetEntryKey(at.Entry), at.Key.data()) == 0) {
      entry = started ? at.Entry + 1 : at.Entry;
    } else {
      TDescent d;
      const std::uint8_t* atKey = at.Key.data();
      auto pick = [&](const TPage& page) { return SeekInPage(layout_, page, atKey, true); };
      if (!Descend(pick, pin, d, false, false)) return std::nullopt;
      if (d.Empty) return marked;
      entry = d.Search.Position;
      const int c = Compare(pin->GetEntryKey(entry), atKey);
      if (c < 0 || (c == 0 && started)) ++entry;
    }
    const std::int32_t limit = store_.PageCount();
    for (std::int32_t hops = 0;; ++hops) {
      const TPage& page = *pin;
      const std::int32_t count = page.GetKeyCount();
      // A leaf whose last key is within the range is marked whole: its
      // entries are in key order, so one comparison answers for all.
      if (entry <= count && CompareIndexKeys(layout_, page.GetEntryKey(count), key, length) <= 0) {
        marked += count - entry + 1;
        for (; entry <= count; ++entry) bitmap.SetBit(page.GetEntryLink(entry));
      }
      for (; entry <= count; ++entry) {
        if (CompareIndexKeys(layout_, page.GetEntryKey(entry), key, length) > 0) return marked;
        bitmap.SetBit(page.GetEntryLink(entry));
        ++marked;
      }
      // Remember the last entry marked before crossing.
      at.Page = pin.Number();
      at.Entry = count;
      std::memcpy(at.Key.data(), page.GetEntryKey(count), layout_.KeyLength);
      started = true;
      const std::int32_t fromPage = pin.Number();
      const std::int32_t next = page.GetNextPage();
      if (next == 0) {
        pin.Release();
        bool ends = false;
        if (!ChainEnds(fromPage, true, ends) || !ends) return std::nullopt;
        return marked;
      }
      if (hops >= limit || !FetchChecked(pin, next)) return std::nullopt;
      if (pin->GetPageType() != kPageLeaf || pin->GetKeyCount() < 1 ||
          pin->GetPriorPage() != fromPage || Compare(pin->GetEntryKey(1), at.Key.data()) <= 0)
        return std::nullopt;
      entry = 1;
    }
  };
  if (!from.Valid()) return 0;
  return Settle(attempt);
}

bool TTreeWalk::StillAt(const TTreePosition& position) {
  if (!position.Valid()) return false;
  TPin pin(store_);
  if (!FetchChecked(pin, position.Page)) return false;
  const TPage& page = *pin;
  if (!page.IsLeaf() || page.KeySize() != layout_.KeyLength || position.Entry < 1 ||
      position.Entry > page.GetKeyCount())
    return false;
  return page.GetEntryLink(position.Entry) == position.Record &&
         Compare(page.GetEntryKey(position.Entry), position.Key.data()) == 0;
}

std::int32_t TTreeWalk::CountConsecutiveRecords(std::int32_t count, const TTreePosition& position,
                                                bool forward) {
  if (count < 1 || !position.Valid()) return 0;
  TPin pin(store_);
  if (!FetchChecked(pin, position.Page)) return 0;
  const TPage& page = *pin;
  const std::int32_t entries = page.GetKeyCount();
  if (!page.IsLeaf() || position.Entry < 1 || position.Entry > entries ||
      Compare(page.GetEntryKey(position.Entry), position.Key.data()) != 0)
    return 0;
  std::int32_t run = 1;
  std::int32_t entry = position.Entry;
  std::int32_t record = page.GetEntryLink(entry);
  const std::int32_t delta = forward ? 1 : -1;
  while (run < count) {
    entry += delta;
    if (entry < 1 || entry > entries) break;
    const std::int32_t link = page.GetEntryLink(entry);
    if (static_cast<std::int64_t>(link) != static_cast<std::int64_t>(record) + delta) break;
    record = link;
    ++run;
  }
  return run;
}

}  // namespace korvel
