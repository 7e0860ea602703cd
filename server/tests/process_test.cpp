// The server as its own process: started on port 0 (it prints the port it
// got), spoken to over loopback, stopped with a signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error_codes.h"
#include "server/configuration.h"
#include "sql/query_statement.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/request_codes.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "testing/helper_program.h"
#include "testing/temp_dir.h"
#include "wire/frame.h"
#include "wire/frame_io.h"

namespace korvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs the server binary as a child with its stdout and stderr on two pipes. Port() reads the
// first pipe and Errors() the second. Both consume what they read, so a test calls Port() once and
// keeps the text of Errors() if it needs it twice.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& extra) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]);
      ::close(err[0]);
      std::vector<std::string> args = {testing::HelperProgram(KORVEL_SERVER_BINARY)};
      // The defaults go in before `extra`, so a test can repeat an option: with {"--port",
      // "70000"} the child sees --port 0 and later --port 70000. The tests rely on the later one
      // counting.
      args.insert(args.end(), {"--port", "0", "--admin-port", "0", "--address", "127.0.0.1",
                               "--admin-address", "127.0.0.1"});
      args.insert(args.end(), extra.begin(), extra.end());
      // argv points into the strings of args, so args must not change once this is filled; execv
      // needs the closing null. If execv fails, _exit ends the child with 127 without running the
      // exit handlers copied from the test process, and WaitExit reports that 127.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps only the read ends, so a read sees end of file once the child is gone.
    // Stderr is made non-blocking so that Errors() can return while the server still runs; stdout
    // stays blocking because Port() polls before each read.
    out_ = out[0];
    err_ = err[0];
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  // A test that fails early must not leave a server running. After WaitExit has collected the
  // status the pid may belong to another process, so the kill is skipped then.
  ~ServerProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  // The port from the "port N" line, or 0 when none came within the wait.
  std::uint16_t Port() {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The 100 ms poll keeps the deadline checked while the server is silent. If the server exits
    // early, poll reports the hang-up, read returns 0 and the loop ends at once instead of after
    // 20 seconds.
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) break;
      text += c;
      const auto at = text.find("port ");
      // The line must be the first thing on stdout, since text grows from the first byte and the
      // match must be at 0. For "port 41873\n", substr(5) is "41873\n" and stoi stops at the
      // newline, giving 41873.
      if (at == 0 && text.back() == '\n') return static_cast<std::uint16_t>(std::stoi(text.substr(5)));
    }
    return 0;
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  // The exit status, or -1 when the process did not end within the wait.
  int WaitExit(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    // Polls with WNOHANG, as a plain waitpid would hang the test on a server that does not stop.
    // Once a status has been returned, another call finds no child and gives -1 after the full
    // wait.
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // Death by a signal maps to 128 plus its number, so SIGKILL gives 137 and can't pass for a
        // clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // Takes what is in the pipe now: read gives -1 when it is empty and 0 when the server has ended.
  // Call it after WaitExit to get the whole log.
  std::string Errors() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(err_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

// A frame with a code and no parameters. Its digest is made from the same text as the one in Read;
// keep the two equal.
Bytes Request(std::uint16_t code) {
  wire::TFrameWriter writer;
  writer.Begin(code);
  wire::TPackOptions options;
  options.Digest = MD5String("PWWGKR_YLV");
  auto frame = writer.Finish(options);
  return Bytes(frame.begin(), frame.end());
}

wire::TReceiveResult Read(platform::TSocket& socket, Bytes& frame, int waitMs) {
  wire::TReceiveOptions options;
  options.OwnDigest = MD5String("PWWGKR_YLV");
  options.TimeoutMs = waitMs;
  return wire::ReceiveFrame(socket, frame, options);
}

TEST(ServerProcessThreads, StartsOnPortZeroAndStopsOnSigterm) {
  testing::TempDir dir;
  ServerProcess server({"--data", dir.path()});
  const std::uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Errors();
  std::vector<platform::TSocket> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(platform::TSocket::Connect("127.0.0.1", port, 2000));
  // A ping gets no reply; the request after it gets the refusal.
  const Bytes ping = Request(REQUEST_PING);
  const Bytes unknown = Request(4321);
  clients[0].SendAll(ping.data(), ping.size());
  clients[0].SendAll(unknown.data(), unknown.size());
  Bytes frame;
  ASSERT_EQ(Read(clients[0], frame, 5000), wire::TReceiveResult::Received);
  EXPECT_EQ(wire::DecodeFrame(frame, nullptr).Header.Code, KORVEL_REMOTEINVREQUEST);
  // TimedOut rather than Failed shows two things: no second reply followed the refusal, and the
  // refusal left the connection open.
  EXPECT_EQ(Read(clients[0], frame, 200), wire::TReceiveResult::TimedOut);

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(30)), 0);
  // Failed means the server closed the socket; a connection left open would give TimedOut. Four of
  // these clients never sent a byte.
  for (auto& c : clients) EXPECT_EQ(Read(c, frame, 2000), wire::TReceiveResult::Failed);
  const std::string log = server.Errors();
  // The log names the port that was asked for, 0, not the one the system chose.
  EXPECT_NE(log.find("Starting server on address 127.0.0.1 and port 0"), std::string::npos) << log;
  EXPECT_NE(log.find("Stopping server on address 127.0.0.1 and port 0"), std::string::npos) << log;
}

TEST(ServerProcessThreads, SigintStopsToo) {
  testing::TempDir dir;
  ServerProcess server({"--data", dir.path()});
  // Waiting for the port also makes sure the server is up. A SIGINT that arrived before it handles
  // the signal would end it with 128 + 2 = 130.
  ASSERT_NE(server.Port(), 0);
  server.Signal(SIGINT);
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(30)), 0);
}

TEST(ServerProcessThreads, IdleTimeOutFromTheConfigurationFile) {
  testing::TempDir dir;
  const std::string config = dir.file("short.scf");
  {
    TDataEngine engine;
    TConfiguration configuration(engine, nullptr);
    configuration.SetFileName(config);
    configuration.LoadConfiguration();
    TConfigSettings settings = configuration.GetConfig();
    settings.IdleTimeout = 1;
    configuration.SetConfig(settings);
  }
  ServerProcess server({"--data", dir.path(), "--config", config});
  const std::uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Errors();
  platform::TSocket client = platform::TSocket::Connect("127.0.0.1", port, 2000);
  Bytes frame;
  const auto start = std::chrono::steady_clock::now();
  // The client sends nothing. Its own wait is 10 seconds, so Failed before that can only come from
  // the connection ending, not from the read giving up.
  EXPECT_EQ(Read(client, frame, 10000), wire::TReceiveResult::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(30)), 0);
}

TEST(ServerProcessThreads, BadArgumentsAndTakenPortsFail) {
  testing::TempDir dir;
  {
    ServerProcess server({"--port", "70000"});
    // Status 2 is for arguments the server rejects, here a port above 65535; status 1 below is for
    // a start that failed.
    EXPECT_EQ(server.WaitExit(std::chrono::seconds(30)), 2);
  }
  // The listener lives until the end of the test, so its port is still taken when the server tries
  // to bind it.
  platform::TListener taken = platform::TListener::Listen("127.0.0.1", 0);
  ServerProcess server({"--data", dir.path(), "--port", std::to_string(taken.Port())});
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(30)), 1);
  EXPECT_NE(server.Errors().find("Internal error starting server ["), std::string::npos);
}

// Stopped with SIGTERM while one client is logged in and another's socket
// died (its session kept for a reconnect), each with a result of a query,
// the server deletes every session's result directory before it exits.
TEST(ServerProcessThreads, SigtermLeavesNoResultDirectoryBehind) {
  testing::TempDir dir;
  const std::string db = dir.file("db");
  const std::string temp = dir.file("temp");
  std::filesystem::create_directories(db);
  std::filesystem::create_directories(temp);
  {
    TDataEngine engine;
    engine.StartEngine("korvel.lck");
    TDataSession session(engine);
    // A local open passes the path and no name; the remote open further down passes the configured
    // name "Db" and no path. The inner scope closes this session before the server starts.
    TDataDirectory& directory = session.OpenDirectory("", db, false, false, 0);
    TQueryStatement statement(directory);
    for (const char* text : {"CREATE TABLE T (Id INTEGER, Name VARCHAR(10))",
                             "INSERT INTO T VALUES (2, 'b')", "INSERT INTO T VALUES (1, 'a')"}) {
      statement.PrepareStatement(text);
      statement.ExecuteStatement({}, false);
    }
  }
  const std::string config = dir.file("server.scf");
  {
    TDataEngine engine;
    TConfiguration configuration(engine, nullptr);
    configuration.SetFileName(config);
    configuration.LoadConfiguration();
    TConfigSettings settings = configuration.GetConfig();
    // A temp directory of the test's own lets it count result directories without seeing those of
    // other processes.
    settings.TempDirectory = temp;
    configuration.SetConfig(settings);
    ASSERT_EQ(configuration.AddDatabase("Db", "", db), TAddDatabaseResult::kAdded);
    ASSERT_TRUE(configuration.AddUser("alice", "secret", 10, false, ""));
    ASSERT_TRUE(configuration.AddDatabaseUser("Db", "alice", TConfiguration::GetAllRights()));
    configuration.SaveConfiguration();
  }
  ServerProcess server({"--data", dir.path(), "--config", config});
  const std::uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Errors();

  TDataEngine clientEngine;
  clientEngine.StartEngine("korvel.lck");
  std::vector<std::unique_ptr<TDataSession>> clients;
  for (int i = 0; i < 2; ++i) {
    auto session = std::make_unique<TDataSession>(clientEngine);
    session->SetSessionType(kSessionRemote);
    session->SetRemoteAddress("127.0.0.1");
    session->SetRemotePort(port);
    session->SetRemoteTimeout(10);
    session->SetRemoteUser("alice");
    session->SetRemotePassword("secret");
    session->ConnectRemote();
    session->LoginRemote();
    TDataDirectory& directory = session->OpenDirectory("Db", "", true, false, 0);
    // The statement goes away at the end of each pass while the session lives on in clients, so
    // the count of 2 below shows that a result directory belongs to the session.
    TQueryStatement statement(directory);
    statement.PrepareStatement("SELECT Name, COUNT(*) FROM T GROUP BY Name ORDER BY Name DESC");
    statement.ExecuteStatement({}, false);
    clients.push_back(std::move(session));
  }
  auto resultDirectories = [&] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp)) {
      // rfind with position 0 can match only at the start of the name, so this tests for a prefix.
      n += entry.path().filename().string().rfind("KorvelResults", 0) == 0 ? 1 : 0;
    }
    return n;
  };
  // Without this check the final count of 0 would also pass if no directory had ever been made.
  EXPECT_EQ(resultDirectories(), 2u);
  clients[0]->CloseConnection();  // dead, kept for a reconnect

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(30)), 0) << server.Errors();
  EXPECT_EQ(resultDirectories(), 0u) << server.Errors();
}

}  // namespace
}  // namespace korvel
