#pragma once

// TPendingWords: the new word keys of the full-text index (slot 31) that a
// cursor's appends give while its table is in a transaction, held back and
// put into the index in key order, in batches: sorted insertion keeps the
// pages each descent meets in the cache, where one insertion per key in
// text order would meet a different leaf every time. A batch that meets an
// empty index (a table filled in one transaction) builds the tree bottom-up
// from the sorted keys (cursor/btree/bulk_build.h) instead: every page is
// written once and nothing is searched.
//
// A key is held as its word (the flag, field number and word bytes, kept
// once per batch however many records hold the word), the RecordID bytes
// and the physical record: the batch costs 12 bytes a key. Sorting needs no
// key comparison per key: the distinct words are ranked once by the index
// order, and keys of equal rank order by their RecordID bytes, as the key
// comparison orders them (cursor/keys/index_key_layout.h).
//
// The batch is the table's deferred work (storage/table/data_table.h) while
// it exists, so that nothing sees the index without its keys:
//  - every page store of slot 31 applies it before its first page, root or
//    count read (cursor/btree/cursor_page_store.h): searches, filters,
//    deletes and modifies of words, verification and every other cursor of
//    the process see the words written so far;
//  - a commit applies it before it writes the table back; a rollback drops
//    it; the owning cursor applies it before it closes.
// Nothing of it reaches the files unapplied, so the files, their format and
// what a crash leaves are those of inserting each key at once.
//
// Invariants (CheckInvariants):
//  1. Every held key names a word of the batch; the words are distinct and
//     each is found at its own index.
//  2. Every key, as built from its parts, holds the text-word key
//     invariants (text_word_key.h).
//  3. While the batch is not empty it is the table's deferred work.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/table/data_table.h"

namespace korvel {

class TDataCursor;
class TIndexTree;
struct TIndexKeyLayout;

class TPendingWords final : public ITableDeferredWork {
 public:
  // Keys beyond this many are applied at once into an index that has keys,
  // bounding the memory held; into an empty index a batch grows to
  // kMostBuildKeys (50 MB, twice that while it is sorted) so that one bulk
  // build takes it all.
  static constexpr std::size_t kMostKeys = 65536;
  static constexpr std::size_t kMostBuildKeys = std::size_t{1} << 22;

  // Registers with the cursor's table as its deferred work.
  explicit TPendingWords(TDataCursor& cursor);
  // Unregisters; the owner applies or discards first.
  ~TPendingWords() override;
  TPendingWords(const TPendingWords&) = delete;
  TPendingWords& operator=(const TPendingWords&) = delete;

  // Holds the key (kTextWordKeyLength bytes) for the record; applies the
  // batch when it is full.
  void Add(const std::uint8_t* key, std::int32_t record);
  // Takes a key added before back out of the batch; false when it is no
  // longer there (applied since: the caller deletes it from the index).
  [[nodiscard]] bool Withdraw(const std::uint8_t* key);

  // Puts every key into the index in key order. On failure the error is
  // raised and the keys not in the index stay in the batch: a bulk build
  // that fails gives back every page it took and keeps all of them; a key
  // met twice goes in with the keys before it and stays with those after.
  // Applying from within an application (the index's own page store) does
  // nothing.
  void Apply() override;
  void Discard() noexcept override;

  std::size_t KeyCount() const { return entries_.size(); }
  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  struct TEntry {
    std::uint32_t Word = 0;    // index into words_
    std::uint32_t IdBytes = 0; // the key's RecordID bytes, most significant first
    std::int32_t Record = 0;
  };

  // The key of an entry, built into `out` (kTextWordKeyLength bytes).
  void MakeKey(const TEntry& entry, std::uint8_t* out) const;
  // The entries in index order (their order in entries_ is kept).
  std::vector<TEntry> SortedEntries(const TIndexKeyLayout& layout) const;
  // The first sorted entry equal in key order to the one before it, or the
  // count when none is.
  std::size_t FirstRepeat(const std::vector<TEntry>& sorted) const;
  void BuildInBulk(TIndexTree& tree, const std::vector<TEntry>& sorted, std::size_t count);
  void Clear() noexcept;

  TDataCursor& cursor_;
  static constexpr std::uint32_t kNoWord = 0xFFFFFFFFu;
  // The index in words_ of the word bytes (flag, field number, word; no
  // padding); kNoWord when absent. AddWord adds them when absent.
  std::uint32_t LookUpWord(std::string_view bytes) const;
  std::uint32_t AddWord(std::string_view bytes);
  void PlaceWord(std::uint32_t word);

  std::vector<std::string> words_;
  // Open addressing over words_ (a power of two, at least twice the words):
  // each slot holds a word's index + 1, or 0 when free.
  std::vector<std::uint32_t> slots_;
  std::vector<TEntry> entries_;
  // The batch began while the index was empty: it may grow to kMostBuildKeys.
  bool intoEmpty_ = false;
  bool applying_ = false;
  // Filled by SortedEntries: each word's rank (words equal in key order
  // share one).
  mutable std::vector<std::uint32_t> ranks_;
};

}  // namespace korvel
