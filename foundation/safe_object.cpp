#include "foundation/safe_object.h"

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "foundation/ordered_keys.h"

namespace korvel {

namespace {

constexpr std::uint32_t kHighestId = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

struct TSafeObjectRegistry {
  std::shared_mutex mutex;
  std::unordered_map<std::uint32_t, TSafeObject*> byId;
  std::unordered_map<const TSafeObject*, std::uint32_t> byObject;
  std::int32_t lastId = 0;
};

// Never destroyed: objects with static storage may still be destroyed after
// any registry with static storage would have been.
TSafeObjectRegistry& Registry() {
  static TSafeObjectRegistry* registry = new TSafeObjectRegistry();
  return *registry;
}

}  // namespace

TSafeObject::TSafeObject() {
  TSafeObjectRegistry& registry = Registry();
  std::unique_lock<std::shared_mutex> lock(registry.mutex);
  if (registry.byId.size() >= kHighestId) throw std::runtime_error("no free object id");
  // The registry holds fewer ids than exist, so this ends.
  std::int32_t candidate = registry.lastId;
  do {
    candidate = NextId(candidate);
  } while (registry.byId.count(static_cast<std::uint32_t>(candidate)) != 0);
  id_ = static_cast<std::uint32_t>(candidate);
  registry.byId.emplace(id_, this);
  try {
    registry.byObject.emplace(this, id_);
  } catch (...) {
    registry.byId.erase(id_);
    throw;
  }
  registry.lastId = candidate;
}

TSafeObject::~TSafeObject() { ReleaseHandle(); }

void TSafeObject::ReleaseHandle() {
  TSafeObjectRegistry& registry = Registry();
  std::unique_lock<std::shared_mutex> lock(registry.mutex);
  // Once released, the id may belong to a newer object after a wrap.
  auto found = registry.byId.find(id_);
  if (found != registry.byId.end() && found->second == this) registry.byId.erase(found);
  registry.byObject.erase(this);
}

bool TSafeObject::IsValidHandle(const TSafeObject* object) {
  if (object == nullptr) return false;
  TSafeObjectRegistry& registry = Registry();
  std::shared_lock<std::shared_mutex> lock(registry.mutex);
  return registry.byObject.count(object) != 0;
}

TSafeObject* TSafeObject::FromId(std::uint32_t id) {
  if (id == 0) return nullptr;
  TSafeObjectRegistry& registry = Registry();
  std::shared_lock<std::shared_mutex> lock(registry.mutex);
  auto found = registry.byId.find(id);
  return found == registry.byId.end() ? nullptr : found->second;
}

std::size_t TSafeObject::LiveCount() {
  TSafeObjectRegistry& registry = Registry();
  std::shared_lock<std::shared_mutex> lock(registry.mutex);
  return registry.byId.size();
}

namespace detail {
void SetLastSafeObjectIdForTesting(std::uint32_t lastId) {
  TSafeObjectRegistry& registry = Registry();
  std::unique_lock<std::shared_mutex> lock(registry.mutex);
  registry.lastId = static_cast<std::int32_t>(lastId > kHighestId ? kHighestId : lastId);
}
}  // namespace detail

}  // namespace korvel
