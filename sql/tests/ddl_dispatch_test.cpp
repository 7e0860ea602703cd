// The frame every statement of kinds 5..20 runs in: the transaction
// statements on the statement's database, the plan head and foot around
// the work, and the elapsed time.

#include "sql/ddl_dispatch.h"
#include "sql/tests/ddl_test_support.h"
#include "testing/crash_point_file.h"

namespace korvel::testing {
namespace {

// Drives transaction, maintenance and query statements against table files and checks what each
// leaves behind: the error, the directory's transaction state, the rows and the plan lines. The
// fixture tests start from Claim with two rows and an empty Other, and go through Run or straight
// through TDdlDispatch. The disk tests do without the fixture: TDiskRun mounts an engine on a
// TCrashDisk and runs the work there, AfterCrash gives the disk as a power loss leaves it, and a
// second TDiskRun opens that disk to see what survived.
class DdlDispatchTest : public DdlFixture {
 protected:
  void SetUp() override {
    (void)Run("CREATE TABLE Claim (Id INTEGER, Name VARCHAR(20), PRIMARY KEY (Id))");
    (void)Run("CREATE TABLE Other (Id INTEGER)");
    AppendRows("Claim", {{"1", "a"}, {"2", "b"}});
  }
};

TEST_F(DdlDispatchTest, TransactionMisuseIsAnExecutionError) {
  struct TCase {
    std::vector<const char*> Before;
    const char* Sql;
    const char* Message;
  };
  const TCase cases[] = {
      {{}, "COMMIT", "No transaction in progress for db database"},
      {{}, "COMMIT WORK FLUSH", "No transaction in progress for db database"},
      {{}, "ROLLBACK", "No transaction in progress for db database"},
      {{"START TRANSACTION"}, "START TRANSACTION", "Transaction already in progress for db database"},
      {{"START TRANSACTION WITH Claim"}, "START TRANSACTION WITH Other",
       "Transaction already in progress for db database"},
      {{"START TRANSACTION", "COMMIT"}, "COMMIT", "No transaction in progress for db database"},
      {{"START TRANSACTION", "ROLLBACK"}, "ROLLBACK", "No transaction in progress for db database"},
  };
  // All cases share one directory, so each has to begin with no transaction open.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    for (const char* sql : c.Before) (void)Run(sql);
    // Run has to throw here; reaching ADD_FAILURE means the misuse was accepted. Another exception
    // type is not caught and ends the test.
    try {
      (void)Run(c.Sql);
      ADD_FAILURE() << "no error";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_SQLEXEC);
      EXPECT_EQ(error.ErrorMessage(), c.Message);
    }
    // The two double-start cases leave their first transaction open. Without this rollback, the
    // START TRANSACTION WITH Claim in the fifth case's Before list would itself throw, outside the
    // try block.
    if (directory_->InTransaction()) directory_->RollbackTransaction(true);
  }
}

TEST_F(DdlDispatchTest, RollbackUndoesAppendsMadeInTheTransaction) {
  const std::vector<TRow> before = ReadRows("Claim");
  (void)Run("START TRANSACTION");
  EXPECT_TRUE(directory_->InTransaction());
  AppendRows("Claim", {{"3", "c"}, {"4", "d"}, {"5", "e"}});
  // A read inside the transaction sees its own appends: 2 rows plus 3.
  EXPECT_EQ(ReadRows("Claim").size(), 5u);
  (void)Run("ROLLBACK WORK");
  EXPECT_FALSE(directory_->InTransaction());
  EXPECT_EQ(ReadRows("Claim"), before);

  (void)Run("START TRANSACTION");
  // The second half commits one row and then rolls back a transaction that did nothing. The count
  // must be 2 + 1 = 3, so a rollback may not reach back past the last commit.
  AppendRows("Claim", {{"3", "c"}});
  (void)Run("COMMIT");
  (void)Run("START TRANSACTION");
  (void)Run("ROLLBACK");
  EXPECT_EQ(ReadRows("Claim").size(), 3u);
}

TEST_F(DdlDispatchTest, StartTransactionWithNamesTakesOnlyThoseTables) {
  (void)Run("START TRANSACTION WITH Claim");
  EXPECT_TRUE(directory_->NamedTablesTransaction());
  // Asserted, not just expected, because the next line indexes entry 0.
  ASSERT_EQ(directory_->TransactionTableCount(), 1u);
  EXPECT_EQ(directory_->TransactionTableAt(0).Name(), "Claim");
  AppendRows("Claim", {{"3", "c"}});
  // Other is not among the named tables, so this append stands outside the transaction. After the
  // rollback Claim goes from 3 rows back to 2, while Other keeps its one row.
  AppendRows("Other", {{"9"}});
  (void)Run("ROLLBACK");
  EXPECT_EQ(ReadRows("Claim").size(), 2u);
  EXPECT_EQ(ReadRows("Other").size(), 1u);
}

// A database whose files live on a disk that can lose power.
struct TDiskRun {
  // The disk is mounted before the directory is opened, so that the database's files are opened on
  // it. The caller's disk must outlive this object, since the destructor still closes the
  // directory.
  explicit TDiskRun(TCrashDisk& disk) : session(std::make_unique<TDataSession>(engine)) {
    engine.StartEngine("korvel.lck");
    disk.Mount(engine);
    directory = &session->OpenDirectory("Memory", "crash", false, false, 0);
  }
  // A destructor is noexcept by default, so an error escaping from CloseDirectory would terminate
  // the whole test program.
  ~TDiskRun() {
    try {
      session->CloseDirectory(directory, true);
    } catch (...) {
      // The disk's state is what the test looks at.
    }
  }
  // Each call has its own statement handle, gone on return. Errors are passed on, so a failing
  // setup statement ends the test.
  void Run(const std::string& sql) {
    TQueryStatement statement(*directory);
    statement.PrepareStatement(sql);
    statement.ExecuteStatement({}, false);
  }
  std::int32_t Count() {
    TDataCursor cursor(*directory);
    cursor.SetTableName("Claim");
    cursor.OpenCursor();
    const std::int32_t count = cursor.GetRecordCount();
    cursor.CloseCursor();
    return count;
  }
  // Declared before session because the session is built from it; members are destroyed in reverse
  // order, so the session goes first.
  TDataEngine engine;
  std::unique_ptr<TDataSession> session;
  TDataDirectory* directory = nullptr;
};

TEST(DdlDispatchDiskTest, CommitFlushSurvivesAPowerLoss) {
  TCrashDisk disk;
  {
    TDiskRun run(disk);
    run.Run("CREATE TABLE Claim (Id INTEGER, PRIMARY KEY (Id))");
    run.Run("START TRANSACTION");
    // Opened on the same directory that started the transaction, so the appends below belong to
    // it.
    TDataCursor cursor(*run.directory);
    cursor.SetTableName("Claim");
    cursor.OpenCursor();
    std::vector<std::uint8_t> record(cursor.RecordSize());
    for (std::int32_t id = 1; id <= 40; ++id) {
      // One buffer serves all 40 records and is reset each time before field 1, the Id, is set.
      cursor.InitRecordBuffer(record.data());
      cursor.SetFieldValue(1, record.data(), false, true, &id);
      cursor.AppendRecord(record.data(), false, false, false, false, true);
    }
    run.Run("COMMIT FLUSH");
    // The machine stops here, the cursor and the session still open.
    const std::unique_ptr<TCrashDisk> after = disk.AfterCrash(TCrashLoss::kPowerLoss);
    // A second engine opens the surviving disk while the first is still running. It is declared
    // after the disk it mounts and so is destroyed before it.
    TDiskRun again(*after);
    EXPECT_EQ(again.Count(), 40);
    // Closed after the count, so that nothing written by closing can account for the 40 records.
    cursor.CloseCursor();
  }
}

// A canned result's table in the private directory is written in place,
// with no flush and no rename: no one reads it after a crash. A table made
// by INTO is created as every lasting table is (staged, flushed, renamed)
// and is there whole after a power loss.
TEST(DdlDispatchDiskTest, OnlyAResultTableSkipsTheDurableCreate) {
  TCrashDisk disk;
  TDiskRun run(disk);
  // The database's own folder serves as the private one.
  run.session->SetPrivateDir("crash");
  run.Run("CREATE TABLE Claim (Id INTEGER, Amount INTEGER, PRIMARY KEY (Id))");
  run.Run("INSERT INTO Claim VALUES (1, 30)");
  run.Run("INSERT INTO Claim VALUES (2, 10)");
  // The CREATE and INSERT statements have already logged events; the loop below starts behind
  // them.
  const std::size_t before = disk.Events().size();
  {
    TQueryStatement statement(*run.directory);
    statement.PrepareStatement("SELECT Id, Amount FROM Claim ORDER BY Amount");
    statement.ExecuteStatement({}, false);
    // A live result would put no rows into a table of its own, and there would be no writes to
    // look at.
    ASSERT_FALSE(statement.ResultIsLive());
    ASSERT_EQ(statement.ResultCursor()->VisibleRecordCount(), 2);
  }
  int resultWrites = 0;
  // Taken after the statement handle is gone, so events from discarding the result are checked
  // too.
  const std::vector<TCrashEvent> events = disk.Events();
  for (std::size_t i = before; i < events.size(); ++i) {
    const TCrashEvent& event = events[i];
    // Event kinds are single letters: w for a write, f for a flush, r for a rename.
    if (event.kind == 'w') ++resultWrites;
    EXPECT_NE(event.kind, 'f') << event.name;
    EXPECT_NE(event.kind, 'r') << event.name;
  }
  // Without this the two checks in the loop could pass on an empty list of events.
  EXPECT_GT(resultWrites, 0);

  const std::size_t intoStart = disk.Events().size();
  run.Run("SELECT Id, Amount INTO Copy FROM Claim ORDER BY Amount");
  int flushes = 0;
  int renames = 0;
  const std::vector<TCrashEvent> intoEvents = disk.Events();
  for (std::size_t i = intoStart; i < intoEvents.size(); ++i) {
    // Counts just the files with the new table's name in theirs; other files may be touched by the
    // same statement.
    if (intoEvents[i].name.find("Copy") == std::string::npos) continue;
    if (intoEvents[i].kind == 'f') ++flushes;
    if (intoEvents[i].kind == 'r') ++renames;
  }
  EXPECT_GT(flushes, 0);
  EXPECT_EQ(renames, 1);
  const std::unique_ptr<TCrashDisk> after = disk.AfterCrash(TCrashLoss::kPowerLoss);
  TDiskRun again(*after);
  TDataCursor copy(*again.directory);
  copy.SetTableName("Copy");
  EXPECT_NO_THROW(copy.OpenCursor());
}

TEST_F(DdlDispatchTest, PlanHeadAndFootFrameTheStatement) {
  std::uint64_t now = 5000;
  TDdlStatement statement;
  statement.Kind = SqlStatementKind::kEmptyTable;
  statement.TargetTableName = "Claim";
  statement.StatementText = "EMPTY TABLE Claim  \r\n ";
  // The clock steps 125 ms per reading: the start reads 5125 and the end 5250, which gives 0.125
  // seconds. A further reading between the two would change the expected time.
  TDdlDispatch dispatch(*directory_, statement, [&now] { return now += 125; });
  dispatch.SetGeneratePlan(true);
  dispatch.Execute();
  const std::string equals(80, '=');
  // The plan has nine lines, with the statement at index 4, stripped of its trailing blanks and
  // line break, and the row count at index 7.
  const std::vector<std::string> expected = {equals,
                                             "SQL statement (Executed with 4.26 Build 3)",
                                             equals,
                                             "",
                                             "EMPTY TABLE Claim",
                                             "",
                                             equals,
                                             ">>>>> 2 rows affected in 0.125 seconds",
                                             equals};
  EXPECT_EQ(dispatch.Plan(), expected);
  EXPECT_EQ(dispatch.RowsAffected(), 2);
  EXPECT_DOUBLE_EQ(dispatch.ExecutionTime(), 0.125);
  dispatch.CheckInvariants();

  // A statement within one tick takes 0 seconds; a kind that counts no
  // rows keeps the last count.
  TDdlStatement verify = statement;
  verify.Kind = SqlStatementKind::kVerifyTable;
  verify.StatementText = "VERIFY TABLE Claim";
  // The clock stands still, so the time is 7 - 7 = 0 and prints as a bare 0. This is a new
  // dispatch, so the count it keeps is still 0.
  TDdlDispatch still(*directory_, verify, [] { return std::uint64_t{7}; });
  still.SetGeneratePlan(true);
  still.Execute();
  EXPECT_EQ(still.Plan().at(7), ">>>>> 0 rows affected in 0 seconds");
  EXPECT_EQ(still.ExecutionTime(), 0.0);
  // Running the same object again with the plan off must clear the earlier plan, not leave it
  // standing.
  still.SetGeneratePlan(false);
  still.Execute();
  EXPECT_TRUE(still.Plan().empty());
}

TEST_F(DdlDispatchTest, TheStatementHandleCarriesThePlanAndTheCounts) {
  auto statement = Run("EMPTY TABLE Claim", true);
  const std::vector<std::string>& plan = statement->Plan();
  ASSERT_EQ(plan.size(), 9u);
  EXPECT_EQ(plan[1], "SQL statement (Executed with 4.26 Build 3)");
  EXPECT_EQ(plan[4], "EMPTY TABLE Claim");
  // This run uses the real clock, so the line is compared up to the elapsed time and no further.
  EXPECT_EQ(plan[7].rfind(">>>>> 2 rows affected in ", 0), 0u) << plan[7];
  EXPECT_EQ(statement->RowsAffected(), 2);
  EXPECT_GE(statement->ExecutionTime(), 0.0);
  EXPECT_EQ(statement->TableName(), "Claim");
  EXPECT_TRUE(Run("START TRANSACTION")->Plan().empty());
  // Commits the transaction started on the line above; with none open, COMMIT would raise an
  // error.
  auto commit = Run("COMMIT", true);
  EXPECT_EQ(commit->Plan().at(4), "COMMIT");
  EXPECT_EQ(commit->Plan().at(7).rfind(">>>>> 0 rows affected in ", 0), 0u);
}

}  // namespace
}  // namespace korvel::testing
