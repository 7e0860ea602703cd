// Server callbacks: a question sent in the middle of a request, the requests
// a client may send while it is asked, nesting, and the engine session's
// password question answered with ADDPASSWORD and 780.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/error_codes.h"
#include "server/connection_threads.h"
#include "server/tests/raw_client.h"
#include "storage/format/table_format.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/table/data_table.h"

namespace korvel {
namespace {

using testing::B32;
using testing::B8;
using testing::Bytes;
using testing::LiveServer;
using testing::Reply;
using testing::Text;
namespace fs = std::filesystem;

constexpr std::uint16_t kAsk = 5100;  // writes "outer", asks (kind 1), writes the answer

// A data thread with one request of its own that asks the client a question
// and may itself be sent while a question waits.
class AskingThread : public TServerThread {
 public:
  using TServerThread::TServerThread;

 protected:
  void DispatchRequest(std::uint16_t code) override {
    if (code != kAsk) {
      TServerThread::DispatchRequest(code);
      return;
    }
    SetResultCode(0);
    BeginReply();
    WriteReplyBlock("outer", 5);
    std::int32_t answer = -1;
    const std::int32_t depth = static_cast<std::int32_t>(CallbackDepth());
    const bool answered = RunCallback(
        wire::kCallbackRecordFilter, [&] { WriteReplyBlock(&depth, 4); },
        [&] { (void)ReadRequestBlock(&answer, 4); }, true);
    if (!answered) answer = -2;
    WriteReplyBlock(&answer, 4);
    PackReply();
  }
  bool AllowedDuringCallback(std::uint16_t code) const override {
    return code == kAsk || TServerThread::AllowedDuringCallback(code);
  }
};

class ServerCallbackThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    TServerSettings settings;
    settings.ConfigFileName = dir_.file("server.scf");
    settings.MainAddress = "127.0.0.1";
    settings.MainPort = 0;
    auto listeners = [](TDataServer& server, TListenerKind) {
      return std::make_unique<TSocketListener>(server, [](TDataServer& s, platform::TSocket socket) {
        return std::unique_ptr<TBaseThread>(std::make_unique<AskingThread>(s, std::move(socket)));
      });
    };
    server_ = std::make_unique<TDataServer>(log_.engine, settings, listeners);
    server_->StartServer();
    port_ = static_cast<std::uint16_t>(server_->MainPort());
  }
  testing::TempDir dir_;
  testing::RecordingEngine log_;
  std::unique_ptr<TDataServer> server_;
  std::uint16_t port_ = 0;
};

std::int32_t Int(const Bytes& b) {
  std::int32_t v = 0;
  if (b.size() == 4) std::memcpy(&v, b.data(), 4);
  return v;
}

TEST_F(ServerCallbackThreads, NestedTwoDeepEachFinishesItsOwnReply) {
  testing::RawClient client(log_.engine, port_);
  // Before login: the test request needs no session.
  client.Send(kAsk, {});
  Reply first = client.Read();
  ASSERT_EQ(first.Code, KORVEL_REMOTECALLBACK);
  ASSERT_EQ(first.Params().size(), 2u);
  EXPECT_EQ(first.Params()[0], testing::B16(wire::kCallbackRecordFilter));
  EXPECT_EQ(Int(first.Params()[1]), 0) << "depth while the first question is asked";
  // A request that is not allowed during a question is refused; ping passes.
  EXPECT_EQ(client.Call(REQUEST_CLOSEDATADIR, {B32(1)}).Code, KORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(client.Call(REQUEST_FREECURSOR, {B32(1)}).Code, KORVEL_REMOTEINVREQUEST);
  client.Send(REQUEST_PING, {});
  // The nested question.
  client.Send(kAsk, {});
  Reply second = client.Read();
  ASSERT_EQ(second.Code, KORVEL_REMOTECALLBACK);
  EXPECT_EQ(Int(second.Params()[1]), 1);
  // Answering the inner question finishes the inner request...
  const Reply inner = client.Call(REQUEST_CALLBACKRESPONSE, {B32(7)});
  ASSERT_EQ(inner.Code, 0);
  ASSERT_EQ(inner.Params().size(), 2u);
  EXPECT_EQ(inner.Str(0), "outer");
  EXPECT_EQ(inner.Int32(1), 7);
  // ...and the outer one completes with its saved reply and its own answer.
  const Reply outer = client.Call(REQUEST_CALLBACKRESPONSE, {B32(9)});
  ASSERT_EQ(outer.Code, 0);
  ASSERT_EQ(outer.Params().size(), 2u);
  EXPECT_EQ(outer.Str(0), "outer");
  EXPECT_EQ(outer.Int32(1), 9);
  // No question waits now: 780 is refused.
  EXPECT_EQ(client.Call(REQUEST_CALLBACKRESPONSE, {B32(1)}).Code, KORVEL_REMOTEINVREQUEST);
}

TEST_F(ServerCallbackThreads, NestingIsBounded) {
  testing::RawClient client(log_.engine, port_);
  for (std::size_t depth = 0; depth < TBaseThread::kMaxCallbackDepth; ++depth) {
    client.Send(kAsk, {});
    const Reply asked = client.Read();
    ASSERT_EQ(asked.Code, KORVEL_REMOTECALLBACK) << depth;
  }
  // One deeper is not asked: it takes the no-answer value at once.
  const Reply deepest = client.Call(kAsk);
  ASSERT_EQ(deepest.Code, 0);
  EXPECT_EQ(deepest.Int32(1), -2);
  for (std::size_t depth = 0; depth < TBaseThread::kMaxCallbackDepth; ++depth) {
    const Reply done = client.Call(REQUEST_CALLBACKRESPONSE, {B32(static_cast<std::int32_t>(depth))});
    ASSERT_EQ(done.Code, 0);
    EXPECT_EQ(done.Int32(1), static_cast<std::int32_t>(depth));
  }
}

TEST_F(ServerCallbackThreads, AnswerMissingWhenTheConnectionCloses) {
  auto client = std::make_unique<testing::RawClient>(log_.engine, port_);
  client->Send(kAsk, {});
  ASSERT_EQ(client->Read().Code, KORVEL_REMOTECALLBACK);
  client.reset();
  // The handler ends (no answer), the thread ends; nothing is left behind.
  for (int i = 0; i < 400 && server_->GetConnectedCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  server_->CheckInvariants();
}

// The engine session asks for a table password (kind 0) while backing up an
// encrypted table; the client adds the password and answers "retry".
class PasswordCallbacks : public LiveServer {
 protected:
  void SetUp() override {
    LiveServer::SetUp();
    const std::string path = dir_.file("db");
    fs::create_directories(path);
    {
      TDataSession session(log_.engine);
      TDataDirectory& directory = session.OpenDirectory("db", path, false, false, 0);
      TTableDefinition definition;
      FieldDescriptor id;
      id.Number = 1;
      id.Name = "Id";
      id.DataType = field_type::kInteger;
      definition.Fields.push_back(id);
      RecordLayout layout;
      ASSERT_EQ(AssignRecordLayout(definition.Fields, layout), KORVEL_NONE);
      definition.Encrypted = true;
      definition.Password = "pw";
      session.AddPassword("pw");
      TDataTable& table = directory.CreateTable("Secret", false, definition);
      directory.CloseTable(&table, false, false, false, false);
      session.CloseDirectory(&directory, true);
    }
    ASSERT_EQ(server_->Configuration().AddDatabase("Db", "", path), TAddDatabaseResult::kAdded);
    ASSERT_TRUE(server_->Configuration().AddDatabaseUser("Db", "*", kAllRights));
  }
  std::vector<Bytes> Backup(std::int32_t db, const std::string& file) {
    return {B32(db), Text(file), Text("d"), B8(1), B32(1), Text("Secret"), B8(0), B8(0)};
  }
};
using ServerPasswordCallbackThreads = PasswordCallbacks;

TEST_F(ServerPasswordCallbackThreads, AddPasswordThenRetry) {
  auto client = LoggedIn();
  const Reply open = client->Call(REQUEST_OPENDATADIR, {Text("Db"), B8(0)});
  ASSERT_EQ(open.Code, 0);
  const std::int32_t db = open.Int32(0);
  client->Send(REQUEST_BACKUP, Backup(db, "one.bkp"));
  Reply asked = client->Read();
  ASSERT_EQ(asked.Code, KORVEL_REMOTECALLBACK);
  ASSERT_EQ(asked.Params().size(), 1u) << "kind 0 carries nothing after the kind";
  EXPECT_EQ(asked.Params()[0], testing::B16(wire::kCallbackPassword));
  // Closing the directory the handler works on is refused meanwhile.
  EXPECT_EQ(client->Call(REQUEST_CLOSEDATADIR, {B32(db)}).Code, KORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(client->Call(REQUEST_ADDPASSWORD, {Text("pw")}).Code, 0);
  const Reply done = client->Call(REQUEST_CALLBACKRESPONSE, {B32(1)});
  ASSERT_EQ(done.Code, 0);
  EXPECT_EQ(done.Byte(0), 1) << "the interrupted backup completed";
  EXPECT_TRUE(fs::exists(dir_.file("db/one.bkp")));
  // With the password known, no question.
  const Reply again = client->Call(REQUEST_BACKUP, Backup(db, "two.bkp"));
  EXPECT_EQ(again.Code, 0);
  EXPECT_EQ(again.Byte(0), 1);
}

TEST_F(ServerPasswordCallbackThreads, NoRetryFailsTheRequest) {
  auto client = LoggedIn();
  const Reply open = client->Call(REQUEST_OPENDATADIR, {Text("Db"), B8(0)});
  const std::int32_t db = open.Int32(0);
  client->Send(REQUEST_BACKUP, Backup(db, "one.bkp"));
  ASSERT_EQ(client->Read().Code, KORVEL_REMOTECALLBACK);
  const Reply done = client->Call(REQUEST_CALLBACKRESPONSE, {B32(0)});
  ASSERT_EQ(done.Code, 0);
  EXPECT_EQ(done.Byte(0), 0) << "the backup could not read the table";
  EXPECT_FALSE(fs::exists(dir_.file("db/one.bkp")));
  EXPECT_EQ(client->Call(REQUEST_GETDBNAMES).Code, 0) << "the session goes on";
}

}  // namespace
}  // namespace korvel
