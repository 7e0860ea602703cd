#pragma once

// The engine's synchronisation primitives: a re-entrant critical section and a
// manual-reset event with a timed wait.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace korvel {

// A wait of this many milliseconds never times out.
inline constexpr std::uint32_t kInfiniteWait = 0xFFFFFFFFu;

// Outcome of a timed wait. The numbers are the codes callers test for.
enum class TWaitResult : int {
  wrAbandoned = 0,  // never produced by TEvent; kept so the code set is complete
  wrSignalled = 1,
  wrTimeout = 2,
  wrFailed = 3,
};

// Re-entrant mutual exclusion. It also knows its owner, so leaving a section
// the calling thread does not hold is reported instead of corrupting the mutex.
class TCriticalSection {
 public:
  TCriticalSection() = default;
  ~TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter();
  // False when the section is held by another thread; never blocks.
  [[nodiscard]] bool TryEnter();
  // Throws std::logic_error when the calling thread does not hold the section.
  void Leave();

  bool HeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // True while any thread holds the section (a snapshot).
  bool IsHeld() const { return owner_.load(std::memory_order_relaxed) != std::thread::id(); }

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  std::uint32_t depth_ = 0;  // touched only by the owner
};

// Manual-reset event: once set it stays set, releasing every waiter, until
// reset.
class TEvent {
 public:
  explicit TEvent(bool initiallySet = false) : set_(initiallySet) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // Waits until the event is set or `milliseconds` pass (kInfiniteWait: no
  // limit). A wait of 0 only tests the state.
  [[nodiscard]] TWaitResult Wait(std::uint32_t milliseconds);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool set_;
};

}  // namespace korvel
