#pragma once

// Reading an index's B+tree: descents from the root, steps along the leaf
// level, logical record numbers and range bounds. It works through an
// IIndexPageStore and a key layout only and knows nothing of filters,
// ranges kept by a cursor or visibility: the cursor composes those from
// the pieces here.
//
// Logical numbers are 1-based ranks in index order. With key counts they
// come from the inner entries' counts; an index without key counts (the
// full-text index) counts the entries of the leaves before the position
// along the leaf chain instead.
//
// Restarts: a fetch that cannot deliver a consistent page, an empty page
// met on the leaf level, or a link that does not fit what the reader
// already saw (a child or sibling number outside the file, a sibling whose
// back link does not point back, keys out of order across leaves, a chain
// that ends where the tree does not) starts the whole operation again from
// the root. After kPlainRestarts such attempts one more runs under the
// store's read lock, under which nothing changes: a restart there is
// damage and raises 8965. So a damaged index gives 8965 and never a hang.
//
// Every descent is bounded by kMaxTreeDepth levels, every page fetched is
// released on every exit (also when raising).

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "cursor/keys/index_key_layout.h"
#include "storage/format/table_format.h"

namespace korvel {

class IIndexPageStore;
class TPage;
class TRecordsBitmap;

inline constexpr std::int32_t kMaxTreeDepth = 64;
inline constexpr int kPlainRestarts = 3;
// Room for the longest key (a non-unique key of the largest field size).
inline constexpr std::uint32_t kTreeKeySize = kMaxKeySize + kKeySuffixSize;

// A place on the leaf level that the cursor keeps between calls. The page
// is kept by number (not pinned): the next operation fetches it again and
// re-seeks the key when the page no longer holds it. The logical number is
// counted on from the one kept: after the tree changed, a caller that still
// needs it exact refreshes it first (PositionOnKey).
//
// The key room is sized for the longest key while real keys are short: a
// copy carries only KeyBytes bytes of it (what Fill wrote; the whole room
// for a position built by hand), so positions stay cheap to copy. Bytes of
// a copy beyond KeyBytes are unspecified.
struct TTreePosition {
  std::int32_t Page = 0;     // the leaf's page number; 0: no position
  std::int32_t Entry = 0;    // 1-based
  std::int64_t Logical = 0;  // the entry's rank in index order
  std::int32_t Record = 0;   // the entry's link: the physical record number
  std::uint32_t KeyBytes = kTreeKeySize;        // bytes of Key a copy carries
  std::array<std::uint8_t, kTreeKeySize> Key;  // the entry's key (KeyLength bytes)

  TTreePosition() : Key{} {}
  TTreePosition(const TTreePosition& other) { CopyFrom(other); }
  TTreePosition& operator=(const TTreePosition& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }

  bool Valid() const { return Page != 0; }
  // No position, and no key bytes to carry: the key room is left as it is
  // (a position that is not Valid is never read for its key).
  void Clear() {
    Page = 0;
    Entry = 0;
    Logical = 0;
    Record = 0;
    KeyBytes = 0;
  }

 private:
  void CopyFrom(const TTreePosition& other) {
    Page = other.Page;
    Entry = other.Entry;
    Logical = other.Logical;
    Record = other.Record;
    KeyBytes = other.KeyBytes < kTreeKeySize ? other.KeyBytes : kTreeKeySize;
    std::memcpy(Key.data(), other.Key.data(), KeyBytes);
  }
};

// One attempt at a step: moved, no further entry that way, or the tree
// changed (or is damaged) under the step and it must be tried again.
enum class TStep { Moved, Ended, Restart };

// Where a seek rests: the position (not Valid for an empty index), whether
// the entry equals the key, and how the resting entry compares to the key
// (-1 below, 0 equal, 1 above; what the cursor's nearest rules look at).
struct TTreeSeek {
  TTreePosition Position;
  bool Found = false;
  int Compare = 0;
};

// The logical bounds of a range: 0 / 0 when no entry lies within it.
struct TRangeBounds {
  std::int64_t First = 0;
  std::int64_t Last = 0;
};

class TTreeWalk {
 public:
  TTreeWalk(const TIndexKeyLayout& layout, IIndexPageStore& store);

  const TIndexKeyLayout& Layout() const { return layout_; }

  // The root page number: 0 for an empty index; else the root must be a
  // page of the file of type 0 or 3 holding entries, or 8965.
  [[nodiscard]] std::int32_t GetRootPage();

  // Leaf entries equal over `length` bytes (the full key for a unique
  // index, the key without its 4-byte suffix otherwise). On success sets
  // Page, Entry, Record and Key of `position`; its logical number is left
  // as it was.
  [[nodiscard]] bool FindExactKey(const std::uint8_t* key, TTreePosition& position);
  [[nodiscard]] bool FindKey(const std::uint8_t* key, std::uint32_t length,
                             TTreePosition& position);
  // An equal leaf entry over the full key length.
  [[nodiscard]] bool KeyExists(const std::uint8_t* key);
  // An equal leaf entry whose link is `record`, reached through inner
  // entries whose keys equal their child's first key.
  [[nodiscard]] bool KeyExistsForRecord(const std::uint8_t* key, std::int32_t record);
  // The full key, counting the logical number; false (position unchanged)
  // when absent.
  [[nodiscard]] bool PositionOnKey(const std::uint8_t* key, TTreePosition& position);

  // The seek descents: plain (SeekInPage) and inside a range whose end is
  // endKey (SeekInRangePage). With nearest the leaf position is the first
  // entry above the key when the leaf holds one.
  [[nodiscard]] TTreeSeek SeekKey(const std::uint8_t* key, bool nearest);
  // SeekKey without the logical number (the position's Logical is 0): for
  // walks that only step on along the leaves, where an index without key
  // counts would otherwise count every leaf before the one reached.
  [[nodiscard]] TTreeSeek SeekKeyUnranked(const std::uint8_t* key, bool nearest);
  [[nodiscard]] TTreeSeek SeekKeyInRange(const std::uint8_t* key, bool nearest,
                                         const std::uint8_t* endKey);

  // The first and last entries of the index; false for an empty index.
  [[nodiscard]] bool FirstEntry(TTreePosition& position);
  [[nodiscard]] bool LastEntry(TTreePosition& position);

  // The first logical number whose key is not below startKey, and the last
  // whose key is not above endKey; 0 when there is none. A null key is an
  // open end (the first / last entry).
  [[nodiscard]] std::int64_t RangeFirst(const std::uint8_t* startKey);
  [[nodiscard]] std::int64_t RangeLast(const std::uint8_t* endKey);
  // Both from one state of the tree; 0 / 0 when the start key is above the
  // end key or no entry lies between them. A given `first` receives the
  // position of the range's first entry when the bounds are not empty (the
  // descent that found the bound found the entry too); its Page is 0
  // otherwise.
  [[nodiscard]] TRangeBounds ComputeRangeBounds(const std::uint8_t* startKey,
                                                const std::uint8_t* endKey,
                                                TTreePosition* first = nullptr);

  // The n-th entry in index order (1-based); false when n is outside
  // 1..the record count.
  [[nodiscard]] bool GotoLogical(std::int64_t n, TTreePosition& position);
  // The records of the index (the root's total).
  [[nodiscard]] std::int64_t RecordCount();

  // One step along the leaf level from a valid position, crossing leaves
  // with NextLeaf / PriorLeaf; the logical number follows. Restart leaves
  // the position as it was.
  [[nodiscard]] TStep StepForward(TTreePosition& position);
  [[nodiscard]] TStep StepBackward(TTreePosition& position);
  // The same steps settled: a restart re-seeks the position's key and
  // steps again (bounded, then 8965). False: no entry that way (the
  // position is unchanged).
  [[nodiscard]] bool NextEntry(TTreePosition& position);
  [[nodiscard]] bool PriorEntry(TTreePosition& position);

  // Sets in `bitmap` the records of the entries from `from` on whose keys
  // are not above `key` over `length` bytes, along the leaf chain. Returns
  // the entries marked.
  std::int64_t MarkRecordsUpToKey(const TTreePosition& from, const std::uint8_t* key,
                                  std::uint32_t length, TRecordsBitmap& bitmap);

  // How many entries from position's entry on (forward, else backward; at
  // most `count`, not past its page) have physical record numbers rising
  // (falling) by exactly 1 each; the entry itself counts, so 1 at least.
  // 0 when the page no longer holds the position's key (re-seek first).
  // Whether the position's leaf page still holds, at the position's entry,
  // the position's key (full length) linked to its record.
  [[nodiscard]] bool StillAt(const TTreePosition& position);

  [[nodiscard]] std::int32_t CountConsecutiveRecords(std::int32_t count,
                                                     const TTreePosition& position, bool forward);

 private:
  struct TDescent;
  class TPin;

  // Each Try* is one attempt: nullopt asks Settle to start it again.
  // checkSeparators: also tell whether every inner entry taken carries its
  // child's first key (a look at one more entry per level).
  template <class Pick>
  // rank: count the records before the leaf entry (Before); without key
  // counts that walks the leaf chain back to its start, so a descent whose
  // caller never reads Before asks for none.
  [[nodiscard]] bool Descend(Pick&& pick, TPin& pin, TDescent& out, bool checkSeparators = false,
                             bool rank = true);
  [[nodiscard]] TTreeSeek SeekOnLeaf(const std::uint8_t* key, bool nearest, bool rank);
  template <class Attempt>
  auto Settle(Attempt&& attempt);
  // The first or last entry of the tree, as the pick chooses on each page.
  template <class Pick>
  [[nodiscard]] bool EntryAtEnd(Pick pick, TTreePosition& position);
  [[nodiscard]] bool FetchChecked(TPin& pin, std::int32_t number);
  [[nodiscard]] bool FetchRoot(TPin& pin, bool& empty);
  [[nodiscard]] bool LeafRank(const TPage& leaf, std::int32_t pageNumber, std::int64_t& before);
  [[nodiscard]] bool ChainEnds(std::int32_t pageNumber, bool forward, bool& ends);
  [[nodiscard]] TStep Step(TTreePosition& position, bool forward);
  [[nodiscard]] TStep NextLeaf(TPin& pin, TTreePosition& position);
  [[nodiscard]] TStep PriorLeaf(TPin& pin, TTreePosition& position);
  [[nodiscard]] std::optional<bool> TryStep(TTreePosition& position, bool forward);
  [[nodiscard]] std::optional<std::int64_t> TryRangeFirst(const std::uint8_t* startKey,
                                                         TTreePosition* first = nullptr);
  [[nodiscard]] std::optional<std::int64_t> TryRangeLast(const std::uint8_t* endKey);
  void Fill(const TPage& leaf, std::int32_t pageNumber, std::int32_t entry, std::int64_t before,
            TTreePosition& position) const;
  int Compare(const std::uint8_t* entryKey, const std::uint8_t* key) const;
  [[noreturn]] void Corrupt(const char* what) const;

  const TIndexKeyLayout& layout_;
  IIndexPageStore& store_;
};

}  // namespace korvel
