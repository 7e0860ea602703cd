// The cursor's side of the table's shared state: change detection, the
// table-slot read and write brackets around every read and write, record,
// table and semaphore locks, flushing and the table's size.
//
// A cursor that does not lock (work cursors of optimise, copy and alter,
// exclusive cursors, tables read-only on disk) takes no lock of any kind:
// every lock operation does nothing and the read-lock test answers false.

#include "cursor/core/data_cursor.h"
#include "cursor/core/cursor_table_side.h"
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
  side_->Resync();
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
  side_->FlushBuffers(flags);
}

void TDataCursor::FlushOSBuffers() {
  side_->FlushOSBuffers();
}

// ---- Locks.

void TDataCursor::LockRecord(std::int32_t physicalRecord) {
  side_->LockRecord(physicalRecord);
}

void TDataCursor::UnlockRecord(std::int32_t physicalRecord, bool localOnly) {
  side_->UnlockRecord(physicalRecord, localOnly);
}

bool TDataCursor::HoldsRecordLock(std::int32_t physicalRecord) const {
  return side_->HoldsRecordLock(physicalRecord);
}

void TDataCursor::LockTable() {
  side_->LockTable();
}

void TDataCursor::UnlockTable() {
  side_->UnlockTable();
}

bool TDataCursor::LockSemaphore(std::int32_t number) {
  return side_->LockSemaphore(number);
}

bool TDataCursor::UnlockSemaphore(std::int32_t number) {
  return side_->UnlockSemaphore(number);
}

std::int64_t TDataCursor::TableSize() {
  return side_->TableSize();
}

}  // namespace korvel
