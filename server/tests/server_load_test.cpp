// The server under load, on loopback, bounded in clients and time and
// stopping by itself: clients doing mixed requests (sessions, cursors,
// statements, information) with every count back to 0 afterwards; a storm
// of reconnects after killed sockets; slow senders cut at their deadline
// without keeping a connection thread; a burst of failed logins throttled;
// and the server stopped while clients are busy.
//
// CI runs small sizes; scripts/server_load.sh runs the full ones through
// these variables: KORVEL_LOAD_CLIENTS, KORVEL_LOAD_SECONDS (mixed clients),
// KORVEL_LOAD_ROUNDS (mixed rounds back to back, each ending with every
// count at 0; from the second on, resident memory within 10% of the first's
// end), KORVEL_LOAD_STORM_CLIENTS, KORVEL_LOAD_KILLS (reconnect storm).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error_codes.h"
#include "server/session_rights.h"
#include "server/tests/raw_client.h"
#include "sql/query_statement.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"

namespace korvel {
namespace {

using testing::B32;
using testing::B8;
using testing::Bytes;
using testing::Reply;
using testing::Text;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int EnvOr(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

class ServerLoad : public testing::LiveServer {
 protected:
  void SetUp() override {
    LiveServer::SetUp();
    std::vector<std::string> statements = {"CREATE TABLE T (Id INTEGER, S VARCHAR(10), PRIMARY KEY (Id))"};
    for (int id = 1; id <= 20; ++id) {
      statements.push_back("INSERT INTO T VALUES (" + std::to_string(id) + ", 'row')");
    }
    MakeDatabase("db", statements, "Db");
    UseOwnTempDirectory();
    TConfiguration& c = server_->Configuration();
    TConfigSettings settings = c.GetConfig();
    // The full-size run has 200 clients and the sessions their closed
    // sockets leave for a reconnect: above the default limit of 100, where
    // a refused login would be the limit at work, not a fault.
    settings.MaxConnections = 1000;
    c.SetConfig(settings);
    ASSERT_TRUE(c.AddDatabaseUser("Db", "alice", kAllRights));
    ASSERT_TRUE(c.ModifyUser("alice", "secret", 1000, false, ""));
  }

  // Waits (bounded) until no session, no connected session and no login of
  // alice is left.
  bool AllBackToZero(int ms = 20000) {
    return Eventually(
        [&] {
          return server_->GetSessionCount() == 0 && server_->GetConnectedCount() == 0 &&
                 UserCount("alice") == 0;
        },
        ms);
  }

  // One round of mixed requests on a logged-in client; false on any error.
  static bool MixedRound(testing::RawClient& client, int round) {
    const Reply open = client.Call(REQUEST_OPENDATADIR, {Text("Db"), B8(0)});
    if (open.Code != 0) return false;
    const std::int32_t db = open.Int32(0);
    bool ok = true;
    switch (round % 3) {
      case 0: {
        const Reply cursor = client.Call(REQUEST_CREATECURSOR, {B32(db)});
        ok = cursor.Code == 0;
        const std::int32_t handle = cursor.Int32(0);
        ok = ok && client.Call(REQUEST_OPENCURSOR, {B32(handle), Text("T"), B8(0), B8(1)}).Code == 0;
        ok = ok && client.Call(REQUEST_SETTOEND, {B32(handle)}).Code == 0;
        ok = ok && client.Call(REQUEST_FREECURSOR, {B32(handle)}).Code == 0;
        break;
      }
      case 1: {
        const Reply created = client.Call(REQUEST_CREATESTMT, {B32(db)});
        ok = created.Code == 0;
        const std::int32_t statement = created.Int32(0);
        const std::string text = "SELECT Id FROM T WHERE Id > " + std::to_string(round % 20);
        ok = ok && client.Call(REQUEST_PREPARESTMT, {B32(statement), B32(static_cast<std::int32_t>(text.size())),
                                                    Text(text), B8(round % 2), B32(-1), B32(1), B32(1)})
                           .Code == 0;
        ok = ok && client.Call(REQUEST_EXECUTESTMT, {B32(statement), testing::B16(0), B8(0), B8(0), B8(0),
                                                    B8(0)})
                           .Code == 0;
        ok = ok && client.Call(REQUEST_FREESTMT, {B32(statement)}).Code == 0;
        break;
      }
      default:
        ok = client.Call(REQUEST_GETSERVERNAME).Code == 0 &&
             client.Call(REQUEST_GETTABLENAMES, {B32(db)}).Code == 0;
        break;
    }
    return client.Call(REQUEST_CLOSEDATADIR, {B32(db)}).Code == 0 && ok;
  }
  // Clients doing mixed requests for the duration, then every count back
  // to 0.
  void MixedRoundOfClients(int clients, std::chrono::seconds duration) {
    std::atomic<long> requests{0};
    std::atomic<long> errors{0};
    const auto end = Clock::now() + duration;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        int round = i;
        while (Clock::now() < end) {
          std::unique_ptr<testing::RawClient> client;
          try {
            client = std::make_unique<testing::RawClient>(log_.engine, port_);
          } catch (const platform::ESocketError&) {
            ++errors;  // no connection within the client's time-out
            continue;
          }
          client->ClientId = 1000 + i;
          if (client->Connect().Code != 0 || client->Login("alice", "secret").Code != 0) {
            ++errors;
            continue;
          }
          // A few rounds per session, then a logout or (every third) a
          // socket simply closed.
          for (int k = 0; k < 4 && Clock::now() < end; ++k, ++round) {
            if (!MixedRound(*client, round)) ++errors;
            ++requests;
          }
          if (round % 3 != 0) (void)client->Call(REQUEST_LOGOUT);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_GT(requests.load(), clients);
    std::cout << "mixed load: " << clients << " clients, " << requests.load() << " rounds, "
              << errors.load() << " errors\n";
    ExpectEveryCountBackAtZero();
  }

  void ExpectEveryCountBackAtZero() {
    // Closed sockets leave dead sessions behind for a reconnect: removing
    // them is what the server does when they expire.
    for (int i = 0; i < 50 && server_->GetSessionCount() != 0; ++i) {
      TSessionInfo info;
      for (std::int32_t n = server_->GetSessionCount(); n >= 1; --n) {
        if (server_->GetSessionInfo(n, info)) (void)server_->RemoveSessionById(info.SessionId);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(AllBackToZero()) << server_->GetSessionCount() << " sessions, "
                                 << server_->GetConnectedCount() << " connected, "
                                 << UserCount("alice") << " logins";
    server_->CheckInvariants();
  }

  // This process's resident set in kB (0 where /proc does not tell).
  static long ResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
  }
};
using ServerLoadThreads = ServerLoad;

TEST_F(ServerLoadThreads, MixedClientsLeaveEveryCountAtZero) {
  const int clients = EnvOr("KORVEL_LOAD_CLIENTS", 8);
  const auto duration = std::chrono::seconds(EnvOr("KORVEL_LOAD_SECONDS", 2));
  const int rounds = EnvOr("KORVEL_LOAD_ROUNDS", 1);
  std::vector<long> resident;
  for (int r = 1; r <= rounds; ++r) {
    MixedRoundOfClients(clients, duration);
    if (HasFailure()) return;
    // What the process holds once every count is back at 0, less the log
    // this test keeps of every record the server wrote.
    log_.Clear();
    resident.push_back(ResidentKilobytes());
    std::cout << "mixed load round " << r << ": resident " << resident.back() << " kB\n";
  }
  // A last round that ends well above the first would be memory the server
  // keeps.
  if (resident.size() >= 2 && resident.front() > 0) {
    EXPECT_LE(resident.back(), resident.front() + resident.front() / 10)
        << "the last round against the first";
  }
}

// As many connection threads as clients, and every client ends its
// connection (a logout, or a socket simply closed) and connects again at
// once: the new connection comes while the old one's thread still winds
// its session down, and is served all the same.
TEST_F(ServerLoadThreads, ClientsConnectingAgainAtTheThreadCapAreServed) {
  constexpr int kClients = 4;
  const int cycles = EnvOr("KORVEL_LOAD_CAP_CYCLES", 40);
  TConnectionLimits limits = server_->ConnectionLimits();
  limits.MaxThreads = kClients;
  server_->SetConnectionLimits(limits);
  std::atomic<int> failures{0};
  std::atomic<int> unanswered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < cycles; ++k) {
        std::unique_ptr<testing::RawClient> client;
        try {
          client = std::make_unique<testing::RawClient>(log_.engine, port_);
        } catch (const platform::ESocketError&) {
          ++failures;
          continue;
        }
        client->ClientId = 3000 + i;
        const Reply connected = client->Connect();
        if (!connected.Received) ++unanswered;
        if (connected.Code != 0 || client->Login("alice", "secret").Code != 0 ||
            !MixedRound(*client, k)) {
          ++failures;
          continue;
        }
        if (k % 2 == 0) (void)client->Call(REQUEST_LOGOUT);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(unanswered.load(), 0) << "connects closed without a reply";
  EXPECT_EQ(log_.Count("Connection rejected, max threads reached"), 0);
  ExpectEveryCountBackAtZero();
}

TEST_F(ServerLoadThreads, AReconnectStormResumesEverySession) {
  const int clients = EnvOr("KORVEL_LOAD_STORM_CLIENTS", 6);
  const int kills = EnvOr("KORVEL_LOAD_KILLS", 3);
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto client = std::make_unique<testing::RawClient>(log_.engine, port_);
      client->ClientId = 2000 + i;
      client->ClientName = "storm" + std::to_string(i);
      if (client->Connect().Code != 0 || client->Login("alice", "secret").Code != 0) {
        ++failures;
        return;
      }
      const Reply open = client->Call(REQUEST_OPENDATADIR, {Text("Db"), B8(0)});
      const std::int32_t db = open.Int32(0);
      for (int k = 0; k < kills; ++k) {
        // The socket dies; a new one takes the session over with its token.
        auto next = std::make_unique<testing::RawClient>(log_.engine, port_);
        next->ClientId = client->ClientId;
        next->ClientName = client->ClientName;
        next->SessionId = client->SessionId;
        next->Token = client->Token;
        client->Socket().Close();
        client = std::move(next);
        Reply resumed;
        // The server may not have seen the old socket go yet: bounded tries.
        for (int attempt = 0; attempt < 50; ++attempt) {
          resumed = client->Reconnect();
          if (resumed.Code == 0) break;
          auto again = std::make_unique<testing::RawClient>(log_.engine, port_);
          again->ClientId = client->ClientId;
          again->ClientName = client->ClientName;
          again->SessionId = client->SessionId;
          again->Token = client->Token;
          client = std::move(again);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The session's directory is still there.
        if (resumed.Code != 0 || client->Call(REQUEST_GETTABLENAMES, {B32(db)}).Code != 0) ++failures;
      }
      (void)client->Call(REQUEST_LOGOUT);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(AllBackToZero());
}

// Senders of one byte at a time are cut at the frame deadline, and the
// threads they had serve new clients afterwards: with as many threads as
// slow senders, new clients are served once they are gone.
TEST_F(ServerLoadThreads, SlowSendersAreCutAndHoldNoThread) {
  constexpr int kSlow = 3;
  TConnectionLimits limits;
  limits.MaxThreads = kSlow;
  limits.FrameDeadlineMs = 300;
  limits.LoginDeadlineMs = 60000;
  server_->SetConnectionLimits(limits);
  std::vector<std::unique_ptr<testing::RawClient>> slow;
  for (int i = 0; i < kSlow; ++i) slow.push_back(Client());
  // A connect frame sent a byte every 100 ms never completes in time.
  wire::TFrameWriter writer;
  writer.Begin(REQUEST_CONNECTPARAMS);
  writer.AddInt64(wire::kProtocolVersion);
  wire::TPackOptions options;
  options.Digest = log_.engine.SignatureDigest();
  const auto frame = writer.Finish(options);
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  std::atomic<int> cut{0};
  for (auto& client : slow) {
    senders.emplace_back([&, c = client.get()] {
      for (std::size_t i = 0; i < frame.size() && Clock::now() - start < std::chrono::seconds(10); ++i) {
        try {
          c->Socket().SendAll(frame.data() + i, 1);
        } catch (const std::exception&) {
          break;  // the server closed it
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (c->Closed(5000)) ++cut;
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(cut.load(), kSlow);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // Every thread is free again: as many new clients as threads are served.
  std::vector<std::unique_ptr<testing::RawClient>> fresh;
  for (int i = 0; i < kSlow; ++i) {
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
      auto client = Client();
      served = client->Connect().Code == 0;
      if (served) {
        fresh.push_back(std::move(client));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    EXPECT_TRUE(served) << i;
  }
}

TEST_F(ServerLoadThreads, ABurstOfFailedLoginsIsThrottled) {
  constexpr int kThreads = 4;
  constexpr int kTries = 5;
  // Fewer failures allowed than the burst makes, and a lockout longer than
  // the test.
  server_->LoginThrottle().SetLimits(6, 60000);
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTries; ++i) {
        auto client = Client();
        if (client->Connect().Code != 0) continue;
        if (client->Login("alice", "wrong").Code == KORVEL_REMOTEINVLOGIN) ++refused;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refused.load(), kThreads * kTries) << "no wrong password gets in";
  // Past the limit the address is refused unchecked: even the right
  // password.
  auto client = Client();
  ASSERT_EQ(client->Connect().Code, 0);
  EXPECT_EQ(client->Login("alice", "secret").Code, KORVEL_REMOTEINVLOGIN);
  client.reset();
  EXPECT_TRUE(AllBackToZero());
}

// The server stops while clients are busy: every client sees its
// connection end, the stop returns, and a restarted server starts empty.
TEST_F(ServerLoadThreads, StoppingUnderLoadEndsEveryConnection) {
  constexpr int kClients = 6;
  std::atomic<bool> stopped{false};
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      auto client = std::make_unique<testing::RawClient>(log_.engine, port_);
      if (client->Connect().Code != 0 || client->Login("alice", "secret").Code != 0) {
        ++ended;
        return;
      }
      const auto limit = Clock::now() + std::chrono::seconds(20);
      for (int round = i; Clock::now() < limit; ++round) {
        if (!MixedRound(*client, round)) break;
      }
      if (stopped) ++ended;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = Clock::now();
  stopped = true;
  server_->StopServer();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ended.load(), kClients);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  server_->StartServer();
  port_ = static_cast<std::uint16_t>(server_->MainPort());
  auto client = LoggedIn();
  EXPECT_EQ(client->Call(REQUEST_GETSERVERNAME).Code, 0);
}

}  // namespace
}  // namespace korvel
