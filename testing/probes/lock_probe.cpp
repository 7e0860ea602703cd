// A process of its own that opens a file through the platform layer and
// tries to lock one byte range, so that tests see what another process sees:
// only the OS lock can refuse it here, never a list inherited from the test.
//
//   lock_probe <path> <read|write> <offset> <length> [hold]
//
// Exit code: 0 locked, 1 held by someone else, 2 access denied, 3 the open
// failed, 4 another failure, 5 bad arguments. With "hold" a granted lock is
// kept: the probe writes "held\n" to stdout and exits (0) once its stdin
// reaches its end, so the test decides how long the lock stays.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/last_error.h"

namespace {

bool ParseNumber(const char* text, std::uint64_t* value) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = parsed;
  return true;
}

int CodeOfLastError() {
  switch (korvel::platform::GetLastOsError()) {
    case korvel::platform::kErrorLockViolation:
      return 1;
    case korvel::platform::kErrorAccessDenied:
      return 2;
    default:
      return 4;
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace platform = korvel::platform;
  if (argc != 5 && argc != 6) return 5;
  const std::string mode = argv[2];
  if (mode != "read" && mode != "write") return 5;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  if (!ParseNumber(argv[3], &offset) || !ParseNumber(argv[4], &length)) return 5;
  const bool hold = argc == 6;
  if (hold && std::strcmp(argv[5], "hold") != 0) return 5;

  const platform::FileHandle handle = platform::CreateFile(
      argv[1], mode == "read" ? platform::FileAccess::kRead : platform::FileAccess::kReadWrite,
      platform::FileShare::kReadWrite, platform::FileDisposition::kOpenExisting, 0);
  if (handle == platform::kInvalidFileHandle) return 3;
  if (!platform::LockFile(handle, offset, length)) return CodeOfLastError();
  if (hold) {
    static const char kHeld[] = "held\n";
    if (::write(STDOUT_FILENO, kHeld, sizeof kHeld - 1) != static_cast<ssize_t>(sizeof kHeld - 1)) {
      return 4;
    }
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
  }
  if (!platform::UnlockFile(handle, offset, length)) return 4;
  if (!platform::CloseHandle(handle)) return 4;
  return 0;
}
