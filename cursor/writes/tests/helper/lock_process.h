#pragma once

// The record-lock helper (lock_helper_main.cpp beside this header) as a
// process of its own: it shares nothing with the test but the files.

#include <string>

#include "testing/helper_program.h"
#include "testing/line_process.h"

namespace korvel::testing {

class LockProcess {
 public:
  LockProcess(const std::string& path, const std::string& table)
      : process_({HelperProgram(KORVEL_LOCK_HELPER), path, table}, "ready") {}

  // The helper's answer: "ok", "ok <value>" or "error <code>".
  std::string Ask(const std::string& command) { return process_.Ask(command); }

 private:
  LineProcess process_;
};

}  // namespace korvel::testing
