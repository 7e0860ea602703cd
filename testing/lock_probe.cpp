/*
 * Starts the probe program with pipes on its stdin and stdout and turns the way it ends into an
 * exit code. A granted lock lasts until the probe's stdin ends, so Release closes toProbe_ before
 * it reaps, while Kill sends SIGKILL first. Reap stores the code, and later calls return it
 * without waiting again.
 */
#include "testing/lock_probe.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace korvel::testing {

namespace {

// Forks and execs the probe with its stdin and stdout on pipes; the pid.
pid_t Start(const ProbeRequest& request, bool hold, int* toProbe, int* fromProbe) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps a second probe from inheriting the write end of the first one's stdin, which
  // would hold that lock past Release.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  const std::string offset = std::to_string(request.offset);
  const std::string length = std::to_string(request.length);
  std::vector<const char*> args = {KORVEL_LOCK_PROBE, request.path.c_str(),
                                   request.readOnly ? "read" : "write", offset.c_str(),
                                   length.c_str()};
  if (hold) args.push_back("hold");
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0) ::_exit(101);
    // The groups are changed before the user, because setuid gives up the right to change them.
    if (request.asNobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(102);
    }
    ::execv(args[0], const_cast<char* const*>(args.data()));
    ::_exit(103);
  }
  ::close(in[0]);
  ::close(out[1]);
  *toProbe = in[1];
  *fromProbe = out[0];
  return pid;
}

// The child's own failures, 101 to 103, and death by a signal become 100; the probe's codes 0 to 5
// pass through.
int ExitCodeOf(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) < kProbeDidNotRun) return WEXITSTATUS(status);
  return kProbeDidNotRun;
}

}  // namespace

int RunLockProbe(const ProbeRequest& request) {
  HeldLockProbe probe(request);
  return probe.Release();
}

HeldLockProbe::HeldLockProbe(const ProbeRequest& request) {
  pid_ = Start(request, true, &toProbe_, &fromProbe_);
}

HeldLockProbe::~HeldLockProbe() {
  if (pid_ > 0) Kill();
  if (toProbe_ >= 0) ::close(toProbe_);
  if (fromProbe_ >= 0) ::close(fromProbe_);
}

// A refused probe exits without writing, so the read meets end of file and the line stays empty.
// The line is consumed, so only one call can return true.
bool HeldLockProbe::Held() {
  std::string line;
  char byte;
  while (line.size() < 5 && ::read(fromProbe_, &byte, 1) == 1) line += byte;
  return line == "held\n";
}

int HeldLockProbe::Release() {
  if (toProbe_ >= 0) {
    ::close(toProbe_);
    toProbe_ = -1;
  }
  return Reap();
}

void HeldLockProbe::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  Reap();
}

int HeldLockProbe::Reap() {
  if (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) std::abort();
    exitCode_ = ExitCodeOf(status);
    pid_ = -1;
  }
  return exitCode_;
}

}  // namespace korvel::testing
