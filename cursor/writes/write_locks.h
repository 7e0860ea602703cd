#pragma once

// The locks a record write holds, as scopes that release on every exit:
// the table's write bracket (which, for a local table outside a
// transaction, also takes the slot write lock in the lock file) and one
// record lock.
//
// A cursor that does not lock takes neither: the cursor's own operations do
// nothing then. A record lock is taken only when this cursor does not hold
// it already (a pessimistic edit took it when the edit began); a lock held
// by another cursor or process refuses the write with 10258. The scope
// releases only a lock it took.

#include <cstdint>

namespace korvel {

class TDataCursor;

// The session's lock protocols.
inline constexpr std::uint8_t kPessimisticLocking = 0;
inline constexpr std::uint8_t kOptimisticLocking = 1;

class TWriteLockScope {
 public:
  explicit TWriteLockScope(TDataCursor& cursor);
  ~TWriteLockScope();
  TWriteLockScope(const TWriteLockScope&) = delete;
  TWriteLockScope& operator=(const TWriteLockScope&) = delete;
  // Ends the bracket now (its failure is raised); the destructor then does
  // nothing.
  void Release();

 private:
  TDataCursor& cursor_;
  bool held_ = false;
};

class TRecordLockScope {
 public:
  explicit TRecordLockScope(TDataCursor& cursor) : cursor_(cursor) {}
  ~TRecordLockScope();
  TRecordLockScope(const TRecordLockScope&) = delete;
  TRecordLockScope& operator=(const TRecordLockScope&) = delete;
  // Locks record n unless the cursor does not lock or holds the lock
  // already. 10258 when another owner holds it (beyond the retries, for
  // another process).
  void Lock(std::int32_t n);
  // The lock of the slot an append is about to take. Inside a transaction
  // none: the slot is seen by no other process before the commit publishes
  // it, and no other process may write until then; outside one the slot is
  // locked as any record (another process's table lock holds the append
  // back).
  void LockNewSlot(std::int32_t n);
  // Releases the lock this scope took (nothing otherwise).
  void Release();
  bool Took() const { return record_ != 0; }

 private:
  TDataCursor& cursor_;
  std::int32_t record_ = 0;
};

// Whether the cursor takes locks at all (local, locking, not exclusive, the
// table writable on disk).
bool CursorLocks(const TDataCursor& cursor);

}  // namespace korvel
