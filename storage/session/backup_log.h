#pragma once

// The log line a backup or restore ends with when it fails, whichever side
// ran it.

#include <exception>
#include <string>
#include <string_view>

#include "storage/engine/engine_error.h"

namespace korvel {

// "Error during <what> of database <location> - <the error's message>".
inline std::string BackupFailureLine(std::string_view what, const std::string& location,
                                     const std::exception_ptr& error) {
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    message = caught.what();
  } catch (...) {
    message = FormatEngineErrorText(KORVEL_OSUNKNOWN, {});
  }
  return "Error during " + std::string(what) + " of database " + location + " - " + message;
}

}  // namespace korvel
