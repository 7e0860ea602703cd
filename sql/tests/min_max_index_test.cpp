// MIN and MAX of one column alone in the select list, which an index on
// the column answers from its first non-NULL key: the answers must be the
// ones a scan gives, checked against SQLite over the same rows. The table
// has an ascending index (A), a descending one (B), a case-insensitive one
// that must not answer a case-sensitive MIN (S), an index whose first field
// is the column (C, A), and a column with no index (D) for reference. NULLs
// sit at both ends of the orders, and WHERE clauses (held by the cursor's
// filters) leave out the extremes.

#include <iostream>

#include "sql/tests/sqlite_oracle.h"

namespace korvel::testing {
namespace {

constexpr int kRows = 90;
constexpr int kQueries = 60;

class MinMaxIndexTest : public SelectFixture {
 protected:
  void MakeTables(TRandomPick& pick) {
    const std::string columns = "A INTEGER, B INTEGER, S VARCHAR(6), C VARCHAR(6), D INTEGER";
    oracle_.Exec("CREATE TABLE T (Id INTEGER PRIMARY KEY, " + columns + ")");
    (void)Run("CREATE TABLE T (Id INTEGER, " + columns + ", PRIMARY KEY (Id))");
    (void)Run("CREATE INDEX TA ON T (A)");
    (void)Run("CREATE INDEX TB ON T (B DESC)");
    (void)Run("CREATE NOCASE INDEX TS ON T (S)");
    (void)Run("CREATE INDEX TC ON T (C, A)");
    std::vector<TRow> rows;
    for (int id = 1; id <= kRows; ++id) {
      TRow row{std::to_string(id)};
      for (int c = 0; c < 5; ++c) {
        const bool text = c == 2 || c == 3;
        if (pick.Pick(5) == 0) {
          row.push_back(std::nullopt);
        } else if (text) {
          std::string word;
          for (int i = pick.Between(1, 3); i > 0; --i) word += "aBcDxY"[pick.Pick(6)];
          row.push_back(word);
        } else {
          row.push_back(std::to_string(pick.Between(-40, 40)));
        }
      }
      std::string values;
      for (std::size_t c = 0; c < row.size(); ++c) {
        const bool text = c == 3 || c == 4;
        values += (c == 0 ? "" : ", ") +
                  (row[c] ? (text ? "'" + *row[c] + "'" : *row[c]) : std::string("NULL"));
      }
      oracle_.Exec("INSERT INTO T VALUES (" + values + ")");
      rows.push_back(std::move(row));
    }
    AppendRows("T", rows);
  }

  std::vector<TRow> Ours(const std::string& sql) {
    try {
      return Select(sql).Rows;
    } catch (const std::exception& error) {
      ADD_FAILURE() << sql << ": " << error.what();
      return {};
    }
  }

  SqliteOracle oracle_;
};

TEST_F(MinMaxIndexTest, AnIndexGivesTheSameExtremesAsAScan) {
  const TDiffRun run = DiffRun(20261213, kQueries);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  MakeTables(pick);
  static const std::vector<std::string> columns{"A", "B", "S", "C", "D"};
  static const std::vector<std::string> ops{"=", "<>", "<", "<=", ">", ">="};
  for (int q = 0; q < run.Count; ++q) {
    std::string sql = std::string(pick.Pick(2) == 0 ? "SELECT MIN(" : "SELECT MAX(") +
                      pick.Of(columns) + ") FROM T";
    switch (pick.Pick(4)) {
      case 0: break;
      case 1: sql += " WHERE Id " + pick.Of(ops) + " " + std::to_string(pick.Between(1, kRows)); break;
      case 2: sql += " WHERE A IS NOT NULL AND A " + pick.Of(ops) + " " + std::to_string(pick.Between(-40, 40)); break;
      default: sql += " WHERE Id > " + std::to_string(kRows); break;  // no row at all
    }
    ASSERT_EQ(Ours(sql), oracle_.Rows(sql)) << "query " << q << ": " << sql;
  }
}

TEST_F(MinMaxIndexTest, NullsAtTheEndsAreSteppedOver) {
  oracle_.Exec("CREATE TABLE U (Id INTEGER PRIMARY KEY, A INTEGER, B INTEGER)");
  (void)Run("CREATE TABLE U (Id INTEGER, A INTEGER, B INTEGER, PRIMARY KEY (Id))");
  (void)Run("CREATE INDEX UA ON U (A)");
  (void)Run("CREATE INDEX UB ON U (B DESC)");
  const std::vector<TRow> rows{{"1", std::nullopt, std::nullopt},
                               {"2", "5", std::nullopt},
                               {"3", std::nullopt, "7"},
                               {"4", "-2", std::nullopt}};
  AppendRows("U", rows);
  struct Case {
    std::string Sql;
    std::optional<std::string> Want;
  };
  const std::vector<Case> cases{
      {"SELECT MIN(A) FROM U", "-2"},
      {"SELECT MAX(A) FROM U", "5"},
      {"SELECT MIN(B) FROM U", "7"},
      {"SELECT MAX(B) FROM U", "7"},
      {"SELECT MIN(A) FROM U WHERE Id < 2", std::nullopt},
      {"SELECT MAX(B) FROM U WHERE Id <> 3", std::nullopt},
      {"SELECT MAX(A) FROM U WHERE Id >= 3", "-2"},
  };
  for (const Case& c : cases) {
    const std::vector<TRow> got = Ours(c.Sql);
    ASSERT_EQ(got.size(), 1u) << c.Sql;
    ASSERT_EQ(got[0].size(), 1u) << c.Sql;
    EXPECT_EQ(got[0][0], c.Want) << c.Sql;
  }
}

}  // namespace
}  // namespace korvel::testing
