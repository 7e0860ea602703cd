#pragma once

// TPendingWords: the new word keys of the full-text index (slot 31) that a
// cursor's appends give while its table is in a transaction, held back and
// inserted into the index in key order, in batches: sorted insertion keeps
// the pages each descent meets in the cache, where one insertion per key in
// text order would meet a different leaf every time.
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
//  1. The batch holds KeyCount() keys of kTextWordKeyLength bytes, each
//     with one record number (the flat arrays agree in length).
//  2. Every key holds the text-word key invariants (text_word_key.h).
//  3. While the batch is not empty it is the table's deferred work.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/table/data_table.h"

namespace korvel {

class TDataCursor;

class TPendingWords final : public ITableDeferredWork {
 public:
  // Keys beyond this many are applied at once, bounding the memory held.
  static constexpr std::size_t kMostKeys = 65536;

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

  // Inserts every key into the index in key order; on failure the keys not
  // yet inserted stay in the batch and the error is raised. Applying from
  // within an application (the index's own page store) does nothing.
  void Apply() override;
  void Discard() noexcept override;

  std::size_t KeyCount() const { return records_.size(); }
  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  const std::uint8_t* KeyAt(std::size_t i) const;

  TDataCursor& cursor_;
  std::vector<std::uint8_t> keys_;
  std::vector<std::int32_t> records_;
  bool applying_ = false;
};

}  // namespace korvel
