// A request sent ahead of its use (a fetch's next block) against a scripted
// server: claimed, its callbacks are served as any request's; left
// unclaimed, the next request reads and drops its reply first (callbacks
// answered as when no answer comes, an error reply ignored), so every
// later reply stays the answer to its own request; a connection lost
// mid-way is reconnected, and a claimed request goes again as the same
// frame.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"
#include "storage/session/remote_session.h"
#include "storage/session/tests/fake_server.h"
#include "storage/session/tests/lock_test_support.h"
#include "testing/engine_test_support.h"

namespace korvel {
namespace {

using testing::TFakeRequest;
using testing::TFakeServer;
using TStep = TFakeServer::TStep;
using W = wire::TFrameWriter;
using Params = std::vector<std::vector<std::uint8_t>>;

TStep ConnectedAhead() {
  return [](TFakeServer& server, const TFakeRequest& request) {
    EXPECT_EQ(request.Code, 0);
    server.ReplyConnect();
  };
}
TStep OkAhead(std::uint16_t expected, std::uint8_t value) {
  return [=](TFakeServer& server, const TFakeRequest& request) {
    EXPECT_EQ(request.Code, expected);
    server.Reply(0, [=](W& w) { w.AddByte(value); });
  };
}
// The block asked for ahead: a record-filter question first.
TStep AskFilterAhead(std::uint16_t expected) {
  return [=](TFakeServer& server, const TFakeRequest& request) {
    EXPECT_EQ(request.Code, expected);
    server.Reply(KORVEL_REMOTECALLBACK, [](W& w) {
      w.AddInt16(wire::kCallbackRecordFilter);
      w.AddText("rec");
      w.AddInt32(12);
      w.AddInt32(3);
    });
  };
}
// The answer to the question, then the final reply.
TStep AnsweredAhead(std::int32_t accept, std::uint8_t value) {
  return [=](TFakeServer& server, const TFakeRequest& request) {
    EXPECT_EQ(request.Code, 780);
    std::vector<std::uint8_t> expected(4, 0);
    expected[0] = static_cast<std::uint8_t>(accept);
    EXPECT_EQ(request.Params, Params{expected});
    server.Reply(0, [=](W& w) { w.AddByte(value); });
  };
}

class AheadSink final : public IRemoteCallbackSink {
 public:
  int Asked = 0;
  bool ServeRemoteCallback(TRemoteCallback& callback) override {
    ++Asked;
    callback.Accept = true;
    return true;
  }
};

std::string ShownAhead(const std::optional<TRemoteReply>& reply) {
  if (!reply) return "none";
  if (reply->Params.size() != 1 || reply->Params[0].size() != 1) return "malformed";
  return std::to_string(reply->Params[0][0]);
}

class RemoteAheadThreads : public ::testing::Test, protected testing::LockFixtureBase {
 protected:
  std::unique_ptr<TDataSession> Session(const TFakeServer& server) {
    auto session = std::make_unique<TDataSession>(engine_);
    session->SetSessionType(kSessionRemote);
    session->SetRemoteAddress("127.0.0.1");
    session->SetRemotePort(server.Port());
    session->SetRemoteTimeout(5);
    return session;
  }
  static TRemoteRequest Request(std::uint16_t code) {
    TRemoteRequest request;
    request.Code = code;
    request.AddInt32(77);
    return request;
  }
};

TEST_F(RemoteAheadThreads, ARequestSentAheadIsClaimedOrDroppedAndRepliesStayInStep) {
  struct TCase {
    const char* name;
    std::vector<TStep> script;
    bool claim;             // claim the block, else send another request first
    const char* shown;      // what the client got: "<ahead> <next>"
    int sinkAsked;
    std::vector<std::uint16_t> codes;  // the requests the server saw
  };
  const std::vector<TCase> cases = {
      {"claimed, its callback served",
       {ConnectedAhead(), AskFilterAhead(250), AnsweredAhead(1, 7), OkAhead(450, 1)},
       true, "7 1", 1, {0, 250, 780, 450}},
      {"dropped, its callback answered as unanswered",
       {ConnectedAhead(), AskFilterAhead(250), AnsweredAhead(0, 7), OkAhead(450, 1)},
       false, "none 1", 0, {0, 250, 780, 450}},
      {"dropped after an error reply",
       {ConnectedAhead(),
        [](TFakeServer& s, const TFakeRequest&) { s.ReplyError(8708, wire::TErrorReply{}); },
        OkAhead(450, 1)},
       false, "none 1", 0, {0, 250, 450}},
      {"claimed after a lost connection: the same frame again",
       {ConnectedAhead(), [](TFakeServer& s, const TFakeRequest&) { s.Drop(); }, OkAhead(10, 0),
        OkAhead(250, 7), OkAhead(450, 1)},
       true, "7 1", 0, {0, 250, 10, 250, 450}},
      {"dropped with a lost connection: the next request reconnects",
       {ConnectedAhead(), [](TFakeServer& s, const TFakeRequest&) { s.Drop(); }, OkAhead(10, 0),
        OkAhead(450, 1)},
       false, "none 1", 0, {0, 250, 10, 450}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeServer server(c.script);
    auto session = Session(server);
    session->ConnectRemote();
    AheadSink sink;
    std::string shown;
    {
      TRemoteCallbackScope scope(*session, sink);
      const std::uint64_t ticket = session->SendRemoteRequestAhead(Request(250));
      ASSERT_NE(ticket, 0u);
      EXPECT_TRUE(session->RemoteConnection().AheadOutstanding());
      std::optional<TRemoteReply> ahead;
      if (c.claim) ahead = session->ClaimRemoteReply(ticket);
      const TRemoteReply next = session->SendRemoteRequest(Request(450));
      if (!c.claim) ahead = session->ClaimRemoteReply(ticket);
      shown = ShownAhead(ahead) + " " + ShownAhead(std::optional<TRemoteReply>(next));
      EXPECT_FALSE(session->RemoteConnection().AheadOutstanding());
      session->RemoteConnection().CheckInvariants();
    }
    server.Join();
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(sink.Asked, c.sinkAsked);
    std::vector<std::uint16_t> codes;
    for (const TFakeRequest& request : server.Requests()) codes.push_back(request.Code);
    EXPECT_EQ(codes, c.codes);
    // A request that goes again after a reconnect is the frame sent first.
    const auto& requests = server.Requests();
    if (codes.size() == 5 && codes[3] == 250) {
      EXPECT_EQ(requests[1].Raw, requests[3].Raw);
    }
  }
}

// Nothing goes ahead without a connection: a block nobody asked for yet
// never reconnects (nor asks the reconnect handler).
TEST_F(RemoteAheadThreads, NothingGoesAheadWithoutAConnection) {
  TFakeServer server({ConnectedAhead()});
  auto session = Session(server);
  session->ConnectRemote();
  server.Join();
  session->CloseConnection();
  bool asked = false;
  session->SetRemoteReconnectHandler({[](void* data, bool&, bool&) {
                                        *static_cast<bool*>(data) = true;
                                      },
                                      &asked});
  EXPECT_EQ(session->SendRemoteRequestAhead(Request(250)), 0u);
  EXPECT_FALSE(asked);
  EXPECT_FALSE(session->ClaimRemoteReply(0).has_value());
}

}  // namespace
}  // namespace korvel
