/*
 * Keeps a session's handles in two maps under one mutex: every id with its kind, and for lent
 * cursors also the owner's id. A borrowed cursor stands in both, so removals have to keep the maps
 * in step. The mutex is not recursive, so a method holding it must not call another that locks.
 */
#include "server/handle_registry.h"

#include <stdexcept>
#include <string>

#include "foundation/error_codes.h"
#include "storage/engine/engine_error.h"

namespace korvel {

void THandleRegistry::Register(const TSafeObject& object, THandleKind kind) {
  std::lock_guard guard(lock_);
  // Registering a known id again skips the limit and only overwrites its kind.
  if (entries_.count(object.Id()) == 0) {
    // Borrowed cursors are their statements' and go with them.
    std::size_t held = 0;
    for (const auto& [id, entryKind] : entries_) {
      held += entryKind == kind && borrowed_.count(id) == 0 ? 1 : 0;
    }
    // Checked before the insert: with 1023 held the next one fits, with 1024 it is refused and the
    // maps stay unchanged.
    if (held >= kMaxHandlesPerKind) {
      TErrorContext context;
      context.DetailText = "more than " + std::to_string(kMaxHandlesPerKind) +
                           " open handles of one kind in a session";
      throw EKORVELEngineError(KORVEL_OSEMFILE, context);
    }
  }
  entries_[object.Id()] = kind;
}

void THandleRegistry::Unregister(std::uint32_t id) {
  std::lock_guard guard(lock_);
  // Erasing an owner leaves the cursors it lent registered; DropBorrowed removes those.
  entries_.erase(id);
  borrowed_.erase(id);
}

void THandleRegistry::Borrow(const TSafeObject& cursor, std::uint32_t owner) {
  std::lock_guard guard(lock_);
  // Written directly rather than through Register, so lending a cursor never meets the limit.
  entries_[cursor.Id()] = THandleKind::kCursor;
  borrowed_[cursor.Id()] = owner;
}

void THandleRegistry::DropBorrowed(std::uint32_t owner) {
  std::lock_guard guard(lock_);
  for (auto it = borrowed_.begin(); it != borrowed_.end();) {
    if (it->second == owner) {
      entries_.erase(it->first);
      // erase returns the next entry, so only the other branch advances the iterator.
      it = borrowed_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::uint32_t> THandleRegistry::Ids(THandleKind kind) const {
  std::lock_guard guard(lock_);
  // A copy in ascending id order, so the caller can unregister ids while walking it.
  std::vector<std::uint32_t> ids;
  for (const auto& [id, entry] : entries_) {
    if (entry == kind) ids.push_back(id);
  }
  return ids;
}

bool THandleRegistry::Borrowed(std::uint32_t id) const {
  std::lock_guard guard(lock_);
  return borrowed_.contains(id);
}

bool THandleRegistry::Contains(std::uint32_t id, THandleKind kind) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(id);
  // A matching entry is not enough, as the object may have been freed while its id was still
  // registered.
  return it != entries_.end() && it->second == kind && TSafeObject::FromId(id) != nullptr;
}

std::size_t THandleRegistry::Count() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

void THandleRegistry::Clear() {
  std::lock_guard guard(lock_);
  entries_.clear();
  borrowed_.clear();
}

void THandleRegistry::DropDead() {
  std::lock_guard guard(lock_);
  std::erase_if(entries_, [](const auto& entry) { return TSafeObject::FromId(entry.first) == nullptr; });
  // Must follow the purge above, because a loan is dropped when its cursor's id is no longer in
  // entries_.
  std::erase_if(borrowed_, [this](const auto& entry) { return !entries_.contains(entry.first); });
}

void THandleRegistry::RaiseInvalid() {
  throw EKORVELEngineError(KORVEL_REMOTEINVREQUEST, TErrorContext{});
}

void THandleRegistry::CheckInvariants() const {
  std::lock_guard guard(lock_);
  for (const auto& [id, kind] : entries_) {
    if (id == 0 || TSafeObject::FromId(id) == nullptr) {
      throw std::logic_error("handles: 1: a registered handle is not live");
    }
    (void)kind;
  }
  // Both ends of a loan are checked: the lent id must be a cursor and the owner a statement.
  for (const auto& [id, owner] : borrowed_) {
    auto cursor = entries_.find(id);
    auto statement = entries_.find(owner);
    if (cursor == entries_.end() || cursor->second != THandleKind::kCursor ||
        statement == entries_.end() || statement->second != THandleKind::kStatement) {
      throw std::logic_error("handles: 3: a borrowed cursor without its owner");
    }
  }
}

}  // namespace korvel
