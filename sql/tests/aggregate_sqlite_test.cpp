// Random aggregates, GROUP BY with HAVING, DISTINCT and set operations run
// in this engine and in SQLite over the same rows, where the dialects
// agree: COUNT, SUM, MIN and MAX over integers and texts (AVG, STDDEV and
// RUNSUM have their own case tables), NULLs in one integer column, no
// empty text. INTERSECT ALL and EXCEPT ALL, which SQLite lacks, are asked
// of it with each row numbered among its equals (ROW_NUMBER), which makes
// the multiset rule a set rule. Results compare as ordered lists where
// ORDER BY fixes the order, else as multisets.
//
// KORVEL_SQL_DIFF_SEED replays a run (the seed is printed on failure);
// KORVEL_SQL_DIFF_QUERIES runs more statements than CI's default.

#include <algorithm>
#include <iostream>

#include "sql/tests/parameterised_statement.h"
#include "sql/tests/sqlite_oracle.h"

namespace korvel::testing {
namespace {

constexpr int kRows = 120;
constexpr int kDefaultQueries = 50;

class TAggregateMaker : public TRandomPick {
 public:
  using TRandomPick::TRandomPick;

  std::string Word() {
    std::string word;
    const int length = Between(1, 2);
    for (int i = 0; i < length; ++i) word += static_cast<char>('a' + Pick(4));
    return word;
  }

  std::string Comparison() {
    static const std::vector<std::string> ops{"=", "<>", "<", "<=", ">", ">="};
    switch (Pick(5)) {
      case 0: return "A " + Of(ops) + " " + std::to_string(Between(0, 20));
      // NULL against a number differs between the dialects: B is tested
      // only where it holds a value.
      case 1: return "(B IS NOT NULL AND B " + Of(ops) + " " + std::to_string(Between(-10, 30)) + ")";
      case 2: return "S " + Of(ops) + " '" + Word() + "'";
      case 3: return std::string("B IS ") + (Pick(2) == 0 ? "" : "NOT ") + "NULL";
      default: return "Id " + Of(ops) + " " + std::to_string(Between(1, kRows));
    }
  }

  std::string Condition(int depth) {
    if (depth <= 0 || Pick(2) == 0) return Comparison();
    return "(" + Condition(depth - 1) + (Pick(2) == 0 ? " AND " : " OR ") + Condition(depth - 1) + ")";
  }

  std::string Aggregate() {
    static const std::vector<std::string> items{
        "COUNT(*)", "COUNT(B)", "SUM(A)", "SUM(B)", "MIN(A)", "MAX(A)", "MIN(B)",
        "MAX(B)",   "MIN(S)",   "MAX(S)", "SUM(A + B)", "SUM(A * 2)", "MAX(A - B)"};
    return Of(items);
  }
};

class AggregateSqliteTest : public ParameterisedFixture {
 protected:
  using Rows = std::vector<TRow>;

  void LoadBothEngines(TAggregateMaker& maker) {
    oracle_.Exec("CREATE TABLE T (Id INTEGER PRIMARY KEY, A INTEGER, B INTEGER, S VARCHAR(8))");
    (void)Run("CREATE TABLE T (Id INTEGER, A INTEGER, B INTEGER, S VARCHAR(8), PRIMARY KEY (Id))");
    (void)Run("CREATE INDEX TA ON T (A)");
    Rows data;
    for (int id = 1; id <= kRows; ++id) {
      const bool nullB = maker.Pick(8) == 0;
      TRow row{std::to_string(id), std::to_string(maker.Between(0, 20)),
               nullB ? std::nullopt : std::optional<std::string>(std::to_string(maker.Between(-10, 30))),
               maker.Word()};
      oracle_.Exec("INSERT INTO T VALUES (" + *row[0] + ", " + *row[1] + ", " +
                   (row[2] ? *row[2] : std::string("NULL")) + ", '" + *row[3] + "')");
      data.push_back(std::move(row));
    }
    AppendRows("T", data);
  }

  // One statement in both dialects; ordered tells whether the order counts.
  struct TStatement {
    std::string Ours;
    std::string Theirs;
    bool Ordered = false;
  };

  TStatement MakeAggregateStatement(TAggregateMaker& maker) {
    TStatement s;
    const int aggregates = maker.Between(1, 3);
    std::vector<std::string> chosen;
    for (int i = 0; i < aggregates; ++i) chosen.push_back(maker.Aggregate());
    std::string list;
    for (const std::string& item : chosen) list += (list.empty() ? "" : ", ") + item;
    const std::string where = maker.Pick(3) == 0 ? "" : " WHERE " + maker.Condition(2);
    if (maker.Pick(3) == 0) {
      s.Ours = s.Theirs = "SELECT " + list + " FROM T" + where;
      return s;
    }
    // GROUP BY one or two columns shown first.
    static const std::vector<std::string> keys{"A", "S", "B"};
    std::vector<std::string> group{maker.Of(keys)};
    if (maker.Pick(3) == 0) {
      const std::string second = maker.Of(keys);
      if (second != group[0]) group.push_back(second);
    }
    std::string groupList;
    for (const std::string& key : group) groupList += (groupList.empty() ? "" : ", ") + key;
    s.Ours = "SELECT " + groupList + ", " + list + " FROM T" + where + " GROUP BY " + groupList;
    // HAVING on a numeric aggregate of the list that is never NULL (a text
    // against a number, and NULL against a number, compare differently in
    // the two dialects).
    const bool neverNull = chosen[0] == "COUNT(B)" || (chosen[0].find('B') == std::string::npos &&
                                                        chosen[0].find("(S)") == std::string::npos);
    if (neverNull && maker.Pick(2) == 0) {
      static const std::vector<std::string> ops{">", "<", ">=", "<>"};
      s.Ours += " HAVING " + chosen[0] + " " + maker.Of(ops) + " " + std::to_string(maker.Between(0, 40));
    }
    // A nullable key orders NULL differently in the two engines: ordered
    // compares need keys without NULLs.
    const bool nullableKey = std::find(group.begin(), group.end(), "B") != group.end();
    if (!nullableKey && maker.Pick(2) == 0) {
      std::string order;
      for (const std::string& key : group) order += (order.empty() ? "" : ", ") + key + (maker.Pick(2) == 0 ? " DESC" : "");
      s.Ours += " ORDER BY " + order;
      s.Ordered = true;
    }
    s.Theirs = s.Ours;
    return s;
  }

  TStatement MakeSetStatement(TAggregateMaker& maker) {
    static const std::vector<std::string> columnSets{"A", "S", "B", "A, S", "S, B"};
    static const std::vector<std::string> operations{"UNION",     "UNION ALL",     "INTERSECT",
                                                     "EXCEPT",    "INTERSECT ALL", "EXCEPT ALL"};
    const std::string columns = maker.Of(columnSets);
    const int blocks = maker.Between(2, 3);
    TStatement s;
    std::string theirs;
    std::vector<std::string> ops;
    std::vector<std::string> wheres;
    for (int b = 0; b < blocks; ++b) wheres.push_back(maker.Condition(1));
    for (int b = 1; b < blocks; ++b) ops.push_back(maker.Of(operations));
    // SQLite groups a chain the same way (left to right).
    s.Ours = "SELECT " + columns + " FROM T WHERE " + wheres[0];
    for (int b = 1; b < blocks; ++b) {
      s.Ours += " " + ops[static_cast<std::size_t>(b - 1)] + " SELECT " + columns + " FROM T WHERE " +
                wheres[static_cast<std::size_t>(b)];
    }
    // SQLite: only two blocks with an ALL form other than UNION ALL are
    // numbered; longer chains with them are left to the case table.
    const bool hasAllForm = std::any_of(ops.begin(), ops.end(), [](const std::string& op) {
      return op == "INTERSECT ALL" || op == "EXCEPT ALL";
    });
    if (hasAllForm && blocks == 2) {
      const std::string op = ops[0].substr(0, ops[0].find(' '));
      const auto numberedBlock = [&](const std::string& where) {
        return "SELECT " + columns + ", ROW_NUMBER() OVER (PARTITION BY " + columns +
               ") AS Rn FROM T WHERE " + where;
      };
      theirs = "SELECT " + columns + " FROM (" + numberedBlock(wheres[0]) + " " + op + " " +
               numberedBlock(wheres[1]) + ")";
    } else if (hasAllForm) {
      s.Ours.clear();
      return s;
    } else {
      theirs = s.Ours;
    }
    s.Theirs = theirs;
    return s;
  }

  // An aggregate statement, a set operation (empty when SQLite cannot be
  // asked it) or a DISTINCT.
  TStatement MakeStatement(TAggregateMaker& maker, bool& setOperation) {
    TStatement s;
    const int kind = maker.Pick(5);
    setOperation = kind == 3;
    if (kind <= 2) {
      s = MakeAggregateStatement(maker);
    } else if (kind == 3) {
      s = MakeSetStatement(maker);
    } else {
      // DISTINCT over a nullable column and an expression.
      const std::string where = maker.Condition(1);
      s.Ours = s.Theirs = "SELECT DISTINCT B, A - A FROM T WHERE " + where;
    }
    return s;
  }

  SqliteOracle oracle_;
};

TEST_F(AggregateSqliteTest, RandomAggregatesGroupsAndSetOperationsAgreeWithSqlite) {
  const TDiffRun run = DiffRun(20261243, kDefaultQueries);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TAggregateMaker maker(run.Seed);
  LoadBothEngines(maker);
  int compared = 0;
  int nonEmpty = 0;
  int setOperations = 0;
  for (int q = 0; q < run.Count; ++q) {
    bool setOperation = false;
    const TStatement s = MakeStatement(maker, setOperation);
    if (s.Ours.empty()) continue;
    if (setOperation) ++setOperations;
    Rows ours;
    try {
      ours = Select(s.Ours).Rows;
    } catch (const std::exception& error) {
      FAIL() << "query " << q << ": " << s.Ours << ": " << error.what();
    }
    Rows theirs = oracle_.Rows(s.Theirs);
    if (!s.Ordered) {
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
    }
    ++compared;
    if (!ours.empty()) ++nonEmpty;
    ASSERT_EQ(ours, theirs) << "query " << q << ": " << s.Ours << "\nSQLite: " << s.Theirs;
  }
  EXPECT_GT(nonEmpty, compared / 3);
  EXPECT_GT(setOperations, run.Count / 10);
  std::cout << "compared " << compared << " statements (seed " << run.Seed << ")\n";
}

// HAVING names a grouped column by its own name while the select list shows
// it under an alias, beside an aggregate of the same column: the name is
// the grouped value, never the aggregate's.
TEST_F(AggregateSqliteTest, HavingNamesAGroupedColumnByItsSourceNameUnderAnAlias) {
  TAggregateMaker maker(20261215);
  LoadBothEngines(maker);
  const char* const statements[] = {
      "SELECT A AS K, COUNT(*) AS N FROM T GROUP BY A HAVING A > 10",
      "SELECT SUM(A) AS X, A AS K FROM T GROUP BY A HAVING A > 2",
      "SELECT MAX(A) AS M, A AS K, COUNT(B) AS C FROM T GROUP BY A HAVING A < 7 AND COUNT(B) > 0",
      "SELECT MIN(S) AS Least, S AS W FROM T GROUP BY S HAVING S > 'b'",
      "SELECT COUNT(*) AS N, A AS K, B AS L FROM T GROUP BY A, B HAVING A = B",
  };
  int nonEmpty = 0;
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    Rows ours = Select(sql).Rows;
    Rows theirs = oracle_.Rows(sql);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
    nonEmpty += ours.empty() ? 0 : 1;
  }
  EXPECT_GT(nonEmpty, 3) << "the cases must keep rows to compare";
}

// Every statement of the random run, the constants of its comparisons
// (WHERE and HAVING) made parameters, prepared once in each engine and
// executed three times: with its own values, then twice with new ones.
TEST_F(AggregateSqliteTest, RandomAggregatesAgreeWithSqliteOnEveryExecutionOfAPreparedStatement) {
  const TDiffRun run = DiffRun(20261244, kDefaultQueries);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TAggregateMaker maker(run.Seed);
  LoadBothEngines(maker);
  TRandomPick values(run.Seed + 1);
  for (int q = 0; q < run.Count; ++q) {
    bool setOperation = false;
    const TStatement s = MakeStatement(maker, setOperation);
    if (s.Ours.empty()) continue;
    ASSERT_TRUE(ExecutionsAgree(oracle_.Handle(), s.Ours, s.Theirs, false, s.Ordered, values, 3))
        << "query " << q;
  }
}

}  // namespace
}  // namespace korvel::testing
