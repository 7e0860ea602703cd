// LASTAUTOINC() and IDENT_CURRENT(): statements prepared once and run again
// after appends by this session's cursors and statements, by another
// session and by another process, in and out of transactions, give each
// table's last auto-increment value as a model of the counters has it; in
// the select list, WHERE and the data-change statements alike.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <stdexcept>

#include "cursor/core/data_cursor.h"
#include "foundation/native_value.h"
#include "sql/function_tables.h"
#include "sql/tests/select_test_support.h"

namespace korvel::testing {
namespace {

class LastAutoIncTest : public SelectFixture {
 protected:
  void SetUp() override {
    (void)Run("CREATE TABLE Counted (Id AUTOINC, Name VARCHAR(10), PRIMARY KEY (Id))");
    (void)Run("CREATE TABLE Other (Id AUTOINC, Name VARCHAR(10), PRIMARY KEY (Id))");
    (void)Run("CREATE TABLE One (Id INTEGER, Seen INTEGER, PRIMARY KEY (Id))");
    AppendRows("One", {{"1", "0"}});
  }

  // The values a prepared statement's one row gives, as integers.
  static std::vector<std::int64_t> Values(TQueryStatement& statement) {
    statement.ExecuteStatement({}, false);
    statement.CheckInvariants();
    const TSelectResult result = ReadResult(statement);
    if (result.Rows.size() != 1) throw std::logic_error("not one row");
    std::vector<std::int64_t> values;
    for (const auto& cell : result.Rows.front()) values.push_back(cell ? std::stoll(*cell) : -999);
    return values;
  }

  // One append of a name, the Id generated (nullopt) or given.
  static void Append(TDataCursor& cursor, std::optional<std::int32_t> id) {
    std::vector<std::uint8_t> record(cursor.RecordSize(), 0);
    cursor.InitRecordBuffer(record.data());
    if (id) cursor.SetFieldValue(1, record.data(), false, true, &*id);
    std::vector<char> name(64, 0);
    name[0] = 'x';
    cursor.SetFieldValue(2, record.data(), false, true, name.data());
    cursor.AppendRecord(record.data(), false, false, false, false, true);
  }
};

// A random walk of appends through every kind of writer, with
// transactions committed, against the counters of a model: a generated
// value is the counter plus one, a given larger value becomes the counter.
TEST_F(LastAutoIncTest, FollowsTheAppendsOfEveryWriter) {
  auto statement = Prepared("SELECT LASTAUTOINC('Counted') AS C, IDENT_CURRENT('other') AS O, Id FROM One");
  auto inWhere = Prepared("SELECT Id FROM One WHERE Seen < LASTAUTOINC('Counted') + IDENT_CURRENT('Other')");
  std::map<std::string, std::int32_t> model{{"Counted", 0}, {"Other", 0}};
  EXPECT_EQ(Values(*statement), (std::vector<std::int64_t>{0, 0, 1}));

  // Writers: cursors of this session opened before the statement ran,
  // another session on the same folder, INSERT statements.
  std::map<std::string, std::unique_ptr<TDataCursor>> own;
  TDataSession otherSession(engine_);
  TDataDirectory& otherDirectory = otherSession.OpenDirectory("other", dir_.path(), false, false, 0);
  std::map<std::string, std::unique_ptr<TDataCursor>> other;
  for (const std::string table : {"Counted", "Other"}) {
    own[table] = NewCursor(table);
    own[table]->OpenCursor();
    other[table] = std::make_unique<TDataCursor>(otherDirectory);
    other[table]->SetTableName(table);
    other[table]->OpenCursor();
  }
  std::mt19937 random(6201);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  bool inTransaction = false;
  std::string trail;
  for (int step = 0; step < 80; ++step) {
    const std::string table = pick(2) == 0 ? "Counted" : "Other";
    std::int32_t& counter = model[table];
    switch (pick(6)) {
      case 0:
        Append(*own[table], std::nullopt);
        ++counter;
        trail += " own:" + table;
        break;
      case 1: {
        counter += 1 + pick(5);
        Append(*own[table], counter);
        trail += " given:" + table;
        break;
      }
      case 2:
        (void)Run("INSERT INTO " + table + " (Name) VALUES ('s')");
        ++counter;
        trail += " insert:" + table;
        break;
      case 3:
        // Another session waits for this one's transaction to end.
        if (inTransaction) continue;
        Append(*other[table], std::nullopt);
        ++counter;
        trail += " other:" + table;
        break;
      default:
        if (inTransaction) {
          directory_->CommitTransaction(false, true, false);
          trail += " commit";
        } else {
          directory_->StartTransaction(false);
          trail += " start";
        }
        inTransaction = !inTransaction;
        break;
    }
    SCOPED_TRACE(trail);
    ASSERT_EQ(Values(*statement), (std::vector<std::int64_t>{model["Counted"], model["Other"], 1}));
    const bool seen = model["Counted"] + model["Other"] > 0;
    ASSERT_EQ(Select("SELECT Id FROM One WHERE Seen < LASTAUTOINC('Counted') + IDENT_CURRENT('Other')").Rows.size(),
              seen ? 1u : 0u);
    inWhere->ExecuteStatement({}, false);
    ASSERT_EQ(inWhere->RowsAffected(), seen ? 1 : 0);
  }
  if (inTransaction) directory_->CommitTransaction(false, true, false);
  for (auto& [name, cursor] : own) cursor->CloseCursor();
  for (auto& [name, cursor] : other) cursor->CloseCursor();
  // Cursors go before their directory.
  other.clear();
  otherSession.CloseDirectory(&otherDirectory, true);
}

// A transaction's appends show inside it; once rolled back, the statement
// shows what every newly opened cursor of the table shows.
TEST_F(LastAutoIncTest, ARolledBackTransactionShowsWhatTheTableKeeps) {
  auto statement = Prepared("SELECT LASTAUTOINC('Counted') AS C FROM One");
  (void)Run("INSERT INTO Counted (Name) VALUES ('a')");
  EXPECT_EQ(Values(*statement).front(), 1);
  directory_->StartTransaction(false);
  (void)Run("INSERT INTO Counted (Name) VALUES ('b')");
  (void)Run("INSERT INTO Counted (Name) VALUES ('c')");
  EXPECT_EQ(Values(*statement).front(), 3);
  directory_->RollbackTransaction(false);
  auto fresh = NewCursor("Counted");
  fresh->OpenCursor();
  EXPECT_EQ(Values(*statement).front(), fresh->GetLastAutoIncValue());
  fresh->CloseCursor();
  EXPECT_EQ(ReadRows("Counted").size(), 1u);
}

// Appends made by another process (a real one, that has exited) show in
// the next execution.
TEST_F(LastAutoIncTest, FollowsTheAppendsOfAnotherProcess) {
  auto statement = Prepared("SELECT LASTAUTOINC('Counted') AS C FROM One");
  (void)Run("INSERT INTO Counted (Name) VALUES ('a')");
  EXPECT_EQ(Values(*statement).front(), 1);
  for (const int appends : {3, 5}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int status = 0;
      try {
        TDataEngine engine;
        engine.StartEngine("korvel.lck");
        TDataSession session(engine);
        TDataDirectory& directory = session.OpenDirectory("db", dir_.path(), false, false, 0);
        {
          TDataCursor cursor(directory);
          cursor.SetTableName("Counted");
          cursor.OpenCursor();
          for (int i = 0; i < appends; ++i) Append(cursor, std::nullopt);
          cursor.CloseCursor();
        }
        session.CloseDirectory(&directory, true);
      } catch (...) {
        status = 1;
      }
      _exit(status);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(Values(*statement).front(), 9);
  EXPECT_EQ(ReadRows("Counted").size(), 9u);
}

// INSERT, UPDATE and DELETE take the value as it stands when they run.
TEST_F(LastAutoIncTest, DataChangeStatementsTakeTheCurrentValue) {
  (void)Run("CREATE TABLE Log (Id INTEGER, Seen INTEGER, PRIMARY KEY (Id))");
  auto insert = Prepared("INSERT INTO Log (Id, Seen) VALUES (IDENT_CURRENT('Counted') + 100, LASTAUTOINC('Counted'))");
  auto update = Prepared("UPDATE Log SET Seen = LASTAUTOINC('Counted') * 10 WHERE Id = 100");
  auto remove = Prepared("DELETE FROM Log WHERE Seen < LASTAUTOINC('Counted')");
  insert->ExecuteStatement({}, false);
  for (int i = 0; i < 3; ++i) (void)Run("INSERT INTO Counted (Name) VALUES ('a')");
  insert->ExecuteStatement({}, false);
  update->ExecuteStatement({}, false);
  EXPECT_EQ(Sorted(ReadRows("Log")), (std::vector<TRow>{{"100", "30"}, {"103", "3"}}));
  (void)Run("INSERT INTO Counted (Name) VALUES ('a')");
  remove->ExecuteStatement({}, false);
  EXPECT_EQ(remove->RowsAffected(), 1);
  EXPECT_EQ(ReadRows("Log"), (std::vector<TRow>{{"100", "30"}}));
}

TEST_F(LastAutoIncTest, TablesThatAreNotOpen) {
  // A table made later by the script: the execution opens it.
  auto later = Prepared("SELECT LASTAUTOINC('Later') AS L FROM One");
  EXPECT_NE(CodeOf([&] { later->ExecuteStatement({}, false); }), KORVEL_NONE);
  (void)Run("CREATE TABLE Later (Id AUTOINC, PRIMARY KEY (Id))");
  (void)Run("INSERT INTO Later (Id) VALUES (41)");
  EXPECT_EQ(Values(*later).front(), 41);
  ASSERT_EQ(later->Query()->functionTables->Count(), 1u);
  EXPECT_TRUE(later->Query()->functionTables->At(0).IsOpen());

  // A parameter cannot name the table: the text names every table a call
  // reads.
  EXPECT_EQ(RunCode("SELECT LASTAUTOINC(?) AS L FROM One"), KORVEL_SQLPARSE);

  // A call bound after preparation to a table the text does not name has
  // no open table: the execution refuses it before any row is read, and so
  // does the call itself.
  auto late = Prepared("SELECT LASTAUTOINC('Counted') AS L FROM One");
  TFunctionTables& tables = late->Query()->FunctionTables();
  EXPECT_EQ(tables.AddFunctionTable("counted"), &tables.At(0));
  auto* unnamed = dynamic_cast<TFunctionTable*>(tables.AddFunctionTable("Other"));
  ASSERT_NE(unnamed, nullptr);
  EXPECT_FALSE(unnamed->IsOpen());
  late->CheckInvariants();
  for (const auto& action : std::vector<std::function<void()>>{
           [&] { late->ExecuteStatement({}, false); }, [&] { (void)unnamed->GetLastAutoIncValue(); }}) {
    try {
      action();
      ADD_FAILURE() << "a table that is not open was read";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_SQLEXEC);
      EXPECT_NE(error.ErrorMessage().find(kIllegalIdentityUse), std::string::npos) << error.ErrorMessage();
    }
  }
  EXPECT_FALSE(unnamed->IsOpen());
}

}  // namespace
}  // namespace korvel::testing
