/*
 * Runs a callback in a forked child under another user id and returns its status.
 */
#include "testing/other_user.h"

#include <sys/wait.h>
#include <unistd.h>

namespace korvel::testing {

int RunAsNobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Group first: after setuid the right to change it is gone.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace korvel::testing
