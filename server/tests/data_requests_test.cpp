// The session and directory requests, the handle checks and the rights of a
// data connection, over loopback against the real server and a database on
// disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "foundation/error_codes.h"
#include "server/connection_threads.h"
#include "server/session_rights.h"
#include "server/tests/raw_client.h"
#include "storage/format/table_format.h"
#include "storage/io/file_registry.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/table/data_table.h"

namespace korvel {
namespace {

using testing::B16;
using testing::B32;
using testing::B8;
using testing::Bytes;
using testing::LiveServer;
using testing::Reply;
using testing::Text;
namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;


// Appends a 32-bit count and then one text parameter for each name. The head is taken by value, so
// callers can pass a braced list. WithList({B32(db)}, {"Claim"}) gives the handle, 1 and "Claim";
// with no names it gives the handle and 0, which the transaction tests send to mean all tables.
std::vector<Bytes> WithList(std::vector<Bytes> head, const std::vector<std::string>& names) {
  head.push_back(B32(static_cast<std::int32_t>(names.size())));
  for (const auto& name : names) head.push_back(Text(name));
  return head;
}

// Puts a database of two tables on disk, the plain "Claim" and the encrypted "Secret", and
// configures its folder under two names. "Db" is alice's with every right, and "Hidden" is bob's
// without read. Both names lead to the same files, so a difference in what the two users see comes
// from their rights and not from the data.
class DataRequests : public LiveServer {
 protected:
  // The tables are written straight through the engine before the databases are configured and
  // before any client connects, so each test finds them complete.
  void SetUp() override {
    LiveServer::SetUp();
    dbPath_ = dir_.file("db");
    fs::create_directories(dbPath_);
    CreateTable("Claim", "");
    CreateTable("Secret", "pw");
    TConfiguration& c = server_->Configuration();
    ASSERT_EQ(c.AddDatabase("Db", "", dbPath_), TAddDatabaseResult::kAdded);
    ASSERT_TRUE(c.AddDatabaseUser("Db", "alice", kAllRights));
    // The same folder as "Db" under a second name. A test that drops the folder or adds tables
    // changes both databases.
    ASSERT_EQ(c.AddDatabase("Hidden", "", dbPath_), TAddDatabaseResult::kAdded);
    // bob has every right but read on Hidden.
    ASSERT_TRUE(c.AddDatabaseUser("Hidden", "bob", kAllRights & ~1u));
  }

  // Writes one table with a session of its own on the engine, past the server. It returns void
  // because ASSERT_EQ may only be used in a function that returns nothing. An empty password makes
  // a plain table.
  void CreateTable(const std::string& name, const std::string& password) {
    TDataSession session(log_.engine);
    TDataDirectory& directory = session.OpenDirectory("db", dbPath_, false, false, 0);
    TTableDefinition definition;
    FieldDescriptor id;
    id.Number = 1;
    id.Name = "Id";
    id.DataType = field_type::kInteger;
    definition.Fields.push_back(id);
    RecordLayout layout;
    // Only the return code is looked at; the layout itself is dropped when the helper returns.
    ASSERT_EQ(AssignRecordLayout(definition.Fields, layout), KORVEL_NONE);
    if (!password.empty()) {
      definition.Encrypted = true;
      definition.Password = password;
      // The session is given the password before the encrypted table is created and opened with it
      // below.
      session.AddPassword(password);
    }
    TDataTable& table = directory.CreateTable(name, false, definition);
    // The table is closed before its directory, and both before the local session ends, so the
    // helper holds nothing open when the server comes to use the files.
    directory.CloseTable(&table, false, false, false, false);
    session.CloseDirectory(&directory, true);
  }

  // Maps each file name in the database folder to its whole content. Comparing two snapshots
  // therefore notices a file added, removed or changed by one byte. The map is sorted by name, so
  // the order in which the folder is listed does not matter. Subfolders are not entered.
  Files Snapshot() const {
    Files files;
    for (const auto& entry : fs::directory_iterator(dbPath_)) {
      // Binary mode keeps the bytes as they are on disk, with no newline translation on platforms
      // that do it.
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path().filename().string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
  }

  // Opens a database with mode byte 0 and returns its handle, the first of the two reply
  // parameters; the second is the read-only flag. It uses EXPECT and not ASSERT because it returns
  // a value, so a failed open is reported and the test goes on.
  std::int32_t Open(testing::RawClient& client, const std::string& name) {
    const Reply reply = client.Call(REQUEST_OPENDATADIR, {Text(name), B8(0)});
    EXPECT_EQ(reply.Code, 0) << name;
    EXPECT_EQ(reply.Params().size(), 2u);
    return reply.Int32(0);
  }

  // The folder behind both "Db" and "Hidden"; Snapshot reads it too.
  std::string dbPath_;
};
using ServerDataThreads = DataRequests;

// Takes one connection through the directory, transaction, password and list requests. The order
// matters: the directory is opened twice at the start, and the closes at the end count on exactly
// those two references.
TEST_F(ServerDataThreads, SessionAndDirectoryRequests) {
  auto client = LoggedIn();
  EXPECT_EQ(client->Call(REQUEST_SESSIONPARAMS, {B8(1), B8(1), B8(2), B16(5), B8(0), B16(10)}).Code, 0);
  const Reply open = client->Call(REQUEST_OPENDATADIR, {Text("db"), B8(0)});
  ASSERT_EQ(open.Code, 0);
  EXPECT_EQ(open.Byte(1), 0) << "not read-only";
  const std::int32_t db = open.Int32(0);
  // A different case of the name finds the same directory and gives the same handle. This is the
  // second reference, so two closes are needed below before the handle dies.
  EXPECT_EQ(Open(*client, "DB"), db) << "the same database twice is the same directory";
  const Reply names = client->Call(REQUEST_GETTABLENAMES, {B32(db)});
  ASSERT_EQ(names.Code, 0);
  // "Secret" is listed although this session has not given its password yet; the names do not
  // depend on it.
  EXPECT_EQ(names.List(0), (std::vector<std::string>{"Claim", "Secret"}));
  // Table existence, by file name within the database only.
  EXPECT_EQ(client->Call(REQUEST_TABLEEXISTS, {B32(db), Text("Claim.dat")}).Byte(0), 1);
  EXPECT_EQ(client->Call(REQUEST_TABLEEXISTS, {B32(db), Text("Nope.dat")}).Byte(0), 0);
  // The path leads back to the very Claim.dat that was just found, so the refusal is for the path
  // in the name and not for a file that isn't there.
  EXPECT_EQ(client->Call(REQUEST_TABLEEXISTS, {B32(db), Text("../db/Claim.dat")}).Code,
            KORVEL_REMOTEINVREQUEST);
  // Transactions: all tables (empty list), then rollback; named, then commit.
  EXPECT_EQ(client->Call(REQUEST_STARTTRANS, WithList({B32(db)}, {})).Code, 0);
  EXPECT_EQ(client->Call(REQUEST_ROLLBACKTRANS, {B32(db)}).Code, 0);
  // A list count the frame cannot hold is refused before anything is made.
  EXPECT_EQ(client->Call(REQUEST_STARTTRANS, {B32(db), B32(1 << 30), Text("Claim")}).Code,
            KORVEL_REMOTEINVREQUEST);
  // A negative count is refused like one too large for the frame.
  EXPECT_EQ(client->Call(REQUEST_STARTTRANS, {B32(db), B32(-1)}).Code, KORVEL_REMOTEINVREQUEST);
  // A proper start must still work straight after the two refused ones.
  EXPECT_EQ(client->Call(REQUEST_STARTTRANS, WithList({B32(db)}, {"Claim"})).Code, 0);
  EXPECT_EQ(client->Call(REQUEST_COMMITTRANS, {B32(db), B8(1), B8(1)}).Code, 0);
  // Passwords.
  EXPECT_EQ(client->Call(REQUEST_ADDPASSWORD, {Text("pw")}).Code, 0);
  EXPECT_EQ(client->Call(REQUEST_DELPASSWORD, {Text("pw")}).Code, 0);
  EXPECT_EQ(client->Call(REQUEST_DELALLPASSWORDS).Code, 0);
  // Lists and rights of the user.
  EXPECT_EQ(client->Call(REQUEST_GETDBNAMES).List(0), std::vector<std::string>{"Db"});
  EXPECT_EQ(client->Call(REQUEST_GETPROCNAMES).Code, 0);
  // The user name is matched without regard to case: "ALICE" finds the entry made for "alice".
  const Reply rights = client->Call(REQUEST_GETDBUSER, {Text("Db"), Text("ALICE")});
  EXPECT_EQ(rights.Code, 0);
  EXPECT_EQ(rights.Int32(0), static_cast<std::int32_t>(kAllRights));
  // bob can log in to the server but has no entry on "Db", which gives a different code from a
  // database that does not exist.
  EXPECT_EQ(client->Call(REQUEST_GETDBUSER, {Text("Db"), Text("bob")}).Code, KORVEL_REMOTENODBUSER);
  EXPECT_EQ(client->Call(REQUEST_GETDBUSER, {Text("Nope"), Text("alice")}).Code, KORVEL_REMOTENODB);
  // Closing twice: the second close names a freed directory... after the
  // first of two references only one goes.
  EXPECT_EQ(client->Call(REQUEST_CLOSEDATADIR, {B32(db)}).Code, 0);
  // The first close took one of the two references, so the handle still works.
  EXPECT_EQ(client->Call(REQUEST_GETTABLENAMES, {B32(db)}).Code, 0);
  EXPECT_EQ(client->Call(REQUEST_CLOSEDATADIR, {B32(db)}).Code, 0);
  // With the second reference gone the handle is refused like any unknown number, for a further
  // close as well.
  EXPECT_EQ(client->Call(REQUEST_GETTABLENAMES, {B32(db)}).Code, KORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(client->Call(REQUEST_CLOSEDATADIR, {B32(db)}).Code, KORVEL_REMOTEINVREQUEST);
  // The in-memory database by any case.
  const std::int32_t memory = Open(*client, "memory");
  EXPECT_EQ(client->Call(REQUEST_GETTABLENAMES, {B32(memory)}).List(0).size(), 0u);
  // Checks the server's own bookkeeping after the refused requests as well as the granted ones.
  server_->CheckInvariants();
}

// A request resent after a reconnect (same token and sequence number) is
// answered from the saved reply, not done twice.
TEST_F(ServerDataThreads, ARepeatedRequestIsAnsweredNotRepeated) {
  auto client = LoggedIn();
  // Adds the sequence number and a 20-byte token, filled up with 0x5A, behind the parameters. The
  // token is the same on each call, so the number alone tells two requests apart.
  auto trailed = [](std::vector<Bytes> params, std::int64_t sequence) {
    params.push_back(testing::B64(sequence));
    Bytes token = Text("KVRT");
    token.resize(20, 0x5A);
    params.push_back(token);
    return params;
  };
  const Reply first = client->Call(REQUEST_OPENDATADIR, trailed({Text("Db"), B8(0)}, 5));
  ASSERT_EQ(first.Code, 0);
  const Reply again = client->Call(REQUEST_OPENDATADIR, trailed({Text("Db"), B8(0)}, 5));
  // Equal payloads do not settle it alone, since a second real open of the same database would
  // return the same handle. The proof is the single close below: had the open been done twice, one
  // reference would be left and the table list would still be answered.
  EXPECT_EQ(again.Payload, first.Payload);
  const std::int32_t db = first.Int32(0);
  // One open, so one close frees it.
  EXPECT_EQ(client->Call(REQUEST_CLOSEDATADIR, trailed({B32(db)}, 6)).Code, 0);
  EXPECT_EQ(client->Call(REQUEST_GETTABLENAMES, trailed({B32(db)}, 7)).Code, KORVEL_REMOTEINVREQUEST);
  // Another number is another request.
  const Reply reopened = client->Call(REQUEST_OPENDATADIR, trailed({Text("Db"), B8(0)}, 8));
  EXPECT_EQ(reopened.Code, 0);
  EXPECT_EQ(client->Call(REQUEST_GETTABLENAMES, trailed({B32(reopened.Int32(0))}, 9)).Code, 0);
}

// A client of version 40500 leaves out the open mode byte and the table list, and the server must
// read the shorter requests without refusing them.
TEST_F(ServerDataThreads, OldClientsSendNoOpenModeAndNoTransactionList) {
  auto client = Client();
  // Set before Connect, so that the whole conversation is held under the old version.
  client->Version = 40500;
  ASSERT_EQ(client->Connect().Code, 0);
  ASSERT_EQ(client->Login("alice", "secret").Code, 0);
  const Reply open = client->Call(REQUEST_OPENDATADIR, {Text("Db")});
  ASSERT_EQ(open.Code, 0);
  EXPECT_EQ(client->Call(REQUEST_STARTTRANS, {B32(open.Int32(0))}).Code, 0);
  EXPECT_EQ(client->Call(REQUEST_COMMITTRANS, {B32(open.Int32(0)), B8(1), B8(0)}).Code, 0);
}

// Two sessions of one server on one database keep each other out of an
// all-tables transaction as two processes do. Settings are made before the
// clients connect, so the server's threads only read them.
TEST_F(ServerDataThreads, AnotherSessionsAllTablesTransactionIsRefused) {
  // Few retries and a short wait, so that each refusal below comes quickly. With many retries the
  // second session would wait instead, which the next test is about.
  log_.engine.SetTableTransLockRetryCount(2);
  log_.engine.SetTableTransLockWaitTime(1);
  auto a = LoggedIn();
  auto b = LoggedIn();
  const std::int32_t dirA = Open(*a, "db");
  const std::int32_t dirB = Open(*b, "db");
  ASSERT_EQ(a->Call(REQUEST_STARTTRANS, WithList({B32(dirA)}, {})).Code, 0);
  EXPECT_EQ(b->Call(REQUEST_STARTTRANS, WithList({B32(dirB)}, {})).Code, KORVEL_TRANSLOCK);
  // A named transaction's tables are covered by the database-wide lock too.
  EXPECT_EQ(b->Call(REQUEST_STARTTRANS, WithList({B32(dirB)}, {"Claim"})).Code, KORVEL_TRANSLOCK);
  ASSERT_EQ(a->Call(REQUEST_COMMITTRANS, {B32(dirA), B8(1), B8(0)}).Code, 0);
  // The roles are now swapped: b gets the lock that a's commit released, and a is the one refused.
  ASSERT_EQ(b->Call(REQUEST_STARTTRANS, WithList({B32(dirB)}, {})).Code, 0);
  EXPECT_EQ(a->Call(REQUEST_STARTTRANS, WithList({B32(dirA)}, {})).Code, KORVEL_TRANSLOCK);
  EXPECT_EQ(b->Call(REQUEST_ROLLBACKTRANS, {B32(dirB)}).Code, 0);
  // A rollback releases the lock just as the commit did above.
  EXPECT_EQ(a->Call(REQUEST_STARTTRANS, WithList({B32(dirA)}, {})).Code, 0);
  EXPECT_EQ(a->Call(REQUEST_ROLLBACKTRANS, {B32(dirA)}).Code, 0);
}

// The same contest with 30000 retries, so the second session waits for the lock and gets it, where
// the test before sees it refused.
TEST_F(ServerDataThreads, ASecondAllTablesTransactionWaitsForTheFirst) {
  log_.engine.SetTableTransLockRetryCount(30000);
  log_.engine.SetTableTransLockWaitTime(1);
  auto a = LoggedIn();
  auto b = LoggedIn();
  const std::int32_t dirA = Open(*a, "db");
  const std::int32_t dirB = Open(*b, "db");
  ASSERT_EQ(a->Call(REQUEST_STARTTRANS, WithList({B32(dirA)}, {})).Code, 0);
  // Sent without waiting for the reply. Call would block this thread, and the commit that releases
  // the lock has to come from this same thread.
  b->Send(REQUEST_STARTTRANS, WithList({B32(dirB)}, {}));
  EXPECT_FALSE(b->Read(200).Received) << "granted while the other session holds it";
  ASSERT_EQ(a->Call(REQUEST_COMMITTRANS, {B32(dirA), B8(1), B8(0)}).Code, 0);
  // Reads the answer to the start sent earlier. No other request may go out on b in between, or
  // the replies would be taken for the wrong requests.
  const Reply granted = b->Read();
  ASSERT_TRUE(granted.Received);
  EXPECT_EQ(granted.Code, 0);
  EXPECT_EQ(b->Call(REQUEST_ROLLBACKTRANS, {B32(dirB)}).Code, 0);
}

// A handle is good only in the session that opened it. Four kinds of wrong handle are tried with
// three requests each, and all twelve calls must be refused alike.
TEST_F(ServerDataThreads, HandlesAreCheckedAgainstTheSession) {
  auto alice = LoggedIn();
  auto other = LoggedIn();
  const std::int32_t mine = Open(*alice, "Db");
  const std::int32_t theirs = Open(*other, "Db");
  // The same database opened by two sessions gives two handles, so a foreign handle can be told
  // from one's own.
  EXPECT_NE(mine, theirs);
  struct Row {
    const char* What;
    std::int32_t Handle;
  };
  const Row rows[] = {{"a wild value", 0x7654321},
                      {"zero", 0},
                      {"another session's directory", theirs},
                      {"an object of another kind (the session)", alice->SessionId}};
  // Taken before the refused closes and rollbacks to show that they change nothing on disk.
  const Files before = Snapshot();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    for (std::uint16_t code : {REQUEST_GETTABLENAMES, REQUEST_CLOSEDATADIR, REQUEST_ROLLBACKTRANS}) {
      EXPECT_EQ(alice->Call(code, {B32(row.Handle)}).Code, KORVEL_REMOTEINVREQUEST) << code;
    }
  }
  EXPECT_EQ(Snapshot(), before);
  // Among the refused calls was a close with this very handle; the other session can still use it.
  EXPECT_EQ(other->Call(REQUEST_GETTABLENAMES, {B32(theirs)}).Code, 0) << "the other's is untouched";
  EXPECT_EQ(alice->Call(REQUEST_GETTABLENAMES, {B32(mine)}).Code, 0);
}

TEST_F(ServerDataThreads, ADatabaseWhereNoLockFileCanBeMadeOpensReadOnly) {
  TConfiguration& c = server_->Configuration();
  // A folder removed after it was configured takes no lock file: the directory works
  // without locking.
  ASSERT_EQ(c.AddDatabase("Gone", "", dir_.file("gone")), TAddDatabaseResult::kAdded);
  ASSERT_TRUE(c.AddDatabaseUser("Gone", "alice", kAllRights));
  // Removed only after the database is configured and before the client opens it. Alice has every
  // right on it, so the read-only answer below comes from the folder and not from her rights.
  fs::remove_all(dir_.file("gone"));
  auto client = LoggedIn();
  const Reply open = client->Call(REQUEST_OPENDATADIR, {Text("Gone"), B8(0)});
  ASSERT_EQ(open.Code, 0);
  EXPECT_EQ(open.Byte(1), 1) << "read-only travels as 1";
}

// An entry without the read right, no entry at all and an unknown name all give KORVEL_REMOTENODB,
// so a client cannot learn from the code that a database exists.
TEST_F(ServerDataThreads, DatabasesWithoutTheReadRightDoNotExist) {
  auto bob = LoggedIn("bob", "pw");
  const Reply hidden = bob->Call(REQUEST_OPENDATADIR, {Text("Hidden"), B8(0)});
  EXPECT_EQ(hidden.Code, KORVEL_REMOTENODB);
  EXPECT_EQ(hidden.Str(1), "Hidden") << "the error names the database";
  EXPECT_EQ(bob->Call(REQUEST_OPENDATADIR, {Text("Db"), B8(0)}).Code, KORVEL_REMOTENODB);
  EXPECT_EQ(bob->Call(REQUEST_OPENDATADIR, {Text("Unknown"), B8(0)}).Code, KORVEL_REMOTENODB);
  // bob does have an entry on "Hidden", but without read it is left out of his list.
  EXPECT_TRUE(bob->Call(REQUEST_GETDBNAMES).List(0).empty());
  EXPECT_EQ(bob->Call(REQUEST_OPENDATADIR, {Text("Memory"), B8(0)}).Code, 0) << "Memory needs no entry";
  // An administrator has every right on configured databases.
  auto admin = LoggedIn("admin", "root");
  // The fixture makes no entry for admin on either database; being an administrator is enough both
  // to open and to list them.
  EXPECT_EQ(admin->Call(REQUEST_OPENDATADIR, {Text("Hidden"), B8(0)}).Code, 0);
  EXPECT_EQ(admin->Call(REQUEST_GETDBNAMES).List(0), (std::vector<std::string>{"Db", "Hidden"}));
}

TEST_F(ServerDataThreads, OwnPasswordOnly) {
  auto alice = LoggedIn();
  // The error is the one for an unknown user, although bob exists.
  EXPECT_EQ(alice->Call(840, {Text("bob"), Text("x")}).Code, KORVEL_REMOTENOUSER);
  auto admin = LoggedIn("admin", "root");
  EXPECT_EQ(admin->Call(840, {Text("alice"), Text("x")}).Code, KORVEL_REMOTENOUSER)
      << "not even an administrator changes another's password here";
  // "Alice" is accepted for the logged-in "alice", so the comparison with one's own name ignores
  // case.
  EXPECT_EQ(alice->Call(840, {Text("Alice"), Text("fresh")}).Code, 0);
  EXPECT_TRUE(server_->Configuration().CheckLogin("alice", "fresh"));
  // The refused change must not have reached the configuration.
  EXPECT_FALSE(server_->Configuration().CheckLogin("bob", "x"));
}

// The right each rights-checked request needs.
TEST(ServerRights, RequestTable) {
  // Written out as numbers, so that a change to the server's own table shows up here. A request
  // that gains a rights check needs a row.
  const std::map<std::uint16_t, std::uint32_t> table = {
      {150, rkRead},     {270, rkInsert},   {560, rkInsert},   {580, rkInsert},   {280, rkUpdate},
      {290, rkDelete},   {510, rkDelete},   {470, rkCreate},   {550, rkCreate},   {600, rkCreate},
      {610, rkCreate},   {830, rkCreate},   {480, rkAlter},    {520, rkDrop},     {620, rkDrop},
      {630, rkDrop},     {530, rkRename},   {490, rkMaintain}, {500, rkMaintain}, {540, rkMaintain},
      {131, rkBackup},   {132, rkRestore},  {133, rkRestore},  {1340, rkInsert}, {1350, rkUpdate},
      {1360, rkDelete},  {390, kAnyWriteRight}, {420, kAnyWriteRight}};
  // Runs through every code from 0 to 1400 and not just the rows, so a code outside the table must
  // come back as kNoRightCheck.
  for (std::uint32_t code = 0; code <= 1400; ++code) {
    auto it = table.find(static_cast<std::uint16_t>(code));
    EXPECT_EQ(RightForRequest(static_cast<std::uint16_t>(code)),
              it == table.end() ? kNoRightCheck : it->second)
        << code;
  }
}

// The engine's right-check hook and the handlers share this check: every
// kind against every single-bit rights set.
TEST_F(ServerDataThreads, RightCheckMatrix) {
  TConfiguration& c = server_->Configuration();
  for (std::uint32_t bit = 0; bit < kRightKinds; ++bit) {
    ASSERT_TRUE(c.ModifyDatabaseUser("Db", "alice", 1u << bit));
    // Goes two kinds past the last one. These stand for no right and must pass whatever the user
    // holds.
    for (std::uint32_t kind = 0; kind < kRightKinds + 2; ++kind) {
      SCOPED_TRACE(::testing::Message() << "bit " << bit << " kind " << kind);
      bool raised = false;
      // A plain try block takes the place of EXPECT_THROW because whether an error is due depends
      // on the cell, and the error's code and names are examined as well.
      try {
        CheckDatabaseRight(c, "alice", "Db", kind);
      } catch (const EKORVELEngineError& e) {
        raised = true;
        EXPECT_EQ(e.ErrorCode(), KORVEL_REMOTENOTAUTH);
        EXPECT_EQ(e.ErrorUserName(), "alice");
        EXPECT_EQ(e.ErrorDatabaseName(), "Db");
      }
      // With bit 0 alone, kind 0 passes, kinds 1 to kRightKinds - 1 raise, and the two beyond pass
      // again.
      EXPECT_EQ(raised, kind < kRightKinds && kind != bit);
      // "Memory" always has every right; administrators every right.
      EXPECT_NO_THROW(CheckDatabaseRight(c, "alice", "memory", kind));
      // Neither the changed case of "Admin" nor alice's current rights make a difference here.
      EXPECT_NO_THROW(CheckDatabaseRight(c, "Admin", "Db", kind));
    }
  }
}

// Every rights-checked request of this connection against each right taken
// away and each right given alone: 0 or 11288, and a refused request leaves
// every file of the database as it was.
TEST_F(ServerDataThreads, RightsMatrixOverTheWire) {
  auto client = LoggedIn();
  const std::int32_t db = Open(*client, "Db");
  ASSERT_EQ(client->Call(REQUEST_ADDPASSWORD, {Text("pw")}).Code, 0);
  // base.bkp is made while alice still has every right, because the info and restore requests in
  // the matrix read it.
  std::vector<Bytes> baseParams =
      WithList({B32(db), Text("base.bkp"), Text("base"), B8(1)}, {"Claim"});
  baseParams.push_back(B8(0));
  baseParams.push_back(B8(0));
  const Reply base = client->Call(REQUEST_BACKUP, baseParams);
  ASSERT_EQ(base.Code, 0);
  ASSERT_EQ(base.Byte(0), 1);
  // The request's parameters after the handle.
  int made = 0;
  auto call = [&](std::uint16_t code) {
    switch (code) {
      case REQUEST_BACKUP: {
        std::vector<Bytes> params =
            WithList({B32(db), Text("m" + std::to_string(made++) + ".bkp"), Text("d"), B8(1)}, {"Claim"});
        params.push_back(B8(0));
        params.push_back(B8(0));
        return client->Call(code, params);
      }
      case REQUEST_BACKUPINFO:
        return client->Call(code, {B32(db), Text("base.bkp")});
      // Of the codes looped over below, only REQUEST_RESTORE gets here.
      default: {
        std::vector<Bytes> params = WithList({B32(db), Text("base.bkp")}, {"Claim"});
        params.push_back(B8(0));
        params.push_back(B8(0));
        return client->Call(code, params);
      }
    }
  };
  TConfiguration& c = server_->Configuration();
  int refused = 0;
  int cells = 0;
  for (std::uint32_t bit = 0; bit < kRightKinds; ++bit) {
    for (const bool alone : {false, true}) {
      // For bit 0 this is first every right but read, then read alone.
      const std::uint32_t rights = alone ? (1u << bit) : (kAllRights & ~(1u << bit));
      // Rights are looked up at each request: no reopening.
      ASSERT_TRUE(c.ModifyDatabaseUser("Db", "alice", rights));
      for (std::uint16_t code : {REQUEST_BACKUP, REQUEST_BACKUPINFO, REQUEST_RESTORE}) {
        SCOPED_TRACE(::testing::Message() << "rights " << rights << " code " << code);
        ++cells;
        // RightForRequest gives a bit position and not a mask, so the rights are shifted down by
        // it and the lowest bit tells whether the request is allowed.
        const bool granted = (rights >> RightForRequest(code)) & 1u;
        // Taken anew for each call, since a granted backup or restore in an earlier cell may have
        // changed the folder.
        const Files before = Snapshot();
        const Reply reply = call(code);
        ASSERT_TRUE(reply.Received);
        if (granted) {
          EXPECT_EQ(reply.Code, 0);
          EXPECT_EQ(reply.Byte(0), 1);
        } else {
          ++refused;
          EXPECT_EQ(reply.Code, KORVEL_REMOTENOTAUTH);
          EXPECT_EQ(reply.Str(0), "alice");
          EXPECT_EQ(reply.Str(1), "Db");
          EXPECT_EQ(Snapshot(), before);
        }
      }
    }
  }
  // 11 rights, each taken away once and given alone once, against 3 requests: 11 * 2 * 3 = 66.
  EXPECT_EQ(cells, 66);
  // Each request is refused once when its own right is taken away and 10 times when another right
  // stands alone, so 3 * 11 = 33. A new right or request changes both totals.
  EXPECT_EQ(refused, 33);
}

// The name of a backup must be a plain file name. Alice holds every right here, so
// KORVEL_REMOTENOTAUTH is an answer to the name and not to her rights.
TEST_F(ServerDataThreads, BackupFilesStayInTheDatabaseDirectory) {
  auto client = LoggedIn();
  const std::int32_t db = Open(*client, "Db");
  for (const char* name : {"../escape.bkp", "/tmp/escape.bkp", "sub/x.bkp", "..", ""}) {
    SCOPED_TRACE(name);
    std::vector<Bytes> params = WithList({B32(db), Text(name), Text("d"), B8(1)}, {"Claim"});
    params.push_back(B8(0));
    params.push_back(B8(0));
    EXPECT_EQ(client->Call(REQUEST_BACKUP, params).Code, KORVEL_REMOTENOTAUTH);
  }
  // This is where "../escape.bkp" would have landed, one level above the database folder.
  EXPECT_FALSE(fs::exists(dir_.file("escape.bkp")));
  const std::int32_t memory = Open(*client, "Memory");
  // The name is a plain one this time, so what is refused is a backup of the in-memory database
  // itself.
  std::vector<Bytes> params = WithList({B32(memory), Text("m.bkp"), Text("d"), B8(1)}, {});
  params.push_back(B8(0));
  params.push_back(B8(0));
  EXPECT_EQ(client->Call(REQUEST_BACKUP, params).Code, KORVEL_REMOTENOTAUTH);
}

// Each session's in-memory tables are its own, whatever its client calls
// itself, and go with it.
TEST_F(ServerDataThreads, MemoryTablesBelongToTheSession) {
  auto first = LoggedIn();
  auto second = LoggedIn();  // the same client name and id
  const std::int32_t firstMemory = Open(*first, "Memory");
  const std::int32_t secondMemory = Open(*second, "Memory");
  // The test registers in-memory files directly and not by creating tables over the wire. That
  // needs the concrete registry class, and the cast gives null if the engine uses another.
  auto* registry = dynamic_cast<TFileRegistry*>(log_.engine.FileRegistry(true));
  ASSERT_NE(registry, nullptr);
  // Registers a fresh name under the in-memory path of the given session and returns it; the path
  // is worked out from the session id alone.
  auto make = [&](std::int32_t sessionId, const std::string& suffix) {
    std::string name;
    EXPECT_EQ(registry->MakeUniqueFileName(MemoryPathOf(static_cast<std::uint32_t>(sessionId)), suffix,
                                           name),
              0);
    return name;
  };
  const std::string a = make(first->SessionId, ".dat");
  const std::string b = make(second->SessionId, ".dat");
  const std::string c = make(first->SessionId, ".idx");
  const std::string notATable = make(second->SessionId, ".txt");
  // Fetches the list anew on each call, so it can be polled while the server is cleaning up.
  auto registered = [&](const std::string& name) {
    const auto names = registry->RegisteredNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  (void)firstMemory;
  (void)secondMemory;
  // 41 of the second session leaves the first's alone.
  EXPECT_EQ(second->Call(REQUEST_DELALLMEMTABLES, {Text("")}).Code, 0);
  EXPECT_TRUE(registered(a));
  EXPECT_TRUE(registered(c));
  EXPECT_FALSE(registered(b));
  EXPECT_TRUE(registered(notATable)) << "only table files go";
  // A prefix that matches nothing deletes nothing.
  EXPECT_EQ(first->Call(REQUEST_DELALLMEMTABLES, {Text("zzz")}).Code, 0);
  // Still there after its own session's request, because the prefix did not match.
  EXPECT_TRUE(registered(a));
  // Logging out frees the session's in-memory files.
  first->Send(REQUEST_LOGOUT, {});
  EXPECT_TRUE(first->Closed());
  // Polled, because the closed connection does not tell the client that the files are gone
  // already.
  ASSERT_TRUE(Eventually([&] { return !registered(a) && !registered(c); }));
}

// An administrator's change of rights reaches an open directory at its next
// request.
TEST_F(ServerDataThreads, RightsChangesReachOpenSessions) {
  auto client = LoggedIn();
  const std::int32_t db = Open(*client, "Db");
  // Sends the same backup each time, so between the two calls nothing differs but the rights.
  auto backup = [&] {
    std::vector<Bytes> params = WithList({B32(db), Text("r.bkp"), Text("d"), B8(1)}, {"Claim"});
    params.push_back(B8(0));
    params.push_back(B8(0));
    return client->Call(REQUEST_BACKUP, params).Code;
  };
  EXPECT_EQ(backup(), 0);
  auto admin = Admin();
  // The mask 1 leaves alice the read right alone. Her directory stays open, and the refusal below
  // comes on the handle she already had.
  ASSERT_EQ(admin->Call(REQUEST_MODIFYDBUSER, {Text("Db"), Text("alice"), B32(1)}).Code, 0);
  EXPECT_EQ(backup(), KORVEL_REMOTENOTAUTH);
}

}  // namespace
}  // namespace korvel
