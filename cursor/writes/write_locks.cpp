#include "cursor/writes/write_locks.h"

#include "cursor/core/data_cursor.h"

namespace korvel {

bool CursorLocks(const TDataCursor& cursor) {
  // The cursor's one locking rule; a cursor without a table (a remote one)
  // has its locks taken by its server.
  return cursor.TakesLocks(cursor.Table() != nullptr);
}

TWriteLockScope::TWriteLockScope(TDataCursor& cursor) : cursor_(cursor) {
  cursor_.BeginWriteLock();
  held_ = true;
}

TWriteLockScope::~TWriteLockScope() {
  if (!held_) return;
  try {
    cursor_.EndWriteLock();
  } catch (...) {
    // Only reached while another failure is on its way out.
  }
}

void TWriteLockScope::Release() {
  if (!held_) return;
  held_ = false;
  cursor_.EndWriteLock();
}

void TRecordLockScope::Lock(std::int32_t n) {
  if (record_ != 0 || !CursorLocks(cursor_)) return;
  // Held by this cursor already (its edit took it); held by another owner,
  // LockRecord refuses with 10258.
  if (cursor_.HoldsRecordLock(n)) return;
  cursor_.LockRecord(n);
  // Under a table lock no record lock is taken, and none is to be released.
  if (cursor_.HoldsRecordLock(n)) record_ = n;
}

void TRecordLockScope::LockNewSlot(std::int32_t n) {
  if (cursor_.InTransaction()) return;
  Lock(n);
}

void TRecordLockScope::Release() {
  if (record_ == 0) return;
  const std::int32_t n = record_;
  record_ = 0;
  cursor_.UnlockRecord(n, true);
}

TRecordLockScope::~TRecordLockScope() {
  try {
    Release();
  } catch (...) {
    // Only reached while another failure is on its way out.
  }
}

}  // namespace korvel
