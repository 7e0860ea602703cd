/*
 * Runs scheduled events through a real TDataServer whose time comes from a fake clock. A test
 * installs a handler on the engine, adds an event and asks the server to check its schedule; the
 * handler runs on an event thread, and the test then reads the stored event and the recorded log.
 * The cases cover runs that complete, do not complete, throw, overlap a later check or are still
 * going when the server is destroyed.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "foundation/date_time.h"
#include "server/data_server.h"
#include "server/tests/server_test_support.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using testing::FakeClock;
using testing::FakeListeners;
using testing::RecordingEngine;

const std::int32_t kMonday = static_cast<std::int32_t>(DayNumberFromCivil(2026, 12, 14));

class ServerEventThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    TServerSettings settings;
    settings.ConfigFileName = dir_.file("server.scf");
    server_ = std::make_unique<TDataServer>(log_.engine, settings, FakeListeners(),
                                            clock_.Function());
  }
  // The window runs from 9:00 to 17:00, so the clock's first time, 10:00, lies inside it. A failed
  // ASSERT here leaves this helper, not the calling test.
  void AddEvent(const std::string& name, std::uint8_t kind) {
    TConfigEvent e;
    e.Kind = kind;
    e.StartDate = DateTimeFromParts(kMonday - 10, 0);
    e.EndDate = DateTimeFromParts(kMonday + 10, 0);
    e.StartTime = 9.0 / 24;
    e.EndTime = 17.0 / 24;
    e.Interval = 1;
    ASSERT_TRUE(server_->Configuration().AddEvent(name, e));
  }
  TConfigEvent Event(const std::string& name) {
    TConfigEvent e;
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(server_->Configuration().GetEvent(name, e));
    return e;
  }
  // The wait lets a test read its counters without a lock. A handler that blocks until the test
  // releases it would hang here.
  void Check() {
    server_->CheckScheduledEvents();
    server_->WaitForScheduledEvents();
  }

  testing::TempDir dir_;
  RecordingEngine log_;
  FakeClock clock_{DateTimeFromParts(kMonday, 10 * 3600 * 1000)};
  // Declared last so that it is destroyed first, while the engine, clock and directory still
  // exist.
  std::unique_ptr<TDataServer> server_;
};

TEST_F(ServerEventThreads, CompletedRunStampsTheScheduledStart) {
  int runs = 0;
  log_.engine.SetServerScheduledEventHandler([&](const std::string& name, bool& completed) {
    EXPECT_EQ(name, "Nightly");
    ++runs;
    completed = true;
  });
  AddEvent("Nightly", ekDaily);
  Check();
  EXPECT_EQ(runs, 1);
  // The stamp is the window's start, 9:00, although the run happened at 10:00.
  EXPECT_EQ(Event("Nightly").LastRun, DateTimeFromParts(kMonday, 9 * 3600 * 1000));
  EXPECT_FALSE(Event("Nightly").Running);
  EXPECT_EQ(log_.Count("Scheduled event Nightly started"), 1);
  EXPECT_EQ(log_.Count("Scheduled event Nightly completed"), 1);
  for (const auto& r : log_.Records()) EXPECT_EQ(r.Category, lcScheduledEvent);
  clock_.Advance(60);
  Check();
  EXPECT_EQ(runs, 1) << "a daily event runs once a day";
  // Now 10:01 on the next day, inside the window again.
  clock_.Advance(86400);
  Check();
  EXPECT_EQ(runs, 2);
}

TEST_F(ServerEventThreads, IncompleteRunIsDueAgain) {
  int runs = 0;
  // The handler leaves the flag alone, which must count as not completed.
  log_.engine.SetServerScheduledEventHandler([&](const std::string&, bool&) { ++runs; });
  AddEvent("Once", ekOnce);
  Check();
  EXPECT_EQ(Event("Once").LastRun, 0);
  EXPECT_EQ(log_.Count("Scheduled event Once did not complete"), 1);
  EXPECT_EQ(log_.Records().back().Kind, lkWarning);
  clock_.Advance(60);
  Check();
  EXPECT_EQ(runs, 2);
}

TEST_F(ServerEventThreads, FailingRunIsLoggedAndLeavesTheLastRun) {
  struct NotStd {};
  int calls = 0;
  log_.engine.SetServerScheduledEventHandler([&](const std::string&, bool& completed) {
    // Set before the throw, to show that an exception outweighs a reported completion.
    completed = true;
    if (++calls == 1) throw std::runtime_error("disk full");
    throw NotStd{};
  });
  AddEvent("Once", ekOnce);
  Check();
  EXPECT_EQ(log_.Count("Scheduled event Once error [disk full]"), 1);
  EXPECT_EQ(Event("Once").LastRun, 0);
  EXPECT_FALSE(Event("Once").Running);
  clock_.Advance(60);
  Check();  // an exception of no standard class does not end the process
  EXPECT_EQ(log_.Count("Scheduled event Once error [unknown exception]"), 1);
  EXPECT_FALSE(Event("Once").Running);
}

TEST_F(ServerEventThreads, RunningEventIsNotStartedTwice) {
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  int started = 0;
  log_.engine.SetServerScheduledEventHandler([&](const std::string&, bool& completed) {
    std::unique_lock guard(lock);
    ++started;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
    completed = false;
  });
  AddEvent("Hourly", ekHourly);
  // Not Check(), whose wait would never end while the handler is held.
  server_->CheckScheduledEvents();
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return started == 1; });
  }
  EXPECT_TRUE(Event("Hourly").Running);
  for (int i = 0; i < 3; ++i) {
    // The checks fall at 11:00, 12:00 and 13:00, all inside the window, so the run in progress is
    // what holds the event back.
    clock_.Advance(3600);
    server_->CheckScheduledEvents();
  }
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(started, 1);
    release = true;
    changed.notify_all();
  }
  // The handler uses this test's locals, so its thread must finish before they go out of scope.
  server_->WaitForScheduledEvents();
  EXPECT_FALSE(Event("Hourly").Running);
}

// The server goes away while an event runs: the destructor waits for the
// event thread before anything is freed (ASan/TSan would see a use after
// free otherwise).
TEST_F(ServerEventThreads, DestructionJoinsARunningEvent) {
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false;
  log_.engine.SetServerScheduledEventHandler([&](const std::string&, bool& completed) {
    {
      std::lock_guard guard(lock);
      inside = true;
    }
    changed.notify_all();
    completed = true;
  });
  AddEvent("Once", ekOnce);
  server_->CheckScheduledEvents();
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return inside; });
  }
  // The handler may still be returning at this point; the completion record is looked for after
  // the destructor is done.
  server_.reset();
  EXPECT_GE(log_.Count("Scheduled event Once completed"), 1);
}

}  // namespace
}  // namespace korvel
