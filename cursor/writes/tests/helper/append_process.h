#pragma once

// An append helper (append_helper_main.cpp beside this header) started with
// fork and exec, so it shares nothing with the test but the files: it
// appends records to a table when told "go", reporting "at <k>" as it goes
// and "done <n>" or "error ..." at the end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "testing/helper_program.h"

namespace korvel::testing {

class AppendProcess {
 public:
  // perTransaction > 0: the helper appends in transactions of that many rows.
  AppendProcess(const std::string& path, const std::string& table, std::int32_t first,
                std::int32_t count, std::int32_t perTransaction = 0) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    const std::string from = std::to_string(first);
    const std::string many = std::to_string(count);
    const std::string batch = std::to_string(perTransaction);
    const std::string program = HelperProgram(KORVEL_APPEND_HELPER);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      execl(program.c_str(), program.c_str(), path.c_str(), table.c_str(), from.c_str(),
            many.c_str(), batch.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    if (ReadLine() != "ready") throw std::runtime_error("append helper did not start");
  }
  ~AppendProcess() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  AppendProcess(const AppendProcess&) = delete;
  AppendProcess& operator=(const AppendProcess&) = delete;

  void Go() {
    if (write(in_, "go\n", 3) != 3) throw std::runtime_error("write to append helper");
  }
  std::string ReadLine() {
    std::string line;
    for (;;) {
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, 60000) <= 0) throw std::runtime_error("append helper did not answer");
      char c = 0;
      if (read(out_, &c, 1) != 1) throw std::runtime_error("append helper ended: " + line);
      if (c == '\n') return line;
      line += c;
    }
  }
  // Whether a line comes within `ms` milliseconds (it is left unread).
  bool AnswersWithin(int ms) {
    pollfd fd{out_, POLLIN, 0};
    return poll(&fd, 1, ms) > 0;
  }
  // The last line, "done <n>" or "error ...", after any "at <k>" lines.
  std::string Finish() {
    std::string line;
    do {
      line = ReadLine();
    } while (line.rfind("at ", 0) == 0);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exitStatus_ = status;
    return line;
  }
  // Reads progress until at least `appended` records are in.
  void WaitFor(std::int32_t appended) {
    for (;;) {
      const std::string line = ReadLine();
      if (line.rfind("at ", 0) != 0) throw std::runtime_error("unexpected: " + line);
      if (std::stoi(line.substr(3)) >= appended) return;
    }
  }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int ExitStatus() const { return exitStatus_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int exitStatus_ = -1;
};

}  // namespace korvel::testing
