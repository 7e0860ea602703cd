#pragma once

// A periodic timer whose handler runs on a thread of its own. The handler is
// called one full Interval after the timer starts, then one Interval after
// each call returns. A timer runs while Interval > 0, Enabled and a handler
// are all present; any change of them restarts the interval on a new thread.
//
// Stopping is an atomic flag plus a wake-up, and the old thread is joined, so
// once a change or the destructor returns the old handler is no longer
// running and will not be called again. Consequently a thread must not change
// or destroy a timer while holding a lock that the timer's handler takes. The
// handler may itself change or destroy its own timer: that thread cannot join
// itself, so it ends as soon as the handler returns, calls nothing more, and
// is joined by the next change made from another thread or by the
// destructor; a timer destroyed from its own handler leaves the thread to end
// by itself.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/signals.h"

namespace korvel {

class TThreadTimer;

// A notify handler, called with the timer as sender.
using TNotifyEvent = std::function<void(TThreadTimer* sender)>;

// The worker thread of one timer run. It keeps its own copy of the handler and
// interval, so the timer's fields can change (or the timer go away) while it
// is in a handler call.
class TTimerThread {
 public:
  TTimerThread(TThreadTimer* owner, std::int32_t interval, TNotifyEvent handler);
  // Stops the thread and waits for it, except from inside the thread itself.
  ~TTimerThread();
  TTimerThread(const TTimerThread&) = delete;
  TTimerThread& operator=(const TTimerThread&) = delete;

  // Tells the thread to end; it calls no handler after seeing this. Does not
  // wait.
  void RequestStop();
  // RequestStop, then join; from the timer's own thread (a handler stopping its
  // own timer) the thread is detached instead and ends after the handler.
  void Stop();
  bool IsCurrentThread() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  struct TControl {
    std::atomic<bool> stop{false};
    TSignal wake = CreateSignal();
  };

  // The thread's body. It works only on what it was given, never on the
  // TTimerThread, which may be destroyed while a handler runs.
  static void Execute(std::shared_ptr<TControl> control, TThreadTimer* owner,
                      std::uint32_t interval, TNotifyEvent handler);

  std::shared_ptr<TControl> control_;
  std::thread thread_;
};

class TThreadTimer {
 public:
  TThreadTimer() = default;
  // Stops the timer and waits for a handler call still running on another
  // thread.
  ~TThreadTimer();
  TThreadTimer(const TThreadTimer&) = delete;
  TThreadTimer& operator=(const TThreadTimer&) = delete;

  // Milliseconds; 1000 after construction. 0 or less keeps the timer idle.
  std::int32_t Interval() const;
  bool Enabled() const;
  TNotifyEvent OnTimer() const;

  // An unchanged value does nothing; a different one restarts the timer.
  void SetInterval(std::int32_t value);
  void SetEnabled(bool value);
  // Always restarts the timer, even with the same handler (handlers cannot
  // be compared).
  void SetOnTimer(TNotifyEvent handler);

  // True while a timer thread exists (all three conditions hold). A snapshot:
  // while another thread is changing the timer it may read false for a moment.
  bool Running() const;

 private:
  void Rebuild();

  mutable std::mutex mutex_;
  std::int32_t interval_ = 1000;
  TNotifyEvent onTimer_;
  bool enabled_ = false;
  bool destroying_ = false;
  // The thread running the destructor: only from there is a worker found
  // to be the current thread a timer destroyed from its own handler.
  std::thread::id destroyingThread_;
  std::unique_ptr<TTimerThread> thread_;
  // Threads told to stop from inside their own handler. They cannot join
  // themselves, so the next change from another thread, or the destructor,
  // joins them.
  std::vector<std::unique_ptr<TTimerThread>> retired_;
};

}  // namespace korvel
