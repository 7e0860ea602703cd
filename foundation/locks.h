#pragma once

// The engine's critical-section lock: a record that is allocated, initialised,
// entered and left, deleted and freed in separate steps, because the objects
// that own one do those steps at different times. New code takes a lock with
// TLockGuard so it is left on every path.

#include <optional>

#include "platform/sync.h"

namespace korvel {

// One critical section. Usable on the heap (AllocLock / FreeLock) or as a
// member; either way InitLock must run before the first EnterLock.
struct TLock {
  std::optional<TCriticalSection> section;
};

// A new, uninitialised lock record owned by the caller.
TLock* AllocLock();
// Initialises the critical section; a second InitLock on a live lock throws
// std::logic_error rather than resetting a section someone may hold.
void InitLock(TLock* lock);
// Enters the section; re-entrant for the owning thread. A null or uninitialised
// lock throws std::logic_error.
void EnterLock(TLock* lock);
// Leaves the section. Throws std::logic_error for a null or uninitialised lock
// or when the calling thread does not hold it.
void LeaveLock(TLock* lock);
// Deletes the critical section. Nothing happens for a null or uninitialised
// lock; a section still held throws std::logic_error (destroying a held mutex
// would corrupt whoever holds it).
void DoneLock(TLock* lock);
// Deletes the section if still initialised, frees the record and clears the
// variable.
void FreeLock(TLock*& lock);

// Holds a lock for the lifetime of the guard.
class TLockGuard {
 public:
  explicit TLockGuard(TLock* lock) : lock_(lock) { EnterLock(lock_); }
  explicit TLockGuard(TLock& lock) : TLockGuard(&lock) {}
  ~TLockGuard() { LeaveLock(lock_); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TLock* lock_;
};

// Holds two locks for the lifetime of the guard, always entering the one at
// the lower address first, so two threads that name the same pair in
// opposite orders cannot deadlock. The two may be one lock.
class TLockPairGuard {
 public:
  TLockPairGuard(TLock& first, TLock& second);
  ~TLockPairGuard();
  TLockPairGuard(const TLockPairGuard&) = delete;
  TLockPairGuard& operator=(const TLockPairGuard&) = delete;

 private:
  TLock* lower_;
  TLock* upper_;
};

}  // namespace korvel
