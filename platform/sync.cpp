/*
 * Builds the critical section from a recursive mutex with an owner id and a depth counter that
 * change only while the mutex is held, and the event from a flag guarded by a mutex and announced
 * through a condition variable.
 */
#include "platform/sync.h"

#include <chrono>
#include <stdexcept>

namespace korvel {

void TCriticalSection::Enter() {
  mutex_.lock();
  if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool TCriticalSection::TryEnter() {
  if (!mutex_.try_lock()) return false;
  if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

void TCriticalSection::Leave() {
  // Unlocking a mutex this thread does not own is undefined; refuse it.
  if (!HeldByCurrentThread()) {
    throw std::logic_error("critical section left by a thread that does not hold it");
  }
  // The owner is cleared only at the outermost Leave, and before the unlock; done afterwards, it
  // could wipe the id of a thread that had just entered.
  if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

void TEvent::Set() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void TEvent::Reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  set_ = false;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return set_;
}

TWaitResult TEvent::Wait(std::uint32_t milliseconds) {
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    if (milliseconds == kInfiniteWait) {
      // The predicate is tested before sleeping and after each wake-up, so an earlier Set and
      // spurious wake-ups are both handled.
      changed_.wait(lock, [this] { return set_; });
      return TWaitResult::wrSignalled;
    }
    // A steady deadline: wall-clock changes neither shorten nor stretch the wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return changed_.wait_until(lock, deadline, [this] { return set_; })
               ? TWaitResult::wrSignalled
               : TWaitResult::wrTimeout;
  } catch (const std::system_error&) {
    return TWaitResult::wrFailed;
  }
}

}  // namespace korvel
