/*
 * Scans the kernel's syscall record of each other thread and stops at the first futex call on the
 * given address; the answer is a snapshot, so a caller expecting a thread to block asks again.
 */
#include "testing/thread_waits.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvel::testing {

bool ThreadWaitsOn(const void* address) {
  const long self = static_cast<long>(::syscall(SYS_gettid));
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (task.path().filename().string() == std::to_string(self)) continue;
    std::ifstream in(task.path() / "syscall");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "<number> <arg1> <arg2> ...", the arguments in hexadecimal.
    std::istringstream fields(line);
    long number = -1;
    std::string first;
    // A thread outside a syscall reads "running", which fails the numeric parse and is skipped.
    if (!(fields >> number >> first) || number != SYS_futex) continue;
    if (std::stoull(first, nullptr, 16) == wanted) return true;
  }
  return false;
}

}  // namespace korvel::testing
