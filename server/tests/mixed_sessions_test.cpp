// Remote sessions of this server and local programs on one directory at
// once, as an office runs the product: each worker is a process of its own
// (korvel-mixed-worker) doing appends with unique keys, locked increments
// of shared counters with their memos rewritten, deletes, memo rewrites and
// transactions committed and rolled back, logging every outcome. Afterwards
// the tables are held against every log: counters equal the logged
// increments, every logged append present exactly once with its last memo,
// nothing of a rolled-back transaction, no failure but a busy lock, VERIFY
// clean. With kills, workers (local and remote) are killed and replaced as
// the run goes: a remote one leaves a session the server abandons.
//
// CI runs a few seconds; scripts/mixed_sessions.sh runs longer ones over
// many seeds through KORVEL_MIX_MS, KORVEL_MIX_SEED, KORVEL_MIX_REMOTE,
// KORVEL_MIX_LOCAL and KORVEL_MIX_KILL_MS.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/session_rights.h"
#include "server/tests/mixed_load_model.h"
#include "server/tests/raw_client.h"
#include "testing/helper_program.h"

extern char** environ;

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mixed_load::TLoggedOp;

long EnvOr(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atol(text) : fallback;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits for the process until the deadline, then kills it: its exit status
// (-1 when it had to be killed or did not end normally).
int Reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

class MixedSessionsThreads : public testing::LiveServer {
 protected:
  void SetUp() override {
    LiveServer::SetUp();
    db_ = dir_.file("db");
    fs::create_directories(db_);
    ASSERT_EQ(Capture(testing::HelperProgram(KORVEL_MIXED_WORKER) + " create " + db_ + " 2>&1"),
              "");
    UseOwnTempDirectory();
    TConfiguration& c = server_->Configuration();
    ASSERT_EQ(c.AddDatabase("Db", "", db_), TAddDatabaseResult::kAdded);
    ASSERT_TRUE(c.AddDatabaseUser("Db", "alice", kAllRights));
    ASSERT_TRUE(c.ModifyUser("alice", "secret", 100, false, ""));
  }

  struct TWorkerRun {
    pid_t Pid = -1;
    bool Remote = false;
    std::string Log;
  };

  TWorkerRun Start(bool remote, int worker, long seed, long ms) {
    TWorkerRun run;
    run.Remote = remote;
    run.Log = dir_.file("worker" + std::to_string(worker) + ".log");
    run.Pid =
        Spawn({testing::HelperProgram(KORVEL_MIXED_WORKER), "run", remote ? "remote" : "local",
               remote ? std::to_string(port_) : db_, std::to_string(worker),
               std::to_string(seed * 1000 + worker), std::to_string(ms), run.Log, "alice"});
    return run;
  }

  // Runs the mix and checks the tables against the logs.
  void RunAndCheck(long killEveryMs) {
    const long ms = EnvOr("KORVEL_MIX_MS", 3000);
    const long seed = EnvOr("KORVEL_MIX_SEED", 1);
    const long remote = EnvOr("KORVEL_MIX_REMOTE", 3);
    const long local = EnvOr("KORVEL_MIX_LOCAL", 2);
    std::vector<TWorkerRun> runs;
    std::vector<TWorkerRun> ended;
    int next = 1;
    for (long i = 0; i < remote + local; ++i) {
      runs.push_back(Start(i < remote, next++, seed, ms));
      ASSERT_GT(runs.back().Pid, 0);
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(ms);
    int kills = 0;
    if (killEveryMs > 0) {
      // Kills alternate between a remote and a local worker; the killed
      // one is replaced by a new worker for the rest of the run.
      std::size_t victim = 0;
      for (auto at = start + std::chrono::milliseconds(killEveryMs); at + std::chrono::milliseconds(200) < end;
           at += std::chrono::milliseconds(killEveryMs)) {
        std::this_thread::sleep_until(at);
        victim = (victim + 1) % runs.size();
        TWorkerRun& run = runs[victim];
        kill(run.Pid, SIGKILL);
        waitpid(run.Pid, nullptr, 0);
        ++kills;
        ended.push_back(run);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        run = Start(run.Remote, next++, seed, std::max<long>(left.count(), 1));
        ASSERT_GT(run.Pid, 0);
      }
    }
    bool allEnded = true;
    for (TWorkerRun& run : runs) {
      const int status = Reap(run.Pid, end + std::chrono::seconds(120));
      EXPECT_EQ(status, 0) << run.Log;
      allEnded = allEnded && status == 0;
      ended.push_back(run);
    }
    // Every connection ends: the live workers logged out, the killed remote
    // ones' sockets closed. A killed one's session is kept for a reconnect
    // with its work rolled back and its locks released, but its tables open;
    // the dump's VERIFY needs them to itself, so the dead sessions are
    // swept as the timer would once they expire.
    EXPECT_TRUE(Eventually([&] { return UserCount("alice") == 0; }, 60000));
    TConfigSettings settings = server_->Configuration().GetConfig();
    settings.MaxDeadSessions = 0;
    server_->Configuration().SetConfig(settings);
    server_->RemoveDeadSessions();
    EXPECT_EQ(server_->GetSessionCount(), 0);
    std::vector<std::vector<TLoggedOp>> logs;
    for (const TWorkerRun& run : ended) {
      std::ifstream in(run.Log);
      logs.push_back(mixed_load::ParseLog(in));
    }
    // The dump reads the files beside the server, as a local program.
    std::istringstream dumpText(
        Capture(testing::HelperProgram(KORVEL_MIXED_WORKER) + " dump " + db_));
    const mixed_load::TDump dump = mixed_load::ParseDump(dumpText);
    const mixed_load::TCheckResult result = mixed_load::Check(logs, dump);
    std::string done;
    for (const auto& [kind, count] : result.Done) done += std::string(" ") + kind + "=" + std::to_string(count);
    std::string codes;
    for (const auto& [code, count] : result.Codes) codes += " " + std::to_string(code) + "x" + std::to_string(count);
    std::cout << "mixed load: seed " << seed << ", " << remote << " remote + " << local << " local, "
              << ms << " ms, " << kills << " kills; done" << done << "; not done or unknown" << codes
              << "\n";
    for (const std::string& fault : result.Faults) ADD_FAILURE() << fault;
    EXPECT_TRUE(allEnded);
  }

  std::string db_;
};

TEST_F(MixedSessionsThreads, EveryLoggedOutcomeHoldsInTheTables) { RunAndCheck(0); }

TEST_F(MixedSessionsThreads, KilledLocalAndRemoteWorkersLeaveNothingTornBehind) {
  RunAndCheck(EnvOr("KORVEL_MIX_KILL_MS", 700));
}

}  // namespace
}  // namespace korvel
