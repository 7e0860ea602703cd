#pragma once

// TComponent: the owner tree and free notification of the framework.
//
// Invariants (CheckInvariants):
//  1. Every owned component names this component as its owner, and a
//     component appears at most once in its owner's list.
//  2. Free notification is mutual: a is in b's list exactly when b is in a's.
//  3. No component is in its own free-notification list.
//
// Destruction order: a component marks itself destroying, tells everyone in
// its free-notification list that it goes (Notification with opRemove),
// destroys what it owns, then leaves its owner (which notifies the owner and
// the owner's other components). C++ destroys derived parts first, so a
// derived class whose teardown needs its own Notification while children go
// calls Destroying() and DestroyComponents() at the top of its destructor.

#include <string>
#include <vector>

namespace korvel {

enum class TOperation { opInsert, opRemove };

class TComponent {
 public:
  explicit TComponent(TComponent* owner);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  virtual void SetName(const std::string& name) { name_ = name; }

  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const;
  // Takes `component` into this component's ownership (leaving its old
  // owner first) and notifies with opInsert.
  void InsertComponent(TComponent* component);
  // Gives up ownership without destroying; notifies with opRemove.
  void RemoveComponent(TComponent* component);
  // Destroys every owned component, last first.
  void DestroyComponents();

  // Asks to be told (Notification opRemove) when `component` goes, and
  // tells `component` the same about this one.
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);

  // Marks this component and everything it owns as being destroyed.
  void Destroying();
  bool IsDestroying() const { return destroying_; }

  void CheckInvariants() const;

 protected:
  // Called when a component is inserted into or removed from this one's
  // ownership, or when a component this one asked about goes away. The
  // default passes opRemove on to the owned components.
  virtual void Notification(TComponent* component, TOperation operation);

 private:
  TComponent* owner_ = nullptr;
  std::string name_;
  std::vector<TComponent*> components_;
  std::vector<TComponent*> freeNotifies_;
  bool destroying_ = false;
};

}  // namespace korvel
