#pragma once

// A helper program started with fork and exec, so it shares nothing with the
// test but the files, and driven over pipes: one command line in, one answer
// line out. Every read waits at most `answerWait`, so a stuck helper fails the
// test instead of hanging it; closing its input ends it, and one that does not
// end within about five seconds is killed.
//
// Invariants:
// 1. While the process runs, pid_ > 0 and in_/out_ are the open ends of its
//    stdin/stdout pipes; after Kill, pid_ is -1 and the destructor waits for
//    nothing.
// 2. The child holds no end of the test's other pipes (all are O_CLOEXEC).

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvel::testing {

class LineProcess {
 public:
  // argv[0] is the program's path. Waits for the helper's first line and
  // throws unless it is `firstLine` (empty: no greeting expected).
  LineProcess(const std::vector<std::string>& argv, const std::string& firstLine,
              std::chrono::seconds answerWait = std::chrono::seconds(60));
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  void Send(const std::string& command);
  std::string ReadLine();
  // Send, then the answer line.
  std::string Ask(const std::string& command) {
    Send(command);
    return ReadLine();
  }
  // SIGKILL, and wait until it is gone.
  void Kill();
  // SIGTERM, so that it ends as it would be told to in use; SIGKILL when it
  // has not ended within `wait`. Its exit status, or -1 when it had to be
  // killed (or was gone already).
  int Stop(std::chrono::seconds wait = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::chrono::seconds answerWait_;
};

}  // namespace korvel::testing
