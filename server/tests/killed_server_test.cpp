// The server as a real process, killed with SIGKILL at random moments
// while two remote clients commit SQL transactions through it (forced
// flushing, each client on a table of its own: appends, modifies and
// deletes with memos): after each kill both tables open locally without a
// repair and show exactly the rows of the last commit each published, in
// natural order and in every index, and the next clients go on from there.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cursor/writes/tests/kill_table.h"
#include "server/config_body.h"
#include "server/configuration.h"
#include "sql/tests/kill_sql_writer.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"
#include "testing/helper_program.h"
#include "testing/kill_loop.h"
#include "testing/line_process.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

constexpr char kPortVariable[] = "KORVEL_KILL_SERVER_PORT";
constexpr int kClients = 2;

std::string TableOf(int writer) { return "Claims" + std::to_string(writer + 1); }

// A remote client: commits on its table through the server until the
// server or the client is killed. A lost connection ends it quietly (the
// loop tells a client that stopped before the kill from one after it).
TEST(KilledServerThreads, ClientCommitsUntilKilled) {
  const auto environment = testing::KillWriterEnvironment();
  const char* port = std::getenv(kPortVariable);
  if (!environment || port == nullptr) GTEST_SKIP() << "runs as a killed server's client only";
  try {
    TDataEngine engine;
    TDataSession session(engine);
    session.SetSessionType(kSessionRemote);
    session.SetRemoteAddress("127.0.0.1");
    session.SetRemotePort(std::atoi(port));
    session.SetRemoteTimeout(30);
    session.SetRemoteUser("alice");
    session.SetRemotePassword("secret");
    session.ConnectRemote();
    session.LoginRemote();
    session.SetForceBufferFlush(true);
    TDataDirectory& directory = session.OpenDirectory("Db", "", true, false, 0);
    testing::CommitSqlUntilKilled(directory, TableOf(environment->Writer), *environment);
  } catch (const EKORVELEngineError& error) {
    std::fprintf(stderr, "client %d: %s\n", environment->Writer, error.what());
    std::_Exit(4);
  }
}

// The server's process of one round: started on port 0 with its log in a
// file, killed with SIGKILL.
class TServerVictim {
 public:
  explicit TServerVictim(const testing::TempDir& dir)
      : config_(dir.file("server.scf")), data_(dir.file("server")), log_(dir.file("server.log")) {
    std::filesystem::create_directories(data_);
  }
  const std::string& Config() const { return config_; }

  std::vector<std::pair<std::string, std::string>> Start() {
    const std::string command = std::string("exec '") +
                                testing::HelperProgram(KORVEL_SERVER_BINARY) + "' --data '" +
                                data_ + "' --config '" + config_ +
                                "' --port 0 --admin-port 0 --address 127.0.0.1"
                                " --admin-address 127.0.0.1 2>>'" +
                                log_ + "'";
    process_ = std::make_unique<testing::LineProcess>(
        std::vector<std::string>{"/bin/sh", "-c", command}, "", std::chrono::seconds(60));
    const std::string line = process_->ReadLine();
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("the server said " + line);
    return {{kPortVariable, line.substr(5)}};
  }
  void Kill() {
    process_->Kill();
    process_.reset();
  }

 private:
  std::string config_;
  std::string data_;
  std::string log_;
  std::unique_ptr<testing::LineProcess> process_;
};

TEST(KilledServerThreads, EveryKillLeavesEachClientsTableAtAPublishedCommit) {
  testing::TempDir dir;
  const std::string db = dir.file("db");
  std::filesystem::create_directories(db);
  for (int client = 0; client < kClients; ++client) testing::CreateKillTable(db, TableOf(client));
  TServerVictim server(dir);
  {
    TDataEngine engine;
    TConfiguration configuration(engine, [](std::uint8_t, const std::string&) {});
    configuration.SetFileName(server.Config());
    configuration.LoadConfiguration();
    ASSERT_EQ(configuration.AddDatabase("Db", "", db), TAddDatabaseResult::kAdded);
    ASSERT_TRUE(configuration.AddUser("alice", "secret", 10, false, ""));
    ASSERT_TRUE(configuration.AddDatabaseUser("Db", "alice", kAllRights));
    // A killed server cannot delete its sessions' result directories: they
    // stay in the test's own directory, not in the system's.
    TConfigSettings settings = configuration.GetConfig();
    settings.TempDirectory = dir.file("temp");
    std::filesystem::create_directories(settings.TempDirectory);
    configuration.SetConfig(settings);
    configuration.SaveConfiguration();
  }
  testing::TKillLoopOptions options;
  options.Folder = db;
  options.WriterFilter = "KilledServerThreads.ClientCommitsUntilKilled";
  options.Writers = kClients;
  options.StartVictim = [&] { return server.Start(); };
  options.KillVictim = [&] { server.Kill(); };
  options.DefaultRounds = 3;
  options.MostMillis = 150;
  options.Seed = 6500;
  options.Check = [&](int client, std::int32_t reported, std::int32_t& shown) {
    return testing::CheckKillTable(db, reported, shown, TableOf(client));
  };
  testing::ExpectEveryKillSound(options,
                                "server under " + std::to_string(kClients) + " remote clients");
}

}  // namespace
}  // namespace korvel
