#include "foundation/locks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace korvel {
namespace {

TEST(Locks, FullLifecycleOnTheHeap) {
  TLock* lock = AllocLock();
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(lock->section.has_value());  // allocated, not yet initialised
  InitLock(lock);
  EnterLock(lock);
  EnterLock(lock);  // re-entrant
  LeaveLock(lock);
  LeaveLock(lock);
  DoneLock(lock);
  FreeLock(lock);
  EXPECT_EQ(lock, nullptr);
  FreeLock(lock);  // a cleared variable is left alone
}

TEST(Locks, FreeLockDeletesASectionStillInitialised) {
  TLock* lock = AllocLock();
  InitLock(lock);
  FreeLock(lock);  // ASan reports a leak or misuse if this goes wrong
  EXPECT_EQ(lock, nullptr);
}

TEST(Locks, MisuseIsAnErrorNotUndefinedBehaviour) {
  TLock lock;
  EXPECT_THROW(EnterLock(&lock), std::logic_error);  // before InitLock
  EXPECT_THROW(LeaveLock(&lock), std::logic_error);
  EXPECT_THROW(EnterLock(nullptr), std::logic_error);
  DoneLock(&lock);  // nothing to delete: no effect
  DoneLock(nullptr);

  InitLock(&lock);
  EXPECT_THROW(InitLock(&lock), std::logic_error);
  EXPECT_THROW(LeaveLock(&lock), std::logic_error);  // not held
  EnterLock(&lock);
  EXPECT_THROW(DoneLock(&lock), std::logic_error);   // still held
  LeaveLock(&lock);
  DoneLock(&lock);
  EXPECT_THROW(EnterLock(&lock), std::logic_error);  // after DoneLock
}

TEST(Locks, GuardLeavesOnEveryPathIncludingExceptions) {
  TLock lock;
  InitLock(&lock);
  try {
    TLockGuard guard(lock);
    TLockGuard nested(&lock);
    throw std::runtime_error("engine error");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.section->IsHeld());
  DoneLock(&lock);
}

TEST(Locks, GuardSerialisesThreads) {
  TLock* lock = AllocLock();
  InitLock(lock);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        TLockGuard guard(lock);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 40000);
  FreeLock(lock);
}

// Two threads taking one pair of locks in opposite orders, many times: with
// the locks entered in argument order this deadlocks within a few rounds.
TEST(Locks, PairGuardTakesOppositeOrdersWithoutDeadlock) {
  TLock a;
  TLock b;
  InitLock(&a);
  InitLock(&b);
  long counter = 0;
  std::thread forward([&] {
    for (int i = 0; i < 20000; ++i) {
      TLockPairGuard guard(a, b);
      ++counter;
    }
  });
  std::thread backward([&] {
    for (int i = 0; i < 20000; ++i) {
      TLockPairGuard guard(b, a);
      ++counter;
    }
  });
  forward.join();
  backward.join();
  EXPECT_EQ(counter, 40000);
  EXPECT_FALSE(a.section->IsHeld());
  EXPECT_FALSE(b.section->IsHeld());
  {
    TLockPairGuard same(a, a);  // one lock named twice
    EXPECT_TRUE(a.section->IsHeld());
  }
  EXPECT_FALSE(a.section->IsHeld());
  DoneLock(&a);
  DoneLock(&b);
}

}  // namespace
}  // namespace korvel
