#pragma once

// Whether a thread of this process is blocked waiting for a given lock
// word, read from /proc/self/task/*/syscall (Linux): a thread waiting for a
// contended mutex sits in futex(2) with the mutex's address as its first
// argument. Tests use it to know that the work they hold up has really
// reached the lock they hold, without a sleep.

namespace korvel::testing {

// True when some thread of this process other than the caller is in a
// futex wait on `address` (a std::mutex or std::recursive_mutex: its
// first word is the futex).
bool ThreadWaitsOn(const void* address);

}  // namespace korvel::testing
