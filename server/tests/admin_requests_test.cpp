// The admin port: its handshake and login, and every administration request
// with its success and its errors, over loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "foundation/error_codes.h"
#include "server/connection_threads.h"
#include "server/tests/raw_client.h"

namespace korvel {
namespace {

using testing::B16;
using testing::B32;
using testing::B64;
using testing::B8;
using testing::BD;
using testing::Bytes;
using testing::LiveServer;
using testing::Reply;
using testing::Text;
namespace fs = std::filesystem;

using ServerAdminThreads = LiveServer;

// Handshake refusals use clients of their own. After them a single client goes through a whole
// life: a request before login, two failed logins, a good one, a repeated one, unserved codes,
// logout. The log and user counts build up along the way, so moving a step changes the numbers
// expected after it.
TEST_F(ServerAdminThreads, ConnectAndLogin) {
  // Encryption is always required here, though not on the data port.
  auto plain = AdminClient();
  plain->Encrypted = false;
  // The refusal is a normal reply to the connect request and the server then closes the
  // connection, so the code is read first and the closing checked after it.
  EXPECT_EQ(plain->Connect().Code, KORVEL_REMOTEENCRYPTREQ);
  EXPECT_TRUE(plain->Closed());
  EXPECT_EQ(log_.Count("Admin connection rejected, encrypted connection required"), 1);
  auto old = AdminClient();
  old->Version = 39999;
  EXPECT_EQ(old->Connect().Code, KORVEL_REMOTEVERSION);
  EXPECT_TRUE(old->Closed());
  // The reply by version: 4.22 has no reply form, 4.23 has it; the
  // reconnect token last, as on the data port.
  for (const std::int64_t version : {42200, 42300}) {
    SCOPED_TRACE(version);
    auto client = AdminClient();
    client->Version = version;
    const Reply reply = client->Connect();
    ASSERT_EQ(reply.Code, 0);
    const auto params = reply.Params();
    // The reply form is one extra block at index 2, so everything behind it moves by one. The name
    // is therefore counted from the end: size minus 2 is index 2 for 42200 and index 3 for 42300.
    ASSERT_EQ(params.size(), version >= 42300 ? 5u : 4u);
    EXPECT_EQ(params[1], B64(42600));
    EXPECT_EQ(params[params.size() - 2], Text("KORVELVCLCS"));
    EXPECT_EQ(params.back().size(), wire::kTokenSize);
    if (version >= 42300) {
      EXPECT_EQ(params[2], B32(3));
    }
  }
  auto client = AdminClient();
  ASSERT_EQ(client->Connect().Code, 0);
  // An administration code that is valid later gets the same answer as an unknown one as long as
  // nobody is logged in, and the connection stays usable for the logins below.
  EXPECT_EQ(client->Call(REQUEST_GETUSERNAMES).Code, KORVEL_REMOTEINVREQUEST) << "before login";
  EXPECT_EQ(client->Login("Admin", "wrong").Code, KORVEL_REMOTEINVLOGIN);
  EXPECT_EQ(client->Login("alice", "secret").Code, KORVEL_REMOTENOTADMIN) << "right password, no admin";
  // The wrong password and the user who is no administrator give different codes to the client but
  // the same log line, hence two entries.
  EXPECT_EQ(log_.Count("Invalid admin login"), 2);
  // Logging in as "admin" matches the user that the name list in the request table returns as
  // "Admin", so the case of the name does not matter here.
  ASSERT_EQ(client->Login("admin", "root").Code, 0);
  EXPECT_EQ(UserCount("admin"), 1);
  EXPECT_EQ(client->Login("admin", "root").Code, KORVEL_REMOTEINVREQUEST) << "one login";
  // Still 1: the refused second login took no further connection for the user.
  EXPECT_EQ(UserCount("admin"), 1);
  // Codes the admin port does not serve, and data codes.
  for (const int code : {1171, 1181, 60, 50, 770, 4321}) {
    // Each refusal is an ordinary reply on the same connection. The loop depends on that, because
    // one client sends all six codes and then still logs out.
    EXPECT_EQ(client->Call(static_cast<std::uint16_t>(code), {B32(1)}).Code, KORVEL_REMOTEINVREQUEST) << code;
  }
  // Send is used instead of Call because the test expects the connection to close and reads no
  // reply to the logout.
  client->Send(REQUEST_LOGOUT, {});
  EXPECT_TRUE(client->Closed());
  // The server ends the session on its own thread, so the count is polled. The user's connection
  // count is read only after the session is gone.
  ASSERT_TRUE(Eventually([&] { return server_->GetAdminSessionCount() == 0; }));
  EXPECT_EQ(UserCount("admin"), 0);
  // 1171 and 1181 are refused on the data port as well.
  auto data = LoggedIn();
  EXPECT_EQ(data->Call(1171).Code, KORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(data->Call(1181).Code, KORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(data->Call(REQUEST_GETUSERNAMES).Code, KORVEL_REMOTEINVREQUEST);
}

// A 4.08 client sends and receives no per-user limit.
TEST_F(ServerAdminThreads, OldClientsWithoutTheUserLimit) {
  auto client = AdminClient();
  client->Version = 40800;
  const Reply connect = client->Connect();
  ASSERT_EQ(connect.Code, 0);
  EXPECT_EQ(connect.Params().size(), 4u) << "no reply form before 4.23 (the token last)";
  ASSERT_EQ(client->Login("admin", "root").Code, 0);
  // Four blocks, where the newer form in the request table adds a fifth, B16(5), for the limit.
  EXPECT_EQ(client->Call(REQUEST_ADDUSER, {Text("carol"), Text("pw"), Text("d"), B8(0)}).Code, 0);
  TConfigUser carol;
  ASSERT_TRUE(server_->Configuration().GetUser("carol", carol));
  // The client could not send a limit, so the stored user gets the value 100 in its place.
  EXPECT_EQ(carol.MaxConnections, 100);
  const Reply user = client->Call(REQUEST_GETUSER, {Text("carol")});
  ASSERT_EQ(user.Code, 0);
  // Three blocks for this client; the current form has the limit as a fourth, which the request
  // table reads at index 3.
  EXPECT_EQ(user.Params().size(), 3u);
  // An error reply to a 4.08 client has no line and column.
  const Reply error = client->Call(REQUEST_GETUSER, {Text("nobody")});
  EXPECT_EQ(error.Code, KORVEL_REMOTENOUSER);
  EXPECT_EQ(error.Params().size(), 8u);
}

// One row of the request table: the code to send, its parameter blocks in wire order, the result
// code expected, and an optional look at the reply.
struct Step {
  std::uint16_t Code;
  std::vector<Bytes> Params;
  std::uint16_t Result;
  // Left null when the result code is all that matters. It also runs for error replies, which is
  // how the rows for a duplicate user and a missing database read the name carried in the error.
  std::function<void(const Reply&)> Check = nullptr;
};

// Builds the twelve blocks shared by the add and modify requests, so that an event changed with
// description "d2" differs from the added one in nothing else.
std::vector<Bytes> EventParams(const std::string& name, const std::string& description) {
  return {Text(name), Text(description), B8(2), BD(46000), BD(47000), BD(0.25), BD(0.5), B16(3),
          Bytes{1, 0, 1, 0, 1, 0, 1}, B8(4), B8(2), Bytes(12, 1)};
}

// All rows run in order over one admin connection and build on each other. Carol, for example, is
// added, refused as a duplicate, modified, read, deleted, and then missing for the second delete.
// A row inserted or moved must fit the state left by the rows before it.
TEST_F(ServerAdminThreads, EveryRequestWithItsErrors) {
  auto admin = Admin();
  // Several levels below the test directory, so that adding the database has to create the parents
  // as well as the last directory.
  const std::string salesDir = dir_.file("sales/deep/dir");
  // No directory can be made under /proc, whatever rights the test runs with, so the rows using
  // this path reach the error through the file system and not through the name.
  const std::string badDir = "/proc/self/cannot/make";
  auto list = [](std::vector<std::string> expected) {
    // The expected names are captured by value because the returned function is stored in the
    // table and runs long after this call has ended.
    return [expected](const Reply& r) { EXPECT_EQ(r.List(0), expected); };
  };
  const std::vector<Step> steps = {
      {REQUEST_SESSIONPARAMS, {}, 0},
      {REQUEST_GETUSERNAMES, {}, 0, list({"Admin", "alice", "bob"})},
      {REQUEST_ADDUSER, {Text("carol"), Text("pw"), Text("d"), B8(0), B16(5)}, 0},
      {REQUEST_ADDUSER, {Text("CAROL"), Text("pw"), Text("d"), B8(0), B16(5)}, KORVEL_REMOTEDUPUSER,
       [](const Reply& r) { EXPECT_EQ(r.Str(0), "CAROL"); }},
      {REQUEST_ADDUSER, {Text(""), Text("pw"), Text("d"), B8(0), B16(5)}, KORVEL_REMOTEINVUSER},
      {REQUEST_MODIFYUSER, {Text("carol"), Text("pw2"), Text("d2"), B8(1), B16(7)}, 0},
      {REQUEST_MODIFYUSER, {Text("nobody"), Text("pw2"), Text("d2"), B8(1), B16(7)}, KORVEL_REMOTENOUSER},
      {REQUEST_GETUSER, {Text("carol")}, 0,
       [](const Reply& r) {
         // Adding the user set "pw", "d", 0 and 5, so these four values prove that the modify
         // request replaced each of them. The reply leaves out the name, which makes the password
         // block 0.
         EXPECT_EQ(r.Str(0), "pw2");
         EXPECT_EQ(r.Str(1), "d2");
         EXPECT_EQ(r.Byte(2), 1);
         EXPECT_EQ(r.Params().at(3), B16(7));
       }},
      {REQUEST_GETUSER, {Text("nobody")}, KORVEL_REMOTENOUSER},
      {REQUEST_DELETEUSER, {Text("carol")}, 0},
      {REQUEST_DELETEUSER, {Text("carol")}, KORVEL_REMOTENOUSER},
      {REQUEST_ADDDB, {Text("Sales"), Text("d"), Text(salesDir)}, 0,
       [&](const Reply&) { EXPECT_TRUE(fs::is_directory(salesDir)) << "every level is created"; }},
      {REQUEST_ADDDB, {Text("sales"), Text("d"), Text(salesDir)}, KORVEL_REMOTEDUPDB},
      {REQUEST_ADDDB, {Text("memory"), Text("d"), Text(salesDir)}, KORVEL_REMOTEINVDB},
      {REQUEST_ADDDB, {Text("Remote_Query"), Text("d"), Text(salesDir)}, KORVEL_REMOTEINVDB},
      {REQUEST_ADDDB, {Text(""), Text("d"), Text(salesDir)}, KORVEL_REMOTEINVDB},
      {REQUEST_ADDDB, {Text("Other"), Text("d"), Text(badDir)}, KORVEL_REMOTEINVDB},
      {REQUEST_MODIFYDB, {Text("Sales"), Text("d2"), Text(salesDir)}, 0},
      {REQUEST_MODIFYDB, {Text("Nope"), Text("d2"), Text(salesDir)}, KORVEL_REMOTENODB},
      {REQUEST_MODIFYDB, {Text("Sales"), Text("d2"), Text(badDir)}, KORVEL_REMOTEINVDB},
      {REQUEST_GETDB, {Text("Sales")}, 0, [](const Reply& r) { EXPECT_EQ(r.Str(0), "d2"); }},
      {REQUEST_GETDB, {Text("Nope")}, KORVEL_REMOTENODB,
       [](const Reply& r) { EXPECT_EQ(r.Str(1), "Nope"); }},
      {REQUEST_GETDBNAMES, {}, 0, list({"Sales"})},
      {REQUEST_ADDDBUSER, {Text("Sales"), Text("alice"), B32(3)}, 0},
      {REQUEST_ADDDBUSER, {Text("Sales"), Text("alice"), B32(3)}, KORVEL_REMOTEDUPDBUSER},
      {REQUEST_ADDDBUSER, {Text("Sales"), Text(""), B32(3)}, KORVEL_REMOTEINVDBUSER},
      {REQUEST_ADDDBUSER, {Text("Nope"), Text("alice"), B32(3)}, KORVEL_REMOTENODB},
      {REQUEST_GETDBUSERNAMES, {Text("Sales")}, 0, list({"alice"})},
      {REQUEST_GETDBUSERNAMES, {Text("Nope")}, KORVEL_REMOTENODB},
      {REQUEST_MODIFYDBUSER, {Text("Sales"), Text("alice"), B32(5)}, 0},
      {REQUEST_MODIFYDBUSER, {Text("Sales"), Text("zed"), B32(5)}, KORVEL_REMOTENODBUSER},
      {REQUEST_MODIFYDBUSER, {Text("Nope"), Text("alice"), B32(5)}, KORVEL_REMOTENODB},
      {REQUEST_GETDBUSER, {Text("Sales"), Text("alice")}, 0,
       [](const Reply& r) { EXPECT_EQ(r.Int32(0), 5); }},
      {REQUEST_GETDBUSER, {Text("Sales"), Text("zed")}, KORVEL_REMOTENODBUSER},
      {REQUEST_GETDBUSER, {Text("Nope"), Text("alice")}, KORVEL_REMOTENODB},
      {REQUEST_DELETEDBUSER, {Text("Sales"), Text("alice")}, 0},
      {REQUEST_DELETEDBUSER, {Text("Sales"), Text("alice")}, KORVEL_REMOTENODBUSER},
      {REQUEST_DELETEDBUSER, {Text("Nope"), Text("alice")}, KORVEL_REMOTENODB},
      {REQUEST_DELETEDB, {Text("Sales")}, 0},
      {REQUEST_DELETEDB, {Text("Sales")}, KORVEL_REMOTENODB},
      {REQUEST_ADDPROC, {Text("Proc"), Text("d")}, 0},
      {REQUEST_ADDPROC, {Text("proc"), Text("d")}, 11301},
      {REQUEST_ADDPROC, {Text(""), Text("d")}, 11299},
      {REQUEST_MODIFYPROC, {Text("Proc"), Text("d2")}, 0},
      {REQUEST_MODIFYPROC, {Text("Nope"), Text("d2")}, 11300},
      {REQUEST_GETPROC, {Text("Proc")}, 0, [](const Reply& r) { EXPECT_EQ(r.Str(0), "d2"); }},
      {REQUEST_GETPROC, {Text("Nope")}, 11300},
      {REQUEST_GETPROCNAMES, {}, 0, list({"Proc"})},
      {REQUEST_ADDPROCUSER, {Text("Proc"), Text("alice"), B32(1)}, 0},
      {REQUEST_ADDPROCUSER, {Text("Proc"), Text("alice"), B32(1)}, 11304},
      {REQUEST_ADDPROCUSER, {Text("Proc"), Text(""), B32(1)}, 11302},
      {REQUEST_ADDPROCUSER, {Text("Nope"), Text("alice"), B32(1)}, 11300},
      {REQUEST_GETPROCUSERNAMES, {Text("Proc")}, 0, list({"alice"})},
      {REQUEST_GETPROCUSERNAMES, {Text("Nope")}, 11300},
      {REQUEST_MODIFYPROCUSER, {Text("Proc"), Text("alice"), B32(1)}, 0},
      {REQUEST_MODIFYPROCUSER, {Text("Proc"), Text("zed"), B32(1)}, 11303},
      {REQUEST_GETPROCUSER, {Text("Proc"), Text("alice")}, 0,
       [](const Reply& r) { EXPECT_EQ(r.Int32(0), 1); }},
      {REQUEST_GETPROCUSER, {Text("Proc"), Text("zed")}, 11303},
      {REQUEST_DELETEPROCUSER, {Text("Proc"), Text("alice")}, 0},
      {REQUEST_DELETEPROCUSER, {Text("Proc"), Text("alice")}, 11303},
      {REQUEST_DELETEPROC, {Text("Proc")}, 0},
      {REQUEST_DELETEPROC, {Text("Proc")}, 11300},
      {REQUEST_ADDEVENT, EventParams("Nightly", "d"), 0},
      {REQUEST_ADDEVENT, EventParams("nightly", "d"), 11307},
      {REQUEST_ADDEVENT, EventParams("", "d"), 11305},
      {REQUEST_MODIFYEVENT, EventParams("Nightly", "d2"), 0},
      {REQUEST_MODIFYEVENT, EventParams("Nope", "d2"), 11306},
      {REQUEST_GETEVENTNAMES, {}, 0, list({"Nightly"})},
      {REQUEST_GETEVENT, {Text("Nightly")}, 0,
       [](const Reply& r) {
         const auto p = r.Params();
         // A failed ASSERT leaves only this lambda: it guards the indexes below while the table
         // goes on with its next row.
         ASSERT_EQ(p.size(), 12u);
         // The reply has no name in front, so each value sits one index lower than in EventParams:
         // the 0.5 sent as block 6 comes back as block 5.
         EXPECT_EQ(r.Str(0), "d2");
         EXPECT_EQ(p[1], B8(2));
         EXPECT_EQ(p[2], BD(46000));
         EXPECT_EQ(p[5], BD(0.5));
         EXPECT_EQ(p[6], B16(3));
         EXPECT_EQ(p[7], (Bytes{1, 0, 1, 0, 1, 0, 1}));
         EXPECT_EQ(p[8], B8(4));
         EXPECT_EQ(p[9], B8(2));
         EXPECT_EQ(p[10], Bytes(12, 1));
         // This last block has no counterpart in the request; it makes up for the missing name and
         // brings the count back to twelve.
         EXPECT_EQ(p[11], BD(0)) << "never run";
       }},
      {REQUEST_GETEVENT, {Text("Nope")}, 11306},
      {REQUEST_DELETEEVENT, {Text("Nightly")}, 0},
      {REQUEST_DELETEEVENT, {Text("Nightly")}, 11306},
      // Idle time-out 10 is stored as 60.
      {REQUEST_MODIFYCONFIG,
       {B8(0), B16(50), B16(10), B16(30), B16(100), B16(5), Text(dir_.path()), B32(1), Text("*"), B32(1),
        Text("10.*")},
       0},
      {REQUEST_GETCONFIG, {}, 0,
       [&](const Reply& r) {
         const auto p = r.Params();
         // The reply repeats the layout of the modify request in the row before, so the same
         // eleven blocks are expected.
         ASSERT_EQ(p.size(), 11u);
         EXPECT_EQ(p[0], B8(0));
         EXPECT_EQ(p[1], B16(50));
         EXPECT_EQ(p[2], B16(60));
         EXPECT_EQ(p[3], B16(30));
         EXPECT_EQ(p[4], B16(100));
         EXPECT_EQ(p[5], B16(5));
         // A list is a count followed by its entries. This one fills blocks 7 and 8, so the next
         // starts at 9; with two entries here it would start at 10.
         EXPECT_EQ(r.List(7), std::vector<std::string>{"*"});
         EXPECT_EQ(r.List(9), std::vector<std::string>{"10.*"});
       }},
      {REQUEST_GETLOGCOUNT, {}, 0, [](const Reply& r) { EXPECT_EQ(r.Params().at(0).size(), 4u); }},
      {REQUEST_GETLOGRECORD, {B32(1)}, 0,
       [](const Reply& r) { EXPECT_EQ(r.Params().at(0).size(), kServerLogRecordSize); }},
      {REQUEST_GETSERVERNAME, {}, 0, [](const Reply& r) { EXPECT_EQ(r.Str(0), "REDIZA"); }},
      {REQUEST_GETSERVERDESC, {}, 0,
       [](const Reply& r) { EXPECT_EQ(r.Str(0), "KORVEL Database Server"); }},
      {REQUEST_GETMEMORYUSAGE, {}, 0, [](const Reply& r) { EXPECT_EQ(r.Params().at(0), Bytes(8, 0)); }},
      {REQUEST_GETMAINPORT, {}, 0, [&](const Reply& r) { EXPECT_EQ(r.Int32(0), port_); }},
      {REQUEST_GETADMINPORT, {}, 0, [&](const Reply& r) { EXPECT_EQ(r.Int32(0), adminPort_); }},
      {REQUEST_GETMAINADDRESS, {}, 0, [](const Reply& r) { EXPECT_EQ(r.Str(0), "127.0.0.1"); }},
      {REQUEST_GETADMINADDRESS, {}, 0, [](const Reply& r) { EXPECT_EQ(r.Str(0), "127.0.0.1"); }},
      {REQUEST_GETDATETIME, {}, 0, [](const Reply& r) { EXPECT_EQ(r.Params().at(0).size(), 8u); }},
      {REQUEST_GETUTCDATETIME, {}, 0, [](const Reply& r) { EXPECT_EQ(r.Params().at(0).size(), 8u); }},
      {REQUEST_GETUPTIME, {}, 0,
       [](const Reply& r) {
         // The start value is negative so that it cannot pass by itself. Zero or more means the
         // server is running, since a stopped server answers -1, as the rows after the stop
         // request show.
         std::int64_t uptime = -5;
         std::memcpy(&uptime, r.Params().at(0).data(), 8);
         EXPECT_GE(uptime, 0);
       }},
      {REQUEST_STOPSERVER, {}, 0},
      {REQUEST_GETUPTIME, {}, 0, [](const Reply& r) { EXPECT_EQ(r.Params().at(0), B64(-1)); }},
      {REQUEST_STARTSERVER, {}, 0},
      {REQUEST_GETSESSIONS, {}, 0, [](const Reply& r) { EXPECT_EQ(r.Int32(0), 0); }},
      {REQUEST_GETCONNECTEDSESSIONS, {}, 0, [](const Reply& r) { EXPECT_EQ(r.Int32(0), 0); }},
      {REQUEST_GETSESSIONINFO, {B32(0)}, 0, [](const Reply& r) { EXPECT_EQ(r.Params(), std::vector<Bytes>{B8(0)}); }},
      {REQUEST_GETSESSIONINFO, {B32(1)}, 0, [](const Reply& r) { EXPECT_EQ(r.Byte(0), 0); }},
      {REQUEST_DISCONNECTSESSION, {B32(424242)}, 0, [](const Reply& r) { EXPECT_EQ(r.Byte(0), 0); }},
      {REQUEST_REMOVESESSION, {B32(424242)}, 0, [](const Reply& r) { EXPECT_EQ(r.Byte(0), 0); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "code " << step.Code);
    const Reply reply = admin->Call(step.Code, step.Params);
    // Without a reply the remaining rows would tell nothing, so the test stops here. A wrong code
    // below only marks its row as failed and lets the others run.
    ASSERT_TRUE(reply.Received);
    EXPECT_EQ(reply.Code, step.Result);
    if (step.Check) step.Check(reply);
  }
  // After 1050 the sweep runs at its new interval; nothing else to see here.
  server_->Configuration().CheckInvariants();
}

TEST_F(ServerAdminThreads, TheSettingsReplyCarriesDenyLogins) {
  auto admin = Admin();
  for (const bool deny : {true, false}) {
    // The settings are read whole, changed in one field and written back, so the other values
    // survive. Setting them directly on the server keeps the modify request out of this test.
    TConfigSettings settings = server_->Configuration().GetConfig();
    settings.DenyLogins = deny;
    server_->Configuration().SetConfig(settings);
    const Reply reply = admin->Call(REQUEST_GETCONFIG);
    ASSERT_EQ(reply.Code, 0);
    EXPECT_EQ(reply.Params().at(0), B8(deny ? 1 : 0)) << deny;
  }
}

TEST_F(ServerAdminThreads, SessionInfoOfALiveSession) {
  auto admin = Admin();
  auto client = LoggedIn();
  // The parameter is a position counted from 1, not a session id; position 0 finds nothing, as the
  // request table shows.
  const Reply info = admin->Call(REQUEST_GETSESSIONINFO, {B32(1)});
  ASSERT_EQ(info.Code, 0);
  const auto p = info.Params();
  // A session that is found gives eight blocks starting with 1. One that is not found still has
  // result 0 but a first byte of 0, so the size must be checked before the later blocks are read.
  ASSERT_EQ(p.size(), 8u);
  EXPECT_EQ(p[0], B8(1));
  EXPECT_EQ(p[1], B32(client->SessionId));
  // Creation and last change are 8-byte times, the creation not after the change.
  ASSERT_EQ(p[2].size(), 8u);
  ASSERT_EQ(p[3].size(), 8u);
  double created = 0;
  double changed = 0;
  std::memcpy(&created, p[2].data(), 8);
  std::memcpy(&changed, p[3].data(), 8);
  EXPECT_GT(created, 0.0);
  EXPECT_LE(created, changed);
  EXPECT_EQ(info.Str(4), "alice");
  EXPECT_EQ(info.Str(5), "127.0.0.1");
  EXPECT_EQ(p[6], B8(0));
  EXPECT_EQ(info.Str(7), "127.0.0.1");
  // One past the last session is answered as not found, not as an error.
  EXPECT_EQ(admin->Call(REQUEST_GETSESSIONINFO, {B32(2)}).Byte(0), 0);
  // The admin connection is open too, yet both counts are 1: they cover data sessions only.
  EXPECT_EQ(admin->Call(REQUEST_GETSESSIONS).Int32(0), 1);
  EXPECT_EQ(admin->Call(REQUEST_GETCONNECTEDSESSIONS).Int32(0), 1);

  // A session over an encrypted connection says so.
  auto secure = Client();
  secure->Encrypted = true;
  ASSERT_EQ(secure->Connect().Code, 0);
  ASSERT_EQ(secure->Login("alice", "secret").Code, 0);
  bool seen = false;
  // No order of the sessions is assumed. Both positions are read and matched by id, and the flag
  // must be 1 for the encrypted session and 0 for the other.
  for (std::int32_t number = 1; number <= 2; ++number) {
    const Reply other = admin->Call(REQUEST_GETSESSIONINFO, {B32(number)});
    ASSERT_EQ(other.Code, 0);
    const auto q = other.Params();
    ASSERT_EQ(q.size(), 8u);
    const bool isSecure = q[1] == B32(secure->SessionId);
    seen = seen || isSecure;
    EXPECT_EQ(q[6], B8(isSecure ? 1 : 0)) << number;
  }
  // Without this the loop could pass with the encrypted session absent from both positions.
  EXPECT_TRUE(seen);
}

// A dropped admin connection leaves the logged-in admin session dead and
// reconnectable by whoever holds its token; the user's connection goes back
// meanwhile.
TEST_F(ServerAdminThreads, AdminReconnect) {
  auto admin = Admin();
  // The id and the token are copied out first, because the reset below destroys the client that
  // holds them.
  const std::int32_t id = admin->SessionId;
  ASSERT_TRUE(admin->Token.has_value());
  const wire::TReconnectToken token = *admin->Token;
  admin.reset();
  // The server notices the dropped connection in its own time, so the test waits. Only the user's
  // connection is given back; the session itself must still be counted on the next line.
  ASSERT_TRUE(Eventually([&] { return UserCount("admin") == 0; }));
  EXPECT_EQ(server_->GetAdminSessionCount(), 1);
  auto plain = AdminClient();
  plain->Encrypted = false;
  plain->SessionId = id;
  // This client has the right id but no token either, and it is the missing encryption that gets
  // reported.
  EXPECT_EQ(plain->Reconnect().Code, KORVEL_REMOTEENCRYPTREQ);
  auto stranger = AdminClient();
  stranger->SessionId = id;
  // Id and token are both right here and only the client name differs, which is enough for a
  // refusal.
  stranger->ClientName = "elsewhere";
  stranger->Token = token;
  EXPECT_EQ(stranger->Reconnect().Code, KORVEL_REMOTECONNECT);
  // The session's id, client name and process id travel in plain: without
  // the token they take over nothing.
  auto noToken = AdminClient();
  noToken->SessionId = id;
  EXPECT_EQ(noToken->Reconnect().Code, KORVEL_REMOTECONNECT);
  auto wrongToken = AdminClient();
  wrongToken->SessionId = id;
  // The token is right except for one flipped bit, so a near match must fail just like a missing
  // token.
  wrongToken->Token = token;
  (*wrongToken->Token)[15] ^= 1;
  EXPECT_EQ(wrongToken->Reconnect().Code, KORVEL_REMOTECONNECT);
  // None of the refused attempts took a connection for the user.
  EXPECT_EQ(UserCount("admin"), 0);
  auto again = AdminClient();
  again->SessionId = id;
  again->Token = token;
  // The same token still works after the refusals, so failed attempts neither use it up nor end
  // the waiting session.
  ASSERT_EQ(again->Reconnect().Code, 0);
  EXPECT_EQ(UserCount("admin"), 1);
  // No login is sent after the reconnect: the request is served because the session kept its
  // logged-in state.
  EXPECT_EQ(again->Call(REQUEST_GETSERVERNAME).Str(0), "REDIZA");
}

}  // namespace
}  // namespace korvel
