#pragma once

// A lock helper process (helper/lock_helper_main.cpp) of its own, so it shares
// no state with the test, driven line by line.

#include <string>

#include "testing/helper_program.h"
#include "testing/line_process.h"

namespace korvel::testing {

class LockProcess {
 public:
  // mode: "lock" (lock_commands.h) or "directory" (directory_commands.h).
  LockProcess(bool largeFileSupport, int retries, const char* mode = "lock")
      : process_({HelperProgram(KORVEL_SESSION_LOCK_HELPER), largeFileSupport ? "1" : "0",
                  std::to_string(retries), mode},
                 "ready") {}

  void Send(const std::string& command) { process_.Send(command); }
  std::string ReadLine() { return process_.ReadLine(); }
  std::string Run(const std::string& command) { return process_.Ask(command); }
  // SIGKILL, and wait until it is gone.
  void Kill() { process_.Kill(); }

 private:
  LineProcess process_;
};

}  // namespace korvel::testing
