#include "foundation/thread_timer.h"

#include <utility>

namespace korvel {

TTimerThread::TTimerThread(TThreadTimer* owner, std::int32_t interval, TNotifyEvent handler)
    : control_(std::make_shared<TControl>()),
      thread_(&TTimerThread::Execute, control_, owner, static_cast<std::uint32_t>(interval),
              std::move(handler)) {}

TTimerThread::~TTimerThread() { Stop(); }

void TTimerThread::RequestStop() {
  // The flag, not the signal, is what the thread trusts: a wake-up that lands
  // between a timed-out wait and the handler call cannot be lost.
  control_->stop.store(true, std::memory_order_release);
  SetSignal(control_->wake);
}

void TTimerThread::Stop() {
  RequestStop();
  if (!thread_.joinable()) return;
  if (IsCurrentThread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void TTimerThread::Execute(std::shared_ptr<TControl> control, TThreadTimer* owner,
                           std::uint32_t interval, TNotifyEvent handler) {
  for (;;) {
    const int outcome = WaitSignal(control->wake, interval);
    if (control->stop.load(std::memory_order_acquire)) return;
    // Signalled without a stop cannot happen; a failed wait ends the thread
    // rather than calling the handler in a tight loop.
    if (outcome != kWaitTimeout) return;
    try {
      handler(owner);
    } catch (...) {
      // An escaping exception would end the process; it ends this timer run.
      return;
    }
  }
}

TThreadTimer::~TThreadTimer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    destroying_ = true;
    destroyingThread_ = std::this_thread::get_id();
    enabled_ = false;
  }
  Rebuild();
}

std::int32_t TThreadTimer::Interval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return interval_;
}

bool TThreadTimer::Enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

TNotifyEvent TThreadTimer::OnTimer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return onTimer_;
}

bool TThreadTimer::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_ != nullptr;
}

void TThreadTimer::SetInterval(std::int32_t value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value == interval_) return;
    interval_ = value;
  }
  Rebuild();
}

void TThreadTimer::SetEnabled(bool value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value == enabled_) return;
    enabled_ = value;
  }
  Rebuild();
}

void TThreadTimer::SetOnTimer(TNotifyEvent handler) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    onTimer_ = std::move(handler);
  }
  Rebuild();
}

void TThreadTimer::Rebuild() {
  // Stop every thread of this timer, then join the stopped ones with the mutex
  // released: a handler may be waiting for the mutex in a setter of its own.
  std::vector<std::unique_ptr<TTimerThread>> joining;
  std::unique_ptr<TTimerThread> own;  // the calling thread, if it is a timer thread
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_) retired_.push_back(std::move(thread_));
    std::vector<std::unique_ptr<TTimerThread>> keep;
    for (auto& worker : retired_) {
      worker->RequestStop();
      if (!worker->IsCurrentThread()) {
        joining.push_back(std::move(worker));
      } else if (destroying_ && destroyingThread_ == std::this_thread::get_id()) {
        own = std::move(worker);  // destroyed from its own handler: detached below
      } else {
        // Still inside its handler: stays listed, so whoever destroys the timer
        // waits for that handler to return. That includes a handler changing
        // its timer while another thread is already in the destructor: that
        // destructor has yet to list the workers and must find this one.
        keep.push_back(std::move(worker));
      }
    }
    retired_ = std::move(keep);
  }
  joining.clear();  // joins
  own.reset();      // detaches

  std::lock_guard<std::mutex> lock(mutex_);
  if (!destroying_ && !thread_ && interval_ > 0 && enabled_ && onTimer_) {
    thread_ = std::make_unique<TTimerThread>(this, interval_, onTimer_);
  }
}

}  // namespace korvel
