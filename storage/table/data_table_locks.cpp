// The shared table's locks: record, table and semaphore locks on the data
// file, and the read / write brackets on the table's slot in the lock file.

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "storage/engine/data_engine.h"
#include "storage/table/data_table.h"
#include "storage/table/table_journal.h"
#include "storage/table/lock_regions.h"

namespace korvel {

namespace {

void Pause(std::uint16_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

void TDataTable::EnsureRecordSetSize(std::int32_t n) {
  if (n <= recordLocks_.Size() && n <= keptRecordLocks_.Size()) return;
  const std::int64_t doubled = static_cast<std::int64_t>(recordLocks_.Size()) * 2;
  const auto size = static_cast<std::int32_t>(std::max<std::int64_t>(n, doubled));
  recordLocks_.SetSize(std::max(size, recordLocks_.Size()));
  keptRecordLocks_.SetSize(std::max(size, keptRecordLocks_.Size()));
}

// One try of the record byte inside a read bracket of its own, so that a
// table another process changed is refreshed first; the bracket ends on
// every exit, so a lock held by the caller's own bracket is never dropped
// and none is left behind to block this process's next write.
bool TDataTable::TryRecordLock(std::int32_t n, bool& changed) {
  if (StrictChangeDetection()) return dataFile_->LockRecordByte(n);
  TTableReadBracket bracket(*this);
  changed = changed || bracket.Changed();
  return dataFile_->LockRecordByte(n);
}

bool TDataTable::LockRecord(std::int32_t n, TRecordLockOwner owner) {
  TTableLockGuard guard(*this);
  if (tableLocked_ || tableLockKept_) return false;
  if (n <= 0 || n > engine_.MaxRecordCount() || IsRecordLocked(n)) {
    Raise(KORVEL_RECLOCKFAILED);
  }
  bool changed = false;
  if (!IsRecordLockKept(n) && !recordLocksWidened_ && UsesOsLocks() && !WidenRecordLocks()) {
    const std::uint8_t retries = directory_.SessionLockRetryCount();
    std::uint32_t failures = 0;
    for (;;) {
      if (TryRecordLock(n, changed)) break;
      if (++failures > retries) Raise(KORVEL_RECLOCKFAILED);
      Pause(directory_.SessionLockWaitTime());
    }
  }
  EnsureRecordSetSize(n);
  recordLocks_.SetBit(n);
  keptRecordLocks_.ClearBit(n);
  recordLockOwners_[n] = owner;
  return changed;
}

void TDataTable::UnlockRecord(std::int32_t n, TRecordLockOwner owner) {
  TTableLockGuard guard(*this);
  const bool held = IsRecordLocked(n);
  const bool kept = IsRecordLockKept(n);
  if (tableLocked_ || tableLockKept_ || !(held || kept)) Raise(KORVEL_UNLOCKFAILED);
  // Another owner's lock is never released for it.
  if (held && !IsRecordLockedBy(n, owner)) Raise(KORVEL_UNLOCKFAILED);
  recordLockOwners_.erase(n);
  if (inTransaction_ || recordLocksWidened_) {
    // Other processes must not see the record free before the transaction
    // ends: the OS lock stays, the record only moves to the kept set.
    recordLocks_.ClearBit(n);
    keptRecordLocks_.SetBit(n);
    return;
  }
  if (UsesOsLocks() && !dataFile_->UnlockRecordByte(n)) Raise(KORVEL_UNLOCKFAILED);
  recordLocks_.ClearBit(n);
  keptRecordLocks_.ClearBit(n);
}

void TDataTable::ReleaseRecordLocks(bool transactionEnd) {
  TTableLockGuard guard(*this);
  if (transactionEnd) {
    bool failed = false;
    if (recordLocksWidened_) {
      if (!UnlockWidenedRecordBytes()) failed = true;
    } else if (UsesOsLocks() && !UnlockKeptRecordBytes()) {
      failed = true;
    }
    recordLocksWidened_ = false;
    transactionRecordLocks_ = 0;
    widenRecordLocksAt_ = kWidenRecordLocksAt;
    keptRecordLocks_.ClearAll();
    if (tableLockKept_) {
      if (UsesOsLocks() && !dataFile_->UnlockAllRecordBytes()) failed = true;
      tableLockKept_ = false;
    }
    if (failed) Raise(KORVEL_UNLOCKFAILED);
    return;
  }
  std::vector<std::int32_t> held;
  recordLocks_.ForEachSetRecord([&](std::int32_t n) { held.push_back(n); });
  for (const std::int32_t n : held) UnlockRecord(n, recordLockOwners_[n]);
  if (tableLocked_) UnlockTable();
}

// The kept records' bytes go in one call per stretch between records a
// cursor still holds (held and kept are disjoint, and no table lock lies in
// the record region while records are locked): a transaction that edited
// many records releases them without a call, and a walk of the OS's lock
// list, per record.
bool TDataTable::UnlockKeptRecordBytes() {
  std::int32_t first = 0;
  std::int32_t last = 0;
  keptRecordLocks_.ForEachSetRecord([&](std::int32_t n) {
    if (first == 0) first = n;
    last = n;
  });
  if (first == 0) return true;
  bool ok = true;
  if (dataFile_->InMemory()) {
    keptRecordLocks_.ForEachSetRecord([&](std::int32_t n) {
      if (!dataFile_->UnlockRecordByte(n)) ok = false;
    });
    return ok;
  }
  std::int32_t from = first;
  recordLocks_.ForEachSetRecord(
      [&](std::int32_t held) {
        if (held > last) return false;
        if (held > from && !dataFile_->UnlockRecordBytesBetween(from, held - 1)) ok = false;
        from = held + 1;
        return true;
      },
      first - 1);
  if (from <= last && !dataFile_->UnlockRecordBytesBetween(from, last)) ok = false;
  return ok;
}

bool TDataTable::WidenRecordLocks() {
  if (!inTransaction_ || dataFile_->InMemory()) return false;
  if (++transactionRecordLocks_ < widenRecordLocksAt_) return false;
  // No table lock lies in the record region while records are locked
  // (invariant 3), so only other processes' record locks can refuse it.
  if (!dataFile_->LockAllRecordBytesOver()) {
    widenRecordLocksAt_ = transactionRecordLocks_ > std::numeric_limits<std::int32_t>::max() / 2
                              ? std::numeric_limits<std::int32_t>::max()
                              : transactionRecordLocks_ * 2;
    return false;
  }
  recordLocksWidened_ = true;
  return true;
}

bool TDataTable::UnlockWidenedRecordBytes() {
  std::vector<std::int32_t> held;
  recordLocks_.ForEachSetRecord([&](std::int32_t n) { held.push_back(n); });
  return dataFile_->UnlockAllRecordBytesKeeping(held);
}

void TDataTable::ReleaseRecordLocksOf(TRecordLockOwner owner) {
  TTableLockGuard guard(*this);
  std::vector<std::int32_t> held;
  for (const auto& [n, holder] : recordLockOwners_) {
    if (holder == owner) held.push_back(n);
  }
  for (const std::int32_t n : held) UnlockRecord(n, owner);
}

bool TDataTable::IsRecordLocked(std::int32_t n) const { return recordLocks_.GetBit(n); }

bool TDataTable::IsRecordLockedBy(std::int32_t n, TRecordLockOwner owner) const {
  if (!recordLocks_.GetBit(n)) return false;
  const auto at = recordLockOwners_.find(n);
  return at != recordLockOwners_.end() && at->second == owner;
}

bool TDataTable::IsRecordLockKept(std::int32_t n) const { return keptRecordLocks_.GetBit(n); }

bool TDataTable::LockTable() {
  TTableLockGuard guard(*this);
  if (tableLocked_ || recordLocks_.CountSetBits() > 0 || keptRecordLocks_.CountSetBits() > 0) {
    Raise(KORVEL_LOCKED);
  }
  bool changed = false;
  if (tableLockKept_) {
    // Still held for the transaction: the OS lock is there already.
    tableLockKept_ = false;
  } else if (UsesOsLocks()) {
    const std::uint8_t retries = directory_.SessionLockRetryCount();
    std::uint32_t failures = 0;
    while (!dataFile_->LockAllRecordBytes()) {
      if (++failures > retries) Raise(KORVEL_LOCKED);
      Pause(directory_.SessionLockWaitTime());
    }
    if (slotLocks_ == nullptr || slotLocks_->HeldFlags() == 0) {
      try {
        changed = RefreshIfChanged();
      } catch (...) {
        (void)dataFile_->UnlockAllRecordBytes();
        throw;
      }
    }
  }
  tableLocked_ = true;
  return changed;
}

void TDataTable::UnlockTable() {
  TTableLockGuard guard(*this);
  if (!tableLocked_ && !tableLockKept_) Raise(KORVEL_UNLOCKFAILED);
  if (inTransaction_) {
    tableLocked_ = false;
    tableLockKept_ = true;
    return;
  }
  if (UsesOsLocks() && !dataFile_->UnlockAllRecordBytes()) Raise(KORVEL_UNLOCKFAILED);
  tableLocked_ = false;
  tableLockKept_ = false;
}

bool TDataTable::LockSemaphore(std::int32_t n) {
  TTableLockGuard guard(*this);
  if (n < 1 || n > TLockRegions::kMaxSemaphores) return false;
  // Held by this table: only its own unlock can free the byte.
  if (semaphores_.GetBit(n)) return false;
  if (UsesOsLocks()) {
    const std::uint8_t retries = directory_.SessionLockRetryCount();
    std::uint32_t failures = 0;
    while (!dataFile_->LockSemaphoreByte(n)) {
      if (++failures > retries) return false;
      Pause(directory_.SessionLockWaitTime());
    }
  }
  semaphores_.SetBit(n);
  return true;
}

bool TDataTable::UnlockSemaphore(std::int32_t n) {
  TTableLockGuard guard(*this);
  if (n < 1 || n > TLockRegions::kMaxSemaphores || !semaphores_.GetBit(n)) return false;
  if (UsesOsLocks() && !dataFile_->UnlockSemaphoreByte(n)) return false;
  semaphores_.ClearBit(n);
  return true;
}

void TDataTable::UnlockAllSemaphores() {
  TTableLockGuard guard(*this);
  std::vector<std::int32_t> held;
  semaphores_.ForEachSetRecord([&](std::int32_t n) { held.push_back(n); });
  for (const std::int32_t n : held) (void)UnlockSemaphore(n);
}

// ---------------------------------------------------------------------------
// Brackets

bool TDataTable::WritersKeptOut() const {
  if (slotLocks_ == nullptr || tableLocked_ || tableLockKept_) return true;
  return (slotLocks_->HeldFlags() &
          (TDataTableLocks::kReadBit | TDataTableLocks::kWriteBit | TDataTableLocks::kTransBit)) != 0;
}

bool TDataTable::BeginRead() {
  TTableLockGuard guard(*this);
  ++readDepth_;
  if (slotLocks_ == nullptr || tableLocked_) return false;
  bool took = false;
  try {
    took = slotLocks_->TableReadLock();
  } catch (...) {
    --readDepth_;
    throw;
  }
  if (!took) return false;
  readTakenAt_ = readDepth_;
  try {
    return RefreshIfChanged();
  } catch (...) {
    // The caller sees no bracket: nothing of it may stay behind.
    readTakenAt_ = 0;
    --readDepth_;
    try {
      slotLocks_->TableReadUnlock();
    } catch (...) {
      // The refresh's failure is the one to report.
    }
    throw;
  }
}

void TDataTable::EndRead() {
  TTableLockGuard guard(*this);
  if (readDepth_ == 0) return;
  const bool release = readTakenAt_ == readDepth_;
  --readDepth_;
  if (!release) return;
  readTakenAt_ = 0;
  if (slotLocks_ != nullptr) slotLocks_->TableReadUnlock();
}

bool TDataTable::BeginWrite() {
  TTableLockGuard guard(*this);
  ++writeDepth_;
  if (slotLocks_ == nullptr || tableLocked_) return false;
  // In a transaction the slot's transaction byte (or the database-wide
  // transaction region) keeps every other writer out until the commit, and
  // nothing reaches the files before it; the commit takes the slot's write
  // region itself. A write here needs no slot lock, and other processes go
  // on reading the committed table meanwhile.
  if (inTransaction_) return false;
  if ((slotLocks_->HeldFlags() & TDataTableLocks::kWriteBit) != 0) return false;
  const bool transHeld = (slotLocks_->HeldFlags() & TDataTableLocks::kTransBit) != 0;
  // A read bracket of this process (a nested read, a callback filter) holds
  // one byte of the region the write lock covers: asking for the whole
  // region over it could only fail. The byte is given up for the write and
  // taken back when the write ends.
  const bool giveUpRead =
      readTakenAt_ != 0 && (slotLocks_->HeldFlags() & TDataTableLocks::kReadBit) != 0;
  bool tookTrans = false;
  try {
    if (giveUpRead) slotLocks_->TableReadUnlock();
    tookTrans = slotLocks_->TableWriteLock(!inTransaction_);
  } catch (...) {
    --writeDepth_;
    if (giveUpRead) RetakeReadByte();
    throw;
  }
  readGivenUp_ = giveUpRead;
  writeTakenAt_ = writeDepth_;
  writeTookTransByte_ = !transHeld && tookTrans;
  if (!tookTrans) return false;
  try {
    return RefreshIfChanged();
  } catch (...) {
    writeTakenAt_ = 0;
    --writeDepth_;
    const bool trans = writeTookTransByte_;
    writeTookTransByte_ = false;
    try {
      slotLocks_->TableWriteUnlock(trans);
    } catch (...) {
      // The refresh's failure is the one to report.
    }
    if (readGivenUp_) {
      readGivenUp_ = false;
      RetakeReadByte();
    }
    throw;
  }
}

void TDataTable::EndWrite() {
  TTableLockGuard guard(*this);
  if (writeDepth_ == 0) return;
  const bool release = writeTakenAt_ == writeDepth_;
  --writeDepth_;
  if (!release) return;
  writeTakenAt_ = 0;
  const bool trans = writeTookTransByte_;
  writeTookTransByte_ = false;
  if (slotLocks_ != nullptr) slotLocks_->TableWriteUnlock(trans);
  if (readGivenUp_) {
    readGivenUp_ = false;
    (void)RetakeReadByte();
  }
}

bool TDataTable::RetakeReadByte() noexcept {
  // The read bracket goes on; without its byte (another writer came
  // between) it holds nothing and its EndRead releases nothing.
  // The read bracket may have ended inside the write: nothing to take back.
  if (readTakenAt_ == 0) return false;
  bool took = false;
  try {
    took = slotLocks_ != nullptr && slotLocks_->TableReadLock();
  } catch (...) {
    took = false;
  }
  if (!took) readTakenAt_ = 0;
  return took;
}

bool TDataTable::RefreshIfChanged() {
  TTableLockGuard guard(*this);
  if (!open_ || !dataFile_->IsOpen()) return false;
  // Changes of this process not yet written (a write-back that failed and
  // is retried) are never dropped by a refresh: reading the header again
  // would forget the records they append.
  if (HasPendingChanges()) return false;
  // A writer of another process killed part-way left its undo; no live
  // writer holds the table while this process holds its lock.
  if (!readOnly_ && !temporary_ && !journal_->Armed() && journal_->HoldsUndo() &&
      RollBackCutWriteBack(*this)) {
    return true;
  }
  if (!dataFile_->HeaderChanged()) return false;
  dataFile_->DiscardBuffers();
  if (indexFile_->IsOpen()) {
    indexFile_->DiscardBuffers();
    indexFile_->ReadHeader();
  }
  if (HasBlobFile() && blobFile_->IsOpen()) {
    blobFile_->DiscardBuffers();
    blobFile_->ReadHeader();
  }
  return true;
}

}  // namespace korvel
