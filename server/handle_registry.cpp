#include "server/handle_registry.h"

#include <stdexcept>

#include "foundation/error_codes.h"
#include "storage/engine/engine_error.h"

namespace korvel {

void THandleRegistry::Register(const TSafeObject& object, THandleKind kind) {
  std::lock_guard guard(lock_);
  entries_[object.Id()] = kind;
}

void THandleRegistry::Unregister(std::uint32_t id) {
  std::lock_guard guard(lock_);
  entries_.erase(id);
}

bool THandleRegistry::Contains(std::uint32_t id, THandleKind kind) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second == kind && TSafeObject::FromId(id) != nullptr;
}

std::size_t THandleRegistry::Count() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

void THandleRegistry::Clear() {
  std::lock_guard guard(lock_);
  entries_.clear();
}

void THandleRegistry::DropDead() {
  std::lock_guard guard(lock_);
  std::erase_if(entries_, [](const auto& entry) { return TSafeObject::FromId(entry.first) == nullptr; });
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
}

}  // namespace korvel
