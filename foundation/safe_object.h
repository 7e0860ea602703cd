#pragma once

// Base of engine objects handed out as handles (sessions, directories,
// cursors, statements, BLOB buffers). Every live object is entered in a
// process-wide registry under a 32-bit id; a handle is checked by looking it up
// there, never by reading the object, so a stale or foreign handle is refused
// without touching freed memory. Handles cross the wire as ids.
//
// Destruction runs the derived destructors before this base's, so an object
// that only left the registry in ~TSafeObject could be found by another thread
// while half destroyed. Owners therefore take the handle out first: call
// ReleaseHandle() before destroying the object, or hold it in a
// TSafeObjectPtr, whose deleter does so. ~TSafeObject releases too, for
// objects whose ids never left their owner's thread.
//
// The registry is split into shards, each with its own lock, so that threads
// creating, releasing and looking up different objects do not wait on one
// another: an id is entered in the shard its low bits choose, an address in
// the shard a hash of it chooses. Ids come from one atomic counter. Whoever
// holds two shards took the lower-numbered first.
//
// Invariants (detail::CheckSafeObjectRegistryInvariants):
//  1. Every registered id lies in 1..2147483647 and sits in its id's shard;
//     every registered address sits in its address's shard.
//  2. The id entries and the address entries mirror each other: id -> object
//     exactly when object -> id (an object enters and leaves both under both
//     shards' locks, so no thread sees one without the other).
//  3. No two live objects share an id (one entry per id).
//  4. The number of registered objects is at most the number of places
//     reserved (objects registered plus those being registered), which is at
//     most 2147483647, so a search for a free id ends.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvel {

class TSafeObject {
 public:
  TSafeObject();
  virtual ~TSafeObject();
  TSafeObject(const TSafeObject&) = delete;
  TSafeObject& operator=(const TSafeObject&) = delete;

  // Never 0; no two live objects share an id. Ids count up to 2147483647 and
  // wrap to 1, skipping ids still live, so they also fit a signed 32-bit field.
  std::uint32_t Id() const { return id_; }

  // Only the pointer value is used, never the object, so this may be asked of
  // any pointer. Note a freed object's address can be taken by a new object;
  // handles that outlive their objects should be kept as ids.
  bool IsValid() const { return IsValidHandle(this); }
  static bool IsValidHandle(const TSafeObject* object);

  // The live object with this id, or nullptr. The registry does not keep the
  // object alive: the caller's own locking must keep it from being destroyed
  // while it is in use.
  static TSafeObject* FromId(std::uint32_t id);
  // FromId narrowed to a class: nullptr also when the object is of another
  // kind, so a statement id cannot pass as a cursor.
  template <class T>
  static T* FromIdAs(std::uint32_t id) {
    return dynamic_cast<T*>(FromId(id));
  }

  // Number of live objects. While other threads create or release objects
  // it is a count taken shard by shard, not an instant's.
  static std::size_t LiveCount();

  // Takes the object out of the registry: from then on IsValid is false and
  // its id finds nothing. Call it before destruction starts; repeating it
  // does nothing.
  void ReleaseHandle();

 private:
  std::uint32_t id_;
};

// Deleter that releases the handle before the object is destroyed.
struct TSafeObjectDeleter {
  void operator()(TSafeObject* object) const {
    if (object == nullptr) return;
    object->ReleaseHandle();
    delete object;
  }
};

template <class T>
using TSafeObjectPtr = std::unique_ptr<T, TSafeObjectDeleter>;

namespace detail {
// Makes the next id handed out the one after `lastId`, to exercise the wrap.
void SetLastSafeObjectIdForTesting(std::uint32_t lastId);
// Checks the registry's invariants under all its locks; throws
// std::logic_error naming the one broken.
void CheckSafeObjectRegistryInvariants();
}  // namespace detail

}  // namespace korvel
