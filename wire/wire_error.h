#pragma once

// The one exception of the wire layer. It sits below the engine, so it
// carries the engine error code that the session or the server raises for
// it (15002 for a parameter or payload that overruns its frame or does not
// inflate, 11276 for a frame that is not one).

#include <stdexcept>
#include <string>

#include "foundation/error_codes.h"

namespace korvel::wire {

class EWireError : public std::runtime_error {
 public:
  EWireError(ErrorCode code, const std::string& what) : std::runtime_error(what), code_(code) {}
  ErrorCode Code() const noexcept { return code_; }

 private:
  ErrorCode code_;
};

[[noreturn]] inline void ThrowOverrun(const std::string& what) {
  throw EWireError(KORVEL_UNCOMPRESS, what);
}

[[noreturn]] inline void ThrowBadFrame(const std::string& what) {
  throw EWireError(KORVEL_REMOTECOMMLOST, what);
}

}  // namespace korvel::wire
