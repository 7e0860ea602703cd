// Sessions whose client goes away: the real client reconnecting from
// another thread after the server dropped it, and a client process killed
// inside a transaction, whose locks the server releases.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/error_codes.h"
#include "server/connection_threads.h"
#include "server/tests/raw_client.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"

extern char** environ;

namespace korvel {
namespace {

using testing::B16;
using testing::B32;
using testing::B8;
using testing::Bytes;
using testing::LiveServer;
using testing::Reply;
using testing::Text;
namespace fs = std::filesystem;

constexpr char kChildPortVariable[] = "KORVEL_TEST_CHILD_PORT";
constexpr char kChildProbeVariable[] = "KORVEL_TEST_CHILD_PROBE";

class DeadSessions : public LiveServer {
 protected:
  void SetUp() override {
    LiveServer::SetUp();
    fs::create_directories(dir_.file("db"));
    ASSERT_EQ(server_->Configuration().AddDatabase("Db", "", dir_.file("db")),
              TAddDatabaseResult::kAdded);
    ASSERT_TRUE(server_->Configuration().AddDatabaseUser("Db", "*", kAllRights));
  }
  std::uint32_t OnlySessionId() {
    TSessionInfo info;
    EXPECT_TRUE(server_->GetSessionInfo(1, info));
    return info.SessionId;
  }
};
using ServerDeadSessionThreads = DeadSessions;

void MakeRemote(TDataSession& session, std::uint16_t port) {
  session.SetSessionType(kSessionRemote);
  session.SetRemoteAddress("127.0.0.1");
  session.SetRemotePort(port);
  session.SetRemoteTimeout(5);
  session.SetRemoteUser("alice");
  session.SetRemotePassword("secret");
}

TEST_F(ServerDeadSessionThreads, ClientReconnectsFromAnotherThreadWithItsToken) {
  TDataEngine clientEngine;
  TDataSession session(clientEngine);
  MakeRemote(session, port_);
  session.ConnectRemote();
  session.LoginRemote();
  TDataDirectory& directory = session.OpenDirectory("Db", "", true, false, 0);
  ASSERT_EQ(UserCount("alice"), 1);
  auto admin = Admin();
  EXPECT_EQ(admin->Call(REQUEST_DISCONNECTSESSION, {B32(static_cast<std::int32_t>(OnlySessionId()))}).Byte(0),
            1);
  ASSERT_TRUE(Eventually([&] { return server_->GetConnectedCount() == 0; }));
  EXPECT_EQ(UserCount("alice"), 0);
  // The next request, from another thread, finds the connection lost,
  // reconnects with the connect's client id and token, and is resent once.
  std::vector<std::string> names{"x"};
  std::thread other([&] { directory.GetTableNames(names, false); });
  other.join();
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(log_.Count("Re-connection accepted"), 1);
  EXPECT_EQ(server_->GetSessionCount(), 1);
  EXPECT_EQ(server_->GetConnectedCount(), 1);
  EXPECT_EQ(UserCount("alice"), 1);
  session.DisconnectRemote();
  ASSERT_TRUE(Eventually([&] { return server_->GetSessionCount() == 0; }));
  EXPECT_EQ(UserCount("alice"), 0);
}

// Not a test of its own: the client process of the test below. It logs in,
// starts a transaction over every table of Db, says so and waits to be
// killed.
TEST(ServerDeadSessionChild, HoldsATransaction) {
  const char* port = std::getenv(kChildPortVariable);
  if (port == nullptr) GTEST_SKIP() << "run by KilledClientsTransactionIsRolledBack";
  TDataEngine engine;
  TDataSession session(engine);
  MakeRemote(session, static_cast<std::uint16_t>(std::atoi(port)));
  session.ConnectRemote();
  session.LoginRemote();
  TDataDirectory& directory = session.OpenDirectory("Db", "", true, false, 0);
  directory.StartTransaction(false, {});
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(30));
}

// Not a test of its own either: from another process (locks held by the
// server's process are seen only from outside it), tries to start a
// transaction over every table of the directory given and prints "free" or
// "locked".
TEST(ServerDeadSessionChild, ProbesTheTransactionLock) {
  const char* path = std::getenv(kChildProbeVariable);
  if (path == nullptr) GTEST_SKIP() << "run by KilledClientsTransactionIsRolledBack";
  TDataEngine engine;
  engine.SetTableTransLockRetryCount(1);
  engine.SetTableTransLockWaitTime(1);
  engine.StartEngine("korvel.lck");
  TDataSession session(engine);
  TDataDirectory& directory = session.OpenDirectory("db", path, false, false, 0);
  try {
    directory.StartTransaction(true, {});
    directory.RollbackTransaction(true);
    std::printf("free\n");
  } catch (const EKORVELEngineError&) {
    std::printf("locked\n");
  }
  std::fflush(stdout);
}

// Runs one of the child tests above in a process of its own with the
// variable set; its standard output comes back through the pipe.
struct Child {
  pid_t Pid = 0;
  int Out = -1;
  Child(const std::string& test, const std::string& variable, const std::string& value) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ServerDeadSessionChild." + test;
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // The child runs its one test whole, not the shard this run is.
      const std::string_view entry(*e);
      if (entry.starts_with("GTEST_SHARD_INDEX=") || entry.starts_with("GTEST_TOTAL_SHARDS=") ||
          entry.starts_with("GTEST_SHARD_STATUS_FILE=")) {
        continue;
      }
      env.emplace_back(*e);
    }
    env.push_back(variable + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&Pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) Pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    Out = fds[0];
  }
  ~Child() {
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      int status = 0;
      ::waitpid(Pid, &status, 0);
    }
    if (Out >= 0) ::close(Out);
  }
  // Reads until one of the words appears or the output ends.
  std::string ReadUntil(const std::string& word, const std::string& other = "\x01") {
    std::string out;
    char buffer[256];
    while (out.find(word) == std::string::npos && out.find(other) == std::string::npos) {
      const ssize_t n = ::read(Out, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  void Kill() {
    ::kill(Pid, SIGKILL);
    int status = 0;
    ::waitpid(Pid, &status, 0);
    Pid = 0;
  }
};

std::string Probe(const std::string& path) {
  Child probe("ProbesTheTransactionLock", kChildProbeVariable, path);
  const std::string out = probe.ReadUntil("free", "locked");
  if (out.find("free") != std::string::npos) return "free";
  if (out.find("locked") != std::string::npos) return "locked";
  return "no answer: " + out;
}

TEST_F(ServerDeadSessionThreads, KilledClientsTransactionIsRolledBack) {
  ASSERT_EQ(Probe(dir_.file("db")), "free");
  Child client("HoldsATransaction", kChildPortVariable, std::to_string(port_));
  ASSERT_GT(client.Pid, 0);
  const std::string out = client.ReadUntil("ready");
  ASSERT_NE(out.find("ready"), std::string::npos) << out;
  ASSERT_EQ(UserCount("alice"), 1);
  EXPECT_EQ(Probe(dir_.file("db")), "locked") << "the client's transaction holds its lock";

  client.Kill();
  // The server sees the connection end: the session goes dead, its
  // transaction rolled back and its locks released.
  ASSERT_TRUE(Eventually([&] { return server_->GetConnectedCount() == 0; }));
  EXPECT_EQ(server_->GetSessionCount(), 1) << "dead, kept for a reconnect";
  EXPECT_EQ(UserCount("alice"), 0);
  EXPECT_EQ(Probe(dir_.file("db")), "free");
  server_->CheckInvariants();
}

}  // namespace
}  // namespace korvel
