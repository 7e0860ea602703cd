/*
 * Maintains a tree of components through raw pointers, in which an owner deletes what it still
 * owns, plus mutual links between components that want to hear of each other's end. Both kinds of
 * link are undone before the memory goes, and removal notices travel through Notification down the
 * owned tree. Handlers may free other components meanwhile, so the loops that call them work from
 * a copy or reread the live list.
 */
#include "framework/component.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace korvel {

namespace {

bool Contains(const std::vector<TComponent*>& list, const TComponent* item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A missing item is no error, which lets RemoveFreeNotification be called for components that were
// never linked.
void Erase(std::vector<TComponent*>& list, const TComponent* item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
}

}  // namespace

TComponent::TComponent(TComponent* owner) {
  // The owner's opInsert notice is sent before the derived constructors have run, so its handler
  // can use only the TComponent part.
  if (owner != nullptr) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  Destroying();
  // Tell the components that asked; each entry is taken out before the call
  // so that a handler freeing further components cannot disturb the walk.
  while (!freeNotifies_.empty()) {
    TComponent* other = freeNotifies_.back();
    freeNotifies_.pop_back();
    // The return link goes before the call, because an override of Notification need not reach the
    // base version that would drop it.
    Erase(other->freeNotifies_, this);
    other->Notification(this, TOperation::opRemove);
  }
  DestroyComponents();
  if (owner_ != nullptr) owner_->RemoveComponent(this);
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount()) throw std::out_of_range("List index out of bounds");
  return components_[static_cast<std::size_t>(index)];
}

void TComponent::InsertComponent(TComponent* component) {
  if (component == nullptr || component == this) return;
  if (component->owner_ == this) return;
  if (component->owner_ != nullptr) component->owner_->RemoveComponent(component);
  components_.push_back(component);
  // Set before the notice, so a handler already sees the component as owned.
  component->owner_ = this;
  Notification(component, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  if (component == nullptr || component->owner_ != this) return;
  // Sent while the component is still listed and names this owner; the links are cut afterwards.
  Notification(component, TOperation::opRemove);
  Erase(components_, component);
  component->owner_ = nullptr;
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* child = components_.back();
    // The child's destructor leaves this owner; take it out first so that a
    // failure to do so can never free it twice.
    components_.pop_back();
    // Without an owner the child's destructor skips RemoveComponent, so the notice below is not
    // sent a second time.
    child->owner_ = nullptr;
    Notification(child, TOperation::opRemove);
    // Whatever is still owned here must have been created with new.
    delete child;
  }
}

void TComponent::FreeNotification(TComponent* component) {
  if (component == nullptr || component == this) return;
  if (!Contains(freeNotifies_, component)) freeNotifies_.push_back(component);
  if (!Contains(component->freeNotifies_, this)) component->freeNotifies_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (component == nullptr) return;
  Erase(freeNotifies_, component);
  Erase(component->freeNotifies_, this);
}

void TComponent::Destroying() {
  // Ends the repeated walk when a derived destructor has already called this before the base one
  // does.
  if (destroying_) return;
  destroying_ = true;
  for (TComponent* child : components_) child->Destroying();
}

void TComponent::Notification(TComponent* component, TOperation operation) {
  if (operation != TOperation::opRemove || component == nullptr) return;
  // This reads the departing component's own list, so the notice must be sent while that object
  // still exists.
  RemoveFreeNotification(component);
  // Copy: a handler may free components of this list.
  std::vector<TComponent*> children = components_;
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    // The live list is checked before the pointer is used: with children A, B, C, if C's handler
    // frees B, B has left components_ and is skipped.
    if (*it != component && Contains(components_, *it)) (*it)->Notification(component, operation);
  }
}

void TComponent::CheckInvariants() const {
  for (std::size_t i = 0; i < components_.size(); ++i) {
    if (components_[i]->owner_ != this) throw std::logic_error("owned component names another owner");
    for (std::size_t j = i + 1; j < components_.size(); ++j) {
      if (components_[i] == components_[j]) throw std::logic_error("component owned twice");
    }
  }
  for (const TComponent* other : freeNotifies_) {
    if (other == this) throw std::logic_error("component in its own notification list");
    if (!Contains(other->freeNotifies_, this)) throw std::logic_error("free notification is not mutual");
  }
}

}  // namespace korvel
