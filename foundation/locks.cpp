/*
 * Puts a critical section behind separate allocate, initialise, enter, leave, delete and free
 * steps. Entering and leaving go through LiveSection, which throws when there is no section, while
 * DoneLock and FreeLock accept that state. TLockPairGuard builds on the same calls.
 */
#include "foundation/locks.h"

#include <functional>
#include <stdexcept>

#include "foundation/buffers.h"

namespace korvel {

namespace {

TCriticalSection& LiveSection(TLock* lock) {
  if (lock == nullptr || !lock->section) {
    throw std::logic_error("lock used before InitLock");
  }
  return *lock->section;
}

}  // namespace

TLock* AllocLock() { return new TLock(); }

void InitLock(TLock* lock) {
  if (lock == nullptr) throw std::logic_error("InitLock on no lock");
  if (lock->section) throw std::logic_error("InitLock on a lock already initialised");
  lock->section.emplace();
}

void EnterLock(TLock* lock) { LiveSection(lock).Enter(); }

void LeaveLock(TLock* lock) { LiveSection(lock).Leave(); }

void DoneLock(TLock* lock) {
  if (lock == nullptr || !lock->section) return;
  if (lock->section->IsHeld()) throw std::logic_error("DoneLock on a lock still held");
  lock->section.reset();
}

void FreeLock(TLock*& lock) {
  if (lock == nullptr) return;
  DoneLock(lock);
  FreeAndClear(lock);
}

// std::less gives a total order even for unrelated pointers. upper_ is worked out from lower_, so
// lower_ must stay declared first.
TLockPairGuard::TLockPairGuard(TLock& first, TLock& second)
    : lower_(std::less<TLock*>()(&second, &first) ? &second : &first),
      upper_(lower_ == &first ? &second : &first) {
  EnterLock(lower_);
  try {
    EnterLock(upper_);  // re-entrant, so the same lock twice is fine
  } catch (...) {
    // The destructor does not run when a constructor throws, so the first lock must be released
    // here.
    LeaveLock(lower_);
    throw;
  }
}

TLockPairGuard::~TLockPairGuard() {
  LeaveLock(upper_);
  LeaveLock(lower_);
}

}  // namespace korvel
