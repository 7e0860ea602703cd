// The remote cursor against a server that lies: replies that lack a value
// or contradict themselves raise 15002 and leave nothing half made.
#include <gtest/gtest.h>

#include "cursor/remote/remote_cursor.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/tests/fake_server.h"
#include "testing/engine_test_support.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::TFakeRequest;
using testing::TFakeServer;
using TStep = TFakeServer::TStep;

// Builds one script step that checks the request code and then answers with result 0 and the
// parameters `values` writes. The lambda captures by value because the step runs after this
// function has returned. EXPECT_EQ does not stop the step, so a wrong code is recorded and the
// client still gets an answer.
TStep Answer(std::uint16_t expected, const std::function<void(wire::TFrameWriter&)>& values = {}) {
  return [=](TFakeServer& server, const TFakeRequest& request) {
    EXPECT_EQ(request.Code, expected);
    server.Reply(0, values);
  };
}

// Puts the answers to connecting, logging in (20) and opening the directory (60) in front of
// `then`. Their order must match the calls in Open below. The answer to 60 is a four-byte handle
// followed by a one-byte flag.
std::vector<TStep> Opening(std::vector<TStep> then) {
  std::vector<TStep> script{
      [](TFakeServer& server, const TFakeRequest&) { server.ReplyConnect(); },
      Answer(20),
      Answer(60, [](wire::TFrameWriter& w) {
        const std::int32_t handle = 3;
        w.AddParam(&handle, 4);
        const std::uint8_t readOnly = 0;
        w.AddParam(&readOnly, 1);
      })};
  script.insert(script.end(), then.begin(), then.end());
  return script;
}

class RemoteCursorReplyThreads : public ::testing::Test {
 protected:
  RemoteCursorReplyThreads() { engine_.StartEngine("korvel.lck"); }
  // The directory returned belongs to session_, so it must not be used once session_ is reset or
  // Open is called again.
  TDataDirectory& Open(TFakeServer& server) {
    session_ = std::make_unique<TDataSession>(engine_);
    session_->SetSessionType(kSessionRemote);
    session_->SetRemoteAddress("127.0.0.1");
    session_->SetRemotePort(server.Port());
    session_->SetRemoteTimeout(5);
    session_->SetRemoteUser("u");
    session_->SetRemotePassword("p");
    session_->ConnectRemote();
    session_->LoginRemote();
    return session_->OpenDirectory("Db", "", true, false, 0);
  }
  // Declared before session_, so that it is destroyed after the session that was built on it.
  TDataEngine engine_;
  std::unique_ptr<TDataSession> session_;
};

// The answer to 140 carries no parameter, so the cursor's constructor throws. No destructor runs
// then, which is why the script ends with that step.
TEST_F(RemoteCursorReplyThreads, ACreateReplyWithoutAHandleRaises15002) {
  TFakeServer server(Opening({Answer(140)}));
  TDataDirectory& directory = Open(server);
  EXPECT_EQ(CodeOf([&] { TRemoteCursor cursor(directory); }), KORVEL_UNCOMPRESS);
  server.Join();
  session_.reset();
}

// Here the cursor gets its handle, 9, and it is the open that fails. This is the first open of the
// session, so there are no earlier definitions of "T" to fall back on. The script expects one more
// request, 170, after the failure.
TEST_F(RemoteCursorReplyThreads, AnOpenWithoutDefinitionsAndNoneKnownRaises15002) {
  TFakeServer server(Opening({Answer(140, [](wire::TFrameWriter& w) {
                                const std::int32_t handle = 9;
                                w.AddParam(&handle, 4);
                              }),
                              Answer(150, [](wire::TFrameWriter& w) {
                                // "no definitions follow", then a state and a slot.
                                const std::uint8_t none = 0;
                                w.AddParam(&none, 1);
                                // The state is complete, with a four-byte bookmark, so that the
                                // missing definitions are what the open stumbles over.
                                wire::TCursorStateReply state;
                                state.Bookmark.assign(4, 0);
                                wire::TParamList params;
                                state.AppendTo(params);
                                for (const auto& p : params) w.AddParam(p.data(), p.size());
                                const std::uint8_t slot = 255;
                                w.AddParam(&slot, 1);
                              }),
                              Answer(170)}));
  TDataDirectory& directory = Open(server);
  {
    // The inner block ends the cursor's life while the session and the scripted server are still
    // there.
    TRemoteCursor cursor(directory);
    EXPECT_EQ(CodeOf([&] { cursor.Open("T", false, false); }), KORVEL_UNCOMPRESS);
    EXPECT_FALSE(cursor.IsOpen());
    cursor.CheckInvariants();
  }
  server.Join();
  session_.reset();
}

}  // namespace
}  // namespace korvel
