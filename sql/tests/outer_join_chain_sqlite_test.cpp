// A RIGHT OUTER JOIN after LEFT OUTER JOINs: "a LEFT JOIN b ... RIGHT JOIN
// c ON c.k = b.k" keeps every row of c, joined to the rows of the LEFT
// joins' result that match it. Random statements of that shape against
// SQLite's own RIGHT JOIN, and the one shape no join tree expresses (a
// RIGHT condition that could hold for a row of NULLs), which stays
// refused. Inner joins after LEFT ones, read left to right, and random
// chains mixing INNER, LEFT and RIGHT joins over four tables.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sql/tests/parameterised_statement.h"
#include "sql/tests/select_test_support.h"
#include "sql/tests/sqlite_oracle.h"

namespace korvel::testing {
namespace {

class OuterJoinChainTest : public ParameterisedFixture {
 protected:
  // Tables T1..T4 (Id, K, V, W): K and W in 0..5, V nullable.
  void MakeTables(TRandomPick& pick) {
    for (int t = 1; t <= 4; ++t) {
      const int count = pick.Between(4, 18);
      MakeBoth("T" + std::to_string(t), kJoinColumns, RandomJoinRows(pick, 1, count, 5, 20));
    }
  }

  // The same table in both engines: Id the primary key, then columns.
  void MakeBoth(const std::string& name, const std::string& columns, const std::vector<TRow>& rows) {
    MakeTable(name, columns, rows);
    oracle_.MakeTable(name, columns, rows);
  }

  std::vector<TRow> Ours(const std::string& sql) { return Sorted(Select(sql).Rows); }

  struct TTally {
    int NonEmpty = 0;
    int WithNulls = 0;
  };

  // run.Count statements of `make` (its stream seeded run.Seed + 1), each
  // with and without NOJOINOPTIMIZE, give SQLite's rows; then all of them
  // again once `index` has indexed the join columns, these also prepared with the
  // constants of their comparisons made parameters and run again with new
  // values. Counts the statements with rows, and those with a row that
  // `nulls` picks.
  void AgreeWithSqlite(const TDiffRun& run, const std::function<std::string(TRandomPick&)>& make,
                       const std::function<void()>& index, const std::function<bool(const TRow&)>& nulls,
                       TTally& tally) {
    for (int indexed = 0; indexed < 2; ++indexed) {
      // The same statements again, the join columns now indexed.
      if (indexed == 1) index();
      TRandomPick statements(run.Seed + 1);
      TRandomPick values(run.Seed + 2);
      for (int q = 0; q < run.Count; ++q) {
        const std::string sql = make(statements);
        const std::vector<TRow> theirs = Sorted(oracle_.Rows(sql));
        for (const std::string& suffix : {std::string(), std::string(" NOJOINOPTIMIZE")}) {
          std::vector<TRow> ours;
          ASSERT_TRUE(SortedSelect(sql + suffix, ours)) << "query " << q;
          ASSERT_EQ(ours, theirs) << "query " << q << (indexed ? " (indexed)" : "") << ": " << sql << suffix;
          if (indexed == 1) {
            ASSERT_TRUE(ExecutionsAgree(oracle_.Handle(), sql + suffix, sql, false, false, values, 3))
                << "query " << q;
          }
        }
        if (!theirs.empty()) ++tally.NonEmpty;
        tally.WithNulls += std::any_of(theirs.begin(), theirs.end(), nulls) ? 1 : 0;
      }
    }
  }

  SqliteOracle oracle_;
};

// T1 [INNER|LEFT] JOIN T2 [LEFT JOIN T3] RIGHT JOIN T4, each ON an
// equality with an earlier table (sometimes with a filter of the joined
// table), at least one LEFT join before the RIGHT one and no inner join
// after a LEFT one (MixedJoinChainsAgreeWithSqlite has those); the RIGHT
// condition an equality with any earlier table.
std::string MakeStatement(TRandomPick& pick) {
  const int before = pick.Between(2, 3);
  const auto key = [&](int table) { return "T" + std::to_string(table) + (pick.Pick(3) == 0 ? ".W" : ".K"); };
  std::string from = "T1";
  bool left = false;
  for (int t = 2; t <= before; ++t) {
    const bool thisLeft = left || t == before || pick.Pick(3) != 0;
    left = left || thisLeft;
    std::string on = key(t) + " = " + key(pick.Between(1, t - 1));
    if (pick.Pick(4) == 0) on += " AND T" + std::to_string(t) + ".V > " + std::to_string(pick.Between(0, 15));
    from += std::string(thisLeft ? " LEFT JOIN T" : " INNER JOIN T") + std::to_string(t) + " ON " + on;
  }
  std::string on = key(4) + " = " + key(pick.Between(1, before));
  if (pick.Pick(4) == 0) on += " AND T4.V >= " + std::to_string(pick.Between(0, 15));
  std::string sql = "SELECT T1.Id, T1.V, T2.Id, T2.V";
  if (before == 3) sql += ", T3.Id, T3.V";
  sql += ", T4.Id, T4.V FROM " + from + " RIGHT JOIN T4 ON " + on;
  switch (pick.Pick(4)) {
    case 0:
      sql += " WHERE T4.K >= " + std::to_string(pick.Between(0, 5));
      break;
    case 1:
      sql += " WHERE T" + std::to_string(pick.Between(1, before)) + ".V IS NULL";
      break;
    default:
      break;
  }
  return sql;
}

TEST_F(OuterJoinChainTest, RightJoinsAfterLeftJoinsAgreeWithSqlite) {
  const TDiffRun run = DiffRun(20261262, 60);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  MakeTables(pick);
  TTally tally;
  ASSERT_NO_FATAL_FAILURE(AgreeWithSqlite(
      run, MakeStatement,
      [&] {
        for (int t = 1; t <= 4; ++t) (void)Run("CREATE INDEX T" + std::to_string(t) + "K ON T" + std::to_string(t) + " (K)");
      },
      [](const TRow& row) { return !row[0]; }, tally));
  // The statements are not all empty, and rows of T4 that match nothing
  // stand on NULLs in many of them.
  EXPECT_GT(tally.NonEmpty, run.Count);
  EXPECT_GT(tally.WithNulls, run.Count / 2);
}

// Fixed cases over hand-made rows: a T4 row whose key no pair of the LEFT
// join's result has, a pair whose T2 side is NULL (it joins no T4 row),
// and the rows of a LEFT join beside the turned path.
TEST_F(OuterJoinChainTest, TheRowsOfEachShape) {
  MakeBoth("A", "K INTEGER", {{"1", "1"}, {"2", "2"}, {"3", "3"}});
  MakeBoth("B", "K INTEGER, J INTEGER", {{"1", "1", "10"}, {"2", "1", "20"}, {"3", "2", "30"}});
  MakeBoth("C", "J INTEGER", {{"1", "10"}, {"2", "30"}, {"3", "40"}});
  MakeBoth("D", "K INTEGER", {{"1", "1"}, {"2", "3"}});
  const auto row = [](std::initializer_list<const char*> values) {
    TRow out;
    for (const char* v : values) out.push_back(v == nullptr ? std::nullopt : std::optional<std::string>(v));
    return out;
  };
  struct TCase {
    std::string Sql;
    std::vector<TRow> Rows;  // sorted
  };
  const std::vector<TCase> cases = {
      // A 3 has no B: it joins no C. C 40 matches nothing.
      {"SELECT A.Id, B.Id, C.Id FROM A LEFT JOIN B ON B.K = A.K RIGHT JOIN C ON C.J = B.J",
       {row({nullptr, nullptr, "3"}), row({"1", "1", "1"}), row({"2", "3", "2"})}},
      // The RIGHT condition on the LEFT join's preserved side.
      {"SELECT A.Id, B.Id, D.Id FROM A LEFT JOIN B ON B.K = A.K RIGHT JOIN D ON D.K = A.K",
       {row({"1", "1", "1"}), row({"1", "2", "1"}), row({"3", nullptr, "2"})}},
      // A LEFT join hanging beside the turned path keeps its NULLs.
      {"SELECT A.Id, B.Id, D.Id, C.Id FROM A LEFT JOIN D ON D.K = A.K LEFT JOIN B ON B.K = A.K "
       "RIGHT JOIN C ON C.J = B.J",
       {row({nullptr, nullptr, nullptr, "3"}), row({"1", "1", "1", "1"}), row({"2", "3", nullptr, "2"})}},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Ours(c.Sql), c.Rows) << c.Sql;
    EXPECT_EQ(Sorted(oracle_.Rows(c.Sql)), c.Rows) << "SQLite: " << c.Sql;
  }
}

// An inner JOIN after a LEFT one, read left to right: the rows where the
// LEFT join found nothing stand on NULLs, and an inner JOIN whose
// condition reads such a table drops them; an owner row whose matches
// all fail the later join goes too. A later condition that could hold
// for a row of NULLs has no join tree and is refused.
TEST_F(OuterJoinChainTest, InnerJoinsAfterLeftJoinsDropTheirRowsOfNulls) {
  MakeBoth("A", "K INTEGER", {{"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}});
  MakeBoth("B", "K INTEGER, J INTEGER", {{"1", "1", "10"}, {"2", "1", "20"}, {"3", "2", "30"}, {"4", "4", "50"}});
  MakeBoth("C", "J INTEGER", {{"1", "10"}, {"2", "30"}, {"3", "40"}});
  MakeBoth("D", "J INTEGER", {{"1", "10"}, {"2", "50"}});
  const auto row = [](std::initializer_list<const char*> values) {
    TRow out;
    for (const char* v : values) out.push_back(v == nullptr ? std::nullopt : std::optional<std::string>(v));
    return out;
  };
  struct TCase {
    std::string Sql;
    std::vector<TRow> Rows;  // sorted
  };
  const std::vector<TCase> cases = {
      // A 3 has no B; A 4's only B (50) has no C: both go.
      {"SELECT A.Id, B.Id, C.Id FROM A LEFT JOIN B ON B.K = A.K INNER JOIN C ON C.J = B.J",
       {row({"1", "1", "1"}), row({"2", "3", "2"})}},
      // The same with INNER written out as JOIN, and the LEFT join's table
      // read through a second LEFT join before the inner one.
      {"SELECT A.Id, B.Id, D.Id, C.Id FROM A LEFT JOIN B ON B.K = A.K LEFT JOIN D ON D.J = B.J "
       "JOIN C ON C.J = B.J",
       {row({"1", "1", "1", "1"}), row({"2", "3", nullptr, "2"})}},
      // Inner over the LEFT join's table below a second LEFT link: D's
      // NULL rows go, and so do the A rows whose B rows all lack D.
      {"SELECT A.Id, B.Id, D.Id, C.Id FROM A LEFT JOIN B ON B.K = A.K LEFT JOIN D ON D.J = B.J "
       "JOIN C ON C.J = D.J",
       {row({"1", "1", "1", "1"})}},
      // An inner join over the preserved table keeps the LEFT join's NULLs.
      {"SELECT A.Id, B.Id, C.Id FROM A LEFT JOIN B ON B.K = A.K INNER JOIN C ON C.Id = A.Id",
       {row({"1", "1", "1"}), row({"1", "2", "1"}), row({"2", "3", "2"}), row({"3", nullptr, "3"})}},
      // An inner join written before the LEFT one stays beneath it.
      {"SELECT B.Id, C.Id, A.Id FROM B INNER JOIN C ON C.J = B.J LEFT JOIN A ON A.K = B.K",
       {row({"1", "1", "1"}), row({"3", "2", "2"})}},
      // A RIGHT join turned round is a LEFT one from its table: an inner
      // join over the tables it may leave on NULLs drops those rows.
      {"SELECT A.Id, B.Id, C.Id FROM A RIGHT JOIN C ON C.Id = A.Id INNER JOIN B ON B.K = A.K",
       {row({"1", "1", "1"}), row({"1", "2", "1"}), row({"2", "3", "2"})}},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Ours(c.Sql), c.Rows) << c.Sql;
    EXPECT_EQ(Sorted(oracle_.Rows(c.Sql)), c.Rows) << "SQLite: " << c.Sql;
  }
  try {
    (void)Ours("SELECT A.Id FROM A LEFT JOIN B ON B.K = A.K JOIN C ON C.J = B.J OR C.J = 40");
    ADD_FAILURE() << "an inner condition that holds for a row of NULLs was run";
  } catch (const EKORVELEngineError& error) {
    EXPECT_NE(std::string(error.what()).find("cannot be the target of an INNER JOIN"), std::string::npos)
        << error.what();
  }
}

// The join ordering tries the smallest inner table as driver (C) and gives
// it up when a link would read a table not yet positioned (D reads A,
// which C's turned link now joins after D): the tree turned back keeps
// each owner's links in their order, so that D, under A's later link to C,
// still finds B, which A's first link joins, positioned.
TEST_F(OuterJoinChainTest, ADriverTriedAndGivenUpLeavesTheLinksInTheirOrder) {
  // C alone has fewer rows than A.
  const auto rows = [](int count, int modulo, int second) {
    std::vector<TRow> out;
    for (int id = 1; id <= count; ++id) {
      TRow row{std::to_string(id), std::to_string(id % modulo)};
      if (second != 0) row.push_back(std::to_string(id % second));
      out.push_back(std::move(row));
    }
    return out;
  };
  MakeBoth("A", "K INTEGER, W INTEGER", rows(6, 4, 3));
  MakeBoth("B", "K INTEGER", rows(8, 3, 0));
  MakeBoth("C", "K INTEGER", rows(2, 3, 0));
  MakeBoth("D", "W INTEGER", rows(8, 4, 0));
  for (const char* index : {"CREATE INDEX BK ON B (K)", "CREATE INDEX CK ON C (K)", "CREATE INDEX DW ON D (W)"}) {
    (void)Run(index);
  }
  const std::string sql =
      "SELECT A.Id, B.Id, C.Id, D.Id FROM A JOIN B ON B.K = A.W JOIN C ON C.K = A.K "
      "JOIN D ON D.W = B.K AND D.W = C.K AND D.Id >= A.Id";
  const std::vector<TRow> theirs = Sorted(oracle_.Rows(sql));
  EXPECT_FALSE(theirs.empty());
  EXPECT_EQ(Ours(sql), theirs);
}

// Chains of three or four tables joined by INNER, LEFT and RIGHT JOINs in
// any mix, each ON an equality of the joined table's key with an earlier
// table's (sometimes also a filter of either table, or a second equality),
// WHERE sometimes testing any table's columns, NULLs standing in for
// missing rows and in V: the rows agree with SQLite's.
std::string MakeMixedStatement(TRandomPick& pick) {
  const int tables = pick.Between(3, 4);
  const auto key = [&](int table) { return "T" + std::to_string(table) + (pick.Pick(3) == 0 ? ".W" : ".K"); };
  const char* const kinds[] = {" JOIN T", " LEFT JOIN T", " RIGHT JOIN T", " INNER JOIN T", " LEFT OUTER JOIN T"};
  std::string from = "T1";
  std::string columns = "T1.Id, T1.V";
  for (int t = 2; t <= tables; ++t) {
    const int earlier = pick.Between(1, t - 1);
    std::string on = key(t) + " = " + key(earlier);
    switch (pick.Pick(6)) {
      case 0:
        on += " AND T" + std::to_string(t) + ".V > " + std::to_string(pick.Between(0, 15));
        break;
      case 1:
        on += " AND T" + std::to_string(earlier) + ".V < " + std::to_string(pick.Between(3, 20));
        break;
      case 2:
        if (t > 2) on += " AND " + key(t) + " = " + key(pick.Between(1, t - 1));
        break;
      default:
        break;
    }
    from += kinds[pick.Pick(5)] + std::to_string(t) + " ON " + on;
    columns += ", T" + std::to_string(t) + ".Id, T" + std::to_string(t) + ".V";
  }
  std::string sql = "SELECT " + columns + " FROM " + from;
  const std::string some = "T" + std::to_string(pick.Between(1, tables));
  switch (pick.Pick(6)) {
    case 0: sql += " WHERE " + some + ".V IS NULL"; break;
    case 1: sql += " WHERE " + some + ".K >= " + std::to_string(pick.Between(0, 5)); break;
    case 2: sql += " WHERE " + some + ".Id IS NOT NULL"; break;
    case 3: sql += " WHERE " + some + ".V > " + std::to_string(pick.Between(0, 15)); break;
    default: break;
  }
  return sql;
}

TEST_F(OuterJoinChainTest, MixedJoinChainsAgreeWithSqlite) {
  const TDiffRun run = DiffRun(20261562, 120);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  MakeTables(pick);
  TTally tally;
  ASSERT_NO_FATAL_FAILURE(AgreeWithSqlite(
      run, MakeMixedStatement,
      [&] {
        for (int t = 1; t <= 4; ++t) {
          (void)Run("CREATE INDEX T" + std::to_string(t) + "K ON T" + std::to_string(t) + " (K)");
          (void)Run("CREATE INDEX T" + std::to_string(t) + "W ON T" + std::to_string(t) + " (W)");
        }
      },
      [](const TRow& row) { return std::find(row.begin(), row.end(), std::nullopt) != row.end(); }, tally));
  EXPECT_GT(tally.NonEmpty, run.Count);
  EXPECT_GT(tally.WithNulls, run.Count / 2);
}

}  // namespace
}  // namespace korvel::testing
