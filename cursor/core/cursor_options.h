#pragma once

// TCursorOptions: how a cursor opens its table and works on it. It owns the
// flags set before the open (share mode, read-only, the kinds of result
// cursor, index loading, locking and change checks, RecordID keeping,
// triggers, the data set's read block) and the one thing the open itself
// decides: whether the table's files allow no writes at all.
//
// TDataCursor is built on it: the flags' accessors are the cursor's own
// public names. Two questions are asked in one place only: whether another
// cursor's writes can reach this one (SharesTable) and whether it takes
// record and table locks (TakesLocks, given an open table).
//
// Invariants (CheckInvariants):
//  1. The read block size is at least 1.

#include <cstdint>

namespace korvel {

class TCursorOptions {
 public:
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool on) { exclusive_ = on; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool on) { readOnly_ = on; }
  // The open found the table's files read-only (or without locking).
  bool TableReadOnly() const { return tableReadOnly_; }
  bool ResultCursor() const { return resultCursor_; }
  void SetResultCursor(bool on) { resultCursor_ = on; }
  bool MemoryResult() const { return memoryResult_; }
  void SetMemoryResult(bool on) { memoryResult_ = on; }
  bool KeepOpen() const { return keepOpen_; }
  void SetKeepOpen(bool on) { keepOpen_ = on; }
  bool StructureOnly() const { return structureOnly_; }
  void SetStructureOnly(bool on) { structureOnly_ = on; }
  bool NoIndexes() const { return noIndexes_; }
  void SetNoIndexes(bool on) { noIndexes_ = on; }
  bool NoIndexes2() const { return noIndexes2_; }
  void SetNoIndexes2(bool on) { noIndexes2_ = on; }
  // A user cursor counts among the table's users (SQL-internal cursors
  // do not).
  bool UserCursor() const { return userCursor_; }
  void SetUserCursor(bool on) { userCursor_ = on; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool on) { temporary_ = on; }
  bool SkipChangeCheck() const { return skipChangeCheck_; }
  void SetSkipChangeCheck(bool on) { skipChangeCheck_ = on; }
  bool CachedCopyMode() const { return cachedCopyMode_; }
  void SetCachedCopyMode(bool on) { cachedCopyMode_ = on; }
  // Optimize, copy, alter and stream loads keep the RecordIDs they write.
  bool KeepRecordIDs() const { return keepRecordIDs_; }
  void SetKeepRecordIDs(bool on) { keepRecordIDs_ = on; }
  // Internal work cursors run no triggers and no record-error handler.
  bool TriggersOff() const { return triggersOff_; }
  void SetTriggersOff(bool on) { triggersOff_ = on; }
  // Work cursors of optimize, copy and alter take no locks.
  bool NoLocking() const { return noLocking_; }
  void SetNoLocking(bool on) { noLocking_ = on; }
  std::int32_t ReadBlockSize() const { return readBlockSize_; }
  // Below 1 is no block: the size stays as it was.
  void SetReadBlockSize(std::int32_t n) {
    if (n >= 1) readBlockSize_ = n;
  }

  // The table is opened with its indexes.
  bool OpensIndexes() const { return !(noIndexes_ || noIndexes2_); }
  // Another cursor's writes can reach this one: neither exclusive nor on
  // files that allow no writes.
  bool SharesTable() const { return !exclusive_ && !tableReadOnly_; }
  // Record and table locks are taken (every lock operation does nothing
  // otherwise): a shared table, an open one, and locking not switched off.
  bool TakesLocks(bool tableOpen) const { return tableOpen && SharesTable() && !noLocking_; }
  // What the open learnt of the table: its files allow no writes
  // (filesReadOnly) or the table refuses writes (tableReadOnly); either
  // makes the cursor read-only.
  void TakeTableAccess(bool tableReadOnly, bool filesReadOnly);

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool tableReadOnly_ = false;
  bool resultCursor_ = false;
  bool memoryResult_ = false;
  bool keepOpen_ = false;
  bool structureOnly_ = false;
  bool noIndexes_ = false;
  bool noIndexes2_ = false;
  bool userCursor_ = true;
  bool temporary_ = false;
  bool skipChangeCheck_ = false;
  bool cachedCopyMode_ = false;
  bool keepRecordIDs_ = false;
  bool triggersOff_ = false;
  bool noLocking_ = false;
  std::int32_t readBlockSize_ = 1;
};

}  // namespace korvel
