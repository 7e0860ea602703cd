/*
 * Finds helper programs from the running executable's own location, whatever the working
 * directory.
 */
#include "testing/helper_program.h"

#include <filesystem>
#include <stdexcept>

namespace korvel::testing {

std::string HelperProgram(const char* fromTestProgram) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("the test program's own path is unknown: " + ec.message());
  // From /b/tests/t, "../srv/s" becomes /b/srv/s; the folding is purely textual.
  return (self.parent_path() / fromTestProgram).lexically_normal().string();
}

}  // namespace korvel::testing
