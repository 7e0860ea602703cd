#include "foundation/locks.h"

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

}  // namespace korvel
