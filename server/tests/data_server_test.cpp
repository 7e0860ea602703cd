/*
 * Drives the server object directly, with fake listeners, fake connections and a clock that moves
 * only when told to, so ages and limits can be checked to the second. A session is added for a
 * connection, may be given a user, is detached and then either kept as dead, reconnected by id and
 * token, or removed; counts, handlers and the recorded log show which happened. Log records are
 * also checked byte by byte, against fixed offsets and the format document. The login throttle is
 * tested by itself with times passed in. Fake connections are kept alive for as long as a session
 * may hold them.
 */
#include "server/data_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <tuple>

#include "foundation/date_time.h"
#include "server/tests/server_test_support.h"
#include "testing/format_docs.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using testing::FakeClock;
using testing::FakeConnection;
using testing::FakeListeners;
using testing::RecordingEngine;

// The directory, the recording engine and the clock are members, so they outlive the server that
// each test makes as a local variable and that uses all three. The clock starts at ten in the
// morning, 36,000,000 ms after midnight.
class DataServerTest : public ::testing::Test {
 protected:
  // The configuration name is given without an extension; the server makes server.scf of it.
  // Construction already deals with that file, so a test that wants special content there must
  // write it before calling this.
  std::unique_ptr<TDataServer> Make() {
    TServerSettings settings;
    settings.ConfigFileName = dir_.file("server");
    return std::make_unique<TDataServer>(log_.engine, settings, FakeListeners(), clock_.Function());
  }
  testing::TempDir dir_;
  RecordingEngine log_;
  FakeClock clock_{DateTimeFromParts(static_cast<std::int32_t>(DayNumberFromCivil(2026, 12, 14)),
                                     10 * 3600 * 1000)};
};

TEST_F(DataServerTest, StartRecordIsTheDocumentedBytes) {
  auto server = Make();
  EXPECT_EQ(server->Configuration().FileName(), dir_.file("server.scf"));
  server->StartServer();
  const auto raw = log_.Raw();
  // Starting logs exactly one record, so the raw bytes below can only be that one.
  ASSERT_EQ(raw.size(), 1u);
  const TServerLogRecord& r = raw[0];
  double when;
  // Copied out with memcpy, because the record is a plain byte array and reading it through a
  // double pointer would break the language's aliasing and alignment rules.
  std::memcpy(&when, r.data(), 8);
  EXPECT_EQ(when, clock_());
  EXPECT_EQ(r[8], 0);  // information
  EXPECT_EQ(r[9], 1);  // server start
  const std::string text = "Starting server on all addresses and port 12005";
  // Text is stored as a length byte followed by the characters. The message has room for 255 of
  // them, so it takes bytes 10 to 265 and the server version begins at 266.
  EXPECT_EQ(r[10], text.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[11]), text.size()), text);
  std::int64_t version;
  std::memcpy(&version, &r[266], 8);
  EXPECT_EQ(version, 42600);
  // No session, client, address, user, request, thread or session id.
  for (std::size_t i = 274; i < 416; ++i) EXPECT_EQ(r[i], 0) << i;
  server->StopServer();
  EXPECT_EQ(log_.Records().back().Message, "Stopping server on all addresses and port 12005");
  // The stop is logged last and under a category of its own, 2 where the start had 1.
  EXPECT_EQ(log_.Records().back().Category, 2);
}

// Texts that are too long are cut to the room of their field: 300 characters to 255, 70 to 60 and
// 40 to 30. They must not run over into the next field.
TEST_F(DataServerTest, LogRecordFieldsRoundTripAndAreCut) {
  TLogEntry e;
  e.DateTime = 46000.5;
  e.Kind = lkWarning;
  e.Category = lcLogin;
  e.Message = std::string(300, 'm');
  e.ClientVersion = 41100;
  e.RemoteAddress = std::string(70, '1');
  e.Encrypted = true;
  e.UserName = std::string(40, 'u');
  e.RequestCode = 20;
  e.ThreadId = 77;
  e.SessionId = 12345;
  const TLogEntry back = DecodeLogRecord(EncodeLogRecord(e));
  EXPECT_EQ(back.Message, std::string(255, 'm'));
  EXPECT_EQ(back.RemoteAddress, std::string(60, '1'));
  EXPECT_EQ(back.UserName, std::string(30, 'u'));
  // The entry was given only the code 20; the name comes from the code.
  EXPECT_EQ(back.RequestName, "REQUEST_LOGIN");
  EXPECT_EQ(back.ThreadId, 77u);
  EXPECT_EQ(back.SessionId, 12345u);
  EXPECT_EQ(back.ClientVersion, 41100);
  EXPECT_TRUE(back.Encrypted);
  const TServerLogRecord r = EncodeLogRecord(e);
  EXPECT_EQ(r[375], 20);
  // The length byte in front of the request name, 13 for REQUEST_LOGIN. The two-byte code before
  // it takes 375 and 376.
  EXPECT_EQ(r[377], std::string("REQUEST_LOGIN").size());
  // The low byte comes first: 57 + 48 * 256 = 12345. Two of the four bytes are enough for a number
  // this small.
  EXPECT_EQ(r[412] | (r[413] << 8), 12345);
}

// Uptime is counted in seconds on the fake clock, so it is exactly 0 after the start and 90 after
// the advance. -1 and port 0 mark a stopped server.
TEST_F(DataServerTest, UptimeIsMinusOneWhileStopped) {
  auto server = Make();
  EXPECT_EQ(server->GetUptime(), -1);
  server->StartServer();
  EXPECT_EQ(server->GetUptime(), 0);
  clock_.Advance(90);
  EXPECT_EQ(server->GetUptime(), 90);
  EXPECT_EQ(server->MainPort(), 12005);
  server->CheckInvariants();
  server->StopServer();
  EXPECT_EQ(server->GetUptime(), -1);
  EXPECT_EQ(server->MainPort(), 0);
  server->CheckInvariants();
}

TEST_F(DataServerTest, ListenerFailureIsLoggedAndRaised) {
  TServerSettings settings;
  settings.ConfigFileName = dir_.file("server");
  // Port 1 is the one the fake listeners report as taken.
  settings.MainPort = 1;
  settings.AdminAddress = "127.0.0.1";
  settings.AdminPort = 1;
  TDataServer server(log_.engine, settings, FakeListeners(), clock_.Function());
  EXPECT_THROW(server.StartServer(), std::runtime_error);
  // A failed start must leave the server stopped, with no uptime running.
  EXPECT_EQ(server.GetUptime(), -1);
  EXPECT_EQ(log_.Count("Internal error starting server [port 1 is taken]"), 1);
  EXPECT_THROW(server.StartAdminServer(), std::runtime_error);
  // The attempt is logged before the listener is opened, so the record is there even though the
  // start fails.
  EXPECT_EQ(log_.Count("Starting admin server on address 127.0.0.1 and port 1"), 1);
  EXPECT_EQ(log_.Count("Internal error starting admin server [port 1 is taken]"), 1);
}

// With no way to make listeners the start throws, and the server still counts as stopped.
TEST_F(DataServerTest, ServerWithoutListenersRefusesToStart) {
  TServerSettings settings;
  settings.ConfigFileName = dir_.file("server");
  TDataServer server(log_.engine, settings, nullptr, clock_.Function());
  EXPECT_THROW(server.StartServer(), std::runtime_error);
  EXPECT_TRUE(server.Stopped());
}

// Follows sessions from connect to removal and counts how often each handler is called on the way.
// The totals at the end depend on each step before them.
TEST_F(DataServerTest, SessionsLiveDieAndReconnect) {
  int connects = 0, logins = 0, logouts = 0, disconnects = 0, reconnects = 0;
  log_.engine.SetServerConnectHandler(
      [&](bool, const std::string&, TServerUserData& data) {
        ++connects;
        data = std::make_shared<int>(connects);
      });
  log_.engine.SetServerLoginHandler([&](const std::string&, const TServerUserData&) { ++logins; });
  log_.engine.SetServerLogoutHandler([&](TServerUserData&) { ++logouts; });
  log_.engine.SetServerDisconnectHandler(
      [&](const TServerUserData&, const std::string& last) {
        ++disconnects;
        // Fails if the handler is called for the anonymous session, whose address is 10.0.0.2.
        EXPECT_EQ(last, "10.0.0.1");
      });
  log_.engine.SetServerReconnectHandler(
      [&](bool, const std::string&, const TServerUserData&) { ++reconnects; });
  auto server = Make();
  server->StartServer();

  FakeConnection a("10.0.0.1", "client", 7);
  FakeConnection b("10.0.0.2", "client", 8);
  // Added first on purpose: once it is gone, the named session moves up to number 1 in the list.
  TServerSession* anonymous = server->AddSession(b);
  TServerSession* session = server->AddSession(a);
  EXPECT_EQ(a.Session(), session);
  EXPECT_EQ(server->GetSessionCount(), 2);
  EXPECT_EQ(server->GetConnectedCount(), 2);
  server->SetSessionUser(*session, "kim");
  server->CheckInvariants();

  // A session that never logged in goes with its connection.
  EXPECT_TRUE(server->DetachSession(anonymous));
  EXPECT_EQ(server->GetSessionCount(), 1);
  // The logout handler runs when a session is freed, even one that never logged in.
  EXPECT_EQ(logouts, 1);
  // A logged-in one stays, dead, with its last address.
  const std::uint32_t id = session->Id();
  EXPECT_TRUE(server->DetachSession(session));
  EXPECT_EQ(server->GetSessionCount(), 1);
  EXPECT_EQ(server->GetConnectedCount(), 0);
  EXPECT_EQ(disconnects, 1);
  // Detaching also closes the connection.
  EXPECT_EQ(a.closed, 1);
  TSessionInfo info;
  ASSERT_TRUE(server->GetSessionInfo(1, info));
  EXPECT_EQ(info.SessionId, id);
  EXPECT_EQ(info.UserName, "kim");
  // A dead session has no current address; the one it had moves to LastAddress.
  EXPECT_EQ(info.RemoteAddress, "");
  EXPECT_EQ(info.LastAddress, "10.0.0.1");
  // Sessions are numbered from 1, so both 0 and 2 are out of range while one is left.
  EXPECT_FALSE(server->GetSessionInfo(2, info));
  EXPECT_FALSE(server->GetSessionInfo(0, info));
  server->CheckInvariants();

  // A logged-in session takes a connection of its user when it comes back.
  ASSERT_TRUE(server->Configuration().AddUser("kim", "pw", 2, false, ""));
  const std::optional<wire::TReconnectToken> token = session->Token();
  // The three failures each have one thing wrong: the process number, the client name, then the
  // session id. They share one result, which does not say what was wrong.
  FakeConnection wrongPid("10.0.0.3", "CLIENT", 9);
  EXPECT_EQ(server->ReconnectSession(wrongPid, id, token), TReconnectResult::kNotFound);
  FakeConnection wrongName("10.0.0.3", "other", 7);
  EXPECT_EQ(server->ReconnectSession(wrongName, id, token), TReconnectResult::kNotFound);
  // The name may differ in case and the address may be new; process number, id and token must fit.
  FakeConnection again("10.0.0.3", "CLIENT", 7);
  EXPECT_EQ(server->ReconnectSession(again, id + 1000, token), TReconnectResult::kNotFound);
  ASSERT_EQ(server->ReconnectSession(again, id, token), TReconnectResult::kAttached);
  EXPECT_EQ(reconnects, 1);
  EXPECT_EQ(again.Session(), session);
  EXPECT_EQ(server->GetConnectedCount(), 1);

  // A second reconnect while the first holds the session closes the first.
  FakeConnection third("10.0.0.4", "client", 7);
  // The newcomer is not attached on this call. The older connection is closed, and kRetry tells
  // the client to ask again.
  EXPECT_EQ(server->ReconnectSession(third, id, token), TReconnectResult::kRetry);
  EXPECT_EQ(again.closed, 1);
  server->CheckInvariants();

  EXPECT_TRUE(server->RemoveSession(session));
  // Removing it a second time finds nothing and says so, without changing the counts.
  EXPECT_FALSE(server->RemoveSession(session));
  EXPECT_EQ(server->GetSessionCount(), 0);
  EXPECT_EQ(server->GetConnectedCount(), 0);
  // One for the anonymous session and one for this removal; the detach of the logged-in session
  // was a disconnect and not a logout.
  EXPECT_EQ(logouts, 2);
  // Only the two added sessions count. The reconnect went to its own handler.
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(logins, 1);
  server->CheckInvariants();
}

// Admin sessions follow the same rule as data sessions: the anonymous one goes with its
// connection, the named one stays and can be taken up again.
TEST_F(DataServerTest, AdminSessionsAreKeptOnlyWhenLoggedIn) {
  auto server = Make();
  FakeConnection a("10.0.0.1", "admin", 1);
  FakeConnection b("10.0.0.2", "admin", 2);
  TAdminSession* anonymous = server->AddAdminSession(a);
  TAdminSession* named = server->AddAdminSession(b);
  server->SetAdminSessionUser(*named, "Admin");
  EXPECT_TRUE(server->DetachAdminSession(anonymous));
  EXPECT_TRUE(server->DetachAdminSession(named));
  EXPECT_EQ(server->GetAdminSessionCount(), 1);
  FakeConnection c("10.0.0.3", "ADMIN", 2);
  // The right name, process number and id are not enough without the token.
  EXPECT_EQ(server->ReconnectAdminSession(c, named->Id(), std::nullopt), TReconnectResult::kNotFound);
  EXPECT_EQ(server->ReconnectAdminSession(c, named->Id(), named->Token()), TReconnectResult::kAttached);
  server->CheckInvariants();
  EXPECT_TRUE(server->RemoveAdminSession(named));
  EXPECT_EQ(server->GetAdminSessionCount(), 0);
}

// Dead admin sessions expire like data sessions; live ones stay.
TEST_F(DataServerTest, DeadAdminSessionsExpire) {
  auto server = Make();
  FakeConnection a("10.0.0.1", "admin", 1);
  FakeConnection b("10.0.0.2", "admin", 2);
  TAdminSession* dead = server->AddAdminSession(a);
  server->SetAdminSessionUser(*dead, "Admin");
  TAdminSession* live = server->AddAdminSession(b);
  server->SetAdminSessionUser(*live, "Admin");
  EXPECT_TRUE(server->DetachAdminSession(dead));
  // Exactly the default expiry. The comparison is strict, so the dead session survives this sweep
  // and goes one second later.
  clock_.Advance(43200);
  server->RemoveDeadSessions();
  EXPECT_EQ(server->GetAdminSessionCount(), 2);
  clock_.Advance(1);
  server->RemoveDeadSessions();
  EXPECT_EQ(server->GetAdminSessionCount(), 1);
  EXPECT_TRUE(live->IsValid());
  server->CheckInvariants();
}

// Past the maximum, the dead sessions that have been dead longest go, at the
// detach that makes one too many; the sweep applies a lowered maximum the
// same way and frees by age.
TEST_F(DataServerTest, DeadSessionsPastTheMaximumGoOldestFirst) {
  auto server = Make();
  server->StartServer();
  // Held through pointers, so a connection keeps its address while the vector grows; sessions
  // refer to it.
  std::vector<std::unique_ptr<FakeConnection>> connections;
  std::vector<std::uint32_t> ids;
  ASSERT_EQ(server->Configuration().GetConfig().MaxDeadSessions, 64);
  // Drops the start record, so that only removals are counted below.
  log_.Clear();
  for (int i = 0; i < 72; ++i) {
    connections.push_back(std::make_unique<FakeConnection>("10.0.1." + std::to_string(i), "c", i));
    TServerSession* s = server->AddSession(*connections.back());
    ids.push_back(s->Id());
    // The first 70 sessions log in and die one second apart; the last two stay connected.
    if (i < 70) {
      server->SetSessionUser(*s, "user" + std::to_string(i));
      EXPECT_TRUE(server->DetachSession(s));
      // Holds after each detach. The 65th death, at i = 64, is the first to push one out, and the
      // five after it push out one each, which makes the six records below.
      EXPECT_LE(server->GetSessionCount() - server->GetConnectedCount(), 64);
    }
    clock_.Advance(1);
    server->CheckInvariants();
  }
  EXPECT_EQ(server->GetSessionCount(), 66);  // 64 dead kept, 2 live
  EXPECT_EQ(server->GetConnectedCount(), 2);
  auto records = log_.Records();
  ASSERT_EQ(records.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(records[i].Message, "Dead session removed");
    EXPECT_EQ(records[i].Kind, lkWarning);
    EXPECT_EQ(records[i].Category, lcDeadSessionRemoved);
    EXPECT_EQ(records[i].SessionId, ids[i]) << "the first six to die go";
    EXPECT_EQ(records[i].UserName, "user" + std::to_string(i));
    EXPECT_EQ(records[i].RemoteAddress, "10.0.1." + std::to_string(i));
  }
  TSessionInfo info;
  ASSERT_TRUE(server->GetSessionInfo(1, info));
  EXPECT_EQ(info.SessionId, ids[6]);

  // A lowered maximum: the sweep frees the four oldest more.
  TConfigSettings settings = server->Configuration().GetConfig();
  // Lowering the maximum frees nothing by itself; the sweep does, from 64 dead to 60. With the two
  // live ones that leaves 62.
  settings.MaxDeadSessions = 60;
  server->Configuration().SetConfig(settings);
  log_.Clear();
  server->RemoveDeadSessions();
  EXPECT_EQ(server->GetSessionCount(), 62);
  records = log_.Records();
  ASSERT_EQ(records.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(records[i].SessionId, ids[6 + i]);
  server->CheckInvariants();

  // Age: with the default expiry of 43200 s a session dead that long stays,
  // one a second older goes; the live ones stay. ids[69] died 3 s ago.
  clock_.Advance(43200 - 3);
  server->RemoveDeadSessions();
  // ids[69] is now dead for exactly 43200 s and stays, while ids[68], one second older, goes with
  // the rest.
  EXPECT_EQ(server->GetSessionCount(), 3);  // ids[69] and the live two
  clock_.Advance(1);
  server->RemoveDeadSessions();
  EXPECT_EQ(server->GetSessionCount(), 2);
  server->CheckInvariants();
}

// Random connects, drops, reconnects, clock moves, maximum changes and
// sweeps against a plain model of the rule: a detach or a sweep leaves at
// most the maximum dead sessions, freeing those dead longest first (the
// earlier in the list on a tie), and the sweep frees the expired ones.
TEST_F(DataServerTest, DeadSessionBoundFollowsAModel) {
  auto server = Make();
  server->StartServer();
  ASSERT_TRUE(server->Configuration().AddUser("kim", "pw", 1000, false, ""));
  TConfigSettings settings = server->Configuration().GetConfig();
  // A short expiry and a low maximum, so that clock moves of 0 to 3 seconds reach both limits many
  // times in 600 steps.
  settings.DeadSessionExpires = 20;
  settings.MaxDeadSessions = 3;
  server->Configuration().SetConfig(settings);

  // LastChange is the time of the last connect, detach or reconnect. It counts as the time of
  // death while Connected is false.
  struct TModelSession {
    std::uint32_t Id = 0;
    int Client = 0;
    bool Connected = true;
    double LastChange = 0;
  };
  std::vector<TModelSession> model;  // in the server's list order
  // The maximum last enforced, not the one last configured. After the setting is lowered the
  // server may hold more dead sessions until the next detach or sweep, so the check at the end of
  // each step compares with this.
  std::int32_t applied = 3;
  std::vector<std::unique_ptr<FakeConnection>> connections;
  // The server's pointer for each session it still keeps, dead ones included. An entry must go as
  // soon as the server frees the session.
  std::map<std::uint32_t, TServerSession*> live;
  std::set<std::uint32_t> freed;
  // Frees the longest dead until at most bound are left. With 5 dead and a bound of 3, sorting by
  // time of death puts the oldest first and the resize keeps the first 2 as those to free.
  auto trim = [&](std::int32_t bound) {
    applied = bound;
    std::vector<std::size_t> dead;
    for (std::size_t i = 0; i < model.size(); ++i) {
      if (!model[i].Connected) dead.push_back(i);
    }
    if (dead.size() <= static_cast<std::size_t>(bound)) return;
    // Stable, so sessions that died at the same moment stay in list order and the earlier one is
    // freed first.
    std::stable_sort(dead.begin(), dead.end(),
                     [&](std::size_t a, std::size_t b) { return model[a].LastChange < model[b].LastChange; });
    dead.resize(dead.size() - static_cast<std::size_t>(bound));
    // Erased from the highest index down, so that the indices still to come stay right.
    std::sort(dead.rbegin(), dead.rend());
    for (const std::size_t i : dead) {
      freed.insert(model[i].Id);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
    }
  };
  // Taken from the test framework and printed when the list or log comparison fails, so the same
  // run can be repeated.
  const std::uint32_t seed = ::testing::UnitTest::GetInstance()->random_seed();
  std::mt19937 random(seed);
  int clients = 0;
  for (int step = 0; step < 600; ++step) {
    // Log and set start empty in each step, so they hold just what this step removed.
    log_.Clear();
    freed.clear();
    std::vector<std::size_t> connected, dead;
    for (std::size_t i = 0; i < model.size(); ++i) (model[i].Connected ? connected : dead).push_back(i);
    // When the chosen action has nothing to work on, or 12 sessions are connected already, the
    // chain falls through to its last branch. The sweep therefore runs more often than one time in
    // six.
    const int what = static_cast<int>(random() % 6);
    if (what == 0 && connected.size() < 12) {
      const int client = clients++;
      connections.push_back(std::make_unique<FakeConnection>("10.0.2.1", "c" + std::to_string(client), client));
      TServerSession* s = server->AddSession(*connections.back());
      ASSERT_NE(s, nullptr);
      ASSERT_TRUE(server->LoginSessionUser(*s, "kim"));
      model.push_back({s->Id(), client, true, clock_()});
      live[s->Id()] = s;
    } else if (what == 1 && !connected.empty()) {
      TModelSession& m = model[connected[random() % connected.size()]];
      ASSERT_TRUE(server->DetachSession(live[m.Id]));
      // The model entry is updated before trim, which needs the new time of death and may erase
      // entries, after which the reference m could no longer be used.
      m.Connected = false;
      m.LastChange = clock_();
      trim(server->Configuration().GetConfig().MaxDeadSessions);
    } else if (what == 2 && !dead.empty()) {
      TModelSession& m = model[dead[random() % dead.size()]];
      connections.push_back(std::make_unique<FakeConnection>("10.0.2.2", "c" + std::to_string(m.Client), m.Client));
      ASSERT_EQ(server->ReconnectSession(*connections.back(), m.Id, live[m.Id]->Token()),
                TReconnectResult::kAttached);
      // Only state and time change. The session keeps its place in the list, which the order check
      // below relies on.
      m.Connected = true;
      m.LastChange = clock_();
    } else if (what == 3) {
      // A move of 0 is useful: it lets sessions die at the same moment and so tests the tie rule.
      clock_.Advance(static_cast<double>(random() % 4));
    } else if (what == 4) {
      // 0 is among the values; the next detach then frees its own session at once. The bound in
      // applied stays as it is until that detach or a sweep.
      settings.MaxDeadSessions = static_cast<std::uint16_t>(random() % 6);
      server->Configuration().SetConfig(settings);
    } else {
      server->RemoveDeadSessions();
      const double now = clock_();
      // Expired sessions go before the bound is applied, so they do not take up places that
      // younger ones could keep. Walking backwards makes erasing harmless to the indices still
      // ahead.
      for (std::size_t i = model.size(); i-- > 0;) {
        if (!model[i].Connected && WholeSecondsApart(now, model[i].LastChange) > settings.DeadSessionExpires) {
          freed.insert(model[i].Id);
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      trim(settings.MaxDeadSessions);
    }
    // The server's list is the model's, in order; what went was logged.
    std::vector<std::uint32_t> listed, expected;
    TSessionInfo info;
    // Numbers run from 1 until the server says there is no such session, which gives the whole
    // list in order.
    for (std::int32_t n = 1; server->GetSessionInfo(n, info); ++n) listed.push_back(info.SessionId);
    for (const auto& m : model) expected.push_back(m.Id);
    ASSERT_EQ(listed, expected) << "step " << step << " seed " << seed;
    std::set<std::uint32_t> logged;
    for (const auto& r : log_.Records()) {
      if (r.Message == "Dead session removed") logged.insert(r.SessionId);
    }
    ASSERT_EQ(logged, freed) << "step " << step << " seed " << seed;
    // Done only after the comparison, so that no later step picks up the pointer of a freed
    // session.
    for (const std::uint32_t id : freed) live.erase(id);
    ASSERT_LE(server->GetSessionCount() - server->GetConnectedCount(), applied) << "step " << step;
    ASSERT_NO_THROW(server->CheckInvariants()) << "step " << step;
  }
}

TEST_F(DataServerTest, ExpiryZeroNeverRemovesByAge) {
  auto server = Make();
  TConfigSettings s = server->Configuration().GetConfig();
  // 0 switches expiry by age off; it does not mean that a session expires at once. The maximum
  // still applies: of three dead sessions one goes at the third detach, and the two left survive a
  // year.
  s.DeadSessionExpires = 0;
  s.MaxDeadSessions = 2;
  server->Configuration().SetConfig(s);
  std::vector<std::unique_ptr<FakeConnection>> connections;
  for (int i = 0; i < 3; ++i) {
    connections.push_back(std::make_unique<FakeConnection>("10.0.0.1", "c", i));
    TServerSession* session = server->AddSession(*connections.back());
    server->SetSessionUser(*session, "u");
    EXPECT_TRUE(server->DetachSession(session));
  }
  clock_.Advance(365 * 86400.0);
  server->RemoveDeadSessions();
  EXPECT_EQ(server->GetSessionCount(), 2);
}

TEST_F(DataServerTest, ConfigurationFaultsAreLoggedUnderTheirCategory) {
  // Written before the server is made, since the fault is logged during construction, without a
  // start.
  testing::WriteWholeFile(dir_.file("server.scf"), "not a configuration file");
  auto server = Make();
  const auto records = log_.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].Message, kConfigCorruptMessage);
  EXPECT_EQ(records[0].Category, lcConfiguration);
  EXPECT_EQ(records[0].Kind, lkError);
  // No session is involved, so the id stays 0.
  EXPECT_EQ(records[0].SessionId, 0u);
}

TEST_F(DataServerTest, ConnectionLimitFollowsTheConfiguration) {
  auto server = Make();
  server->StartServer();
  TConfigSettings s = server->Configuration().GetConfig();
  // With room for one connection, the first takes the only place and both ways of asking must then
  // say no.
  s.MaxConnections = 1;
  server->Configuration().SetConfig(s);
  EXPECT_TRUE(server->CanAcceptConnection());
  FakeConnection a("10.0.0.1", "c", 1);
  ASSERT_NE(server->AddSession(a), nullptr);
  EXPECT_FALSE(server->CanAcceptConnection());
  // A connect that passed the early check still finds the place taken:
  // nothing is added and the counts stay.
  FakeConnection b("10.0.0.2", "c", 2);
  // Null is the refusal, so a caller has to test the result before using it.
  EXPECT_EQ(server->AddSession(b), nullptr);
  EXPECT_EQ(server->GetSessionCount(), 1);
  EXPECT_EQ(server->GetConnectedCount(), 1);
  EXPECT_EQ(b.Session(), nullptr);
  server->CheckInvariants();
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// The byte table of the log record and the code's offsets agree.
TEST(LogRecordFormat, OffsetsMatchTheDocument) {
  std::ifstream file(testing::FormatDocPath("server_log_record.md"));
  ASSERT_TRUE(file.good());
  std::map<std::string, std::pair<std::size_t, std::size_t>> rows;
  std::string line;
  while (std::getline(file, line)) {
    std::smatch m;
    // Matches rows such as "| 10 | 256 | message |" and so skips the heading and all other text.
    // The name must be lower case and followed by a single space; further padding would become
    // part of it and the lookup below would fail.
    static const std::regex row(R"(^\| *(\d+) \| *(\d+) \| ([a-z -]+) \|)");
    if (std::regex_search(line, m, row)) {
      rows[m[3]] = {std::stoul(m[1]), std::stoul(m[2])};
    }
  }
  using namespace log_record;
  // Offset and size as the code has them, in record order. A text field takes its room plus one
  // for the length byte, so a message of 255 needs 256.
  const std::vector<std::tuple<std::string, std::size_t, std::size_t>> fields = {
      {"date-time", kDateTime, 8},
      {"kind", kKind, 1},
      {"category", kCategory, 1},
      {"message", kMessage, kMessageRoom + 1},
      {"server version", log_record::kServerVersion, 8},
      {"client version", kClientVersion, 8},
      {"remote address", kRemoteAddress, kAddressRoom + 1},
      {"encrypted", kEncrypted, 1},
      {"user name", kUserName, kUserRoom + 1},
      {"request code", kRequestCode, 2},
      {"request name", kRequestName, kRequestNameRoom + 1},
      {"thread id", kThreadId, 4},
      {"session id", kSessionId, 4},
  };
  std::size_t next = 0;
  for (const auto& [name, offset, size] : fields) {
    // Asserted before the lookups, because the map's index operator would quietly add an empty row
    // for an unknown name.
    ASSERT_EQ(rows.count(name), 1u) << name;
    EXPECT_EQ(rows[name].first, offset) << name;
    EXPECT_EQ(rows[name].second, size) << name;
    // Each field must begin where the one before it ended, so there are neither gaps nor overlaps,
    // and the last must end at the record size.
    EXPECT_EQ(offset, next) << name << " follows the field before it";
    next = offset + size;
  }
  EXPECT_EQ(next, kServerLogRecordSize);
}

// The login throttle keeps at most 4,096 addresses before it forgets those
// whose lock-out has run out: a forgotten address counts its failures
// again from one, one still in its lock-out keeps its count.
TEST(LoginThrottleTest, PastFourThousandAddressesTheExpiredAreForgotten) {
  // One row sets how many further addresses fail and when, and what is then expected of the two
  // watched ones. The total is others + 2, so 4094 stays at the limit and 4095 goes one past it.
  struct TCase {
    const char* what;
    int others;            // further addresses failing at `now`
    std::int64_t now;      // ms; "old" failed twice at 0, "recent" at 500
    bool oldBlocked;       // after one more failure of "old" at `now`
    bool recentBlocked;
  };
  // "old" last failed at 0, so it has run out from 1000 on, and "recent", at 500, from 1500 on. At
  // 1200 with 4,097 addresses "old" is therefore forgotten and "recent" is kept.
  const TCase cases[] = {
      {"4,096 addresses: nobody forgotten", 4094, 1000, true, true},
      {"4,097 addresses: the expired forgotten", 4095, 1200, false, true},
      {"lock-out exactly over: forgotten", 4095, 1000, false, true},
      {"lock-out not over: kept", 4095, 999, true, true},
      {"both expired: both forgotten", 4095, 1500, false, false},
  };
  for (const TCase& c : cases) {
    TLoginThrottle throttle;
    // Three failures block an address, for 1000 ms. Both watched addresses start with two, one
    // short of it.
    throttle.SetLimits(3, 1000);
    throttle.Failed("old", 0);
    throttle.Failed("old", 0);
    throttle.Failed("recent", 500);
    throttle.Failed("recent", 500);
    // The numbers run far past 255; they only need to be distinct, not real addresses.
    for (int i = 0; i < c.others; ++i) throttle.Failed("10.0.0." + std::to_string(i), c.now);
    // This is the third failure if the first two are remembered and makes a block. If they were
    // forgotten it is the first and does not, so Blocked shows whether the address was kept.
    throttle.Failed("old", c.now);
    throttle.Failed("recent", c.now);
    EXPECT_EQ(throttle.Blocked("old", c.now), c.oldBlocked) << c.what;
    EXPECT_EQ(throttle.Blocked("recent", c.now), c.recentBlocked) << c.what;
    // An address that was never blocked is not blocked now either.
    EXPECT_FALSE(throttle.Blocked("10.0.0.1", c.now)) << c.what;
  }
}

}  // namespace
}  // namespace korvel
