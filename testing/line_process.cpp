/*
 * Drives a child process over two pipes, one newline-ended line at a time. The constructor forks,
 * execs and checks the greeting through ReadLine; after that, commands go out on in_ and answers
 * come back on out_. Stop and Kill set pid_ to -1 once the child is reaped, so later calls and the
 * destructor neither signal nor wait for that pid again.
 */
#include "testing/line_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace korvel::testing {

LineProcess::LineProcess(const std::vector<std::string>& argv, const std::string& firstLine,
                         std::chrono::seconds answerWait)
    : answerWait_(answerWait) {
  if (argv.empty()) throw std::invalid_argument("LineProcess: no program");
  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    throw std::runtime_error("pipe");
  }
  // The pointers borrow argv's strings; building the list before the fork leaves the child only
  // dup2, execv and _exit to call.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // dup2 clears O_CLOEXEC on the copies, so descriptors 0 and 1 survive the exec while the
    // original pipe ends close.
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    execv(args[0], args.data());
    _exit(127);
  }
  // Were the write end of fromChild kept open here, ReadLine would never see end of file after the
  // child exits.
  close(toChild[0]);
  close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
  if (!firstLine.empty() && ReadLine() != firstLine)
    throw std::runtime_error(argv[0] + " did not start");
}

LineProcess::~LineProcess() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ <= 0) return;
  // 500 polls 10 ms apart give the helper about 5 s to end on its closed input.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

void LineProcess::Send(const std::string& command) {
  const std::string line = command + "\n";
  if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("write to helper process");
}

std::string LineProcess::ReadLine() {
  std::string line;
  const int waitMs = static_cast<int>(answerWait_.count() * 1000);
  for (;;) {
    pollfd fd{out_, POLLIN, 0};
    if (poll(&fd, 1, waitMs) <= 0) throw std::runtime_error("helper process did not answer");
    // Reading single bytes leaves anything after the newline in the pipe, where the next poll can
    // see it.
    char c = 0;
    if (read(out_, &c, 1) != 1) throw std::runtime_error("helper process ended: " + line);
    if (c == '\n') return line;
    line += c;
  }
}

int LineProcess::Stop(std::chrono::seconds wait) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A helper that dies of the SIGTERM itself, rather than exiting, also gives -1.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(10000);
  }
  Kill();
  return -1;
}

void LineProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace korvel::testing
