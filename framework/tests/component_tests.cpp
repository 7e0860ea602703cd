/*
 * Tests component ownership, free notifications and teardown through a probe that logs its
 * notifications and its destruction. The destruction log lives outside the probes, so it can be
 * read after they are gone. Where probes are local variables, the log is declared before them and
 * therefore outlives them. Fixed scenarios check order and counts, and a randomized test then
 * checks consistency across many tree shapes.
 */
#include "framework/component.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace korvel {
namespace {

// Records every notification it gets and a shared log of destructions.
class TProbe : public TComponent {
 public:
  TProbe(TComponent* owner, std::vector<const TComponent*>* destroyed)
      : TComponent(owner), destroyed_(destroyed) {}
  // Logs in the derived destructor body, which runs before the base class destructor; that is why
  // an owner appears ahead of its components.
  ~TProbe() override { destroyed_->push_back(this); }

  std::vector<std::pair<const TComponent*, TOperation>> seen;

 protected:
  void Notification(TComponent* component, TOperation operation) override {
    seen.emplace_back(component, operation);
    // Passing the call on keeps the base class's own handling in place while the probe records.
    TComponent::Notification(component, operation);
  }

 private:
  std::vector<const TComponent*>* destroyed_;
};

TEST(Component, OwnerFreesWhatItOwnsLastFirst) {
  std::vector<const TComponent*> destroyed;
  auto* root = new TProbe(nullptr, &destroyed);
  auto* a = new TProbe(root, &destroyed);
  auto* b = new TProbe(root, &destroyed);
  auto* aChild = new TProbe(a, &destroyed);
  EXPECT_EQ(root->ComponentCount(), 2);
  EXPECT_EQ(aChild->Owner(), a);
  EXPECT_EQ(root->Components(0), a);
  EXPECT_EQ(root->Components(1), b);
  // Both ends of the range are tried, just below 0 and at the count, and then a component that
  // owns nothing.
  EXPECT_THROW((void)root->Components(-1), std::out_of_range);
  EXPECT_THROW((void)root->Components(2), std::out_of_range);
  EXPECT_THROW((void)aChild->Components(0), std::out_of_range);
  root->CheckInvariants();
  delete root;
  // An assertion that stops the test, because the lines below index into the log.
  ASSERT_EQ(destroyed.size(), 4u);
  // Each destructor body runs before its owned components go.
  EXPECT_EQ(destroyed[0], root);
  EXPECT_EQ(destroyed[1], b);
  EXPECT_EQ(destroyed[2], a);
  EXPECT_EQ(destroyed[3], aChild);
}

TEST(Component, FreeNotificationTellsTheOtherSideOnce) {
  std::vector<const TComponent*> destroyed;
  TProbe watcher(nullptr, &destroyed);
  auto* watched = new TProbe(nullptr, &destroyed);
  watcher.FreeNotification(watched);
  // Registering the same pair twice is deliberate: the count below must still be 1.
  watcher.FreeNotification(watched);
  watcher.CheckInvariants();
  watched->CheckInvariants();
  delete watched;
  int removes = 0;
  for (auto& [who, op] : watcher.seen) {
    if (who == watched && op == TOperation::opRemove) ++removes;
  }
  EXPECT_EQ(removes, 1);
  watcher.CheckInvariants();
}

TEST(Component, RemovedFreeNotificationIsSilent) {
  std::vector<const TComponent*> destroyed;
  TProbe watcher(nullptr, &destroyed);
  auto* watched = new TProbe(nullptr, &destroyed);
  watcher.FreeNotification(watched);
  watcher.RemoveFreeNotification(watched);
  delete watched;
  // Neither probe owns the other, so the cancelled registration was the only link that could have
  // brought a notification.
  EXPECT_TRUE(watcher.seen.empty());
}

TEST(Component, DestroyingFlagReachesOwnedComponentsBeforeTheyGo) {
  struct TFlagProbe : TComponent {
    TFlagProbe(TComponent* owner, bool* sawDestroying) : TComponent(owner), sawDestroying_(sawDestroying) {}
    // Reads the owner's flag while the owned component is being destroyed. The result starts as
    // false, so the test also fails if this destructor never runs.
    ~TFlagProbe() override { *sawDestroying_ = Owner() == nullptr || Owner()->IsDestroying(); }
    bool* sawDestroying_;
  };
  bool saw = false;
  auto* root = new TComponent(nullptr);
  new TFlagProbe(root, &saw);
  EXPECT_FALSE(root->IsDestroying());
  delete root;
  EXPECT_TRUE(saw);
}

TEST(Component, InsertMovesOwnershipAndNotifiesBothOwners) {
  std::vector<const TComponent*> destroyed;
  TProbe first(nullptr, &destroyed);
  TProbe second(nullptr, &destroyed);
  auto* item = new TProbe(&first, &destroyed);
  second.InsertComponent(item);
  EXPECT_EQ(item->Owner(), &second);
  EXPECT_EQ(first.ComponentCount(), 0);
  // Guards the call to back on the next line, which needs a non-empty vector.
  ASSERT_FALSE(first.seen.empty());
  // Only the latest entry is compared, so earlier notifications don't matter. The cast gives the
  // pair the same type as the recorded one.
  EXPECT_EQ(first.seen.back(), std::make_pair(static_cast<const TComponent*>(item), TOperation::opRemove));
  EXPECT_EQ(second.seen.back(), std::make_pair(static_cast<const TComponent*>(item), TOperation::opInsert));
  first.CheckInvariants();
  // The item is not deleted here, since it now belongs to the second probe and goes with it.
  second.CheckInvariants();
}

// Random trees with random free notifications: deleting components in any
// order never leaves a dangling entry (ASan would report it) and every
// survivor's lists stay consistent.
TEST(Component, RandomTreesTearDownCleanly) {
  // The fixed seed makes each run repeat the same sequence, so a failure can be reproduced.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<const TComponent*> destroyed;
    std::vector<TProbe*> all;
    auto* root = new TProbe(nullptr, &destroyed);
    all.push_back(root);
    for (int i = 0; i < 12; ++i) {
      // Owners are picked among components that already exist, so the result is a tree under the
      // root, without cycles.
      TProbe* owner = all[random() % all.size()];
      all.push_back(new TProbe(owner, &destroyed));
    }
    for (int i = 0; i < 10; ++i) {
      // The two picks are independent, so a component may be paired with itself, with its owner,
      // or with the same partner again.
      all[random() % all.size()]->FreeNotification(all[random() % all.size()]);
    }
    // Delete a random non-root component (and with it its subtree).
    TProbe* victim = all[1 + random() % (all.size() - 1)];
    delete victim;
    std::vector<TProbe*> alive;
    for (TProbe* p : all) {
      bool gone = false;
      // Compares addresses only; a destroyed probe must not be dereferenced.
      for (const TComponent* d : destroyed) gone = gone || d == p;
      if (!gone) alive.push_back(p);
    }
    for (TProbe* p : alive) p->CheckInvariants();
    delete root;
    // The root and its 12 descendants must give 13 log entries, whichever deletion took them.
    EXPECT_EQ(destroyed.size(), all.size());
  }
}

}  // namespace
}  // namespace korvel
