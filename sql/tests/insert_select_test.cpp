// INSERT ... SELECT takes its rows straight from the source into the
// target when the walk of the source gives them in the order its result
// table would: the target then holds exactly what the way through a result
// table leaves (the same rows, RecordIDs and auto-increment values), and
// the statement opens no file but its source's and its target's. The way
// through a result table is the one taken while a progress callback
// watches (its percentages count the rows of the made result), so the two
// are compared in one process.

#include <string>
#include <vector>

#include "platform/file_counts.h"
#include "sql/tests/select_test_support.h"

namespace korvel::testing {
namespace {

using platform::FileOpenCount;

class InsertSelectTest : public SelectFixture {
 protected:
  InsertSelectTest() {
    (void)Run("CREATE TABLE S (Id INTEGER, A INTEGER, Name VARCHAR(12), F FLOAT, Body MEMO, "
              "PRIMARY KEY (Id))");
    (void)Run("CREATE INDEX SA ON S (A)");
    std::vector<TRow> rows;
    for (int id = 1; id <= 60; ++id) {
      // Ids out of order, repeated A values, some NULLs.
      const int key = (id * 37) % 61;
      rows.push_back({std::to_string(key), std::to_string(key % 9),
                      key % 11 == 0 ? std::nullopt : std::optional<std::string>("name" + std::to_string(key)),
                      std::to_string(key) + ".25", std::nullopt});
    }
    AppendRows("S", rows);
    (void)Run("UPDATE S SET Body = Name WHERE A > 2");
    (void)Select("SELECT * FROM S");
  }

  // The target made anew: no primary key, so a plain SELECT * reads it in
  // RecordID order; an auto-increment column numbers the rows as written.
  void MakeTarget() {
    (void)Run("DROP TABLE IF EXISTS T");
    (void)Run("CREATE TABLE T (N AUTOINC, Id INTEGER, A INTEGER, Name VARCHAR(6), F FLOAT, Body MEMO)");
  }

  struct TRun {
    std::vector<TRow> Rows;
    std::int32_t Affected = 0;
    std::uint64_t Opens = 0;
  };

  TRun Insert(const std::string& sql, bool watched) {
    MakeTarget();
    (void)Select("SELECT * FROM T");
    auto statement = Prepared(sql);
    if (watched) statement->SetQueryProgressCallback(nullptr, [](void*, int, bool&) {});
    TRun run;
    const std::uint64_t before = FileOpenCount();
    statement->ExecuteStatement({}, false);
    run.Opens = FileOpenCount() - before;
    run.Affected = statement->RowsAffected();
    statement.reset();
    run.Rows = Select("SELECT * FROM T").Rows;
    return run;
  }
};

struct TInsertCase {
  const char* Sql;
  // Whether the rows go straight to the target.
  bool Straight;
};

TEST_F(InsertSelectTest, RowsGoStraightToTheTargetAsTheyWouldThroughAResult) {
  const std::vector<TInsertCase> cases = {
      {"INSERT INTO T (Id, A, Name, F, Body) SELECT * FROM S", true},
      {"INSERT INTO T (Id, A) SELECT Id, A * 2 FROM S WHERE A >= 3", true},
      {"INSERT INTO T (Id, Name, F) SELECT Id, UPPER(Name), F / 2 FROM S WHERE Id < 30", true},
      // Texts longer than the target's column are cut there alike.
      {"INSERT INTO T (Id, Name, Body) SELECT Id, Name + Name, Name + '.' FROM S", true},
      {"INSERT INTO T (Id, Name, F) SELECT Id + 100, UPPER(Name), F / 2 FROM S WHERE Id < 30",
       false},
      {"INSERT INTO T (A, Id) SELECT A, Id FROM S WHERE Id BETWEEN 10 AND 20", true},
      {"INSERT INTO T (Id, A) SELECT Id, A FROM S WHERE A = 4", true},
      // Read in the ORDER BY index; TOP ends the walk.
      {"INSERT INTO T (Id, A) SELECT Id, A FROM S ORDER BY A", true},
      {"INSERT INTO T (Id, A) SELECT Id, A FROM S ORDER BY A TOP 7", true},
      // The result orders these otherwise than a walk: through the result.
      {"INSERT INTO T (A, Name) SELECT A, Name FROM S", false},
      {"INSERT INTO T (Id, A) SELECT Id, A FROM S ORDER BY Id DESC", false},
      {"INSERT INTO T (Id, A) SELECT Id, A FROM S TOP 5", false},
      {"INSERT INTO T (Id, F) SELECT Id, F FROM S ORDER BY F", false},
      {"INSERT INTO T (A) SELECT DISTINCT A FROM S", false},
      {"INSERT INTO T (A, Id) SELECT A, COUNT(*) FROM S GROUP BY A", false},
      {"INSERT INTO T (Id) SELECT Id FROM S WHERE A IN (SELECT A FROM S WHERE Id < 5)", false},
  };
  for (const TInsertCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    const TRun straight = Insert(c.Sql, false);
    const TRun through = Insert(c.Sql, true);
    EXPECT_EQ(straight.Rows, through.Rows);
    EXPECT_EQ(straight.Affected, through.Affected);
    EXPECT_EQ(straight.Affected, static_cast<std::int32_t>(straight.Rows.size()));
    EXPECT_FALSE(straight.Rows.empty());
    // A result table is two or three files of its own.
    if (c.Straight) {
      EXPECT_LE(straight.Opens + 2, through.Opens);
    } else {
      EXPECT_EQ(straight.Opens, through.Opens);
    }
  }
}

// A SELECT over the target itself reads a result made before the first
// append: it never meets the rows it writes.
TEST_F(InsertSelectTest, ASelectOverTheTargetReadsTheRowsOfBefore) {
  MakeTarget();
  (void)Run("INSERT INTO T (Id, A) SELECT Id, A FROM S");
  auto statement = Prepared("INSERT INTO T (Id, A) SELECT Id + 1000, A FROM T");
  statement->ExecuteStatement({}, false);
  EXPECT_EQ(statement->RowsAffected(), 60);
  EXPECT_EQ(Select("SELECT COUNT(*) FROM T").Rows, (std::vector<TRow>{{"120"}}));
}

// A value the target column cannot take stops the statement, and its own
// transaction leaves nothing of it.
TEST_F(InsertSelectTest, AFailedRowLeavesNothingOfTheStatement) {
  (void)Run("CREATE TABLE K (Id INTEGER, A INTEGER, PRIMARY KEY (Id))");
  (void)Run("INSERT INTO K VALUES (500, 0)");
  // The rows before the one whose name is not a number were written.
  EXPECT_NE(RunError("INSERT INTO K (Id, A) SELECT Id, CASE WHEN Id < 40 THEN '7' ELSE Name END FROM S"), "");
  EXPECT_EQ(Select("SELECT * FROM K").Rows, (std::vector<TRow>{{"500", "0"}}));
}

}  // namespace
}  // namespace korvel::testing
