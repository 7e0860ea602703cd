// INSERT, UPDATE and DELETE: values and conversions, rows changed once,
// the implicit transaction and its commit interval, abort through the
// progress callback, and a process killed in the middle of a long INSERT
// ... SELECT.

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "sql/commit_interval.h"
#include "sql/tests/select_test_support.h"
#include "testing/line_process.h"

namespace korvel::testing {
namespace {

using Rows = std::vector<TRow>;

class DmlTest : public SelectFixture {
 protected:
  Rows Table(const std::string& name, const std::string& order = "Id") {
    return Select("SELECT * FROM " + name + " ORDER BY " + order).Rows;
  }
  std::int32_t Count(const std::string& name) {
    return static_cast<std::int32_t>(Select("SELECT Id FROM " + name).Rows.size());
  }
  std::int32_t Affected(const std::string& sql) { return Run(sql)->RowsAffected(); }

  // A source of `rows` rows: Id 1..rows, Pad a 70-character text (records
  // of 100 bytes or so).
  void MakeSource(const std::string& name, int rows) {
    Rows data;
    for (int id = 1; id <= rows; ++id) data.push_back({std::to_string(id), std::string(70, 'x')});
    MakeTable(name, "Pad VARCHAR(70)", data);
  }
};

TEST_F(DmlTest, InsertValuesConvertsAndRefusesWhatDoesNotConvert) {
  MakeTable("T", "A INTEGER, S VARCHAR(4), F FLOAT", {});
  EXPECT_EQ(Affected("INSERT INTO T VALUES (1, 2, 'abcdef', 7)"), 1);
  EXPECT_EQ(Affected("INSERT INTO T (Id, S) VALUES (2, 'x')"), 1);
  EXPECT_EQ(Affected("INSERT INTO T (Id, A, F) VALUES (3, '42', 1.5)"), 1);
  EXPECT_EQ(Table("T"), (Rows{{"1", "2", "abcd", "7.000000"},
                              {"2", std::nullopt, "x", std::nullopt},
                              {"3", "42", std::nullopt, "1.500000"}}));
  const std::string error = RunError("INSERT INTO T (Id, A) VALUES (4, 'many')");
  EXPECT_EQ(error.rfind("Internal error: type mismatch between column A and constant value many in "
                        "INSERT statement",
                        0),
            0u)
      << error;
  EXPECT_EQ(Count("T"), 3);
  // A key violation writes nothing.
  EXPECT_NE(RunCode("INSERT INTO T (Id) VALUES (1)"), KORVEL_NONE);
  EXPECT_EQ(Count("T"), 3);
}

TEST_F(DmlTest, InsertSelectCopiesTheSelectedRows) {
  MakeTable("S", "A INTEGER, B VARCHAR(5)", {{"1", "10", "a"}, {"2", "20", "b"}, {"3", "30", "c"}});
  MakeTable("T", "B VARCHAR(5), A LARGEINT", {});
  EXPECT_EQ(Affected("INSERT INTO T (Id, B, A) SELECT Id, B, A * 2 FROM S WHERE A >= 20"), 2);
  EXPECT_EQ(Table("T"), (Rows{{"2", "b", "40"}, {"3", "c", "60"}}));
  EXPECT_NE(RunError("INSERT INTO T (Id, B) SELECT Id FROM S"), "");
}

TEST_F(DmlTest, AnUpdateThatMovesItsRowsInTheScanOrderChangesEachOnce) {
  // A is indexed and WHERE A > 0 reads that index: every update moves its
  // record further along it.
  Rows data;
  for (int id = 1; id <= 50; ++id) data.push_back({std::to_string(id), std::to_string(id)});
  MakeTable("T", "A INTEGER", data);
  (void)Run("CREATE INDEX ByA ON T (A)");
  EXPECT_EQ(Affected("UPDATE T SET A = A + 100 WHERE A > 0"), 50);
  Rows expected;
  for (int id = 1; id <= 50; ++id) expected.push_back({std::to_string(id), std::to_string(id + 100)});
  EXPECT_EQ(Table("T"), expected);
  // The primary key itself moves each row past the rows still to come.
  EXPECT_EQ(Affected("UPDATE T SET Id = Id + 1000 WHERE Id <= 50"), 50);
  expected.clear();
  for (int id = 1; id <= 50; ++id) expected.push_back({std::to_string(id + 1000), std::to_string(id + 100)});
  EXPECT_EQ(Table("T"), expected);
}

TEST_F(DmlTest, DeleteWithJoinsDeletesEachTargetRowOnce) {
  MakeTable("T", "A INTEGER", {{"1", "1"}, {"2", "2"}, {"3", "3"}});
  // Two rows of U match T's row 1, one matches row 3.
  MakeTable("U", "A INTEGER", {{"1", "1"}, {"2", "1"}, {"3", "3"}, {"4", "9"}});
  EXPECT_EQ(Affected("DELETE FROM T, U WHERE T.A = U.A"), 2);
  EXPECT_EQ(Table("T"), (Rows{{"2", "2"}}));
  EXPECT_EQ(Count("U"), 4);
}

TEST_F(DmlTest, UpdateFromTakesTheValuesOfTheJoinedRow) {
  MakeTable("T", "A INTEGER, B INTEGER", {{"1", "1", "0"}, {"2", "2", "0"}, {"3", "7", "0"}});
  MakeTable("U", "A INTEGER, C INTEGER", {{"1", "1", "10"}, {"2", "2", "20"}});
  EXPECT_EQ(Affected("UPDATE T SET B = U.C FROM T, U WHERE T.A = U.A"), 2);
  EXPECT_EQ(Table("T"), (Rows{{"1", "1", "10"}, {"2", "2", "20"}, {"3", "7", "0"}}));
}

TEST_F(DmlTest, DefaultCommitIntervalCaseTable) {
  struct TCase {
    std::int32_t RecordSize, MaxBytes, MaxCount, Interval;
  };
  for (const TCase& c : {TCase{100, 32768, 8192, 655}, TCase{104, 32768, 8192, 630},
                         TCase{4, 32768, 8192, 8192}, TCase{8, 32768, 8192, 8192},
                         TCase{9, 32768, 8192, 7281}, TCase{65534, 32768, 8192, 1},
                         TCase{0, 32768, 8192, 8192},
                         // No record is taken as narrower than one byte.
                         TCase{0, 1000, 100000, 2000}, TCase{1, 1000, 100000, 2000},
                         // Twice the buffer setting passes 2^31.
                         TCase{100, 1 << 30, 1 << 22, 1 << 22}}) {
    EXPECT_EQ(DefaultCommitInterval(c.RecordSize, c.MaxBytes, c.MaxCount), c.Interval)
        << c.RecordSize;
  }
}

// Stops the rows' writing (not the SELECT that makes them: its progress
// comes first and ends with 100) at a percentage.
struct TAbortAt {
  int Percent;
  std::vector<int> Seen;
  bool Writing = false;
};

void AbortAtPercent(void* data, int percent, bool& abort) {
  auto& at = *static_cast<TAbortAt*>(data);
  if (!at.Writing) {
    at.Writing = percent == 100;
    return;
  }
  at.Seen.push_back(percent);
  abort = percent >= at.Percent;
}

TEST_F(DmlTest, AnInsertSelectAbortedAtRow1000KeepsTheCommittedIntervals) {
  MakeSource("S", 2000);
  MakeTable("T", "Pad VARCHAR(70)", {});
  // Row 1000 of 2000 is 50 percent.
  TAbortAt at{50, {}};
  auto statement = Prepared("INSERT INTO T SELECT * FROM S COMMIT INTERVAL 655");
  statement->SetQueryProgressCallback(&at, &AbortAtPercent);
  statement->ExecuteStatement({}, false);
  ASSERT_FALSE(at.Seen.empty());
  EXPECT_EQ(Count("T"), 655);
  EXPECT_EQ(statement->RowsAffected(), 655);
  EXPECT_EQ(at.Seen.back(), 50);
  // The committed rows are the first ones read.
  const Rows kept = Select("SELECT Id FROM T ORDER BY Id").Rows;
  EXPECT_EQ(kept.front(), (TRow{"1"}));
  EXPECT_EQ(kept.back(), (TRow{"655"}));

  // The default interval follows the record size the same way.
  (void)Run("EMPTY TABLE T");
  auto cursor = NewCursor("T");
  cursor->OpenCursor();
  const std::int32_t interval = DefaultCommitInterval(
      cursor->RecordSize(), engine_.MaxTableDataBufferSize(), engine_.MaxTableDataBufferCount());
  cursor->CloseCursor();
  auto again = Prepared("INSERT INTO T SELECT * FROM S");
  TAbortAt second{50, {}};
  again->SetQueryProgressCallback(&second, &AbortAtPercent);
  again->ExecuteStatement({}, false);
  EXPECT_EQ(Count("T"), 1000 / interval * interval);
}

TEST_F(DmlTest, AnInsertSelectStoppedWhileItsRowsAreMadeInsertsNothing) {
  MakeSource("S", 100);
  MakeTable("T", "Pad VARCHAR(70)", {});
  auto statement = Prepared("INSERT INTO T SELECT * FROM S");
  statement->SetQueryProgressCallback(nullptr, [](void*, int, bool& abort) { abort = true; });
  statement->ExecuteStatement({}, false);
  EXPECT_EQ(statement->RowsAffected(), 0);
  EXPECT_EQ(Count("T"), 0);
}

TEST_F(DmlTest, CommitIntervalZeroIsRefusedAndOneCommitsEveryRow) {
  MakeSource("S", 20);
  MakeTable("T", "Pad VARCHAR(70)", {});
  EXPECT_EQ(RunError("INSERT INTO T SELECT * FROM S COMMIT INTERVAL 0")
                .rfind("The COMMIT INTERVAL must be at least 1 row", 0),
            0u);
  EXPECT_EQ(Count("T"), 0);
  TAbortAt at{50, {}};
  auto statement = Prepared("INSERT INTO T SELECT * FROM S COMMIT INTERVAL 1 FLUSH");
  statement->SetQueryProgressCallback(&at, &AbortAtPercent);
  statement->ExecuteStatement({}, false);
  // Row 10 of 20 asked to stop and was written; every row is its own commit.
  EXPECT_EQ(Count("T"), 10);
  // Without the abort everything stays, and UPDATE / DELETE count their rows.
  EXPECT_EQ(Affected("UPDATE T SET Pad = 'y' WHERE Id <= 4 COMMIT INTERVAL 3"), 4);
  EXPECT_EQ(Affected("DELETE FROM T WHERE Pad = 'y'"), 4);
  EXPECT_EQ(Count("T"), 6);
}

// A block whose statement fails part way counts the rows that stay: inside an
// outer transaction every row it wrote before the error (they stay until
// that transaction ends); in its own, the rows its commit interval had
// committed, the rest rolled back.
TEST_F(DmlTest, AStatementThatFailsPartWayCountsTheRowsThatStay) {
  MakeSource("S", 5);
  struct TCase {
    bool Outer;
    std::string Interval;
    std::int32_t Stays;
  };
  const std::vector<TCase> cases = {{true, "", 2}, {false, " COMMIT INTERVAL 1", 2}, {false, "", 0}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    const std::string target = "T" + std::to_string(i);
    // Row 3 of S meets the key of a row already there.
    MakeTable(target, "Pad VARCHAR(70)", {{"3", "y"}});
    if (c.Outer) (void)Run("START TRANSACTION");
    auto statement = Prepared("INSERT INTO " + target + " SELECT * FROM S" + c.Interval);
    EXPECT_ANY_THROW(statement->ExecuteStatement({}, false)) << target;
    // The block counts them; the statement takes its count over only from
    // an execution that ran through.
    EXPECT_EQ(statement->Query()->rowsAffected, c.Stays) << target;
    EXPECT_EQ(statement->RowsAffected(), 0) << target;
    EXPECT_EQ(Count(target), 1 + c.Stays) << target;
    if (c.Outer) {
      (void)Run("ROLLBACK");
      EXPECT_EQ(Count(target), 1) << target;
    }
  }
}

TEST_F(DmlTest, InsideAnOuterTransactionNothingIsCommittedOrRolledBack) {
  MakeTable("T", "A INTEGER", {{"1", "1"}, {"2", "2"}});
  (void)Run("START TRANSACTION");
  EXPECT_EQ(Affected("UPDATE T SET A = A * 10"), 2);
  EXPECT_EQ(Table("T"), (Rows{{"1", "10"}, {"2", "20"}}));
  (void)Run("ROLLBACK");
  EXPECT_EQ(Table("T"), (Rows{{"1", "1"}, {"2", "2"}}));
  (void)Run("START TRANSACTION");
  EXPECT_EQ(Affected("DELETE FROM T WHERE A = 1"), 1);
  (void)Run("COMMIT");
  EXPECT_EQ(Table("T"), (Rows{{"2", "2"}}));
}

TEST_F(DmlTest, AFailedUpdateRollsBackItsOwnTransaction) {
  MakeTable("T", "A INTEGER, S VARCHAR(4)", {{"1", "1", "a"}, {"2", "2", "b"}, {"3", "3", "c"}});
  // The third row's value does not convert: the first two stay unchanged.
  EXPECT_NE(RunError("UPDATE T SET A = CAST(Id AS VARCHAR(4)) + S"), "");
  EXPECT_EQ(Table("T"), (Rows{{"1", "1", "a"}, {"2", "2", "b"}, {"3", "3", "c"}}));
}

// ---- A process killed in the middle of a long INSERT ... SELECT.

constexpr int kKillRows = 3000;
constexpr int kKillInterval = 50;
const char* const kKillDirVariable = "KORVEL_SQL_KILL_DIR";

struct TSlowProgress {
  bool Writing = false;
  bool Announced = false;
};

// Runs in the helper process only (started by the test below).
TEST(DmlKillHelper, LongInsertSelect) {
  const char* dir = std::getenv(kKillDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs as the helper of KilledInsertLeavesACommittedPrefix";
  // The kill leaves the SELECT's result table and the engine's lock file
  // behind: in the test's own directory, not where the program started.
  ASSERT_EQ(::chdir(dir), 0);
  TDataEngine engine;
  engine.StartEngine("korvel.lck");
  TDataSession session(engine);
  TDataDirectory& directory = session.OpenDirectory("db", dir, false, false, 0);
  TQueryStatement statement(directory);
  TSlowProgress progress;
  statement.SetQueryProgressCallback(&progress, [](void* data, int percent, bool& /*abort*/) {
    auto& p = *static_cast<TSlowProgress*>(data);
    // The SELECT's own progress comes first and ends with 100.
    if (!p.Writing) {
      p.Writing = percent == 100;
      return;
    }
    if (percent >= 20 && !p.Announced) {
      p.Announced = true;
      std::printf("committed\n");
      std::fflush(stdout);
    }
    // Slow enough that the kill lands in the middle.
    if (p.Announced) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  statement.PrepareStatement("INSERT INTO T SELECT * FROM S COMMIT INTERVAL " +
                             std::to_string(kKillInterval) + " FLUSH");
  statement.ExecuteStatement({}, false);
  std::printf("finished\n");
}

TEST_F(DmlTest, KilledInsertLeavesACommittedPrefixAndATableThatOpens) {
  MakeSource("S", kKillRows);
  MakeTable("T", "Pad VARCHAR(70)", {});
  ::setenv(kKillDirVariable, dir_.path().c_str(), 1);
  // The helper runs its one test whatever shard this run is.
  std::vector<std::pair<std::string, std::string>> sharding;
  for (const char* name : {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE"}) {
    if (const char* value = std::getenv(name)) sharding.emplace_back(name, value);
    ::unsetenv(name);
  }
  {
    LineProcess helper({"/proc/self/exe", "--gtest_filter=DmlKillHelper.LongInsertSelect"}, "");
    ::unsetenv(kKillDirVariable);
    for (const auto& [name, value] : sharding) ::setenv(name.c_str(), value.c_str(), 1);
    // What the helper printed (its test's own output, failures included)
    // names the cause when it ends before committing.
    std::string line;
    std::string printed;
    try {
      for (int i = 0; i < 50 && line != "committed"; ++i) {
        line = helper.ReadLine();
        printed += line + "\n";
      }
    } catch (const std::runtime_error& error) {
      FAIL() << error.what() << "; the helper printed:\n" << printed;
    }
    ASSERT_EQ(line, "committed") << printed;
    helper.Kill();
  }
  const Rows kept = Select("SELECT Id FROM T ORDER BY Id").Rows;
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), static_cast<std::size_t>(kKillRows));
  EXPECT_EQ(kept.size() % kKillInterval, 0u);
  // A prefix of the source, in order, nothing else.
  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], (TRow{std::to_string(i + 1)}));
  // And the table takes more rows.
  EXPECT_EQ(Affected("INSERT INTO T (Id, Pad) VALUES (100000, 'z')"), 1);
}

}  // namespace
}  // namespace korvel::testing
