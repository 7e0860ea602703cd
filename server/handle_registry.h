#pragma once
// The handles one server session has handed to its client. A handle is the
// 32-bit id of an engine object (foundation/safe_object.h); the registry
// remembers which ids this session made and of what kind, so a request that
// names a freed object, an object of another kind, or another session's
// object is refused with 11308 without touching the object.
//
// Invariants (CheckInvariants):
//  1. Every registered id is a live handle (owners unregister before they
//     free the object).
//  2. No id is registered twice (a map).
//  3. Every borrowed id is registered as a cursor; its owner is a
//     registered statement.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/safe_object.h"

namespace korvel {

enum class THandleKind : std::uint8_t { kDirectory = 1, kCursor = 2, kStatement = 3, kBlob = 4 };

// The most handles of one kind a session holds at once (a statement's
// result cursors not counted: they go with their statements). One client
// cannot take the server's memory and files without bound.
inline constexpr std::size_t kMaxHandlesPerKind = 1024;

class THandleRegistry {
 public:
  // A new id past kMaxHandlesPerKind of its kind raises 11012 (too many
  // open files) and registers nothing.
  void Register(const TSafeObject& object, THandleKind kind);
  // Nothing when the id is not registered.
  void Unregister(std::uint32_t id);
  bool Contains(std::uint32_t id, THandleKind kind) const;
  // A cursor that another object owns (a statement's result cursor): the
  // client uses it by its id but its close and free only let go of the id.
  // DropBorrowed forgets every cursor the owner lent, before the owner
  // replaces or frees them.
  void Borrow(const TSafeObject& cursor, std::uint32_t owner);
  void DropBorrowed(std::uint32_t owner);
  bool Borrowed(std::uint32_t id) const;
  // The registered ids of one kind.
  std::vector<std::uint32_t> Ids(THandleKind kind) const;
  std::size_t Count() const;
  void Clear();
  // Forgets every id whose object is gone (a closed directory frees its
  // cursors with it).
  void DropDead();

  // The registered live object of that kind and class, else 11308 naming
  // the server address given.
  template <class T>
  T& Get(std::uint32_t id, THandleKind kind) const {
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    T* object = it != entries_.end() && it->second == kind ? TSafeObject::FromIdAs<T>(id) : nullptr;
    if (object == nullptr) RaiseInvalid();
    return *object;
  }

  void CheckInvariants() const;

 private:
  [[noreturn]] static void RaiseInvalid();

  mutable std::mutex lock_;
  std::map<std::uint32_t, THandleKind> entries_;
  std::map<std::uint32_t, std::uint32_t> borrowed_;  // cursor id -> owner id
};

}  // namespace korvel
