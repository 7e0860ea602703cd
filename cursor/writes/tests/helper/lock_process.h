#pragma once

// The record-lock helper (lock_helper_main.cpp beside this header) started
// with fork and exec, so it shares nothing with the test but the files:
// one command line in, one answer line out.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace korvel::testing {

class LockProcess {
 public:
  LockProcess(const std::string& path, const std::string& table) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      execl(KORVEL_LOCK_HELPER, KORVEL_LOCK_HELPER, path.c_str(), table.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    if (ReadLine() != "ready") throw std::runtime_error("lock helper did not start");
  }
  ~LockProcess() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      int status = 0;
      // End of input ends the helper; it is killed only when it hangs.
      for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  LockProcess(const LockProcess&) = delete;
  LockProcess& operator=(const LockProcess&) = delete;

  // The helper's answer: "ok", "ok <value>" or "error <code>".
  std::string Ask(const std::string& command) {
    const std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("write to lock helper");
    return ReadLine();
  }

 private:
  std::string ReadLine() {
    std::string line;
    for (;;) {
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, 60000) <= 0) throw std::runtime_error("lock helper did not answer");
      char c = 0;
      if (read(out_, &c, 1) != 1) throw std::runtime_error("lock helper ended: " + line);
      if (c == '\n') return line;
      line += c;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace korvel::testing
