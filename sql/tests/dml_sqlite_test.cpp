// Random sequences of INSERT (VALUES and SELECT), UPDATE and DELETE run in
// this engine and in SQLite on the same table, the tables compared after
// every step. The common subset: integer and text columns, NULLs only in
// B and only tested through IS [NOT] NULL, no empty text.
//
// KORVEL_SQL_DIFF_SEED replays a run (the seed is printed on failure);
// KORVEL_SQL_DIFF_QUERIES runs more steps than CI's default.

#include <iostream>

#include "sql/tests/parameterised_statement.h"
#include "sql/tests/sqlite_oracle.h"

namespace korvel::testing {
namespace {

constexpr int kDefaultSteps = 40;

class DmlSqliteTest : public SelectFixture {
 protected:
  std::string Word(TRandomPick& pick) {
    std::string word;
    const int length = pick.Between(1, 3);
    for (int i = 0; i < length; ++i) word += static_cast<char>('a' + pick.Pick(4));
    return word;
  }

  std::string Condition(TRandomPick& pick, int depth) {
    static const std::vector<std::string> ops{"=", "<>", "<", "<=", ">", ">="};
    if (depth > 0 && pick.Pick(3) == 0) {
      return "(" + Condition(pick, depth - 1) + (pick.Pick(2) == 0 ? " AND " : " OR ") +
             Condition(pick, depth - 1) + ")";
    }
    switch (pick.Pick(5)) {
      case 0: return "A " + pick.Of(ops) + " " + std::to_string(pick.Between(0, 30));
      case 1: return "(B IS NOT NULL AND B " + pick.Of(ops) + " " + std::to_string(pick.Between(-10, 40)) + ")";
      case 2: return std::string("B IS ") + (pick.Pick(2) == 0 ? "" : "NOT ") + "NULL";
      case 3: return "S " + pick.Of(ops) + " '" + Word(pick) + "'";
      default: return "Id " + pick.Of(ops) + " " + std::to_string(pick.Between(1, nextId_));
    }
  }

  std::string Value(TRandomPick& pick, bool nullable) {
    if (nullable && pick.Pick(5) == 0) return "NULL";
    return std::to_string(pick.Between(-10, 40));
  }

  std::string Step(TRandomPick& pick) {
    switch (pick.Pick(6)) {
      case 0:
      case 1: {
        const int id = nextId_++;
        return "INSERT INTO T (Id, A, B, S) VALUES (" + std::to_string(id) + ", " +
               std::to_string(pick.Between(0, 30)) + ", " + Value(pick, true) + ", '" + Word(pick) + "')";
      }
      case 2: {
        // New keys above every key so far (which doubles them: only while
        // they stay small).
        if (nextId_ > 100000) return "DELETE FROM T WHERE " + Condition(pick, 2);
        const int offset = nextId_;
        nextId_ += offset;
        return "INSERT INTO T (Id, A, B, S) SELECT Id + " + std::to_string(offset) +
               ", A, B, S FROM T WHERE " + Condition(pick, 1);
      }
      case 3:
        return "UPDATE T SET A = A + " + std::to_string(pick.Between(-5, 5)) + ", S = '" + Word(pick) +
               "' WHERE " + Condition(pick, 2);
      case 4:
        return "UPDATE T SET B = " + (pick.Pick(2) == 0 ? std::string("A * 2") : Value(pick, true)) +
               " WHERE " + Condition(pick, 2);
      default:
        return "DELETE FROM T WHERE " + Condition(pick, 2);
    }
  }

  // The first rows, in both engines.
  void LoadFirstRows(TRandomPick& pick, SqliteOracle& oracle) {
    oracle.Exec("CREATE TABLE T (Id INTEGER PRIMARY KEY, A INTEGER, B INTEGER, S VARCHAR(8))");
    (void)Run("CREATE TABLE T (Id INTEGER, A INTEGER, B INTEGER, S VARCHAR(8), PRIMARY KEY (Id))");
    (void)Run("CREATE INDEX TA ON T (A)");
    for (int i = 0; i < 20; ++i) {
      const std::string sql = "INSERT INTO T (Id, A, B, S) VALUES (" + std::to_string(nextId_++) + ", " +
                              std::to_string(pick.Between(0, 30)) + ", " + Value(pick, true) + ", '" +
                              Word(pick) + "')";
      oracle.Exec(sql);
      (void)Run(sql);
    }
  }

  int nextId_ = 1;
};

TEST_F(DmlSqliteTest, RandomChangeSequencesLeaveTheSameTableAsSqlite) {
  const TDiffRun run = DiffRun(20261343, kDefaultSteps);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  SqliteOracle oracle;
  LoadFirstRows(pick, oracle);
  int changed = 0;
  for (int step = 0; step < run.Count; ++step) {
    const std::string sql = Step(pick);
    std::int32_t affected = 0;
    try {
      affected = Run(sql)->RowsAffected();
    } catch (const std::exception& error) {
      FAIL() << "step " << step << ": " << sql << ": " << error.what();
    }
    oracle.Exec(sql);
    EXPECT_EQ(affected, oracle.Changes()) << "step " << step << ": " << sql;
    const std::vector<TRow> theirs = oracle.Rows("SELECT * FROM T ORDER BY Id");
    const std::vector<TRow> ours = Select("SELECT * FROM T ORDER BY Id").Rows;
    ASSERT_EQ(ours, theirs) << "step " << step << ": " << sql;
    if (affected > 0) ++changed;
  }
  EXPECT_GT(changed, run.Count / 3);
  std::cout << "compared " << run.Count << " steps (seed " << run.Seed << ")\n";
}

// The UPDATE and DELETE statements of a random sequence, the constants of
// their comparisons made parameters, each prepared once in both engines and
// executed three times, with its own values and then with new ones; the
// counts and the tables compared after every execution. (An INSERT runs
// once: run again it would repeat its keys.)
TEST_F(DmlSqliteTest, PreparedChangesLeaveTheSameTableAsSqliteOnEveryExecution) {
  const TDiffRun run = DiffRun(20261344, kDefaultSteps);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  TRandomPick values(run.Seed + 1);
  SqliteOracle oracle;
  LoadFirstRows(pick, oracle);
  for (int step = 0; step < run.Count; ++step) {
    const std::string sql = Step(pick);
    const TParameterised parameterised =
        sql.starts_with("INSERT") ? TParameterised{sql, {}} : Parameterise(sql);
    auto ours = std::make_unique<TQueryStatement>(*directory_);
    sqlite3_stmt* theirs = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(oracle.Handle(), parameterised.Sql.c_str(), -1, &theirs, nullptr), SQLITE_OK)
        << parameterised.Sql;
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> held(theirs, sqlite3_finalize);
    const int executions = parameterised.Values.empty() ? 1 : 3;
    for (int e = 0; e < executions; ++e) {
      const std::vector<TParamValue> bound =
          e == 0 ? parameterised.Values : NewParamValues(parameterised.Values, values);
      const std::string shown = parameterised.Sql + " with " + ShownValues(bound);
      try {
        if (e == 0) ours->PrepareStatement(parameterised.Sql);
        ours->ExecuteStatement(TOurParams(bound).Params(), false);
      } catch (const std::exception& error) {
        FAIL() << "step " << step << ", execution " << e << ": " << shown << ": " << error.what();
      }
      (void)TheirRows(theirs, bound);
      EXPECT_EQ(ours->RowsAffected(), oracle.Changes()) << "step " << step << ": " << shown;
      const std::vector<TRow> mine = Select("SELECT * FROM T ORDER BY Id").Rows;
      ASSERT_EQ(mine, oracle.Rows("SELECT * FROM T ORDER BY Id"))
          << "step " << step << ", execution " << e << ": " << shown;
    }
  }
}

}  // namespace
}  // namespace korvel::testing
