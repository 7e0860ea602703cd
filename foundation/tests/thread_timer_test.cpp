#include "foundation/thread_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Waits for a condition that a timer brings about; the limit only keeps a
// broken timer from hanging the run.
template <class Predicate>
bool WaitUntil(Predicate done) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ThreadTimer, StartsIdleWithItsDefaults) {
  TThreadTimer timer;
  EXPECT_EQ(timer.Interval(), 1000);
  EXPECT_FALSE(timer.Enabled());
  EXPECT_FALSE(timer.OnTimer());
  EXPECT_FALSE(timer.Running());
}

TEST(ThreadTimer, RunsOnlyWithIntervalEnabledAndHandler) {
  std::atomic<int> calls{0};
  TThreadTimer timer;
  timer.SetEnabled(true);
  EXPECT_FALSE(timer.Running());  // no handler
  timer.SetOnTimer([&](TThreadTimer*) { ++calls; });
  EXPECT_TRUE(timer.Running());

  timer.SetInterval(0);
  EXPECT_FALSE(timer.Running());  // interval 0: idle although enabled
  timer.SetInterval(-5);
  EXPECT_FALSE(timer.Running());  // a negative interval is no period either
  timer.SetInterval(1);
  EXPECT_TRUE(timer.Running());
  ASSERT_TRUE(WaitUntil([&] { return calls >= 3; }));

  timer.SetOnTimer(nullptr);
  EXPECT_FALSE(timer.Running());
  const int settled = calls;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, settled);
}

TEST(ThreadTimer, HandlerRunsOnTheTimerThreadWithTheTimerAsSender) {
  TThreadTimer timer;
  std::atomic<TThreadTimer*> sender{nullptr};
  std::atomic<bool> otherThread{false};
  const auto owner = std::this_thread::get_id();
  timer.SetInterval(1);
  timer.SetOnTimer([&](TThreadTimer* s) {
    otherThread = std::this_thread::get_id() != owner;
    sender = s;
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return sender.load() != nullptr; }));
  EXPECT_EQ(sender.load(), &timer);
  EXPECT_TRUE(otherThread);
}

TEST(ThreadTimer, StopsPromptlyFromALongWait) {
  // An hour's interval: these calls return only because a stop wakes the wait.
  auto timer = std::make_unique<TThreadTimer>();
  timer->SetInterval(3600 * 1000);
  timer->SetOnTimer([](TThreadTimer*) { ADD_FAILURE() << "called"; });
  timer->SetEnabled(true);
  ASSERT_TRUE(timer->Running());
  timer->SetEnabled(false);
  EXPECT_FALSE(timer->Running());
  timer->SetEnabled(true);
  timer.reset();
}

// The owner holds data the handler touches; its timer member is destroyed
// first. Any callback after the owner is gone is a use after free for ASan.
struct TPinger {
  std::vector<int> log;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<TThreadTimer> timer = std::make_unique<TThreadTimer>();

  TPinger() {
    timer->SetInterval(1);
    timer->SetOnTimer([this, calls = calls](TThreadTimer*) {
      log.push_back(static_cast<int>(log.size()));
      ++*calls;
    });
    timer->SetEnabled(true);
  }
};

TEST(ThreadTimer, NeverCallsBackAfterItsOwnerIsGone) {
  for (int round = 0; round < 20; ++round) {
    auto pinger = std::make_unique<TPinger>();
    auto calls = pinger->calls;
    ASSERT_TRUE(WaitUntil([&] { return *calls >= 2; }));
    pinger.reset();
    const int atDestruction = *calls;
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(*calls, atDestruction);
  }
}

TEST(ThreadTimer, DestructionWaitsForAHandlerCallInProgress) {
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto timer = std::make_unique<TThreadTimer>();
  timer->SetInterval(1);
  timer->SetOnTimer([&](TThreadTimer*) {
    if (entered.exchange(true)) return;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  timer.reset();
  EXPECT_TRUE(finished);  // joined, not abandoned mid-call
}

// Each timer run has a thread of its own, so a thread-local call counter
// tells whether a change restarted the timer, without looking at the clock.
struct TRunProbe {
  std::mutex mutex;
  std::vector<int> callIndexes;  // the call's index on its own thread, from 1

  TNotifyEvent Handler() {
    return [this](TThreadTimer*) {
      thread_local int callsOnThisThread = 0;
      std::lock_guard<std::mutex> lock(mutex);
      callIndexes.push_back(++callsOnThisThread);
    };
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return callIndexes.size();
  }
  // True when a new run began after the first `mark` calls: only a fresh
  // thread numbers a call 1. The run before must have made a call already.
  bool RestartedAfter(std::size_t mark) {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      for (std::size_t i = mark; i < callIndexes.size(); ++i) {
        if (callIndexes[i] == 1) return true;
      }
      return false;
    });
  }
  // True when the next three calls after `mark` all belong to the same run.
  bool ContinuedAfter(std::size_t mark) {
    if (!WaitUntil([&] { return Count() >= mark + 3; })) return false;
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = mark; i < callIndexes.size(); ++i) {
      if (callIndexes[i] == 1) return false;
    }
    return true;
  }
};

TEST(ThreadTimer, WhichChangesRestartTheInterval) {
  TRunProbe probe;
  TNotifyEvent handler = probe.Handler();
  TThreadTimer timer;
  timer.SetInterval(1);
  timer.SetOnTimer(handler);
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return probe.Count() >= 1; }));

  std::size_t mark = probe.Count();
  timer.SetEnabled(true);  // unchanged: the run continues
  EXPECT_TRUE(probe.ContinuedAfter(mark));

  mark = probe.Count();
  timer.SetInterval(1);  // unchanged: the run continues
  EXPECT_TRUE(probe.ContinuedAfter(mark));

  mark = probe.Count();
  timer.SetOnTimer(handler);  // the same handler still restarts
  EXPECT_TRUE(probe.RestartedAfter(mark));

  mark = probe.Count();
  timer.SetInterval(2);  // a new interval restarts
  EXPECT_TRUE(probe.RestartedAfter(mark));

  mark = probe.Count();
  timer.SetEnabled(false);
  timer.SetEnabled(true);  // re-enabling restarts
  EXPECT_TRUE(probe.RestartedAfter(mark));
}

TEST(ThreadTimer, HandlerMayChangeItsOwnTimer) {
  std::atomic<int> calls{0};
  TThreadTimer timer;
  timer.SetInterval(1);
  timer.SetOnTimer([&](TThreadTimer* self) {
    const int call = ++calls;
    if (call < 5) self->SetInterval(call % 2 + 1);  // restarts from inside
    if (call == 5) self->SetEnabled(false);
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return calls >= 5 && !timer.Running(); }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, 5);
  EXPECT_FALSE(timer.Running());
}

TEST(ThreadTimer, HandlerMayDestroyItsOwnTimer) {
  std::atomic<int> calls{0};
  auto* timer = new TThreadTimer();
  timer->SetInterval(1);
  timer->SetOnTimer([&](TThreadTimer* self) {
    ++calls;
    delete self;  // must neither deadlock nor touch the freed timer afterwards
  });
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return calls >= 1; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, 1);
}

TEST(ThreadTimer, OwnerDestroysWhileHandlerChangesTheTimer) {
  // The handler keeps restarting its own timer and touching its owner's data
  // while the owner thread destroys both; the destructor must still wait for
  // every handler call.
  for (int round = 0; round < 30; ++round) {
    struct TOwner {
      std::mutex mutex;  // a restarted run may overlap the call that restarted it
      std::vector<int> data;
      std::atomic<int> calls{0};
      std::unique_ptr<TThreadTimer> timer = std::make_unique<TThreadTimer>();
    };
    auto owner = std::make_unique<TOwner>();
    TOwner* raw = owner.get();
    raw->timer->SetInterval(1);
    raw->timer->SetOnTimer([raw](TThreadTimer* self) {
      const int call = ++raw->calls;
      self->SetInterval(call % 2 + 1);
      std::this_thread::sleep_for(1ms);
      std::lock_guard<std::mutex> lock(raw->mutex);
      raw->data.push_back(call);  // after the change: the owner must still be alive
    });
    raw->timer->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return raw->calls >= 3; }));
    owner.reset();
  }
}

TEST(ThreadTimer, AnEscapingExceptionEndsTheRunNotTheProcess) {
  std::atomic<int> calls{0};
  TThreadTimer timer;
  timer.SetInterval(1);
  timer.SetOnTimer([&](TThreadTimer*) {
    ++calls;
    throw std::runtime_error("handler failed");
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return calls >= 1; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace korvel
