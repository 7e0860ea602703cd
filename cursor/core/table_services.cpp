// The cursor's side of the table's shared state: change detection, the
// table-slot read and write brackets around every read and write, record,
// table and semaphore locks, flushing and the table's size.
//
// A cursor that does not lock (work cursors of optimise, copy and alter,
// exclusive cursors, tables read-only on disk) takes no lock of any kind:
// every lock operation does nothing and the read-lock test answers false.

#include "cursor/core/data_cursor.h"
#include "cursor/remote/remote_cursor.h"
#include "storage/engine/request_codes.h"
#include "storage/session/data_session.h"

namespace korvel {

bool TDataCursor::LockingActive() const {
  return TakesLocks(table_ != nullptr);
}

// ---- Change detection.

void TDataCursor::SaveChangeCounters() {
  locks_.SaveCounters(OpenTable());
}

bool TDataCursor::TableChanged() const {
  if (table_ == nullptr || !SharesTable()) return false;
  return locks_.CountersChanged(*table_);
}

void TDataCursor::RefreshIfChanged() {
  if (SkipChangeCheck() || !TableChanged()) return;
  ForceRefresh();
}

void TDataCursor::ForceRefresh() {
  SaveChangeCounters();
  // The place on the index may lie where another writer moved things.
  navigation_.MarkTreeSought(false);
  RebuildRangeAndFilters();
  // Seeking the current record again belongs to navigation.
  locks_.CountRefresh();
}

void TDataCursor::RefreshAfterLock(bool headersChanged) {
  if (SkipChangeCheck()) return;
  if (headersChanged || TableChanged()) ForceRefresh();
}

void TDataCursor::PrepareLocalOperation() {
  // A landing belongs to the operation whose refresh made it.
  navigation_.ForgetLanding();
  if (GetSession().StrictChangeDetection()) {
    BeginReadLock();
    return;
  }
  // No lock: the operation's EndReadLock closes this empty bracket.
  locks_.BeginEmptyRead();
  try {
    RefreshIfChanged();
  } catch (...) {
    locks_.EndRead(nullptr);
    throw;
  }
}

void TDataCursor::ResyncCursor() {
  if (IsRemote()) {
    Remote(REQUEST_REFRESH).Refresh();
    ApplyRemoteState();
    return;
  }
  BeginReadLock();
  EndReadLock();
}

// ---- Brackets.

void TDataCursor::BeginReadLock() {
  TDataTable& table = OpenTable();
  if (!LockingActive()) {
    locks_.BeginEmptyRead();
    return;
  }
  const bool changed = locks_.BeginRead(table, true);
  try {
    RefreshAfterLock(changed);
  } catch (...) {
    EndReadLock();
    throw;
  }
}

void TDataCursor::EndReadLock() { locks_.EndRead(table_); }

void TDataCursor::BeginWriteLock() {
  TDataTable& table = OpenTable();
  if (!LockingActive()) {
    (void)locks_.BeginWrite(table, false);
    return;
  }
  const bool changed = locks_.BeginWrite(table, true);
  try {
    RefreshAfterLock(changed);
  } catch (...) {
    EndWriteLock();
    throw;
  }
}

void TDataCursor::EndWriteLock() { locks_.EndWrite(table_); }

bool TDataCursor::ReadLockTable() {
  if (!LockingActive()) return false;
  return locks_.BeginCacheRead(*table_);
}

bool TDataCursor::InTransaction() const { return table_ != nullptr && table_->InTransaction(); }

void TDataCursor::DiscardBuffers(bool drop, bool rereadHeaders, bool reloadIndexDescriptors) {
  OpenTable().DiscardBuffers(drop, rereadHeaders, reloadIndexDescriptors);
}

// ---- Flushing.

void TDataCursor::FlushBuffers(const TFlushFlags& flags) {
  if (IsRemote()) {
    Remote(REQUEST_FLUSHBUFFERS)
        .FlushBuffers(flags.Force, flags.OsFlush, flags.DataChanged, flags.IndexChanged,
                      flags.BlobsChanged);
    return;
  }
  TDataTable& table = OpenTable();
  if (flags.Force || LockingActive()) {
    table.FlushBuffers(false, flags.DataChanged, flags.OsFlush, flags.BlobsChanged,
                       flags.IndexChanged);
  } else {
    table.MarkHeadersChanged(flags.DataChanged, flags.IndexChanged, flags.BlobsChanged);
  }
  // The cursor's own writes must not look like another's.
  SaveChangeCounters();
}

void TDataCursor::FlushOSBuffers() {
  if (IsRemote()) {
    Remote(REQUEST_FLUSHOSBUFFERS).FlushOSBuffers();
    return;
  }
  OpenTable().FlushFilesToDisk();
}

// ---- Locks.

void TDataCursor::LockRecord(std::int32_t physicalRecord) {
  if (IsRemote()) {
    LockRemoteRecord(physicalRecord);
    return;
  }
  TDataTable& table = OpenTable();
  if (!LockingActive()) return;
  const std::int32_t n = physicalRecord == 0 ? CurrentPhysicalRecord() : physicalRecord;
  // Each cursor owns its record locks: another cursor of this directory is
  // refused as another process would be.
  const bool changed = table.LockRecord(n, this);
  RefreshAfterLock(changed);
}

void TDataCursor::UnlockRecord(std::int32_t physicalRecord, bool localOnly) {
  if (IsRemote()) {
    if (!localOnly) Remote(REQUEST_UNLOCKRECORD).UnlockRecord(physicalRecord);
    remoteRecordLocks_.erase(physicalRecord);
    return;
  }
  TDataTable& table = OpenTable();
  if (!LockingActive()) return;
  table.UnlockRecord(physicalRecord, this);
}

bool TDataCursor::HoldsRecordLock(std::int32_t physicalRecord) const {
  if (RemoteClient() != nullptr) return remoteRecordLocks_.contains(physicalRecord);
  return table_ != nullptr && table_->IsRecordLockedBy(physicalRecord, this);
}

void TDataCursor::LockTable() {
  if (IsRemote()) {
    Remote(REQUEST_LOCKTABLE).LockTable();
    return;
  }
  TDataTable& table = OpenTable();
  if (!LockingActive()) return;
  const bool changed = table.LockTable();
  RefreshAfterLock(changed);
}

void TDataCursor::UnlockTable() {
  if (IsRemote()) {
    Remote(REQUEST_UNLOCKTABLE).UnlockTable();
    return;
  }
  TDataTable& table = OpenTable();
  if (!LockingActive()) return;
  table.UnlockTable();
}

bool TDataCursor::LockSemaphore(std::int32_t number) {
  if (IsRemote()) return Remote(REQUEST_LOCKSEMAPHORE).LockSemaphore(number);
  TDataTable& table = OpenTable();
  if (!LockingActive()) return true;
  return table.LockSemaphore(number);
}

bool TDataCursor::UnlockSemaphore(std::int32_t number) {
  if (IsRemote()) return Remote(REQUEST_UNLOCKSEMAPHORE).UnlockSemaphore(number);
  TDataTable& table = OpenTable();
  if (!LockingActive()) return true;
  return table.UnlockSemaphore(number);
}

std::int64_t TDataCursor::TableSize() {
  if (IsRemote()) return Remote(REQUEST_TABLESIZE).TableSize();
  if (!isOpen_ || table_ == nullptr) return 0;
  TTableLockGuard guard(*table_);
  return table_->GetDataFileSize() + table_->GetIndexFileSize() + table_->GetBlobFileSize();
}

}  // namespace korvel
