// A reconnect storm through the real client: the sockets of logged-in
// clients die (their processes live on) past the configured maximum of dead
// sessions. The server keeps the newest dead sessions up to the maximum and
// frees the oldest whole: tables closed, record locks gone, result directory
// deleted. A kept client resumes on its next request; a freed one's is
// refused. Two rounds back to back end with every count at 0 and print the
// process's resident memory at each round's end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "server/tests/remote_cursor_fixture.h"
#include "storage/session/remote_session.h"

namespace korvel {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr int kClients = 10;
constexpr int kMaxDead = 4;

// The process's resident set in kB (VmRSS), 0 when unknown.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

ErrorCode CodeOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const EKORVELEngineError& error) {
    return error.ErrorCode();
  }
  return KORVEL_NONE;
}

class DeadSessionStormThreads : public testing::RemoteCursorFixture {
 protected:
  struct TStormClient {
    std::unique_ptr<TDataSession> Session;
    TDataDirectory* Directory = nullptr;
    std::unique_ptr<TRemoteCursor> Cursor;
    std::string Table;
  };

  void SetUp() override {
    RemoteCursorFixture::SetUp();
    UseOwnTempDirectory();
    TConfiguration& c = server_->Configuration();
    c.ModifyUser("alice", "secret", 1000, false, "");
    TConfigSettings settings = c.GetConfig();
    settings.MaxDeadSessions = kMaxDead;
    c.SetConfig(settings);
    for (int i = 0; i < kClients; ++i) CreateTables("S" + std::to_string(i));
    rows_ = LocalCursor("S0");
  }
  void TearDown() override {
    rows_.reset();
    RemoteCursorFixture::TearDown();
  }

  std::unique_ptr<TDataSession> LoggedInSession() {
    auto session = std::make_unique<TDataSession>(clientEngine_);
    session->SetSessionType(kSessionRemote);
    session->SetRemoteAddress("127.0.0.1");
    session->SetRemotePort(port_);
    session->SetRemoteTimeout(10);
    session->SetRemoteUser("alice");
    session->SetRemotePassword("secret");
    session->ConnectRemote();
    session->LoginRemote();
    return session;
  }

  // Result directories of the server's sessions in its temporary directory.
  std::size_t ResultDirectories() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir_.file("temp"))) {
      n += entry.path().filename().string().rfind("KorvelResults", 0) == 0 ? 1 : 0;
    }
    return n;
  }

  // The log since the last Clear, a line per record, for a failure's message.
  std::string LogText() {
    std::string text;
    for (const TLogEntry& r : log_.Records()) {
      text += std::to_string(r.SessionId) + " " + r.RequestName + ": " + r.Message + "\n";
    }
    return text;
  }

  // Re-connections the log accepted for that session.
  int ReconnectionsOf(std::uint32_t sessionId) {
    int n = 0;
    for (const TLogEntry& r : log_.Records()) {
      n += r.Message == "Re-connection accepted" && r.SessionId == sessionId ? 1 : 0;
    }
    return n;
  }

  std::vector<std::uint32_t> SessionIds() {
    std::vector<std::uint32_t> ids;
    TSessionInfo info;
    for (std::int32_t n = 1; server_->GetSessionInfo(n, info); ++n) ids.push_back(info.SessionId);
    return ids;
  }

  // One round: every client logs in, writes a row of its own table and
  // holds that row's lock; then their sockets die one after the other.
  void Storm(int round) {
    std::vector<TStormClient> clients(kClients);
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < kClients; ++i) {
      TStormClient& c = clients[static_cast<std::size_t>(i)];
      c.Session = LoggedInSession();
      c.Directory = &c.Session->OpenDirectory("Db", "", true, false, 0);
      c.Table = "S" + std::to_string(i);
      c.Cursor = std::make_unique<TRemoteCursor>(*c.Directory);
      c.Cursor->Open(c.Table, false, false);
      Bytes row = Row(*rows_, round * 100 + i, "n" + std::to_string(round), "c");
      c.Cursor->AppendRecord(row.data(), true);
      c.Cursor->SetToBegin();
      ASSERT_EQ(c.Cursor->GetNextRecord(row.data()), KORVEL_NONE);
      ASSERT_EQ(c.Cursor->GetCurRecord(row.data(), true), KORVEL_NONE);  // locked
      ids.push_back(static_cast<std::uint32_t>(c.Session->RemoteConnection().RemoteSessionId()));
    }
    ASSERT_EQ(server_->GetConnectedCount(), kClients);
    ASSERT_EQ(ResultDirectories(), static_cast<std::size_t>(kClients));
    log_.Clear();
    for (int i = 0; i < kClients; ++i) {
      clients[static_cast<std::size_t>(i)].Session->CloseConnection();
      ASSERT_TRUE(Eventually([&] { return server_->GetConnectedCount() == kClients - i - 1; }));
      EXPECT_LE(server_->GetSessionCount() - server_->GetConnectedCount(), kMaxDead);
      server_->CheckInvariants();
    }

    // The newest dead ones are kept; the oldest went, each logged once it
    // was freed (just after it left the list).
    const std::vector<std::uint32_t> kept(ids.end() - kMaxDead, ids.end());
    EXPECT_EQ(SessionIds(), kept);
    EXPECT_TRUE(Eventually([&] { return log_.Count("Dead session removed") == kClients - kMaxDead; }))
        << log_.Count("Dead session removed");
    EXPECT_EQ(ResultDirectories(), static_cast<std::size_t>(kMaxDead)) << "a freed session's goes";
    EXPECT_EQ(UserCount("alice"), 0);

    // A freed session's table is closed and its lock gone: another client
    // locks its row and then opens the table exclusively. A kept one's
    // table is still open.
    {
      auto other = LoggedInSession();
      TDataDirectory& directory = other->OpenDirectory("Db", "", true, false, 0);
      TRemoteCursor reader(directory);
      reader.Open("S0", false, false);
      Bytes row(reader.RecordSize());
      reader.SetToBegin();
      ASSERT_EQ(reader.GetNextRecord(row.data()), KORVEL_NONE);
      EXPECT_EQ(reader.GetCurRecord(row.data(), true), KORVEL_NONE) << "the freed session's lock is gone";
      reader.CancelRecord();
      reader.Close();
      TRemoteCursor exclusive(directory);
      EXPECT_EQ(CodeOf([&] { exclusive.Open("S0", true, false); }), KORVEL_NONE);
      exclusive.Close();
      TRemoteCursor keptTable(directory);
      EXPECT_NE(CodeOf([&] { keptTable.Open("S" + std::to_string(kClients - 1), true, false); }),
                KORVEL_NONE)
          << "a kept session holds its table";
      other->DisconnectRemote();
    }

    // A kept client resumes on its next request, its cursor where it was;
    // a freed one's reconnect is refused.
    TStormClient& newest = clients.back();
    Bytes row(newest.Cursor->RecordSize());
    EXPECT_EQ(newest.Cursor->GetCurRecord(row.data(), false), KORVEL_NONE);
    // Only the newest client's: the other client above may reconnect too
    // when a reply keeps it waiting past its time-out on a loaded machine.
    EXPECT_EQ(ReconnectionsOf(ids.back()), 1) << LogText();
    TStormClient& oldest = clients.front();
    EXPECT_NE(CodeOf([&] { oldest.Cursor->SetToBegin(); }), KORVEL_NONE);
    // (The other client's logout ends its session a moment later.)
    EXPECT_TRUE(Eventually([&] {
      return server_->GetConnectedCount() == 1 && server_->GetSessionCount() == kMaxDead;
    }));

    // Every client goes: every count back to 0, every result directory gone.
    for (auto& c : clients) {
      c.Cursor.reset();
      c.Session->DisconnectRemote();
    }
    TSessionInfo info;
    for (std::int32_t n = server_->GetSessionCount(); n >= 1; --n) {
      if (server_->GetSessionInfo(n, info)) (void)server_->RemoveSessionById(info.SessionId);
    }
    EXPECT_TRUE(Eventually([&] {
      return server_->GetSessionCount() == 0 && server_->GetConnectedCount() == 0 &&
             UserCount("alice") == 0;
    }));
    EXPECT_TRUE(Eventually([&] { return ResultDirectories() == 0; })) << ResultDirectories();
    server_->CheckInvariants();
  }

  std::unique_ptr<TDataCursor> rows_;
};

TEST_F(DeadSessionStormThreads, KeepsTheNewestDeadSessionsUpToTheMaximum) {
  Storm(1);
  if (HasFatalFailure()) return;
  const long first = ResidentKb();
  Storm(2);
  if (HasFatalFailure()) return;
  const long second = ResidentKb();
  std::cout << "resident memory at the end of round 1: " << first << " kB, round 2: " << second
            << " kB\n";
  // Generous: sanitizers keep freed memory in quarantine for a while.
  EXPECT_LE(second, first + first / 2 + 64 * 1024);
}

}  // namespace
}  // namespace korvel
