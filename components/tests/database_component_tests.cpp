// The database component: name and path rules, sessions by name, duplicate
// names, transactions seen from a second session, long names refused.

#include <gtest/gtest.h>

#include <stdexcept>

#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "components/component_globals.h"
#include "components/korvel_database.h"
#include "components/korvel_engine.h"
#include "components/korvel_session.h"
#include "components/tables/korvel_table.h"
#include "components/tests/component_fixture.h"
#include "cursor/core/data_cursor.h"
#include "framework/db_errors.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"
#include "storage/session/database_resolver.h"
#include "testing/engine_test_support.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

// Remote sessions in these tests must fail to connect whatever else runs on
// the machine (a server test may listen on the default port): nothing listens
// on loopback port 1.
constexpr std::int32_t kClosedPort = 1;

using testing::ComponentsFixture;
using testing::MessageOf;

// The tests drive database components bound to sessions and check names, connections, transactions
// and who frees what. The fixture holds one session called First and a temporary directory;
// NewDatabase adds components to databases_, and the claim helpers reach the storage through a
// component's Handle, so the component must be open first. A test that gives databases_ a
// component of a local session must remove it before that session ends.
class DatabaseComponent : public ComponentsFixture {
 protected:
  DatabaseComponent() {
    session_ = std::make_unique<TKORVELSession>(nullptr);
    session_->SetSessionName("First");
    // A low retry count and wait time limit how long a lock conflict can hold up a test.
    session_->SetLockRetryCount(2);
    session_->SetLockWaitTime(1);
  }
  ~DatabaseComponent() override {
    // Databases go before their session.
    databases_.clear();
    session_.reset();
  }

  // Names the database and sets its directory but does not open it. The reference stays valid
  // while databases_ grows, because the vector holds pointers and the component itself does not
  // move.
  TKORVELDatabase& NewDatabase(TKORVELSession& session, const std::string& name) {
    databases_.push_back(std::make_unique<TKORVELDatabase>(&session));
    TKORVELDatabase& database = *databases_.back();
    database.SetDatabaseName(name);
    database.SetDirectory(dir_.path());
    return database;
  }

  static void CreateClaims(TKORVELDatabase& database) {
    TTableDefinition definition;
    definition.Fields = {korvel::testing::MakeField(1, "Id", field_type::kInteger),
                         korvel::testing::MakeField(2, "Name", field_type::kString, 20)};
    TDataTable& table = database.Handle()->CreateTable("Claims", false, definition);
    // CreateTable hands back a table that is closed again here, so the later cursors open it for
    // themselves.
    database.Handle()->CloseTable(&table, false, false, false, false);
  }

  // The caller gets the cursor open and in natural order, and closes it when done.
  static std::unique_ptr<TDataCursor> OpenClaims(TKORVELDatabase& database) {
    auto cursor = std::make_unique<TDataCursor>(*database.Handle());
    cursor->SetTableName("Claims");
    cursor->OpenCursor();
    cursor->SelectIndexNumber(kNaturalOrderSlot);
    return cursor;
  }

  // Fields are set by number in a zeroed buffer of one whole record: 1 takes the address of the
  // integer, 2 the text itself.
  static void AppendClaim(TDataCursor& cursor, std::int32_t id, const char* name) {
    std::vector<std::uint8_t> buffer(cursor.RecordSize(), 0);
    cursor.SetFieldValue(1, buffer.data(), false, true, &id);
    cursor.SetFieldValue(2, buffer.data(), false, true, name);
    cursor.AppendRecord(buffer.data(), true, false, false, false, true);
  }

  // Opens a new cursor for each count, so the answer does not rest on what an earlier cursor had
  // read.
  static std::int32_t ClaimCount(TKORVELDatabase& database) {
    auto cursor = OpenClaims(database);
    const std::int32_t count = cursor->GetRecordCount();
    cursor->CloseCursor();
    return count;
  }

  // Declared before the session and the databases, so it is destroyed after them and the directory
  // outlives its users.
  korvel::testing::TempDir dir_;
  std::unique_ptr<TKORVELSession> session_;
  std::vector<std::unique_ptr<TKORVELDatabase>> databases_;
};

TEST_F(DatabaseComponent, PathsAreTrimmedAndPathNamesRefused) {
  TKORVELDatabase database(session_.get());
  database.SetDirectory("C:\\data\\claims\\\\");
  EXPECT_EQ(database.Directory(), "C:\\data\\claims");
  // Forward slashes become backslashes, and the separators at the end are dropped however many
  // there are.
  database.SetDirectory("/srv/db//");
  EXPECT_EQ(database.Directory(), "\\srv\\db");
  database.SetRemoteDatabase("\\Sales\\");
  EXPECT_EQ(database.RemoteDatabase(), "Sales");
  // A remote name loses separators at both ends, while the space inside it stays.
  database.SetRemoteDatabase("//Zedo Deruriro/");
  EXPECT_EQ(database.RemoteDatabase(), "Zedo Deruriro");
  struct Case {
    const char* name;
    const char* message;
  };
  // A drive colon or a separator makes a name invalid. The third message quotes a\b for a/b,
  // because the slash is converted before the name is refused.
  const Case cases[] = {
      {"C:Claims", "Database name 'C:Claims' is not valid"},
      {"a\\b", "Database name 'a\\b' is not valid"},
      {"a/b", "Database name 'a\\b' is not valid"},
      {"Plain", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty message stands for a name that was accepted.
    EXPECT_EQ(MessageOf([&] { database.SetDatabaseName(c.name); }), c.message);
  }
  EXPECT_EQ(database.DatabaseName(), "Plain");
  database.CheckInvariants();
}

TEST_F(DatabaseComponent, SessionsByNameAndDuplicateNames) {
  TKORVELDatabase& database = NewDatabase(*session_, "Claims");
  EXPECT_EQ(database.Session(), session_.get());
  EXPECT_EQ(database.SessionName(), "First");
  // Lookup ignores case, and an unknown name gives null instead of raising.
  EXPECT_EQ(session_->FindDatabase("CLAIMS"), &database);
  EXPECT_EQ(session_->FindDatabase("Other"), nullptr);

  TKORVELDatabase second(session_.get());
  // Duplicates are also found without regard to case; the message quotes the name as it was asked
  // for.
  EXPECT_EQ(MessageOf([&] { second.SetDatabaseName("claims"); }), "Database name 'claims' already exists");

  // A database the session made on demand and nobody uses gives way.
  TKORVELDatabase* made = session_->OpenDatabase(dir_.path());
  ASSERT_TRUE(made->CreatedBySession());
  const std::string madeName = made->DatabaseName();
  // This ends the use but not the component, which can still be found by its name.
  session_->CloseDatabase(made);
  ASSERT_EQ(session_->FindDatabase(madeName), made);  // KeepConnections keeps it
  made->Close();
  second.SetDatabaseName("Claims2");
  second.SetDirectory(dir_.path());
  second.Open();
  second.Close();

  TKORVELDatabase lost(session_.get());
  lost.SetDatabaseName("Lost");
  // The unknown session name is taken without complaint here; the error comes when the database is
  // opened.
  lost.SetSessionName("Nowhere");
  EXPECT_EQ(MessageOf([&] { lost.Open(); }), "Session name 'Nowhere' is not valid");
  EXPECT_FALSE(lost.Connected());
  TKORVELDatabase unnamed(session_.get());
  EXPECT_EQ(MessageOf([&] { unnamed.Open(); }), kDatabaseNameMissingMessage);
  session_->CheckInvariants();
}

TEST_F(DatabaseComponent, OnDemandDatabaseGivesWayToAComponentOfTheSameName) {
  TKORVELDatabase* made = session_->OpenDatabase("Memory");
  ASSERT_TRUE(made->Connected());
  session_->CloseDatabase(made);
  // CloseDatabase gave up the use and Close now disconnects, which leaves the component free to be
  // replaced. The pointer must not be used after the name is taken below.
  made->Close();
  TKORVELDatabase component(session_.get());
  component.SetDatabaseName("MEMORY");  // frees the unused on-demand one
  EXPECT_EQ(session_->FindDatabase("Memory"), &component);
  // One and not two: the new component took the place of the old one.
  EXPECT_EQ(session_->DatabaseCount(), 1);
}

TEST_F(DatabaseComponent, TransactionMessages) {
  TKORVELDatabase& database = NewDatabase(*session_, "Claims");
  // The closed state is reported before the missing transaction; once open, the same call gives
  // the other message.
  EXPECT_EQ(MessageOf([&] { database.Commit(); }), kDatabaseClosedMessage);
  database.Open();
  EXPECT_EQ(MessageOf([&] { database.Commit(); }), "Database 'Claims' has no active transaction");
  EXPECT_EQ(MessageOf([&] { database.Rollback(); }), "Database 'Claims' has no active transaction");
  database.StartTransaction();
  EXPECT_TRUE(database.InTransaction());
  // The refused second start leaves the first transaction active, so the Rollback below still has
  // something to end.
  EXPECT_EQ(MessageOf([&] { database.StartTransaction(); }),
            "Database 'Claims' already has an active transaction");
  database.Rollback();
  EXPECT_FALSE(database.InTransaction());
  // The directory cannot be changed while the database is open.
  EXPECT_EQ(MessageOf([&] { database.SetDirectory("/elsewhere"); }), kDatabaseOpenMessage);
  database.CheckInvariants();
}

TEST_F(DatabaseComponent, ARecordIsGoneAfterRollbackAndSeenByASecondSessionAfterCommit) {
  TKORVELDatabase& database = NewDatabase(*session_, "Claims");
  database.Open();
  CreateClaims(database);

  // This session is local, while its database goes into databases_, which lives longer. That is
  // why the database is popped at the end of the test.
  TKORVELSession other(nullptr);
  other.SetSessionName("Second");
  other.SetLockRetryCount(2);
  other.SetLockWaitTime(1);
  TKORVELDatabase& seen = NewDatabase(other, "Claims");
  seen.Open();
  // Each session has its own directory object for the same path, so the second one does not simply
  // share the first one's state.
  ASSERT_NE(seen.Handle(), database.Handle());

  database.StartTransaction();
  {
    auto cursor = OpenClaims(database);
    AppendClaim(*cursor, 1, "rolled back");
    // Inside the transaction its own cursor already sees the new row; after the rollback both
    // sessions count 0.
    EXPECT_EQ(cursor->GetRecordCount(), 1);
    cursor->CloseCursor();
  }
  database.Rollback();
  EXPECT_EQ(ClaimCount(database), 0);
  EXPECT_EQ(ClaimCount(seen), 0);

  // The second round names the table the transaction covers.
  database.StartTransaction({"Claims"});
  {
    auto cursor = OpenClaims(database);
    AppendClaim(*cursor, 2, "committed");
    cursor->CloseCursor();
  }
  database.Commit(true);
  // One and not two: Id 1 went with the rollback and only Id 2 was committed.
  EXPECT_EQ(ClaimCount(seen), 1);
  EXPECT_EQ(ClaimCount(database), 1);
  databases_.pop_back();  // "seen" before its session
}

TEST_F(DatabaseComponent, NamesAndPathsLongerThanTheEngineHoldsAreRefused) {
  TKORVELDatabase& database = NewDatabase(*session_, "Long");
  // The 300 added characters are accepted when set and refused only when the database is opened.
  database.SetDirectory(dir_.path() + "/" + std::string(300, 'd'));
  try {
    database.Open();
    FAIL() << "a 300-character path was opened";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_REMOTEINVDB);
  }
  EXPECT_FALSE(database.Connected());
  // A failed open leaves the component closed and usable, so a new directory can be set and
  // opened.
  database.SetDirectory(dir_.path());
  database.Open();
  EXPECT_TRUE(database.Connected());
  database.Close();

  TKORVELSession far(nullptr);
  far.SetSessionName("Far");
  far.SetSessionType(TSessionType::stRemote);
  far.SetRemotePort(kClosedPort);
  TKORVELDatabase remote(&far);
  remote.SetDatabaseName("R");
  // Setting the long name must not shorten it; its size is compared after the failed open.
  remote.SetRemoteDatabase(std::string(256, 'r'));
  // The remote session cannot connect yet; whichever comes first, the
  // database stays closed and nothing is cut.
  EXPECT_THROW(remote.Open(), EKORVELEngineError);
  EXPECT_FALSE(remote.Connected());
  EXPECT_EQ(remote.RemoteDatabase().size(), 256u);
}

// Connecting goes through the session's resolver: the right to read the
// database is asked first, a refusal leaves the component closed and no
// directory open, and a granted one opens the component's directory under
// its name.
TEST_F(DatabaseComponent, ConnectingAsksTheSessionsRightCheck) {
  // The session is activated first, because the handler is set on the core session behind it.
  session_->SetActive(true);
  TDataSession& core = *session_->Handle();
  // The handler reads this through a pointer, so changing the variable later changes the answer
  // without setting the handler again.
  std::uint32_t refused = rkRead;
  std::vector<std::uint32_t> asked;
  struct Check {
    std::uint32_t* Refused;
    std::vector<std::uint32_t>* Asked;
  } check{&refused, &asked};
  // The lambda captures nothing and gets its state through the data pointer. It records each right
  // it is asked for and grants it unless it equals the refused one.
  core.SetDatabaseRightCheckHandler({[](void* data, TDataDirectory&, std::uint32_t right, bool& granted) {
                                       auto* c = static_cast<Check*>(data);
                                       c->Asked->push_back(right);
                                       granted = right != *c->Refused;
                                     },
                                     &check});
  // Taken before the first attempt, so a directory left open by the refusal would raise the count.
  const std::size_t open = core.DirectoryCount();
  TKORVELDatabase& database = NewDatabase(*session_, "Claims");
  EXPECT_EQ(testing::CodeOf([&] { database.Open(); }), KORVEL_NOTSUFFTABLERIGHTS)
      << "a database without the read right was connected";
  EXPECT_FALSE(database.Connected());
  EXPECT_EQ(core.DirectoryCount(), open) << "a refused connect left a directory open";
  // This value differs from rkRead, so the read right is now granted.
  refused = kNoRightCheck;
  database.Open();
  ASSERT_TRUE(database.Connected());
  EXPECT_EQ(database.Handle()->Name(), "Claims");
  // The component's own directory: a table made there lies in it.
  CreateClaims(database);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("Claims.dat")));
  // Two entries, one for the refused open and one for the granted open; creating the table asked
  // for none.
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{rkRead, rkRead}));
  database.Close();
  // The handler points at locals of this test, so it is removed before they go.
  core.SetDatabaseRightCheckHandler({});
}

TEST_F(DatabaseComponent, DeactivatingTheSessionClosesItsDatabasesAndFreesTheOnesItMade) {
  TKORVELDatabase& database = NewDatabase(*session_, "Claims");
  database.Open();
  TKORVELDatabase* made = session_->OpenDatabase("Memory");
  ASSERT_EQ(session_->DatabaseCount(), 2);
  // The session lists the databases in order of arrival, so the one it made has index 1. With two
  // databases, 2 and -1 are the nearest indexes outside the range.
  EXPECT_EQ(session_->Databases(1), made);
  EXPECT_THROW((void)session_->Databases(2), std::out_of_range);
  EXPECT_THROW((void)session_->Databases(-1), std::out_of_range);
  // The database is still in use, yet deactivating the session frees it all the same. The pointer
  // is not used after that.
  EXPECT_EQ(made->OpenCount(), 1);
  session_->SetActive(false);
  EXPECT_FALSE(database.Connected());
  // Only the fixture's own component is left, closed but still bound to the session.
  EXPECT_EQ(session_->DatabaseCount(), 1);
  EXPECT_EQ(session_->FindDatabase("Memory"), nullptr);
  // Reopening activates the session again.
  database.Open();
  EXPECT_TRUE(session_->Active());
  session_->CheckInvariants();
}

TEST_F(DatabaseComponent, DestroyingASessionLeavesItsOtherDatabasesClosedAndUnbound) {
  auto session = std::make_unique<TKORVELSession>(nullptr);
  session->SetSessionName("Short");
  // It has no session given at construction; setting the session name binds it.
  TKORVELDatabase database(nullptr);
  database.SetSessionName("Short");
  EXPECT_EQ(database.Session(), session.get());
  database.SetDatabaseName("Claims");
  database.SetDirectory(dir_.path());
  database.Open();
  // The session goes first here, the reverse of the fixture's order. The database must be closed
  // and lose both its pointer and its session name, or it would refer to a destroyed object.
  session.reset();
  EXPECT_FALSE(database.Connected());
  EXPECT_EQ(database.Session(), nullptr);
  EXPECT_EQ(database.SessionName(), "");
  database.CheckInvariants();
}

TEST_F(DatabaseComponent, TheLastUserOfAnOnDemandDatabaseFreesItWithoutKeepConnections) {
  session_->SetKeepConnections(false);
  TKORVELDatabase* first = session_->OpenDatabase("Memory");
  // The name is matched without regard to case, so this returns the same component and raises its
  // use count to 2.
  TKORVELDatabase* again = session_->OpenDatabase("MEMORY");
  ASSERT_EQ(first, again);
  EXPECT_EQ(first->OpenCount(), 2);
  // One user is left after this, so the database stays connected. The second call takes the count
  // to 0 and frees it, after which only the name may be looked up.
  session_->CloseDatabase(first);
  EXPECT_EQ(session_->FindDatabase("Memory"), first);
  EXPECT_TRUE(first->Connected());
  session_->CloseDatabase(first);
  EXPECT_EQ(session_->FindDatabase("Memory"), nullptr);
  EXPECT_EQ(session_->DatabaseCount(), 0);
  // A failed open frees the database it made.
  TKORVELSession far(nullptr);
  far.SetSessionName("Far");
  far.SetSessionType(TSessionType::stRemote);
  far.SetRemotePort(kClosedPort);
  // The component made for this call must not stay behind, and the session that could not connect
  // stays inactive.
  EXPECT_THROW((void)far.OpenDatabase("Remote"), EKORVELEngineError);
  EXPECT_EQ(far.DatabaseCount(), 0);
  EXPECT_FALSE(far.Active());
}

TEST_F(DatabaseComponent, TurningKeepConnectionOffClosesTheDatabaseOnlyWhenNobodyUsesIt) {
  TKORVELDatabase& database = NewDatabase(*session_, "Claims");
  database.SetKeepConnection(true);
  database.Open();
  ASSERT_TRUE(database.Connected());
  database.AddUser();
  // With one user the setting changes but the connection stays.
  database.SetKeepConnection(false);
  EXPECT_TRUE(database.Connected());  // still in use
  EXPECT_EQ(database.RemoveUser(), 0);
  database.SetKeepConnection(true);
  EXPECT_TRUE(database.Connected());
  // Nobody uses the database now, so the same change closes it at once.
  database.SetKeepConnection(false);
  EXPECT_FALSE(database.Connected());
}

// A table whose own clean-up fails while its database disconnects.
class TFailingDisconnectTable : public TKORVELTable {
 public:
  using TKORVELTable::TKORVELTable;

 protected:
  // Throws in place of the inherited steps, so the database meets a user whose disconnect notice
  // fails.
  void DatabaseDisconnecting() override { throw std::runtime_error("clean-up failed"); }
};

TEST_F(DatabaseComponent, AFailureWhileAUserDisconnectsIsReportedAndTheDatabaseStillCloses) {
  TKORVELDatabase& database = NewDatabase(*session_, "Claims");
  database.Open();
  CreateClaims(database);
  std::string reported;
  // The handler receives the exception as a pointer and rethrows it to read its text.
  SetApplicationExceptionHandler([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported = e.what();
    }
  });
  {
    TFailingDisconnectTable table(nullptr);
    // The table has no owner and finds its database by session name and database name, so both
    // must match the open component.
    table.SetSessionName("First");
    table.SetDatabaseName("Claims");
    table.SetTableName("Claims");
    table.Open();
    ASSERT_TRUE(table.Active());
    database.Close();  // nothing is raised into the database's close
    EXPECT_EQ(reported, "clean-up failed");
    // The table must end up closed even though its own clean-up threw.
    EXPECT_FALSE(table.Active());
    EXPECT_FALSE(database.Connected());
  }
  // The handler holds a reference to a local string, so it is removed before the test ends.
  SetApplicationExceptionHandler(nullptr);
}

TEST_F(DatabaseComponent, AttachedSessionsAndDirectoriesAreBorrowedNotFreed) {
  TKORVELDatabase& owner = NewDatabase(*session_, "Claims");
  owner.Open();
  TDataSession* core = session_->Handle();
  TDataDirectory* directory = owner.Handle();
  // Compared again after the borrowers are gone, to show that the core session was neither closed
  // nor doubled.
  const std::size_t sessions = engine_->Core().SessionCount();
  {
    TKORVELSession attached(nullptr);
    // This value differs from the fixture's, so the check below shows that an attached session
    // takes the settings of the core session.
    attached.SetLockWaitTime(55);
    attached.Attach(core);
    EXPECT_TRUE(attached.Active());
    EXPECT_TRUE(attached.Attached());
    EXPECT_EQ(attached.LockWaitTime(), core->LockWaitTime());
    TKORVELDatabase borrowed(&attached);
    // The component takes its name and its connected state from the directory, with no Open call.
    borrowed.AttachDirectory(directory);
    EXPECT_TRUE(borrowed.Connected());
    EXPECT_EQ(borrowed.DatabaseName(), directory->Name());
    // For borrowers, closing and deactivating only let go of what was attached.
    borrowed.Close();
    attached.SetActive(false);
    EXPECT_FALSE(attached.Attached());
  }
  // The core session and its directory are still the owner's.
  EXPECT_EQ(engine_->Core().SessionCount(), sessions);
  EXPECT_TRUE(owner.Connected());
  EXPECT_EQ(owner.Handle(), directory);
  // A transaction started and rolled back through the owner shows that its directory still works.
  owner.StartTransaction();
  owner.Rollback();
}

}  // namespace
}  // namespace korvel
