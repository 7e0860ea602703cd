#pragma once

// The pass that fills a newly added index from the table's records, and
// the removal of the records it could not take.
//
// A pass removes nothing while it runs. Each live record (physical order,
// free slots skipped) gets its key built and inserted; a record whose key
// a unique index already holds, or whose key could not be added, is only
// noted. When the pass ends early the caller puts the index file's copy
// back and the table is exactly as before: no record was freed, no key of
// another index removed, the record count untouched. Only after a complete
// pass does Purge remove the noted records (their keys in the other
// indexes, then their record slots and the record count), so that the old
// indexes can never be left pointing at freed, reused slots.
//
// The pass reaches the indexes through IIndexKeyAccess (keys built from a
// record, the trees of the slots): the cursor gives it the real trees, and
// the pass is testable alone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace korvel {

class TDataCursor;

class IIndexKeyAccess {
 public:
  virtual ~IIndexKeyAccess() = default;
  // The key of index `slot` for this record buffer (the key buffer holds
  // kKeyBufferSize bytes).
  virtual void BuildKey(std::uint8_t slot, const std::uint8_t* record, std::uint8_t* key) = 0;
  // The index holds an entry equal to the key over its whole length.
  [[nodiscard]] virtual bool KeyExists(std::uint8_t slot, const std::uint8_t* key) = 0;
  virtual void InsertKey(std::uint8_t slot, const std::uint8_t* key, std::int32_t record) = 0;
  virtual void DeleteKey(std::uint8_t slot, const std::uint8_t* key) = 0;

  // Building a whole empty index at once from its keys in index order. An
  // access that cannot (the default) has its keys inserted one at a time.
  [[nodiscard]] virtual bool CanBuildInBulk(std::uint8_t slot) {
    (void)slot;
    return false;
  }
  // With bulk building: the bytes of a key that count (its layout length),
  // and the order of two keys over that length (< 0, 0, > 0).
  virtual std::size_t KeyLength(std::uint8_t slot);
  virtual int CompareKeys(std::uint8_t slot, const std::uint8_t* a, const std::uint8_t* b);
  // With bulk building: CompareKeys orders exactly as memcmp over the key
  // length (the pass may then sort by bytes). False unless an access knows.
  [[nodiscard]] virtual bool ComparesBytewise(std::uint8_t slot) {
    (void)slot;
    return false;
  }
  // Fills the empty index from keys[i] -> records[i], strictly ascending.
  virtual void BuildInBulk(std::uint8_t slot, std::span<const std::uint8_t* const> keys,
                           std::span<const std::int32_t> records);
};

// What became of a pass.
struct TIndexFillResult {
  // False: the data-loss callback stopped it; nothing was removed.
  bool Completed = false;
  // Physical numbers of the records to remove, ascending.
  std::vector<std::int32_t> ToPurge;
  std::int32_t KeysInserted = 0;
};

class TIndexFillPass {
 public:
  TIndexFillPass(TDataCursor& cursor, IIndexKeyAccess& keys) : cursor_(cursor), keys_(keys) {}

  // Visits every live record in physical order and inserts its key into
  // `slot`. In a unique index an equal key is a duplicate: with
  // purgeDuplicates it is noted for removal silently; otherwise it is a key
  // violation (9729) put to the data-loss callback (cause 1 and the error's
  // message) until the callback says to stop asking, after which duplicates
  // are noted silently. Any other error on a record is put to the callback
  // with cause 0 and no text. Continuing notes the record for removal (its
  // key is not in the new index, and an index must cover every record);
  // not continuing ends the pass. Progress is reported in percent of the
  // physical records each time it grew by the session's step, then 100.
  //
  // With an access that builds in bulk (and keys that fit the memory
  // budget) the keys are gathered first, sorted once and the tree built
  // bottom-up; the callback is then asked, in physical order, only after
  // the records were read, and the index is written only when the pass
  // completes. The outcome (keys, noted records, answers asked) is the
  // same as inserting key by key.
  TIndexFillResult Run(std::uint8_t slot, bool unique, bool purgeDuplicates,
                       const std::string& indexName);

  // The bulk build of Run from keys the caller gathered itself while it
  // wrote the records (so that they are not read again): keyBytes holds
  // KeyLength(slot) bytes per key, records[i] the physical number of key
  // i's record, ascending; failed the records whose key could not be made.
  // The outcome is Run's in bulk for the same keys. The access must build
  // in bulk.
  TIndexFillResult RunGathered(std::uint8_t slot, bool unique, bool purgeDuplicates,
                               const std::string& indexName,
                               const std::vector<std::uint8_t>& keyBytes,
                               const std::vector<std::int32_t>& records,
                               const std::vector<std::int32_t>& failed);
  // The keys of so many records fit the memory a bulk build may gather.
  static bool FitsBulkBudget(std::size_t keyLength, std::int32_t records);

  // Removes the records a complete pass noted: each one's key leaves every
  // slot of otherSlots (the new index never took it), then its record slot
  // is freed and the record count drops. Keys go first, so that a failure
  // there leaves every record in place. The record's BLOB blocks and
  // full-text words are the write path's to remove (PurgeRecordExtras).
  void Purge(const std::vector<std::int32_t>& records, std::span<const std::uint8_t> otherSlots);

  // Rebuilds an emptied index from every live record (physical order),
  // calling onRecord for each; a key that cannot be added raises. Returns
  // the records taken.
  std::int32_t FillAll(std::uint8_t slot, const std::function<void()>& onRecord);

 private:
  TIndexFillResult RunKeyByKey(std::uint8_t slot, bool unique, bool purgeDuplicates,
                               const std::string& indexName);
  TIndexFillResult RunInBulk(std::uint8_t slot, bool unique, bool purgeDuplicates,
                             const std::string& indexName);
  // The positions 0..count-1 of the gathered keys (keyLength bytes each)
  // in index order, equal keys in their gathered order.
  std::vector<std::uint32_t> SortedOrder(std::uint8_t slot, const std::vector<std::uint8_t>& keyBytes,
                                         std::size_t keyLength, std::size_t count);
  // Copies live record n into the work buffer; false for a free slot.
  bool ReadRecord(std::int32_t n);

  TDataCursor& cursor_;
  IIndexKeyAccess& keys_;
  std::vector<std::uint8_t> record_;
};

// The write path's half of removing a record: its full-text words, then
// its BLOB chains onto the free chain. A damaged chain is left behind,
// unreachable, rather than stop a purge half way.
void PurgeRecordExtras(TDataCursor& cursor, std::int32_t physicalRecord,
                       const std::uint8_t* record);

}  // namespace korvel
