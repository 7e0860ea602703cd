#pragma once

// The engine component's list of session components and the numbers of
// the automatic session names, under one lock.
//
// Invariants (CheckInvariants):
//  1. A session appears at most once in the list.
//  2. An automatic number is marked used at most once (a bit set).
//
// Sessions are not owned: they register at construction and unregister at
// destruction. FreeAll takes the last session out under the lock and frees
// it outside, so a destructor that unregisters again never waits on the
// lock held by the loop, and the loop never walks a list that shrinks
// under it.

#include <mutex>
#include <string_view>
#include <vector>

namespace korvel {

class TKORVELSession;

class TSessionRegistry {
 public:
  void Register(TKORVELSession* session);
  void Unregister(TKORVELSession* session);
  // Active false on every session, the last first.
  void DeactivateAll();
  // Frees every session, the last first, until none is left.
  void FreeAll();
  // The first session whose SessionName equals the name ignoring case.
  TKORVELSession* Find(std::string_view name) const;
  int Count() const;
  TKORVELSession* At(int index) const;

  // The lowest free number, now marked used.
  int AllocAutoNumber();
  // A negative number is ignored.
  void FreeAutoNumber(int number);

  void CheckInvariants() const;

 private:
  std::vector<TKORVELSession*> Snapshot() const;

  mutable std::recursive_mutex lock_;
  std::vector<TKORVELSession*> sessions_;
  std::vector<bool> autoNumbers_;
};

}  // namespace korvel
