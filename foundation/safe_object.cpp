#include "foundation/safe_object.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "foundation/ordered_keys.h"

namespace korvel {

namespace {

constexpr std::uint32_t kHighestId = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

// A power of two: a shard is chosen by masking. More shards than cores, so
// that threads working on objects of their own rarely meet; few enough that
// the invariant check can hold them all (ThreadSanitizer follows at most 64
// locks held by one thread).
constexpr std::size_t kShardCount = 32;
constexpr std::size_t kShardMask = kShardCount - 1;

// Holds the ids whose low bits choose it and the addresses whose hash
// does. On a cache line of its own: a lock taken by one core must not
// invalidate its neighbours' lines.
struct alignas(64) TShard {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::uint32_t, TSafeObject*> byId;
  std::unordered_map<const TSafeObject*, std::uint32_t> byObject;
};

struct TSafeObjectRegistry {
  std::array<TShard, kShardCount> shards;
  alignas(64) std::atomic<std::int32_t> lastId{0};
  // Objects registered plus those being registered: bounds the id search.
  alignas(64) std::atomic<std::uint32_t> reserved{0};
};

// Never destroyed: objects with static storage may still be destroyed after
// any registry with static storage would have been.
TSafeObjectRegistry& Registry() {
  static TSafeObjectRegistry* registry = new TSafeObjectRegistry();
  return *registry;
}

std::size_t IdShardOf(std::uint32_t id) { return id & kShardMask; }

// Objects are aligned, so the low bits of an address say little: a
// multiplicative hash spreads them over the shards.
std::size_t AddressShardOf(const TSafeObject* object) {
  const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
  return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 59) & kShardMask;
}

// Advances the shared counter, wrapping past 2147483647 to 1, and returns
// the id it moved to.
std::uint32_t TakeNextCandidate(std::atomic<std::int32_t>& lastId) {
  std::int32_t last = lastId.load(std::memory_order_relaxed);
  std::int32_t next = NextId(last);
  while (!lastId.compare_exchange_weak(last, next, std::memory_order_relaxed)) next = NextId(last);
  return static_cast<std::uint32_t>(next);
}

// The shards of an id and of an address, both locked for writing, the
// lower-numbered first (the order every holder of two or more shards takes).
class TPairLock {
 public:
  TPairLock(TSafeObjectRegistry& registry, std::size_t idShard, std::size_t addressShard)
      : idShard_(registry.shards[idShard]), addressShard_(registry.shards[addressShard]) {
    if (idShard == addressShard) {
      first_ = std::unique_lock<std::shared_mutex>(idShard_.mutex);
    } else {
      first_ = std::unique_lock<std::shared_mutex>(registry.shards[std::min(idShard, addressShard)].mutex);
      second_ = std::unique_lock<std::shared_mutex>(registry.shards[std::max(idShard, addressShard)].mutex);
    }
  }
  TShard& Ids() { return idShard_; }
  TShard& Addresses() { return addressShard_; }

 private:
  TShard& idShard_;
  TShard& addressShard_;
  std::unique_lock<std::shared_mutex> first_;
  std::unique_lock<std::shared_mutex> second_;
};

}  // namespace

TSafeObject::TSafeObject() {
  TSafeObjectRegistry& registry = Registry();
  // With fewer places reserved than ids exist, the search below ends.
  if (registry.reserved.fetch_add(1, std::memory_order_relaxed) >= kHighestId) {
    registry.reserved.fetch_sub(1, std::memory_order_relaxed);
    throw std::runtime_error("no free object id");
  }
  try {
    for (;;) {
      const std::uint32_t candidate = TakeNextCandidate(registry.lastId);
      TPairLock lock(registry, IdShardOf(candidate), AddressShardOf(this));
      if (lock.Ids().byId.count(candidate) != 0) continue;  // still live: skip it
      lock.Ids().byId.emplace(candidate, this);
      try {
        lock.Addresses().byObject[this] = candidate;
      } catch (...) {
        lock.Ids().byId.erase(candidate);
        throw;
      }
      id_ = candidate;
      return;
    }
  } catch (...) {
    registry.reserved.fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
}

TSafeObject::~TSafeObject() { ReleaseHandle(); }

void TSafeObject::ReleaseHandle() {
  TSafeObjectRegistry& registry = Registry();
  TPairLock lock(registry, IdShardOf(id_), AddressShardOf(this));
  // Once released, the id may belong to a newer object after a wrap.
  auto found = lock.Ids().byId.find(id_);
  if (found == lock.Ids().byId.end() || found->second != this) return;
  lock.Ids().byId.erase(found);
  lock.Addresses().byObject.erase(this);
  registry.reserved.fetch_sub(1, std::memory_order_relaxed);
}

bool TSafeObject::IsValidHandle(const TSafeObject* object) {
  if (object == nullptr) return false;
  const TShard& shard = Registry().shards[AddressShardOf(object)];
  std::shared_lock<std::shared_mutex> lock(shard.mutex);
  return shard.byObject.count(object) != 0;
}

TSafeObject* TSafeObject::FromId(std::uint32_t id) {
  if (id == 0) return nullptr;
  const TShard& shard = Registry().shards[IdShardOf(id)];
  std::shared_lock<std::shared_mutex> lock(shard.mutex);
  auto found = shard.byId.find(id);
  return found == shard.byId.end() ? nullptr : found->second;
}

std::size_t TSafeObject::LiveCount() {
  std::size_t count = 0;
  for (const TShard& shard : Registry().shards) {
    std::shared_lock<std::shared_mutex> lock(shard.mutex);
    count += shard.byId.size();
  }
  return count;
}

namespace detail {

void SetLastSafeObjectIdForTesting(std::uint32_t lastId) {
  Registry().lastId.store(static_cast<std::int32_t>(lastId > kHighestId ? kHighestId : lastId));
}

void CheckSafeObjectRegistryInvariants() {
  TSafeObjectRegistry& registry = Registry();
  // All shards in ascending order, as every holder of two takes them.
  std::array<std::shared_lock<std::shared_mutex>, kShardCount> locks;
  for (std::size_t i = 0; i < kShardCount; ++i) {
    locks[i] = std::shared_lock<std::shared_mutex>(registry.shards[i].mutex);
  }
  const auto fail = [](const std::string& what) { throw std::logic_error("safe object registry: " + what); };
  std::size_t idEntries = 0;
  std::size_t addressEntries = 0;
  for (std::size_t i = 0; i < kShardCount; ++i) {
    for (const auto& [id, object] : registry.shards[i].byId) {
      if (id == 0 || id > kHighestId) fail("1: id out of range");
      if (IdShardOf(id) != i) fail("1: id in another shard");
      const auto& mirror = registry.shards[AddressShardOf(object)].byObject;
      auto found = mirror.find(object);
      if (found == mirror.end() || found->second != id) fail("2: id without its address");
      ++idEntries;
    }
    for (const auto& [object, id] : registry.shards[i].byObject) {
      if (AddressShardOf(object) != i) fail("1: address in another shard");
      const auto& mirror = registry.shards[IdShardOf(id)].byId;
      auto found = mirror.find(id);
      if (found == mirror.end() || found->second != object) fail("2: address without its id");
      ++addressEntries;
    }
  }
  // 3 holds by construction of a map keyed by id; 2 makes the address side
  // agree with it.
  if (idEntries != addressEntries) fail("3: an object under two ids");
  const std::uint32_t reserved = registry.reserved.load(std::memory_order_relaxed);
  if (reserved < idEntries || reserved > kHighestId) fail("4: reservations");
}

}  // namespace detail

}  // namespace korvel
