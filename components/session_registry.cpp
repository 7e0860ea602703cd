/*
 * Keeps plain session pointers in registration order and hands out automatic numbers, with one
 * mutex over both lists. The bulk operations hold that mutex just while they touch the list and
 * run session code, SetActive or the destructor, after letting it go. Find and At return a bare
 * pointer, and the lock no longer covers the session once they return.
 */
#include "components/session_registry.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include "components/component_text.h"
#include "components/korvel_session.h"

namespace korvel {

void TSessionRegistry::Register(TKORVELSession* session) {
  std::lock_guard guard(lock_);
  if (std::find(sessions_.begin(), sessions_.end(), session) == sessions_.end()) {
    sessions_.push_back(session);
  }
}

void TSessionRegistry::Unregister(TKORVELSession* session) {
  std::lock_guard guard(lock_);
  auto it = std::find(sessions_.begin(), sessions_.end(), session);
  if (it != sessions_.end()) sessions_.erase(it);
}

std::vector<TKORVELSession*> TSessionRegistry::Snapshot() const {
  std::lock_guard guard(lock_);
  return sessions_;
}

void TSessionRegistry::DeactivateAll() {
  // Deactivating runs component code (events, databases closing); it works
  // on a copy so that nothing it does can move the list under the loop.
  std::vector<TKORVELSession*> sessions = Snapshot();
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    bool stillRegistered = false;
    {
      // Switching off one session may destroy another that is still in the copy, so the pointer is
      // looked up by value before it is dereferenced.
      std::lock_guard guard(lock_);
      stillRegistered = std::find(sessions_.begin(), sessions_.end(), *it) != sessions_.end();
    }
    if (stillRegistered) (*it)->SetActive(false);
  }
}

void TSessionRegistry::FreeAll() {
  for (;;) {
    TKORVELSession* last = nullptr;
    {
      std::lock_guard guard(lock_);
      if (sessions_.empty()) return;
      last = sessions_.back();
      // Taken out before the delete, so the destructor's own Unregister finds nothing to erase. A
      // session registered meanwhile is freed by a later pass.
      sessions_.pop_back();
    }
    delete last;
  }
}

TKORVELSession* TSessionRegistry::Find(std::string_view name) const {
  std::lock_guard guard(lock_);
  for (TKORVELSession* session : sessions_) {
    if (SameComponentText(session->SessionName(), name)) return session;
  }
  return nullptr;
}

int TSessionRegistry::Count() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(sessions_.size());
}

TKORVELSession* TSessionRegistry::At(int index) const {
  std::lock_guard guard(lock_);
  if (index < 0 || index >= static_cast<int>(sessions_.size())) {
    throw std::out_of_range("List index out of bounds");
  }
  return sessions_[static_cast<std::size_t>(index)];
}

int TSessionRegistry::AllocAutoNumber() {
  std::lock_guard guard(lock_);
  // With 0, 1 and 2 in use and 1 freed, the next call returns 1 and the one after it 3.
  for (std::size_t i = 0; i < autoNumbers_.size(); ++i) {
    if (!autoNumbers_[i]) {
      autoNumbers_[i] = true;
      return static_cast<int>(i);
    }
  }
  autoNumbers_.push_back(true);
  return static_cast<int>(autoNumbers_.size() - 1);
}

void TSessionRegistry::FreeAutoNumber(int number) {
  if (number < 0) return;
  std::lock_guard guard(lock_);
  // The vector never shrinks, so a number beyond its end was never handed out and is ignored.
  if (static_cast<std::size_t>(number) < autoNumbers_.size()) {
    autoNumbers_[static_cast<std::size_t>(number)] = false;
  }
}

void TSessionRegistry::CheckInvariants() const {
  std::lock_guard guard(lock_);
  std::vector<TKORVELSession*> sorted = sessions_;
  // Sorting the copy brings equal pointers together and leaves the registration order alone.
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    throw std::logic_error("a session is registered twice");
  }
}

}  // namespace korvel
