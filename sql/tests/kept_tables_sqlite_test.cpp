// A session keeps the tables its statements used open between them
// (storage/session/kept_tables.h). Random runs of SELECT, INSERT, UPDATE,
// DELETE and DDL on a few tables, through this session and through a
// second session of the process that writes and restructures between its
// statements, against SQLite; after every step each table is read back
// here and compared, so a kept table that missed another session's write,
// or kept a definition that changed, shows at once.
//
// KORVEL_SQL_DIFF_SEED replays a run (the seed is printed on failure);
// KORVEL_SQL_DIFF_QUERIES runs more steps than CI's default.

#include <iostream>

#include "platform/file_counts.h"
#include "sql/tests/sqlite_oracle.h"
#include "storage/session/kept_tables.h"

namespace korvel::testing {
namespace {

constexpr int kDefaultSteps = 120;
// With so few tables, a step often lands on one that the other session has just written or
// restructured, and the two tables of a join are often the same one.
constexpr int kTables = 3;

// Pairs the fixture's own session with a second one on the same engine and the same directory
// path. The helpers build each change as text for both engines and track the shape of each table,
// so that the next random statement fits what is there.
class KeptTablesSqliteTest : public SelectFixture {
 protected:
  // What the generator believes about one table. Change and MakeBoth set it when they choose a
  // statement, so it must stay in step with both engines: with a wrong HasC, Columns would name a
  // column that is missing or leave one uncompared.
  struct TTableState {
    std::string Name;
    bool Exists = true;
    bool HasC = false;
    bool Indexed = false;
  };

  // Two retries with a wait setting of 1 bound how long the second session waits on a lock, so a
  // table this session fails to give up ends as an error at that step and not as a long stall.
  KeptTablesSqliteTest() {
    other_ = std::make_unique<TDataSession>(engine_);
    other_->SetLockRetryCount(2);
    other_->SetLockWaitTime(1);
    otherDirectory_ = &other_->OpenDirectory("db", dir_.path(), false, false, 0);
  }
  // The destructor body runs before the members are destroyed, so other_ is still alive to close
  // its directory.
  ~KeptTablesSqliteTest() override { other_->CloseDirectory(otherDirectory_, true); }

  // The statement lives only for this call, so nothing of it stays in use when the next step
  // begins. Errors leave as exceptions; callers catch them to add the step or the case.
  std::int32_t RunIn(TDataDirectory& directory, const std::string& sql) {
    TQueryStatement statement(directory);
    statement.PrepareStatement(sql);
    statement.ExecuteStatement({}, false);
    return statement.RowsAffected();
  }

  // The columns are named and not read with a star, so a comparison doesn't depend on the order in
  // which either engine stores them.
  std::string Columns(const TTableState& t) const { return t.HasC ? "Id, A, B, C" : "Id, A, B"; }

  // Creates the table through the given directory, so a dropped name may come back from the other
  // session. Both engines get the same eight rows, and the flags return to a table without C and
  // without an index.
  void MakeBoth(TTableState& t, TRandomPick& pick, SqliteOracle& oracle, TDataDirectory& where) {
    (void)RunIn(where, "CREATE TABLE " + t.Name + " (Id INTEGER, A INTEGER, B INTEGER, PRIMARY KEY (Id))");
    oracle.Exec("CREATE TABLE " + t.Name + " (Id INTEGER PRIMARY KEY, A INTEGER, B INTEGER)");
    for (int id = 1; id <= 8; ++id) {
      // The text is built once and sent to both engines, since a second draw would give other
      // values. A has only six possible values, so joins, IN and WHERE on A often match several
      // rows.
      const std::string sql = "INSERT INTO " + t.Name + " (Id, A, B) VALUES (" + std::to_string(id) + ", " +
                              std::to_string(pick.Between(0, 5)) + ", " + std::to_string(pick.Between(0, 50)) +
                              ")";
      (void)RunIn(where, sql);
      oracle.Exec(sql);
    }
    t.Exists = true;
    t.HasC = false;
    t.Indexed = false;
  }

  // A change both engines run alike: the text for each (ours first).
  std::pair<std::string, std::string> Change(TTableState& t, TRandomPick& pick) {
    // The counter is shared by all the tables, so this key may belong to a row of another table or
    // to a deleted one. The statement then changes nothing here, and both engines must agree on
    // that too.
    const std::string key = std::to_string(pick.Between(1, nextId_));
    switch (pick.Pick(10)) {
      case 0:
      case 1: {
        // Ids above 8 are handed out once for all tables, so an insert can't collide with the rows
        // 1 to 8 of a recreated table or with an earlier insert.
        const std::string id = std::to_string(++nextId_);
        const std::string sql = "INSERT INTO " + t.Name + " (Id, A, B) VALUES (" + id + ", " +
                                std::to_string(pick.Between(0, 5)) + ", " + std::to_string(pick.Between(0, 50)) +
                                ")";
        return {sql, sql};
      }
      case 2:
      case 3: {
        // A is the column that the index case below adds and drops an index on, so the same
        // condition is tried with and without one.
        const std::string sql = "UPDATE " + t.Name + " SET B = B + " + std::to_string(pick.Between(1, 9)) +
                                " WHERE A = " + std::to_string(pick.Between(0, 5));
        return {sql, sql};
      }
      case 4: {
        const std::string sql = "DELETE FROM " + t.Name + " WHERE Id = " + key;
        return {sql, sql};
      }
      case 5:
        if (t.Indexed) {
          t.Indexed = false;
          // Only the first text qualifies the index by its table. SQLite's index names are unique
          // in the whole database, which is why the name is made from the table's.
          return {"DROP INDEX " + t.Name + "." + t.Name + "A", "DROP INDEX " + t.Name + "A"};
        }
        t.Indexed = true;
        return {"CREATE INDEX " + t.Name + "A ON " + t.Name + " (A)",
                "CREATE INDEX " + t.Name + "A ON " + t.Name + " (A)"};
      case 6:
        if (!t.HasC) {
          t.HasC = true;
          // Position 4 puts C after Id, A and B, where SQLite's ADD COLUMN puts it as well.
          // Existing rows hold NULL in it until the update below fills some: A = 3 and B = 20 give
          // C = 23.
          return {"ALTER TABLE " + t.Name + " ADD C INTEGER AT 4", "ALTER TABLE " + t.Name + " ADD COLUMN C INTEGER"};
        }
        return {"UPDATE " + t.Name + " SET C = A + B WHERE Id < " + key,
                "UPDATE " + t.Name + " SET C = A + B WHERE Id < " + key};
      case 7:
        // SQLite has no EMPTY TABLE; a DELETE without a condition leaves the same rows, none.
        return {"EMPTY TABLE " + t.Name, "DELETE FROM " + t.Name};
      case 8:
        // An empty second text means that the contents must stay as they are, so SQLite has
        // nothing to run.
        return {"OPTIMIZE TABLE " + t.Name + " NOBACKUP", ""};
      default:
        return {"RENAME TABLE " + t.Name + " TO " + t.Name + "X", ""};
    }
  }

  // Every table read back through this session, against SQLite.
  void CompareAll(std::vector<TTableState>& tables, SqliteOracle& oracle, int step, const std::string& sql) {
    // The function returns void because FAIL and ASSERT need it. They leave only this function, so
    // the caller has to ask HasFatalFailure before it goes on.
    for (const TTableState& t : tables) {
      if (!t.Exists) continue;
      const std::string text = "SELECT " + Columns(t) + " FROM " + t.Name + " ORDER BY Id";
      std::vector<TRow> ours;
      try {
        ours = Select(text).Rows;
      } catch (const std::exception& error) {
        FAIL() << "step " << step << " after " << sql << ": " << text << ": " << error.what();
      }
      ASSERT_EQ(ours, oracle.Rows(text)) << "step " << step << " after " << sql << ": " << t.Name;
    }
  }

  std::unique_ptr<TDataSession> other_;
  TDataDirectory* otherDirectory_ = nullptr;
  int nextId_ = 8;
};

TEST_F(KeptTablesSqliteTest, AnotherSessionsWritesAndRestructuresAreSeenByTheKeptTables) {
  const TDiffRun run = DiffRun(20261361, kDefaultSteps);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  SqliteOracle oracle;
  std::vector<TTableState> tables;
  for (int i = 1; i <= kTables; ++i) {
    tables.push_back(TTableState{"K" + std::to_string(i)});
    MakeBoth(tables.back(), pick, oracle, *directory_);
  }
  std::size_t mostKept = 0;
  for (int step = 0; step < run.Count; ++step) {
    TTableState& t = tables[static_cast<std::size_t>(pick.Pick(kTables))];
    // May be the same table as t; the join still works because the second one is read under the
    // name X.
    TTableState& u = tables[static_cast<std::size_t>(pick.Pick(kTables))];
    // About two steps in three write through this session, the rest through the other one.
    const bool here = pick.Pick(3) != 0;
    TDataDirectory& where = here ? *directory_ : *otherDirectory_;
    std::string sql;
    if (!t.Exists) {
      // Never executed: it only names the step in failure messages, as MakeBoth runs the real
      // statements.
      sql = "CREATE " + t.Name;
      MakeBoth(t, pick, oracle, where);
    } else if (pick.Pick(4) == 0) {
      // A join or an IN sub-query read here, against SQLite.
      sql = pick.Pick(2) == 0
                ? "SELECT " + t.Name + ".Id, X.B FROM " + t.Name + " JOIN " + u.Name + " X ON X.A = " +
                      t.Name + ".A WHERE " + t.Name + ".Id < " + std::to_string(pick.Between(1, 12))
                : "SELECT Id FROM " + t.Name + " WHERE A IN (SELECT A FROM " + u.Name + " WHERE B > " +
                      std::to_string(pick.Between(0, 50)) + ")";
      // SQLite would refuse the missing table, so the step is given up, along with its checks and
      // read-back. Nothing has changed since the last comparison.
      if (!u.Exists) continue;
      std::vector<TRow> ours;
      ASSERT_TRUE(SortedSelect(sql, ours)) << "step " << step;
      // The statements have no ORDER BY, so both sides are sorted before they are compared.
      ASSERT_EQ(ours, Sorted(oracle.Rows(sql))) << "step " << step << ": " << sql;
    } else if (pick.Pick(12) == 0) {
      sql = "DROP TABLE " + t.Name;
      ASSERT_NO_THROW((void)RunIn(where, sql)) << "step " << step;
      oracle.Exec(sql);
      t.Exists = false;
    } else {
      // Change has already updated t for a statement that hasn't run yet. That holds because a
      // failure below ends the test, so no later step works from a wrong state.
      const auto [ours, theirs] = Change(t, pick);
      sql = ours;
      std::int32_t affected = 0;
      try {
        affected = RunIn(where, ours);
        // The table goes back to its name within the same step, through the session that did not
        // rename it first. SQLite therefore needs no rename, and the read-back finds the name it
        // knows.
        if (ours.starts_with("RENAME")) {
          // Renamed away and back: both names pass through every path.
          (void)RunIn(here ? *otherDirectory_ : *directory_, "RENAME TABLE " + t.Name + "X TO " + t.Name);
        }
      } catch (const std::exception& error) {
        FAIL() << "step " << step << ": " << ours << ": " << error.what();
      }
      if (!theirs.empty()) {
        oracle.Exec(theirs);
        // Tested on our text and not on SQLite's: EMPTY TABLE is paired with a DELETE, but its
        // count is not compared.
        if (ours.starts_with("INSERT") || ours.starts_with("UPDATE") || ours.starts_with("DELETE")) {
          EXPECT_EQ(affected, oracle.Changes()) << "step " << step << ": " << ours;
        }
      }
    }
    directory_->CheckInvariants();
    otherDirectory_->CheckInvariants();
    // Taken before CompareAll, whose own reads would use every table again.
    mostKept = std::max(mostKept, directory_->KeptTables()->Count());
    CompareAll(tables, oracle, step, sql);
    if (HasFatalFailure()) return;
  }
  // Had no table ever been kept, all the comparisons could pass without testing what this run is
  // for.
  EXPECT_GT(mostKept, 0u) << "the session kept tables between statements";
  std::cout << "compared " << run.Count << " steps (seed " << run.Seed << ")\n";
}

// Each statement that needs a table alone runs while this session keeps
// the table, from this session and from another one, as if it were closed;
// the next read here sees what it left.
TEST_F(KeptTablesSqliteTest, StatementsThatNeedTheTableAloneRunWhileItIsKept) {
  struct TCase {
    const char* sql;
    const char* check;  // read here afterwards
    std::vector<TRow> rows;
  };
  // P starts each case with the rows (1, 5, 1) and (2, 6, 2) of Id, A, B and an index PB on B.
  // Dropping A thus leaves (1, 1) and (2, 2), and A = 6 finds Id 2.
  const std::vector<TCase> cases = {
      {"DROP TABLE P", "SELECT COUNT(*) FROM R", {{"0"}}},
      {"RENAME TABLE P TO Q", "SELECT A FROM Q", {{"5"}, {"6"}}},
      {"EMPTY TABLE P", "SELECT COUNT(*) FROM P", {{"0"}}},
      {"ALTER TABLE P ADD C INTEGER AT 3", "SELECT Id, A, C FROM P ORDER BY Id",
       {{"1", "5", std::nullopt}, {"2", "6", std::nullopt}}},
      {"ALTER TABLE P DROP A", "SELECT * FROM P ORDER BY Id", {{"1", "1"}, {"2", "2"}}},
      {"OPTIMIZE TABLE P NOBACKUP", "SELECT A FROM P", {{"5"}, {"6"}}},
      {"REPAIR TABLE P", "SELECT A FROM P", {{"5"}, {"6"}}},
      {"CREATE INDEX PA ON P (A)", "SELECT Id FROM P WHERE A = 6", {{"2"}}},
      {"DROP INDEX P.PB", "SELECT Id FROM P WHERE B = 1", {{"1"}}},
      {"CREATE TABLE P2 (Id INTEGER)", "SELECT A FROM P", {{"5"}, {"6"}}},
  };
  for (const bool fromHere : {true, false}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.sql) + (fromHere ? " (this session)" : " (another session)"));
      // The rename leaves Q behind and the CREATE TABLE case leaves P2, so all four names are
      // cleared to start each case alike. R is there to be read once P is gone.
      for (const char* name : {"P", "Q", "R", "P2"}) {
        if (directory_->TableExists(name, false, false)) (void)RunIn(*directory_, std::string("DROP TABLE ") + name);
      }
      (void)RunIn(*directory_, "CREATE TABLE R (Id INTEGER)");
      (void)RunIn(*directory_, "CREATE TABLE P (Id INTEGER, A INTEGER, B INTEGER, PRIMARY KEY (Id))");
      (void)RunIn(*directory_, "CREATE INDEX PB ON P (B)");
      (void)RunIn(*directory_, "INSERT INTO P (Id, A, B) VALUES (1, 5, 1)");
      (void)RunIn(*directory_, "INSERT INTO P (Id, A, B) VALUES (2, 6, 2)");
      (void)Select("SELECT * FROM P");
      // Without this the statement might meet a table that isn't kept, and the case would prove
      // nothing.
      ASSERT_TRUE(directory_->KeptTables()->Holds("P.dat"));
      try {
        (void)RunIn(fromHere ? *directory_ : *otherDirectory_, c.sql);
      } catch (const std::exception& error) {
        FAIL() << error.what();
      }
      // Picks out the DROP TABLE case by its check text. The std::string makes this a comparison
      // of characters and not of pointers.
      if (c.check == std::string("SELECT COUNT(*) FROM R")) {
        EXPECT_FALSE(directory_->TableExists("P", false, false));
      }
      std::vector<TRow> rows;
      ASSERT_TRUE(SortedSelect(c.check, rows));
      EXPECT_EQ(rows, Sorted(c.rows));
      directory_->CheckInvariants();
      otherDirectory_->CheckInvariants();
    }
  }
}

// A statement reads a kept table without opening its files again.
TEST_F(KeptTablesSqliteTest, AStatementOnAKeptTableOpensNoFile) {
  MakeTable("P", "A INTEGER", {{"1", "5"}, {"2", "6"}});
  (void)RunIn(*directory_, "UPDATE P SET A = A + 1 WHERE Id = 2");
  // The table must still be kept after the UPDATE, a write, for the count below to mean anything.
  ASSERT_TRUE(directory_->KeptTables()->Holds("P.dat"));
  // Read before the statement is prepared, so that files opened while preparing count as well as
  // those opened while executing.
  const std::uint64_t opens = platform::FileOpenCount();
  auto statement = Prepared("SELECT * FROM P", true);
  statement->ExecuteStatement({}, false);
  ASSERT_TRUE(statement->ResultIsLive());
  // Compared before the rows are read, so it covers preparing and executing only. The rows then
  // show the update, 6 + 1 = 7.
  EXPECT_EQ(platform::FileOpenCount(), opens);
  EXPECT_EQ(ReadResult(*statement).Rows, (std::vector<TRow>{{"1", "5"}, {"2", "7"}}));
}

}  // namespace
}  // namespace korvel::testing
