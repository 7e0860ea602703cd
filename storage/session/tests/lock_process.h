#pragma once

// A lock helper process (helper/lock_helper_main.cpp), started with fork and
// exec so it shares no state with the test, driven line by line over pipes.
// Every read waits at most a few seconds, so a stuck helper fails the test
// instead of hanging it.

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
  // mode: "lock" (lock_commands.h) or "directory" (directory_commands.h).
  LockProcess(bool largeFileSupport, int retries, const char* mode = "lock") {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    const std::string lfs = largeFileSupport ? "1" : "0";
    const std::string tries = std::to_string(retries);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      execl(KORVEL_SESSION_LOCK_HELPER, KORVEL_SESSION_LOCK_HELPER, lfs.c_str(), tries.c_str(),
            mode, static_cast<char*>(nullptr));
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
      // Closing stdin ends it; a helper that does not end within ~5 s is killed.
      for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(10000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  LockProcess(const LockProcess&) = delete;
  LockProcess& operator=(const LockProcess&) = delete;

  void Send(const std::string& command) {
    const std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("write to lock helper");
    }
  }
  std::string ReadLine() {
    std::string line;
    for (;;) {
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, 10000) <= 0) throw std::runtime_error("lock helper did not answer");
      char c = 0;
      if (read(out_, &c, 1) != 1) throw std::runtime_error("lock helper ended");
      if (c == '\n') return line;
      line += c;
    }
  }
  std::string Run(const std::string& command) {
    Send(command);
    return ReadLine();
  }
  // SIGKILL, and wait until it is gone.
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace korvel::testing
