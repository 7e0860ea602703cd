/*
 * Runs a remote TDataSession against a scripted TFakeServer on the loopback address and checks
 * both what the session reports and the requests the server recorded. A script is a list of steps,
 * one for each request in order of arrival, and it carries on across a reconnect, so a resent
 * request needs a step of its own. Tests that look at Requests() call Join() first, so that the
 * script has finished. Together they cover login, timeouts, lost connections, malformed replies,
 * callbacks from the server, pings and tracing.
 */
#include "storage/session/remote_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/os_files.h"
#include "storage/engine/engine_error.h"
#include "storage/format/little_endian.h"
#include "storage/session/data_session.h"
#include "storage/session/tests/fake_server.h"
#include "storage/session/tests/lock_test_support.h"
#include "testing/engine_test_support.h"

namespace korvel {
namespace {

using testing::TFakeRequest;
using testing::TFakeServer;
using TStep = TFakeServer::TStep;

// A value of the wrong size is recorded as a failure and read as 0, so the load cannot run past
// the bytes.
std::int32_t I32(const std::vector<std::uint8_t>& bytes) {
  EXPECT_EQ(bytes.size(), 4u);
  return bytes.size() == 4 ? le::LoadI32(bytes.data()) : 0;
}

std::string Text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Steps used by most scripts.
TStep Connected(std::int32_t sessionId = 5, std::int64_t version = 42600) {
  // The step runs after this function has returned, so it captures its values by copy.
  return [=](TFakeServer& server, const TFakeRequest& request) {
    EXPECT_EQ(request.Code, 0);
    server.ReplyConnect(sessionId, version);
  };
}
// Replies with result code 0; without a values function the reply carries no parameters.
TStep Ok(std::uint16_t expected, const std::function<void(wire::TFrameWriter&)>& values = {}) {
  return [=](TFakeServer& server, const TFakeRequest& request) {
    EXPECT_EQ(request.Code, expected);
    server.Reply(0, values);
  };
}
// Refuses a request: the result code goes back without any error texts.
TStep Code(std::uint16_t expected, std::uint16_t result) {
  return [=](TFakeServer& server, const TFakeRequest& request) {
    EXPECT_EQ(request.Code, expected);
    server.Reply(result);
  };
}
// Takes the request and sends nothing. That fits the logout and the ping, which await no reply,
// and makes other requests run into the timeout.
TStep Silent(std::uint16_t expected) {
  return [=](TFakeServer&, const TFakeRequest& request) { EXPECT_EQ(request.Code, expected); };
}

class RemoteSessionThreads : public ::testing::Test, protected testing::LockFixtureBase {
 protected:
  // Returns a configured but unconnected session, so a test can still change the timeout, user or
  // handlers before ConnectRemote. The port comes from the running server.
  std::unique_ptr<TDataSession> Session(const TFakeServer& server) {
    auto session = std::make_unique<TDataSession>(engine_);
    session->SetSessionType(kSessionRemote);
    session->SetRemoteAddress("127.0.0.1");
    session->SetRemotePort(server.Port());
    session->SetRemoteTimeout(5);
    return session;
  }
  // Carries no parameters of its own, so what the server records beyond the code was added by the
  // session.
  static TRemoteRequest Request(std::uint16_t code) {
    TRemoteRequest request;
    request.Code = code;
    return request;
  }
};

TEST_F(RemoteSessionThreads, ConnectLoginParametersAndLogout) {
  const struct {
    bool Encrypted;
    std::uint8_t Compression;
  } cases[] = {{false, 0}, {true, 0}, {false, 6}, {true, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Encrypted) + "/" + std::to_string(c.Compression));
    // The server gets the same encryption flag as the session, as both ends must agree on how
    // frames are read. The four steps are connect, login, session parameters and logout.
    TFakeServer server({Connected(7), Ok(20), Ok(40), Silent(30)}, c.Encrypted);
    auto session = Session(server);
    session->SetRemoteEncryption(c.Encrypted);
    session->SetRemoteCompression(c.Compression);
    session->SetRemoteUser("admin");
    session->SetRemotePassword("secret");
    session->ConnectRemote();
    EXPECT_TRUE(session->Connected());
    EXPECT_EQ(session->RemoteConnection().RemoteSessionId(), 7);
    EXPECT_EQ(session->RemoteEngineVersion(), 42600);
    EXPECT_EQ(session->RemoteConnection().ReplyForm(), 3);
    session->LoginRemote();
    EXPECT_TRUE(session->LoggedIn());
    // This setter causes the one request with code 40; the 250 comes back below as the two bytes
    // {250, 0} in parameter 3.
    session->SetLockWaitTime(250);  // logged in: goes to the server at once
    session->RemoteConnection().CheckInvariants();
    // Sends the logout without waiting, which is why its step is Silent.
    session->DisconnectRemote();
    EXPECT_FALSE(session->LoggedIn());
    EXPECT_FALSE(session->Connected());
    server.Join();
    session->RemoteConnection().CheckInvariants();

    const auto& requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    // Connect: version, encryption, computer name + pid, thread id, then the
    // trailer (sequence 0 and the token).
    const auto& connect = requests[0].Params;
    // Four values of the handshake plus the two of the trailer.
    ASSERT_EQ(connect.size(), 6u);
    EXPECT_EQ(le::Load64(connect[0].data()), 42600u);
    EXPECT_EQ(connect[1], std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.Encrypted)});
    EXPECT_EQ(Text(connect[2]), ComputerName() + std::to_string(CurrentProcessId()));
    EXPECT_EQ(I32(connect[3]), static_cast<std::int32_t>(CurrentThreadId()));
    // The client id is the id of the thread that connected; the session keeps it for later
    // reconnects.
    EXPECT_EQ(I32(connect[3]), session->RemoteConnection().ClientId());
    // Login: int32 L and the block, enciphered with MD5 of the password
    // whatever the frames are.
    const auto& login = requests[1].Params;
    ASSERT_GE(login.size(), 2u);
    // 16 bytes are two Blowfish blocks of 8. The block is copied first because Decipher works in
    // place and the recorded request is const.
    EXPECT_EQ(I32(login[0]), 16);
    std::vector<std::uint8_t> block = login[1];
    wire::TBlowfishFrameCipher cipher(MD5String("quillonmarv"));
    cipher.Decipher(block.data(), block.size());
    EXPECT_EQ(block, wire::BuildLoginBlock("admin", "secret"));
    // Session parameters: the six settings, in order and width.
    const auto& params = requests[2].Params;
    ASSERT_GE(params.size(), 6u);
    EXPECT_EQ(params[3], (std::vector<std::uint8_t>{250, 0}));
    EXPECT_EQ(params[5], (std::vector<std::uint8_t>{20, 0}));
    // Logout is code 30, nothing awaited.
    EXPECT_EQ(requests[3].Code, 30);
    // The trailer: sequence numbers 1, 2, 3 after the handshake's 0, one token.
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // Raw may be enciphered or compressed, so the payload is built again from the decoded code
      // and parameters before the trailer is looked up.
      wire::TFrameWriter again;
      again.Begin(requests[i].Code);
      for (const auto& p : requests[i].Params) again.AddParam(p);
      const auto trailer = wire::FindRequestTrailer(again.Payload());
      ASSERT_TRUE(trailer.has_value()) << i;
      EXPECT_EQ(trailer->Sequence, i);
      EXPECT_EQ(trailer->Token, session->RemoteConnection().Token());
    }
    // The handshake went plain; later frames carry the configured level.
    EXPECT_EQ(requests[0].Compression, c.Compression == 0 ? 0 : 6);
    EXPECT_EQ(requests[1].Compression, c.Compression == 0 ? 0 : 61);  // 64 bytes: level 1
    if (c.Encrypted) {
      // The connect frame is plain on the wire, the login frame is not.
      wire::TDecodedFrame plain = wire::DecodeFrame(requests[0].Raw, nullptr);
      EXPECT_EQ(plain.Header.Code, 0);
      // The header is enciphered along with the rest, so loading it straight from the wire does
      // not give the login's code 20.
      EXPECT_NE(wire::TFrameHeader::Load(requests[1].Raw.data()).Code, 20);
    }
  }
}

// Three refusals end the login: the stored user is tried first, then the handler supplies two
// more, and the third failure is raised with the last user tried. The session is then disconnected
// and its stored user is cleared.
TEST_F(RemoteSessionThreads, ThreeFailedLoginsRaise11287) {
  TFakeServer server({Connected(), Code(20, KORVEL_REMOTEINVLOGIN), Code(20, KORVEL_REMOTEINVLOGIN),
                      Code(20, KORVEL_REMOTEINVLOGIN)});
  auto session = Session(server);
  session->SetRemoteUser("first");
  session->SetRemotePassword("try");
  int asked = 0;
  // The handler is a plain function with a data pointer, here the counter, so it can name its
  // users u1 and u2 by the number of the call. Returning true submits them.
  session->SetRemoteLoginHandler({[](void* data, std::string& user, std::string& password) {
                                    ++*static_cast<int*>(data);
                                    user = "u" + std::to_string(*static_cast<int*>(data));
                                    password = "p";
                                    return true;
                                  },
                                  &asked});
  session->ConnectRemote();
  try {
    session->LoginRemote();
    FAIL() << "logged in";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_REMOTEINVLOGIN);
    EXPECT_EQ(error.Context().ServerAddress, "127.0.0.1");
    EXPECT_EQ(error.Context().UserName, "u2");
  }
  EXPECT_EQ(asked, 2);  // the first try used the stored user
  EXPECT_FALSE(session->Connected());
  EXPECT_FALSE(session->LoggedIn());
  EXPECT_EQ(session->RemoteUser(), "");
  server.Join();
  std::vector<std::string> users;
  // Starts at 1 to pass over the connect request, which has no login block.
  for (std::size_t i = 1; i < server.Requests().size(); ++i) {
    std::vector<std::uint8_t> block = server.Requests()[i].Params[1];
    // Deciphers a copy in place, then parses the user out of it, which shows the names sent and
    // not merely those the handler returned.
    wire::TBlowfishFrameCipher(MD5String("quillonmarv")).Decipher(block.data(), block.size());
    users.push_back(wire::ParseLoginBlock(block)->User);
  }
  EXPECT_EQ(users, (std::vector<std::string>{"first", "u1", "u2"}));
}

// With neither a stored user nor a handler there is nothing to send, so the login fails on the
// client side. The server sees the connect request alone, and the session gives up its connection.
TEST_F(RemoteSessionThreads, ALoginWithoutCredentialsOrHandlerRaises11287AtOnce) {
  TFakeServer server({Connected()});
  auto session = Session(server);
  session->ConnectRemote();
  EXPECT_EQ(testing::CodeOf([&] { session->LoginRemote(); }), KORVEL_REMOTEINVLOGIN);
  EXPECT_FALSE(session->Connected());
  server.Join();
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A result code other than 0 in the handshake reply becomes the error code of the exception, and
// the session stays unconnected.
TEST_F(RemoteSessionThreads, ARefusedHandshakeRaisesTheServersCode) {
  TFakeServer server({Code(0, KORVEL_REMOTEVERSION)});
  auto session = Session(server);
  try {
    session->ConnectRemote();
    FAIL() << "connected";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_REMOTEVERSION);
    EXPECT_EQ(error.Context().ServerAddress, "127.0.0.1");
  }
  EXPECT_FALSE(session->Connected());
}

TEST_F(RemoteSessionThreads, NoServerRaises11280) {
  std::uint16_t port = 0;
  {
    // Listening on port 0 lets the system pick a free port. The listener is gone at the end of the
    // block, so connecting to that port is refused.
    platform::TListener closed = platform::TListener::Listen("127.0.0.1", 0);
    port = closed.Port();
  }
  TDataSession session(engine_);
  session.SetSessionType(kSessionRemote);
  session.SetRemotePort(port);
  try {
    session.ConnectRemote();
    FAIL() << "connected";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_REMOTECONNECT);
    // The socket's own error is kept beside the engine's code, so a caller can tell a refusal from
    // other connect failures.
    EXPECT_EQ(error.SocketErrorCode(), platform::kSocketConnectionRefused);
  }
  EXPECT_FALSE(session.Connected());
}

// The handler is asked again after each timeout: the first call says wait, the second says stop,
// and stopping raises ERemoteAbort. The script has no step for a reconnect or a resend, as a
// stopped request is not tried again.
TEST_F(RemoteSessionThreads, TheTimeoutHandlerWaitsAgainOrStops) {
  TFakeServer server({Connected(), Silent(450)});
  auto session = Session(server);
  session->SetRemoteTimeout(1);
  int asked = 0;
  session->SetRemoteTimeoutHandler({[](void* data, bool& continueWaiting) {
                                      // The counter is raised before the comparison, so call 1
                                      // gives true and call 2 gives false.
                                      continueWaiting = ++*static_cast<int*>(data) == 1;
                                    },
                                    &asked});
  session->ConnectRemote();
  EXPECT_THROW((void)session->SendRemoteRequest(Request(450)), ERemoteAbort);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(session->Connected());
  server.Join();
}

// Without a handler a timeout counts as a lost connection. The session reconnects with code 10 and
// sends the request again, so the server sees 0, 450, 10, 450.
TEST_F(RemoteSessionThreads, ATimeoutWithoutHandlerLosesTheConnectionAndResendsOnce) {
  TFakeServer server({Connected(), Silent(450), Ok(10), Ok(450, [](wire::TFrameWriter& w) {
                        w.AddByte(1);
                      })});
  auto session = Session(server);
  session->SetRemoteTimeout(1);
  session->ConnectRemote();
  const TRemoteReply reply = session->SendRemoteRequest(Request(450));
  ASSERT_EQ(reply.Params.size(), 1u);
  EXPECT_EQ(reply.Params[0], std::vector<std::uint8_t>{1});
  server.Join();
  const auto& requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].Raw, requests[3].Raw);  // the same frame, the same sequence
  // The resent request arrives over the second connection, not as a repeat on the first.
  EXPECT_EQ(requests[3].Connection, 2);
}

// Two different faults hit the same request. The first one is answered with a reconnect and a
// resend; the second one, on the resend itself, ends in KORVEL_REMOTECOMMLOST, so a request is not
// retried without end.
TEST_F(RemoteSessionThreads, AShortReadAndABadDigestEachLoseTheConnection) {
  TFakeServer server({Connected(),
                      [](TFakeServer& s, const TFakeRequest&) {
                        std::vector<std::uint8_t> frame = s.Packed(0, [](wire::TFrameWriter& w) {
                          w.AddInt32(1);
                        });
                        // Five bytes are missing when the connection drops, so the client cannot
                        // complete the frame.
                        frame.resize(frame.size() - 5);
                        s.SendRaw(frame);
                        s.Drop();
                      },
                      Ok(10),
                      [](TFakeServer& s, const TFakeRequest&) {
                        std::vector<std::uint8_t> frame = s.Packed(0);
                        // Inverting one byte keeps the length right, so this reply arrives whole
                        // and is refused for its content.
                        frame[3] ^= 0xFF;
                        s.SendRaw(frame);
                      }});
  auto session = Session(server);
  session->ConnectRemote();
  EXPECT_EQ(testing::CodeOf([&] { (void)session->SendRemoteRequest(Request(450)); }),
            KORVEL_REMOTECOMMLOST);
  EXPECT_FALSE(session->Connected());
  server.Join();
  const auto& requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].Code, 10);
  EXPECT_EQ(requests[1].Raw, requests[3].Raw);
}

// After a drop the session must present itself as the same client: session id 9 from the connect
// reply, the same computer name and process id, and the same thread id. The pending request then
// goes out again as the identical frame.
TEST_F(RemoteSessionThreads, AReconnectAfterADropResendsExactlyOnceWithTheSameIdentity) {
  TFakeServer server({Connected(9), [](TFakeServer& s, const TFakeRequest&) { s.Drop(); },
                      Ok(10), Ok(450, [](wire::TFrameWriter& w) { w.AddByte(1); })});
  auto session = Session(server);
  session->ConnectRemote();
  // The request is sent from another thread than the connect.
  TRemoteReply reply;
  // Sending from a second thread makes the current thread id differ from the one used to connect,
  // so a reconnect that asked for it afresh would fail the check below.
  std::thread caller([&] { reply = session->SendRemoteRequest(Request(450)); });
  caller.join();
  EXPECT_EQ(reply.Params.size(), 1u);
  server.Join();
  const auto& requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto& reconnect = requests[2].Params;
  ASSERT_GE(reconnect.size(), 5u);
  EXPECT_EQ(le::Load64(reconnect[0].data()), 42600u);
  EXPECT_EQ(I32(reconnect[1]), 9);  // the session id from the connect reply
  // The name text is parameter 2 of a connect but parameter 3 of a reconnect, and the thread id
  // moves from 3 to 4.
  EXPECT_EQ(Text(reconnect[3]), Text(requests[0].Params[2]));
  EXPECT_EQ(I32(reconnect[4]), I32(requests[0].Params[3]));  // the connect's thread id
  EXPECT_EQ(requests[1].Raw, requests[3].Raw);
  EXPECT_EQ(requests[3].Connection, 2);
}

TEST_F(RemoteSessionThreads, ADeclinedReconnectAbortsAndStopAskingHolds) {
  TFakeServer server({Connected()});
  auto session = Session(server);
  session->ConnectRemote();
  // The script ends with the handshake, so the later sends have no server step to rely on and must
  // be decided by the handler.
  server.Join();
  session->CloseConnection();
  int asked = 0;
  session->SetRemoteReconnectHandler({[](void* data, bool& continueOn, bool& stopAsking) {
                                        // Declines and asks not to be asked again. The first send
                                        // therefore aborts after one call, and the second aborts
                                        // without calling the handler.
                                        ++*static_cast<int*>(data);
                                        continueOn = false;
                                        stopAsking = true;
                                      },
                                      &asked});
  EXPECT_THROW((void)session->SendRemoteRequest(Request(450)), ERemoteAbort);
  EXPECT_THROW((void)session->SendRemoteRequest(Request(450)), ERemoteAbort);
  EXPECT_EQ(asked, 1);
}

// Error texts travel by position: 0 user, 1 database, 2 table, 3 field, 4 index, 5 detail, 6
// procedure, 7 event. Numbers 0 and 1 are the line and column. The server address is not among
// them; the session supplies it.
TEST_F(RemoteSessionThreads, AnErrorReplyCarriesAllItsTexts) {
  wire::TErrorReply error;
  error.Texts = {"user", "Sales", "Customer", "Name", "ByName", "detail", "proc", "event"};
  error.Numbers[0] = 12;
  error.Numbers[1] = 34;
  // The step holds error by reference, which works because error is declared before the server and
  // outlives it.
  TFakeServer server({Connected(), [&](TFakeServer& s, const TFakeRequest&) {
                        s.ReplyError(KORVEL_KEYORRECDELETED, error);
                      }});
  auto session = Session(server);
  session->ConnectRemote();
  try {
    (void)session->SendRemoteRequest(Request(450));
    FAIL() << "no error";
  } catch (const EKORVELEngineError& raised) {
    EXPECT_EQ(raised.ErrorCode(), KORVEL_KEYORRECDELETED);
    const TErrorContext& context = raised.Context();
    EXPECT_EQ(context.ServerAddress, "127.0.0.1");
    EXPECT_EQ(context.UserName, "user");
    EXPECT_EQ(context.DatabaseName, "Sales");
    EXPECT_EQ(context.TableName, "Customer");
    EXPECT_EQ(context.FieldName, "Name");
    EXPECT_EQ(context.IndexName, "ByName");
    EXPECT_EQ(context.DetailText, "detail");
    EXPECT_EQ(context.ProcedureName, "proc");
    EXPECT_EQ(context.EventName, "event");
    EXPECT_EQ(context.ErrorLine, 12);
    EXPECT_EQ(context.ErrorColumn, 34);
  }
  EXPECT_TRUE(session->Connected());  // an error reply is no lost connection
}

// Replies that promise more than they hold are reported as KORVEL_UNCOMPRESS and not as a lost
// connection. The script has no reconnect step, so the three failures must leave the connection
// usable for the next request.
TEST_F(RemoteSessionThreads, OverrunsRaise15002) {
  TFakeServer server({Connected(), Ok(60, [](wire::TFrameWriter& w) {
                        w.AddInt32(3);
                        w.AddByte(0);
                      }),
                      // Count 5, one name.
                      Ok(50, [](wire::TFrameWriter& w) {
                        w.AddInt32(5);
                        w.AddText("Customer");
                      }),
                      // A parameter whose length runs past the payload.
                      [](TFakeServer& s, const TFakeRequest&) {
                        std::vector<std::uint8_t> frame = s.Packed(0, [](wire::TFrameWriter& w) {
                          w.AddInt32(1);
                        });
                        // The first byte after the header belongs to the parameter's length.
                        // Raising it from 4 to 200 makes the parameter reach far past the end of
                        // the payload.
                        frame[wire::kHeaderSize] = 200;
                        s.SendRaw(frame);
                      },
                      // TABLEEXISTS without its byte.
                      Ok(450)});
  auto session = Session(server);
  session->ConnectRemote();
  TDataDirectory& directory = session->OpenDirectory("Sales", "", false, false, 0);
  // Filled beforehand to show that a failed call leaves the list empty, with neither the old entry
  // nor the one name that did arrive.
  std::vector<std::string> names = {"stale"};
  EXPECT_EQ(testing::CodeOf([&] { directory.GetTableNames(names, false); }), KORVEL_UNCOMPRESS);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(testing::CodeOf([&] { (void)session->SendRemoteRequest(Request(450)); }),
            KORVEL_UNCOMPRESS);
  EXPECT_EQ(testing::CodeOf([&] { (void)directory.TableExists("Customer", false, false); }),
            KORVEL_UNCOMPRESS);
  server.Join();
  // The open carried the mode byte (a server of 42600 reads it).
  ASSERT_GE(server.Requests()[1].Params.size(), 2u);
  EXPECT_EQ(server.Requests()[1].Params[1], std::vector<std::uint8_t>{0});
}

// Records every callback a request of the cursor, statement or directory
// kind receives and answers with fixed values.
class RecordingSink final : public IRemoteCallbackSink {
 public:
  // Copies in order of arrival, without the kinds the sink declines.
  std::vector<TRemoteCallback> Seen;
  // Sets more answer fields than a kind needs; the reply the session builds for that kind picks
  // its own. The fixed values let the script tell the fields apart.
  bool ServeRemoteCallback(TRemoteCallback& callback) override {
    // Returning false hands the question back to the session, whose password handler serves kind 0
    // and whose procedure progress handler serves kind 7.
    if (callback.Kind == 0 || callback.Kind == 7) return false;  // the session's own
    // Stored before the answer is filled in, so Seen shows the callback as it was received.
    Seen.push_back(callback);
    callback.Accept = true;
    callback.Abort = true;
    // Inverted instead of fixed, so the answer shows that the incoming value was read: kind 6
    // arrives with 1 and is answered with 0.
    callback.Continue = !callback.Continue;
    callback.StopAsking = true;
    callback.Action = 3;
    return true;
  }
};

// One request runs through callback kinds 0 to 8 before its final reply. Kinds 2, 4 and 5 just
// report something, so the server sends the next callback straight after them; the others each
// wait for an answer, which arrives as a request with code 780.
TEST_F(RemoteSessionThreads, EachCallbackKindIsReadAndAnsweredInTheServersLayout) {
  using W = wire::TFrameWriter;
  // Returns a sender, not a step, so that several callbacks can be chained after one answer.
  const auto callback = [](std::int16_t kind, std::function<void(W&)> values) {
    return [=](TFakeServer& s) {
      s.Reply(KORVEL_REMOTECALLBACK, [&](W& w) {
        w.AddInt16(kind);
        if (values) values(w);
      });
    };
  };
  // Embeds an error in a callback, laid out for version 42600, the one the handshake step
  // announces.
  const auto error = [](W& w) {
    wire::TErrorReply e;
    e.Texts[2] = "Customer";
    e.Numbers[0] = 8;
    e.Write(w, 42600);
  };
  // Checks the client's answer to the previous callback, then sends the next ones. The comparison
  // is exact, so an answer may hold nothing beyond its values, not even the trailer of ordinary
  // requests.
  const auto answered = [](std::vector<std::vector<std::uint8_t>> expected,
                           std::vector<std::function<void(TFakeServer&)>> next) -> TStep {
    return [=](TFakeServer& s, const TFakeRequest& request) {
      EXPECT_EQ(request.Code, 780);
      EXPECT_EQ(request.Params, expected);
      for (const auto& send : next) send(s);
    };
  };
  // Each answered() step lists the reply to the question before it. Kinds 0 and 1 are answered
  // with an int32, so 1 is {1, 0, 0, 0}; kinds 3, 7 and 8 with one byte; kind 6 with two. The {3}
  // at the end is the Action the sink chose.
  std::vector<TStep> script = {
      Connected(),
      [=](TFakeServer& s, const TFakeRequest&) { callback(0, {})(s); },
      answered({{1, 0, 0, 0}}, {callback(1, [](W& w) {
                 w.AddText("rec");
                 w.AddInt32(44);
               })}),
      answered({{1, 0, 0, 0}},
               {callback(2, [](W& w) { w.AddInt16(40); }), callback(3, [](W& w) {
                  w.AddInt16(50);
                  w.AddByte(0);
                })}),
      answered({{1}}, {callback(4, [](W& w) {
                         w.AddText("step");
                         w.AddInt16(60);
                       }),
                       callback(5, [](W& w) { w.AddText("log"); }), callback(6, [](W& w) {
                         w.AddByte(2);
                         w.AddText("Field1");
                         w.AddByte(1);
                         w.AddByte(0);
                       })}),
      answered({{0}, {1}}, {callback(7, [](W& w) {
                 w.AddText("proc");
                 w.AddInt16(70);
                 w.AddByte(0);
               })}),
      answered({{1}}, {callback(8, [=](W& w) {
                 w.AddText("one");
                 w.AddText("two");
                 w.AddInt32(9);
                 w.AddByte(1);
                 w.AddByte(2);
                 error(w);
               })}),
      answered({{3}}, {[](TFakeServer& s) { s.Reply(0, [](W& w) { w.AddByte(1); }); }}),
  };
  TFakeServer server(script);
  auto session = Session(server);
  bool passwordAsked = false;
  session->SetPasswordHandler({[](void* data, TDataSession&) {
                                 *static_cast<bool*>(data) = true;
                                 return true;
                               },
                               &passwordAsked});
  std::string status;
  session->SetProcedureProgressHandler(
      {[](void* data, const std::string& text, std::int32_t progress, bool& continueOn) {
         *static_cast<std::string*>(data) = text + std::to_string(progress) +
                                            (continueOn ? "+" : "-");
         continueOn = false;  // answered as abort = 1
       },
       &status});
  session->ConnectRemote();
  RecordingSink sink;
  {
    // The sink serves callbacks for requests sent while this scope lives, so the request has to be
    // made inside the block.
    TRemoteCallbackScope scope(*session, sink);
    const TRemoteReply reply = session->SendRemoteRequest(Request(810));
    EXPECT_EQ(reply.Params.size(), 1u);
  }
  server.Join();
  EXPECT_TRUE(passwordAsked);
  // The server sent 0 as the abort byte, which reaches the handler as continueOn true and so gives
  // the plus sign.
  EXPECT_EQ(status, "proc70+");
  // Kinds 1 to 6 and kind 8. The index runs one behind the kind up to 6, and entry 6 is kind 8.
  ASSERT_EQ(sink.Seen.size(), 7u);
  EXPECT_EQ(sink.Seen[0].Kind, 1);
  EXPECT_EQ(Text(sink.Seen[0].Record), "rec");
  EXPECT_EQ(sink.Seen[0].Value, 44);
  EXPECT_EQ(sink.Seen[1].Percent, 40);
  EXPECT_EQ(sink.Seen[2].Percent, 50);
  EXPECT_EQ(sink.Seen[3].Text, "step");
  EXPECT_EQ(sink.Seen[3].Percent, 60);
  EXPECT_EQ(sink.Seen[4].Text, "log");
  EXPECT_EQ(sink.Seen[5].Cause, 2);
  EXPECT_EQ(sink.Seen[5].Text, "Field1");
  EXPECT_EQ(Text(sink.Seen[6].SecondRecord), "two");
  EXPECT_EQ(sink.Seen[6].Value, 9);
  // Kind 8 ends in two flag bytes, 1 and then 2, ahead of the embedded error; this is the second
  // of them.
  EXPECT_EQ(sink.Seen[6].ExtraFlag, 2);
  EXPECT_EQ(sink.Seen[6].Error.Texts[2], "Customer");
  EXPECT_EQ(sink.Seen[6].Error.Numbers[0], 8);
}

// An unknown kind is not answered; the client reads the request's final
// reply (so the next request's reply is not taken for this one's), then
// raises, and the connection stays in step.
TEST_F(RemoteSessionThreads, UnservedQuestionsGetTheDefaultAnswerAndUnknownKindsRaise) {
  TFakeServer server({Connected(),
                      [](TFakeServer& s, const TFakeRequest&) {
                        s.Reply(KORVEL_REMOTECALLBACK, [](wire::TFrameWriter& w) {
                          // The same layout as in the test above, but no sink is installed here,
                          // so the session itself has to find an answer.
                          w.AddInt16(6);
                          w.AddByte(1);
                          w.AddText("Index");
                          w.AddByte(1);
                          w.AddByte(1);
                        });
                      },
                      [](TFakeServer& s, const TFakeRequest& request) {
                        EXPECT_EQ(request.Params,
                                  (std::vector<std::vector<std::uint8_t>>{{0}, {1}}));
                        s.Reply(KORVEL_REMOTECALLBACK, [](wire::TFrameWriter& w) {
                          // Kind 9 is unknown to the client. The server goes straight on to the
                          // final reply, as no answer will come.
                          w.AddInt16(9);
                        });
                        // The value marks whose reply this is. Left unread, it would be handed to
                        // the next request as {224, 1, 0, 0} instead of {20, 0, 0, 0}.
                        s.Reply(0, [](wire::TFrameWriter& w) { w.AddInt32(480); });
                      },
                      Ok(20, [](wire::TFrameWriter& w) { w.AddInt32(20); })});
  auto session = Session(server);
  session->ConnectRemote();
  EXPECT_EQ(testing::CodeOf([&] { (void)session->SendRemoteRequest(Request(480)); }),
            KORVEL_REMOTECALLBACK);
  EXPECT_TRUE(session->Connected());
  const TRemoteReply next = session->SendRemoteRequest(Request(20));
  ASSERT_EQ(next.Params.size(), 1u);
  EXPECT_EQ(next.Params[0], (std::vector<std::uint8_t>{20, 0, 0, 0}))
      << "the next request gets its own reply";
  server.Join();
}

// Here the handlers installed on the directory serve the callbacks, with no scope set up by the
// test. Kinds 4 and 5 await no answer, so the server sends both and the final reply in a single
// step.
TEST_F(RemoteSessionThreads, TheDirectoryServesBackupProgressAndLog) {
  TFakeServer server({Connected(), Ok(60, [](wire::TFrameWriter& w) {
                        w.AddInt32(3);
                        w.AddByte(0);
                      }),
                      [](TFakeServer& s, const TFakeRequest& request) {
                        EXPECT_EQ(request.Code, 131);
                        s.Reply(KORVEL_REMOTECALLBACK, [](wire::TFrameWriter& w) {
                          w.AddInt16(4);
                          w.AddText("Customer");
                          w.AddInt16(50);
                        });
                        s.Reply(KORVEL_REMOTECALLBACK, [](wire::TFrameWriter& w) {
                          w.AddInt16(5);
                          w.AddText("done");
                        });
                        s.Reply(0, [](wire::TFrameWriter& w) { w.AddByte(1); });
                      }});
  auto session = Session(server);
  session->ConnectRemote();
  TDataDirectory& directory = session->OpenDirectory("Sales", "", false, false, 0);
  std::vector<std::string> heard;
  directory.SetBackupProgressHandler(
      {[](void* data, const std::string& text, std::uint16_t percent) {
         // Both handlers write into one list, so the order of progress and log is checked too.
         static_cast<std::vector<std::string>*>(data)->push_back(text + std::to_string(percent));
       },
       &heard});
  directory.SetBackupLogHandler({[](void* data, const std::string& text) {
                                   static_cast<std::vector<std::string>*>(data)->push_back(text);
                                 },
                                 &heard});
  // The result is the byte of the final reply, read after both callbacks have been served.
  EXPECT_TRUE(directory.BackupDatabase("/b.bkp", "d", true, true, {"Customer"}, 1));
  EXPECT_EQ(heard, (std::vector<std::string>{"Customer50", "done"}));
  server.Join();
}

// The ping runs on a thread of its own once the session is logged in, and DisconnectRemote must
// stop it. The script has room for one ping between login and logout.
TEST_F(RemoteSessionThreads, ThePingGoesOutWithoutAReply) {
  TFakeServer server({Connected(), Ok(20), Silent(1), Silent(30)});
  auto session = Session(server);
  session->SetRemoteUser("u");
  session->SetRemotePassword("p");
  session->SetRemotePingInterval(1);
  session->SetRemotePing(true);
  session->ConnectRemote();
  session->LoginRemote();
  EXPECT_TRUE(session->RemoteConnection().PingRunning());
  // Bounded wait for the ping thread's first ping to reach the server.
  for (int i = 0; i < 500 && server.Handled() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  session->DisconnectRemote();
  EXPECT_FALSE(session->RemoteConnection().PingRunning());
  server.Join();
  const auto& requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].Code, 1);
  EXPECT_EQ(requests[2].Raw.size(), 32u);  // no parameters, no trailer
  EXPECT_EQ(requests[3].Code, 30);
}

// Covers an explicit Reconnect, with no request pending: the thread that calls it differs from the
// one that connected, yet the client id sent must be the first thread's.
TEST_F(RemoteSessionThreads, AReconnectFromAnotherThreadSendsTheConnectsClientId) {
  TFakeServer server({Connected(4), Ok(10)});
  auto session = Session(server);
  session->ConnectRemote();
  session->CloseConnection();
  std::thread other([&] { session->Reconnect(); });
  other.join();
  EXPECT_TRUE(session->Connected());
  server.Join();
  const auto& requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // I32 gives 0 for a malformed value, so this keeps the comparison below from passing on two
  // zeros.
  EXPECT_NE(I32(requests[0].Params[3]), 0);
  EXPECT_EQ(I32(requests[1].Params[4]), I32(requests[0].Params[3]));
  EXPECT_EQ(I32(requests[1].Params[1]), 4);
}

TEST_F(RemoteSessionThreads, TraceRecordsAndProgressEvents) {
  TFakeServer server({Connected(), Ok(450, [](wire::TFrameWriter& w) {
                        // A reply this large arrives in several pieces, which gives the progress
                        // handler something to report between start and end.
                        w.AddParam(std::vector<std::uint8_t>(300000, 7));
                      })});
  auto session = Session(server);
  std::vector<TRemoteTraceRecord> records;
  session->SetRemoteTrace(true);
  session->SetRemoteTraceHandler({[](void* data, const TRemoteTraceRecord& record) {
                                    static_cast<std::vector<TRemoteTraceRecord>*>(data)->push_back(
                                        record);
                                  },
                                  &records});
  std::vector<int> percents;
  session->SetRemoteReceiveProgressHandler({[](void* data, std::int64_t, std::uint8_t percent) {
                                              static_cast<std::vector<int>*>(data)->push_back(
                                                  percent);
                                            },
                                            &percents});
  session->ConnectRemote();
  // Drops the events of the handshake, so that the list covers the one large reply.
  percents.clear();
  (void)session->SendRemoteRequest(Request(450));
  session->CloseConnection();
  server.Join();
  std::vector<int> kinds;
  for (const auto& record : records) kinds.push_back(record.Kind);
  // Connecting gives 0, the handshake's request and reply give 3 and 4, the second request gives 3
  // and 4 again, and closing gives 2. Records 3 and 4 therefore belong to request 450.
  EXPECT_EQ(kinds, (std::vector<int>{0, 3, 4, 3, 4, 2}));
  EXPECT_EQ(records[3].RequestCode, 450);
  EXPECT_EQ(records[3].RequestName, "REQUEST_TABLEEXISTS");
  EXPECT_EQ(records[4].ReplyCode, 0);
  // The size counts the whole reply and so exceeds the 300000 bytes of the parameter itself.
  EXPECT_GT(records[4].ReplySize, 300000);
  ASSERT_GE(percents.size(), 3u);
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  // Progress may repeat a percentage but must not fall back.
  for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_GE(percents[i], percents[i - 1]);
}

// Installed handlers keep their function and get the thread as their data pointer, replacing the
// one given at installation.
TEST(RemoteSession, SetCallbackThreadRepointsInstalledHandlers) {
  TDataEngine engine;
  TDataSession session(engine);
  int first = 0;
  session.SetPasswordHandler({[](void*, TDataSession&) { return false; }, &first});
  session.SetProcedureProgressHandler(
      {[](void*, const std::string&, std::int32_t, bool&) {}, &first});
  // The cast yields a distinct address to compare with; the test itself does not use it as a
  // thread.
  auto* thread = reinterpret_cast<TServerThread*>(&session);
  session.SetCallbackThread(thread);
  EXPECT_EQ(session.PasswordHandler().Data, static_cast<void*>(thread));
  EXPECT_EQ(session.ProcedureProgressHandler().Data, static_cast<void*>(thread));
  EXPECT_EQ(session.RemoteLoginHandler().Data, nullptr);  // not installed: untouched
}

}  // namespace
}  // namespace korvel
