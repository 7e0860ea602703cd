/*
 * Checks a re-entrant lock and a manual-reset event, using real threads wherever ownership or
 * waking matters. The lock counts nested entries of its owner and is free again after as many
 * leaves; the event stays set until it is reset. Results written by a thread are read after its
 * join, which makes plain variables sufficient.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvel {
namespace {

TEST(CriticalSection, ReentrantForOwnerAndExclusiveAcrossThreads) {
  TCriticalSection section;
  section.Enter();
  section.Enter();
  EXPECT_TRUE(section.HeldByCurrentThread());

  bool otherGotIt = true;
  // The attempt needs a second thread, because the owner would simply enter one level deeper.
  std::thread other([&] { otherGotIt = section.TryEnter(); });
  other.join();
  EXPECT_FALSE(otherGotIt);

  section.Leave();
  EXPECT_TRUE(section.HeldByCurrentThread());  // one level still held
  section.Leave();
  EXPECT_FALSE(section.IsHeld());

  std::thread again([&] {
    otherGotIt = section.TryEnter();
    // The lock must be left by the thread that entered it; the main thread could not do it after
    // the join.
    if (otherGotIt) section.Leave();
  });
  again.join();
  EXPECT_TRUE(otherGotIt);
}

TEST(CriticalSection, LeaveWithoutHoldingIsRefused) {
  TCriticalSection section;
  EXPECT_THROW(section.Leave(), std::logic_error);

  section.Enter();
  bool refused = false;
  std::thread other([&] {
    // Caught inside the thread, since an exception that escapes a thread function ends the
    // process.
    try {
      section.Leave();
    } catch (const std::logic_error&) {
      refused = true;
    }
  });
  other.join();
  EXPECT_TRUE(refused);
  // The refused leave must not have taken away the owner's level.
  EXPECT_TRUE(section.HeldByCurrentThread());
  section.Leave();
}

TEST(CriticalSection, GuardsAPlainCounterUnderContention) {
  TCriticalSection section;
  // Deliberately not atomic: without exclusion, increments would be lost and the sum would fall
  // short of 4 * 20000 = 80000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        section.Enter();
        section.Enter();  // nested, as engine code re-enters its own locks
        ++counter;
        section.Leave();
        section.Leave();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);
}

TEST(Event, ZeroWaitTestsTheStateAndStaysSetUntilReset) {
  TEvent event;
  EXPECT_FALSE(event.IsSet());
  EXPECT_EQ(event.Wait(0), TWaitResult::wrTimeout);
  event.Set();
  EXPECT_EQ(event.Wait(0), TWaitResult::wrSignalled);
  EXPECT_EQ(event.Wait(0), TWaitResult::wrSignalled);  // manual reset: still set
  event.Reset();
  EXPECT_EQ(event.Wait(0), TWaitResult::wrTimeout);
  EXPECT_EQ(event.Wait(5), TWaitResult::wrTimeout);

  TEvent initially(true);
  EXPECT_EQ(initially.Wait(0), TWaitResult::wrSignalled);
}

TEST(Event, SetReleasesEveryWaiter) {
  TEvent event;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int t = 0; t < 4; ++t) {
    waiters.emplace_back([&] {
      if (event.Wait(kInfiniteWait) == TWaitResult::wrSignalled) ++released;
    });
  }
  // Some waiters may not have reached Wait yet. They still get through, because the event stays
  // set.
  event.Set();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 4);
}

TEST(Event, TimedWaitEndsWhenSetFromAnotherThread) {
  TEvent event;
  std::thread setter([&] { event.Set(); });
  // An hour: the test only finishes because the set wakes the wait.
  EXPECT_EQ(event.Wait(3600 * 1000), TWaitResult::wrSignalled);
  setter.join();
}

}  // namespace
}  // namespace korvel
