// A server built from the components: the engine component of type server
// runs it, its OnServerProcedure answers procedure calls of a remote client
// with the parameters in the calling session component's Params; and a
// remote session component hears its own requests through OnRemoteTrace.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "components/component_globals.h"
#include "components/korvel_engine.h"
#include "components/korvel_session.h"
#include "foundation/native_value.h"
#include "server/data_server.h"
#include "server/socket_listener.h"
#include "server/tests/raw_client.h"
#include "server/tests/remote_components_fixture.h"
#include "storage/engine/request_codes.h"
#include "storage/session/data_session.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One parameter of a procedure request: its descriptor and value (and a
// BLOB's data), as a client sends them.
struct TSentParam {
  std::string Name;
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
  // Such a parameter still sends its Value bytes behind a presence byte of 0, so the slot keeps
  // the size its descriptor announces.
  bool IsNull = false;
  Bytes Value;  // stored bytes, or a BLOB's data
};

// Copies the integer's four bytes in the machine's own order; ReplyFields takes integers and BLOB
// lengths apart again with the same kind of memcpy.
Bytes Int32Bytes(std::int32_t value) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// Builds the request items in a fixed order: the procedure name, the parameter count, one
// descriptor per parameter, then the values. A BLOB adds two value items, its slot and its data,
// so the number of items depends on the types and not only on the count.
TRemoteRequest ProcedureRequest(const std::string& name, const std::vector<TSentParam>& params) {
  TRemoteRequest request;
  request.Code = REQUEST_PROCEDURE;
  request.AddText(name);
  request.AddInt16(static_cast<std::uint16_t>(params.size()));
  std::uint16_t offset = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    FieldDescriptor field;
    field.Number = static_cast<std::int16_t>(i + 1);
    field.Name = params[i].Name;
    field.DataType = params[i].DataType;
    field.SubType = params[i].SubType;
    // A BLOB's descriptor gives the size of its fixed slot, not of its data, which travels as an
    // item of its own. Other types store their bytes in the slot, so "hi" with its closing zero
    // has size 3.
    field.StoredSize = params[i].DataType == dtBlob
                           ? 8
                           : static_cast<std::uint16_t>(params[i].Value.size());
    field.Offset = offset;
    // Each slot takes one presence byte plus its stored size. The five parameters of the first
    // test thus get the offsets 0, 5, 10, 14 and 23.
    offset = static_cast<std::uint16_t>(offset + 1 + field.StoredSize);
    Bytes image(kFieldDescriptorSize, 0);
    field.Encode(image.data());
    request.AddBytes(image);
  }
  for (const TSentParam& param : params) {
    // The leading byte tells a value (1) from NULL (0); ReplyFields reads the same mark in
    // replies.
    Bytes slot{static_cast<std::uint8_t>(param.IsNull ? 0 : 1)};
    if (param.DataType == dtBlob) {
      const Bytes length = Int32Bytes(static_cast<std::int32_t>(param.Value.size()));
      slot.insert(slot.end(), length.begin(), length.end());
      // Pads the slot to the presence byte plus the 8 bytes announced in StoredSize; the length
      // fills four of them and the rest stay zero.
      slot.resize(9, 0);
      request.AddBytes(slot);
      request.AddBytes(param.Value);
    } else {
      slot.insert(slot.end(), param.Value.begin(), param.Value.end());
      request.AddBytes(slot);
    }
  }
  return request;
}

// What a procedure reply holds: per field its name, type and value text.
std::vector<std::string> ReplyFields(const TRemoteReply& reply) {
  std::vector<std::string> out;
  const auto& p = reply.Params;
  // The first item has to be exactly the two-byte field count. A broken reply becomes the single
  // text "malformed", which fails the caller's comparison visibly instead of being mistaken for a
  // reply without fields.
  if (p.empty() || p[0].size() != 2) return {"malformed"};
  std::uint16_t count = 0;
  std::memcpy(&count, p[0].data(), 2);
  std::vector<FieldDescriptor> fields(count);
  // Item 0 was the count, so the descriptors start at 1. After this loop the same index stands on
  // the first value.
  std::size_t at = 1;
  for (FieldDescriptor& field : fields) {
    if (at >= p.size() || field.Decode(p[at].data()) != KORVEL_NONE) return {"malformed"};
    ++at;
  }
  for (const FieldDescriptor& field : fields) {
    if (at >= p.size()) return {"malformed"};
    const Bytes& value = p[at++];
    std::string text = field.Name + ":" + std::to_string(field.DataType) + "/" +
                       std::to_string(field.SubType) + "=";
    // NULL is tested before the type, so a NULL field takes just this one item, even when it is a
    // BLOB.
    if (value.empty() || value[0] == 0) {
      text += "null";
    } else if (field.DataType == dtInteger) {
      std::int32_t n = 0;
      std::memcpy(&n, value.data() + 1, 4);
      text += std::to_string(n);
    } else if (field.DataType == dtString) {
      text += std::string(reinterpret_cast<const char*>(value.data() + 1));
    } else if (field.DataType == dtBlob) {
      if (at >= p.size()) return {"malformed"};
      const Bytes& data = p[at++];
      std::int32_t length = 0;
      std::memcpy(&length, value.data() + 1, 4);
      // Shows the length stated in the slot and at most five bytes of the data, so a 700-character
      // memo reads "700#xxxxx".
      text += std::to_string(length) + "#" + std::string(data.begin(), data.begin() + std::min<std::size_t>(data.size(), 5));
    } else {
      text += "?";
    }
    out.push_back(text);
  }
  return out;
}

// Runs a server engine and its remote clients in one process. SetUp only configures; a test sets
// its event, then calls Start, then Client, which needs the port that Start stores.
class ComponentServerThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    StartupComponents();
    engine_ = GetDefaultEngine();
    engine_->SetEngineType(TEngineType::etServer);
    engine_->SetServerConfigFileName(dir_.file("server.scf"));
    engine_->SetServerMainAddress("127.0.0.1");
    // Port 0 lets the system pick a free port, so test runs don't collide; Start reads the real
    // number back once the server listens.
    engine_->SetServerMainPort(0);
    engine_->SetServerAdminAddress("127.0.0.1");
    engine_->SetServerAdminPort(0);
    // The factory has to be in place before SetActive(true), because activation creates the server
    // that Start then looks up.
    engine_->Core().SetServerFactory(MakeDataServerFactory(SocketListeners()));
  }
  void Start() {
    engine_->SetActive(true);
    server_ = dynamic_cast<TDataServer*>(engine_->Core().Server());
    // A fatal assertion here leaves only Start, not the calling test, so a failure would show up
    // again in the steps after it.
    ASSERT_NE(server_, nullptr);
    TConfiguration& c = server_->Configuration();
    // The limit of 4 connections leaves room for the two sessions that the first test logs in as
    // this user.
    c.AddUser("alice", "secret", 4, false, "");
    ASSERT_TRUE(c.AddProcedure("Sum", "adds"));
    // Adding the procedure alone gives an ordinary user no access; this entry is what lets alice
    // call it.
    ASSERT_TRUE(c.AddProcedureUser("Sum", "alice", 1));
    port_ = server_->MainPort();
  }
  void TearDown() override {
    // The client sessions go first, while the server and the components still exist. After the
    // shutdown engine_ must not be used.
    clients_.clear();
    ShutdownComponents();
  }
  // Opens one more logged-in session. The fixture owns it through a unique_ptr, so the returned
  // reference stays valid when later calls make the vector grow. The connection has to stand
  // before the login is sent over it.
  TDataSession& Client() {
    clients_.push_back(std::make_unique<TDataSession>(clientEngine_));
    TDataSession& session = *clients_.back();
    session.SetSessionType(kSessionRemote);
    session.SetRemoteAddress("127.0.0.1");
    session.SetRemotePort(port_);
    session.SetRemoteTimeout(10);
    session.SetRemoteUser("alice");
    session.SetRemotePassword("secret");
    session.ConnectRemote();
    session.LoginRemote();
    return session;
  }

  testing::TempDir dir_;
  TKORVELEngine* engine_ = nullptr;
  TDataServer* server_ = nullptr;
  std::int32_t port_ = 0;
  // Declared before clients_, so it is destroyed after the sessions that were built on it.
  TDataEngine clientEngine_;
  std::vector<std::unique_ptr<TDataSession>> clients_;
};

// The event sees the caller's values by name and type in the session's
// Params; what it leaves there comes back: integers, texts, a memo beyond a
// string's room as a BLOB, a NULL. Each client's calls run with one session
// component of their own.
TEST_F(ComponentServerThreads, AProcedureOfTheComponentsAnswersARemoteCall) {
  // The event runs on the server's threads while the test body runs on its own, so both lists are
  // touched only under this lock.
  std::mutex lock;
  std::vector<std::string> seen;
  std::vector<const TKORVELSession*> sessions;
  engine_->OnServerProcedure = [&](TKORVELEngine& sender, TKORVELSession& session,
                                   const std::string& name) {
    EXPECT_EQ(&sender, engine_);
    TKORVELParams& params = session.Params();
    const std::int32_t a = params.ParamByName("A")->AsInteger();
    // The client sends this parameter as "B"; the lookup ignores letter case.
    const std::int32_t b = params.ParamByName("b")->AsInteger();
    const std::string note = params.ParamByName("Note")->AsString();
    const std::string data = params.ParamByName("Data")->AsString();
    {
      // The incoming values are recorded before Clear removes them. The lock covers just the
      // recording, not the building of the answer.
      std::lock_guard guard(lock);
      seen.push_back(name + " " + std::to_string(a) + "+" + std::to_string(b) + " " + note + " " +
                     std::to_string(data.size()) + " null " +
                     std::to_string(params.ParamByName("Empty")->IsNull()));
      sessions.push_back(&session);
    }
    // Whatever is left in Params becomes the reply, so the inputs have to go or they would come
    // back along with the four outputs.
    params.Clear();
    params.CreateParam(ftInteger, "Total", TParamType::ptOutput)->SetAsInteger(a + b);
    params.CreateParam(ftString, "Echo", TParamType::ptOutput)->SetAsString(note + "!");
    params.CreateParam(ftMemo, "Long", TParamType::ptOutput)->SetAsMemo(std::string(700, 'x'));
    // Clear on a single parameter makes it NULL but keeps it in the list, so the reply still
    // carries a field named Nothing.
    params.CreateParam(ftInteger, "Nothing", TParamType::ptOutput)->Clear();
  };
  Start();
  const std::vector<TSentParam> sent = {
      {"A", dtInteger, 0, false, Int32Bytes(40)},
      {"B", dtInteger, 0, false, Int32Bytes(2)},
      {"Note", dtString, 0, false, Bytes{'h', 'i', 0}},
      {"Data", dtBlob, sbtMemo, false, Bytes(3000, 'd')},
      {"Empty", dtInteger, 0, true, Int32Bytes(0)},
  };
  TDataSession& first = Client();
  TDataSession& second = Client();
  // The first client calls again after the second, which shows that its session component is kept
  // between calls and not shared: entries 0 and 2 must match, 0 and 1 must differ.
  for (TDataSession* client : {&first, &second, &first}) {
    const TRemoteReply reply = client->SendRemoteRequest(ProcedureRequest("Sum", sent));
    EXPECT_EQ(ReplyFields(reply),
              (std::vector<std::string>{"Total:6/0=42", "Echo:1/0=hi!", "Long:3/22=700#xxxxx",
                                        "Nothing:6/0=null"}));
  }
  std::lock_guard guard(lock);
  EXPECT_EQ(seen, std::vector<std::string>(3, "Sum 40+2 hi 3000 null 1"));
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0], sessions[2]);
  EXPECT_NE(sessions[0], sessions[1]);
}

// Without the event a procedure answers with no fields.
TEST_F(ComponentServerThreads, AProcedureWithoutAnEventAnswersWithNoFields) {
  Start();
  TDataSession& client = Client();
  const std::vector<TSentParam> one = {{"A", dtInteger, 0, false, Int32Bytes(1)}};
  // An empty list means a well-formed reply with a count of 0; a broken one would give "malformed"
  // and fail here.
  EXPECT_TRUE(ReplyFields(client.SendRemoteRequest(ProcedureRequest("Sum", one))).empty());
}

// An event that raises fails the call, and the session works on. The
// event is set before the server starts (its threads read it unlocked);
// what it does next is switched through an atomic.
TEST_F(ComponentServerThreads, AFailingProcedureEventFailsTheCallAndTheSessionWorksOn) {
  std::atomic<bool> fail{true};
  engine_->OnServerProcedure = [&fail](TKORVELEngine&, TKORVELSession& session, const std::string&) {
    if (fail.load()) {
      // No parameter of that name was sent, so the lookup itself raises.
      session.Params().ParamByName("Missing");
      return;
    }
    // A is changed in place and left in Params, so the input comes back as the output, 1 becoming
    // 2.
    session.Params().ParamByName("A")->SetAsInteger(session.Params().ParamByName("A")->AsInteger() + 1);
  };
  Start();
  TDataSession& client = Client();
  const std::vector<TSentParam> one = {{"A", dtInteger, 0, false, Int32Bytes(1)}};
  EXPECT_ANY_THROW(client.SendRemoteRequest(ProcedureRequest("Sum", one)));
  // The second call uses the same session without a new login, so it passes only if the failure
  // left the connection usable.
  fail.store(false);
  EXPECT_EQ(ReplyFields(client.SendRemoteRequest(ProcedureRequest("Sum", one))),
            (std::vector<std::string>{"A:6/0=2"}));
}

class RemoteTraceThreads : public testing::RemoteComponentsFixture {};

// With RemoteTrace on, every request of the session and its reply reach
// OnRemoteTrace in order, after the connect; with it off, nothing does.
TEST_F(RemoteTraceThreads, ARemoteSessionsRequestsReachOnRemoteTrace) {
  std::vector<TRemoteTraceRecord> records;
  session_->OnRemoteTrace = [&](TKORVELSession& sender, const TRemoteTraceRecord& record) {
    EXPECT_EQ(&sender, session_.get());
    records.push_back(record);
  };
  // Switched on before Open, since the connect has to be the first record.
  session_->SetRemoteTrace(true);
  remote_->Open();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().Kind, TRemoteTraceRecord::kConnect);
  std::vector<std::int16_t> requests;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const TRemoteTraceRecord& record = records[i];
    EXPECT_EQ(record.Address, "127.0.0.1");
    EXPECT_EQ(record.User, "alice");
    // Address and user are checked on every record, the pairing with a reply only on requests.
    if (record.Kind != TRemoteTraceRecord::kRequest) continue;
    requests.push_back(record.RequestCode);
    EXPECT_EQ(record.RequestName, TDataEngine::GetRequestName(static_cast<std::uint16_t>(record.RequestCode)));
    // A reply follows each request.
    ASSERT_LT(i + 1, records.size());
    EXPECT_EQ(records[i + 1].Kind, TRemoteTraceRecord::kReply) << record.RequestName;
  }
  // Only these two requests are demanded; others may come between them without failing the test.
  for (const std::int16_t code : {REQUEST_LOGIN, REQUEST_OPENDATADIR}) {
    EXPECT_NE(std::find(requests.begin(), requests.end(), code), requests.end()) << code;
  }
  remote_->Close();
  // Ends the session so that the next Open has to connect and log in again, which would leave
  // records if tracing were still on. The list is cleared only afterwards, so records of the
  // closing don't count.
  session_->SetActive(false);
  records.clear();
  session_->SetRemoteTrace(false);
  remote_->Open();
  EXPECT_TRUE(records.empty());
}

}  // namespace
}  // namespace korvel
