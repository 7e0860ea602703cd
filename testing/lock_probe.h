#pragma once

// Runs the lock probe (testing/probes/lock_probe.cpp) as a process of its
// own, started with exec so it inherits nothing of the test's in-process
// state: whether it gets a byte range is decided by the OS lock alone.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace korvel::testing {

// The probe's exit codes.
inline constexpr int kProbeLocked = 0;
inline constexpr int kProbeConflict = 1;
inline constexpr int kProbeDenied = 2;
inline constexpr int kProbeOpenFailed = 3;
inline constexpr int kProbeFailed = 4;
// Not the probe's: it did not start, or it was killed.
inline constexpr int kProbeDidNotRun = 100;

struct ProbeRequest {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 1;
  bool readOnly = false;  // open the file for reading only
  bool asNobody = false;  // run as uid/gid 65534 (the test must run as root)
};

// Tries the lock once and returns the probe's exit code.
int RunLockProbe(const ProbeRequest& request);

// A probe that keeps its lock until Release.
class HeldLockProbe {
 public:
  explicit HeldLockProbe(const ProbeRequest& request);
  ~HeldLockProbe();
  HeldLockProbe(const HeldLockProbe&) = delete;
  HeldLockProbe& operator=(const HeldLockProbe&) = delete;

  // True once the probe reports its lock; false when it ended without one
  // (its exit code is then in Release).
  bool Held();
  // Lets the probe go; its exit code.
  int Release();
  // Ends it at once, as a crash would; its locks go with it.
  void Kill();

 private:
  int Reap();

  pid_t pid_ = -1;
  int toProbe_ = -1;
  int fromProbe_ = -1;
  int exitCode_ = -1;
};

}  // namespace korvel::testing
