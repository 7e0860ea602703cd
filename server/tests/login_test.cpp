// Connect, login, logout and reconnect over loopback against the real
// server, with a scripted client that speaks any version.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/error_codes.h"
#include "server/connection_threads.h"
#include "server/tests/raw_client.h"

namespace korvel {
namespace {

using testing::B32;
using testing::B64;
using testing::B8;
using testing::Bytes;
using testing::LiveServer;
using testing::RawClient;
using testing::Reply;
using testing::Text;

class ServerLoginThreads : public LiveServer {};

TEST_F(ServerLoginThreads, ConnectRepliesByVersion) {
  struct Row {
    std::int64_t Version;
    std::uint16_t Code;
    bool Form;
  };
  const Row rows[] = {{39999, KORVEL_REMOTEVERSION, false}, {40000, 0, false},
                      {42200, 0, false},                    {42300, 0, true},
                      {42600, 0, true},                     {49999, 0, true},
                      {50000, KORVEL_REMOTEVERSION, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Version);
    auto client = Client();
    client->Version = row.Version;
    const Reply reply = client->Connect();
    ASSERT_TRUE(reply.Received);
    EXPECT_EQ(reply.Code, row.Code);
    if (row.Code != 0) {
      EXPECT_TRUE(reply.Payload.empty());
      EXPECT_TRUE(client->Closed()) << "a refused connect closes the connection";
      continue;
    }
    const auto params = reply.Params();
    ASSERT_EQ(params.size(), row.Form ? 5u : 4u);
    EXPECT_EQ(params[0].size(), 4u);
    EXPECT_NE(reply.Int32(0), 0);
    EXPECT_EQ(params[1], B64(42600));
    if (row.Form) {
      EXPECT_EQ(params[2], B32(3));
    }
    EXPECT_EQ(params[row.Form ? 3 : 2], Text("KORVELVCLCS"));
    EXPECT_EQ(params.back().size(), wire::kTokenSize) << "the reconnect token ends the reply";
    if (row.Version == 42600) {
      // The values a peer reads fill 72 bytes (43 of payload, padded); the
      // token's block makes 63, padded to 96.
      EXPECT_EQ(wire::FrameTotal(43), 72u);
      EXPECT_EQ(reply.Total, 96u);
    }

  }
  // None logged in: each session went with its connection.
  EXPECT_TRUE(Eventually([&] { return server_->GetSessionCount() == 0; }));
}

class EncryptedOnlyServer : public LiveServer {
  void Configure(TServerSettings& settings) override { settings.EncryptedOnly = true; }
};
using ServerRefusalThreads = EncryptedOnlyServer;

// Each refusal in its order: fixing the first reveals the next.
TEST_F(ServerRefusalThreads, ConnectChecksInOrder) {
  TConfigSettings config = server_->Configuration().GetConfig();
  config.MaxConnections = 1;
  config.BlockedAddresses = {"127.0.0.1"};
  server_->Configuration().SetConfig(config);
  // One connection takes the only place (the address check comes last, so
  // it is let in before the block applies).
  config.BlockedAddresses = {};
  server_->Configuration().SetConfig(config);
  auto holder = AdminClient();  // encrypted, version right
  holder = std::make_unique<RawClient>(log_.engine, port_);
  holder->Encrypted = true;
  ASSERT_EQ(holder->Connect().Code, 0);
  config.BlockedAddresses = {"127.0.0.1"};
  server_->Configuration().SetConfig(config);

  struct Row {
    std::int64_t Version;
    bool Encrypted;
    bool FreePlace;
    std::uint16_t Code;
    const char* Log;
  };
  const Row rows[] = {
      {39999, false, false, KORVEL_REMOTEVERSION, "Connection rejected, incorrect client version"},
      {42600, false, false, KORVEL_REMOTEENCRYPTREQ,
       "Connection rejected, encrypted connection required"},
      {42600, true, false, KORVEL_REMOTEMAXCONNECT, "Connection rejected, max connections reached"},
      {42600, true, true, KORVEL_REMOTEADDRESSBLOCK, "Connection rejected, address is blocked"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Log);
    if (row.FreePlace && holder) {
      holder.reset();
      ASSERT_TRUE(Eventually([&] { return server_->GetConnectedCount() == 0; }));
    }
    auto client = Client();
    client->Version = row.Version;
    client->Encrypted = row.Encrypted;
    const Reply reply = client->Connect();
    ASSERT_TRUE(reply.Received);
    EXPECT_EQ(reply.Code, row.Code);
    EXPECT_TRUE(client->Closed());
    EXPECT_EQ(log_.Count(row.Log), 1);
  }
  EXPECT_EQ(server_->GetSessionCount(), 0);
}

TEST_F(ServerLoginThreads, LoginTable) {
  auto client = Client();
  ASSERT_EQ(client->Connect().Code, 0);
  // Before login every request but 0, 10 and 20 is refused; ping gets no
  // reply.
  client->Send(REQUEST_PING, {});
  EXPECT_EQ(client->Call(REQUEST_GETDBNAMES).Code, KORVEL_REMOTEINVREQUEST);
  // Three bad logins, each refused with the connection kept.
  EXPECT_EQ(client->Login("alice", "wrong").Code, KORVEL_REMOTEINVLOGIN);
  EXPECT_EQ(client->Login("nobody", "secret").Code, KORVEL_REMOTEINVLOGIN);
  EXPECT_EQ(client->Login("", "").Code, KORVEL_REMOTEINVLOGIN);
  EXPECT_EQ(log_.Count("Invalid login"), 3);
  EXPECT_EQ(UserCount("alice"), 0);
  // A login block whose length byte points past it, and one over the bound.
  Bytes bad(16, 0);
  bad[0] = 200;
  EXPECT_EQ(client->Call(REQUEST_LOGIN, {B32(16), bad}).Code, KORVEL_REMOTEINVLOGIN);
  EXPECT_EQ(client->Call(REQUEST_LOGIN, {B32(4096), Bytes(600, 1)}).Code, KORVEL_REMOTEINVREQUEST);
  ASSERT_EQ(client->Login("alice", "secret").Code, 0);
  EXPECT_EQ(UserCount("alice"), 1);
  // A second login would switch user and take a second connection; a second
  // connect would orphan the session.
  EXPECT_EQ(client->Login("admin", "root").Code, KORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(client->Call(REQUEST_CONNECTPARAMS, {B64(42600), B8(0), Text("x"), B32(1)}).Code,
            KORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(UserCount("alice"), 1);
  EXPECT_EQ(server_->GetSessionCount(), 1);
  // Requests now pass; 770 has no handler.
  EXPECT_EQ(client->Call(REQUEST_GETDBNAMES).Code, 0);
  EXPECT_EQ(client->Call(REQUEST_GETFILTEROPTIMIZELEVEL).Code, KORVEL_REMOTEINVREQUEST);
  // Logout: no reply, the connection closes, the count goes back.
  client->Send(REQUEST_LOGOUT, {});
  EXPECT_TRUE(client->Closed());
  EXPECT_TRUE(Eventually([&] { return server_->GetSessionCount() == 0; }));
  EXPECT_EQ(UserCount("alice"), 0);
  server_->CheckInvariants();
}

TEST_F(ServerLoginThreads, DenyLoginsRefusesGoodCredentials) {
  TConfigSettings config = server_->Configuration().GetConfig();
  config.DenyLogins = true;
  server_->Configuration().SetConfig(config);
  auto client = Client();
  ASSERT_EQ(client->Connect().Code, 0);
  EXPECT_EQ(client->Login("alice", "secret").Code, KORVEL_REMOTENOLOGIN);
  EXPECT_EQ(log_.Count("Login denied"), 1);
  config.DenyLogins = false;
  server_->Configuration().SetConfig(config);
  EXPECT_EQ(client->Login("alice", "secret").Code, 0) << "a refused login keeps the connection";
}

TEST_F(ServerLoginThreads, PerUserLimitAndConnectionsGivenBack) {
  auto first = LoggedIn("bob", "pw");
  auto second = Client();
  ASSERT_EQ(second->Connect().Code, 0);
  EXPECT_EQ(second->Login("bob", "pw").Code, KORVEL_REMOTEMAXCONNECT);
  EXPECT_EQ(UserCount("bob"), 1);
  // A closed connection gives the connection back (the session stays dead).
  first.reset();
  ASSERT_TRUE(Eventually([&] { return UserCount("bob") == 0; }));
  EXPECT_EQ(second->Login("bob", "pw").Code, 0);
  EXPECT_EQ(UserCount("bob"), 1);
  EXPECT_EQ(server_->GetSessionCount(), 2);
  EXPECT_EQ(server_->GetConnectedCount(), 1);
  server_->CheckInvariants();
}

TEST_F(ServerLoginThreads, RepeatedFailuresFromAnAddressAreThrottled) {
  server_->LoginThrottle().SetLimits(4, 300);
  auto client = Client();
  ASSERT_EQ(client->Connect().Code, 0);
  // One failure short of the limit: the right password still passes, and
  // a success starts the count again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->Login("alice", "guess").Code, KORVEL_REMOTEINVLOGIN);
  ASSERT_EQ(client->Login("alice", "secret").Code, 0);
  client = Client();
  ASSERT_EQ(client->Connect().Code, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->Login("alice", "guess").Code, KORVEL_REMOTEINVLOGIN);
  EXPECT_EQ(client->Login("bob", "guess").Code, KORVEL_REMOTEINVLOGIN);
  // Locked out: even the right password is refused for a while.
  EXPECT_EQ(client->Login("alice", "secret").Code, KORVEL_REMOTEINVLOGIN);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(client->Login("alice", "secret").Code, 0);
}

// The server drops the connection (admin 1220); the client comes back.
TEST_F(ServerLoginThreads, ReconnectNeedsNameIdAndToken) {
  auto client = LoggedIn();
  const std::int32_t id = client->SessionId;
  auto admin = Admin();
  EXPECT_EQ(admin->Call(REQUEST_DISCONNECTSESSION, {B32(id)}).Byte(0), 1);
  EXPECT_TRUE(client->Closed());
  ASSERT_TRUE(Eventually([&] { return server_->GetConnectedCount() == 0; }));
  EXPECT_EQ(server_->GetSessionCount(), 1) << "a logged-in session stays, dead";
  EXPECT_EQ(UserCount("alice"), 0);

  struct Row {
    const char* What;
    std::string Name;
    std::int32_t ClientId;
    int Token;  // 0 none, 1 right, 2 wrong
    std::uint16_t Code;
  };
  const Row rows[] = {
      {"another client name", "otherhost1", 77, 1, KORVEL_REMOTECONNECT},
      {"another client id", "testhost1234", 78, 1, KORVEL_REMOTECONNECT},
      {"no token", "testhost1234", 77, 0, KORVEL_REMOTECONNECT},
      {"a wrong token", "testhost1234", 77, 2, KORVEL_REMOTECONNECT},
      {"everything right", "testhost1234", 77, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    auto again = Client();
    again->SessionId = id;
    again->ClientName = row.Name;
    again->ClientId = row.ClientId;
    again->Token = client->Token;
    if (row.Token == 2) (*again->Token)[5] ^= 1;
    const Reply reply = again->Reconnect(row.Token != 0);
    ASSERT_TRUE(reply.Received);
    EXPECT_EQ(reply.Code, row.Code);
    if (row.Code != 0) {
      EXPECT_TRUE(again->Closed());
      continue;
    }
    EXPECT_TRUE(reply.Payload.empty());
    EXPECT_EQ(UserCount("alice"), 1);
    EXPECT_EQ(again->Call(REQUEST_GETDBNAMES).Code, 0) << "the session is logged in again";
  }
  EXPECT_EQ(log_.Count("Re-connection rejected, session not found"), 4);
  server_->CheckInvariants();
}

TEST_F(ServerLoginThreads, CountsBalanceAcrossDisconnectRemoveAndReconnect) {
  auto admin = Admin();
  auto client = LoggedIn();
  const std::int32_t id = client->SessionId;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(admin->Call(REQUEST_DISCONNECTSESSION, {B32(id)}).Byte(0), 1);
    ASSERT_TRUE(Eventually([&] { return server_->GetConnectedCount() == 0; }));
    EXPECT_EQ(UserCount("alice"), 0);
    // Disconnecting a dead session changes nothing.
    EXPECT_EQ(admin->Call(REQUEST_DISCONNECTSESSION, {B32(id)}).Byte(0), 1);
    EXPECT_EQ(UserCount("alice"), 0);
    auto again = Client();
    again->SessionId = id;
    again->Token = client->Token;
    ASSERT_EQ(again->Reconnect().Code, 0);
    EXPECT_EQ(UserCount("alice"), 1);
    EXPECT_EQ(server_->GetConnectedCount(), 1);
    client = std::move(again);
  }
  // Removing a session that is connected: its thread lets go, then frees it.
  EXPECT_EQ(admin->Call(REQUEST_REMOVESESSION, {B32(id)}).Byte(0), 1);
  EXPECT_TRUE(client->Closed());
  ASSERT_TRUE(Eventually([&] { return server_->GetSessionCount() == 0; }));
  EXPECT_EQ(UserCount("alice"), 0);
  EXPECT_EQ(server_->GetConnectedCount(), 0);
  EXPECT_EQ(admin->Call(REQUEST_REMOVESESSION, {B32(id)}).Byte(0), 0);
  // A dead one is removed at once.
  auto other = LoggedIn();
  const std::int32_t otherId = other->SessionId;
  other.reset();
  ASSERT_TRUE(Eventually([&] { return server_->GetConnectedCount() == 0; }));
  EXPECT_EQ(admin->Call(REQUEST_REMOVESESSION, {B32(otherId)}).Byte(0), 1);
  EXPECT_EQ(server_->GetSessionCount(), 0);
  EXPECT_EQ(UserCount("alice"), 0);
  EXPECT_EQ(UserCount("admin"), 1);
  server_->CheckInvariants();
}

TEST_F(ServerLoginThreads, ReconnectAtTheUserLimitLeavesTheCountsAlone) {
  auto admin = Admin();
  auto first = LoggedIn("bob", "pw");
  EXPECT_EQ(admin->Call(REQUEST_DISCONNECTSESSION, {B32(first->SessionId)}).Byte(0), 1);
  ASSERT_TRUE(Eventually([&] { return server_->GetConnectedCount() == 0; }));
  auto second = LoggedIn("bob", "pw");
  auto again = Client();
  again->SessionId = first->SessionId;
  again->Token = first->Token;
  EXPECT_EQ(again->Reconnect().Code, KORVEL_REMOTEMAXCONNECT);
  EXPECT_TRUE(again->Closed());
  EXPECT_EQ(UserCount("bob"), 1);
  EXPECT_EQ(server_->GetConnectedCount(), 1);
  EXPECT_EQ(server_->GetSessionCount(), 2);
  server_->CheckInvariants();
}

// A reconnect while the old connection is still open closes it and takes
// the session over.
TEST_F(ServerLoginThreads, ReconnectTakesOverAStillAttachedSession) {
  auto client = LoggedIn();
  auto again = Client();
  again->SessionId = client->SessionId;
  again->Token = client->Token;
  EXPECT_EQ(again->Reconnect().Code, 0);
  EXPECT_TRUE(client->Closed());
  EXPECT_EQ(UserCount("alice"), 1);
  EXPECT_EQ(server_->GetConnectedCount(), 1);
  EXPECT_EQ(again->Call(REQUEST_GETDBNAMES).Code, 0);
}

}  // namespace
}  // namespace korvel
