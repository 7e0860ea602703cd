// "column IN (SELECT ...)" read by one seek per nested value: random
// statements over tables whose keys are unique, compound, duplicated or
// descending, with nested values of every number type (NULLs, fractions,
// values out of the column's range), give SQLite's rows (NULL meeting
// NULL, as it does here); and the same rows
// in the same order, also cut short by a row limit, as the filter path that
// answers the condition when anything else is in the WHERE.

#include <algorithm>

#include "sql/select_key_set.h"
#include "sql/tests/sqlite_oracle.h"

namespace korvel::testing {
namespace {

using Rows = std::vector<TRow>;

Rows SortedRows(Rows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::string Cell(const std::optional<std::string>& value) { return value.value_or("NULL"); }

class KeySetTest : public SelectFixture {
 protected:
  // Both sides get the same table and rows.
  void Make(const std::string& ours, const std::string& theirs, const std::string& name, const Rows& rows) {
    (void)Run(ours);
    oracle_.Exec(theirs);
    AppendRows(name, rows);
    for (const TRow& row : rows) {
      std::string values;
      for (const auto& cell : row) values += (values.empty() ? "" : ", ") + Cell(cell);
      oracle_.Exec("INSERT INTO " + name + " VALUES (" + values + ")");
    }
  }

  void SetUp() override {
    TRandomPick pick(4545);
    const auto maybe = [&](int low, int high) -> std::optional<std::string> {
      if (pick.Pick(7) == 0) return std::nullopt;
      return std::to_string(pick.Between(low, high));
    };
    Rows s;
    Rows p;
    for (int id = 1; id <= 48; ++id) {
      // A repeats often; B and D a little.
      s.push_back({std::to_string(id), maybe(0, 9), maybe(-3, 20), maybe(0, 30), maybe(0, 30)});
      p.push_back({std::to_string(id / 3), std::to_string(id % 3), maybe(0, 9)});
    }
    Make("CREATE TABLE S (Id INTEGER, A INTEGER, B SMALLINT, C INTEGER, D INTEGER, PRIMARY KEY (Id))",
         "CREATE TABLE S (Id INTEGER PRIMARY KEY, A INTEGER, B SMALLINT, C INTEGER, D INTEGER)", "S", s);
    (void)Run("CREATE INDEX ByA ON S (A)");
    (void)Run("CREATE INDEX ByB ON S (B, Id)");
    (void)Run("CREATE INDEX ByD ON S (D DESC)");
    // A key of two fields: its first is sought as a prefix.
    Make("CREATE TABLE P (X INTEGER, Y INTEGER, Z INTEGER, PRIMARY KEY (X, Y))",
         "CREATE TABLE P (X INTEGER, Y INTEGER, Z INTEGER, PRIMARY KEY (X, Y))", "P", p);
    // A descending key gives no ascending walk.
    Rows q;
    for (std::size_t i = 0; i < 20; ++i) q.push_back({s[i][0], s[i][1]});
    Make("CREATE TABLE Q (Id INTEGER, A INTEGER, PRIMARY KEY (Id DESC))",
         "CREATE TABLE Q (Id INTEGER PRIMARY KEY, A INTEGER)", "Q", q);
    // The nested values: every number type, fractions, NULLs, values past
    // SMALLINT and INTEGER.
    Rows v;
    for (int id = 1; id <= 16; ++id) {
      const std::optional<std::string> n = maybe(-2, 50);
      const std::string fraction = std::to_string(pick.Between(-2, 20)) + (pick.Pick(3) == 0 ? ".5" : ".0");
      const std::string large = pick.Pick(5) == 0 ? "5000000000" : std::to_string(pick.Between(0, 40));
      v.push_back({std::to_string(id), n, maybe(-3, 20), fraction, large});
    }
    Make("CREATE TABLE V (Id INTEGER, N INTEGER, W SMALLINT, F FLOAT, L LARGEINT, PRIMARY KEY (Id))",
         "CREATE TABLE V (Id INTEGER PRIMARY KEY, N INTEGER, W SMALLINT, F REAL, L INTEGER)", "V", v);
  }

  // Runs the statement (with a row limit when limit >= 0); whether the
  // rows were sought by the nested values.
  Rows Ours(const std::string& sql, std::int32_t limit, bool& sought) {
    auto statement = Prepared(sql);
    statement->SetMaxRowCount(limit);
    statement->ExecuteStatement({}, false);
    TSelectRun& run = *statement->Query()->selectRun;
    run.CheckInvariants();
    TSelectSource& source = run.Sources.front();
    sought = source.KeySet != nullptr;
    if (sought) source.KeySet->CheckInvariants(*source.Cursor);
    return ReadResult(*statement).Rows;
  }

  SqliteOracle oracle_;
};

TEST_F(KeySetTest, SoughtRowsAreTheFilteredRowsInTheirOrder) {
  struct TTable {
    std::string Name;
    std::string Select;
    std::vector<std::string> Columns;
    std::string Order;  // "", an ORDER BY an index serves, or TOP
    std::string Key;    // the column that leads the walk's index ("" none)
  };
  const std::vector<TTable> tables = {
      {"S", "Id, A, B", {"Id", "A", "B", "C", "D"}, "", "Id"},
      {"S", "B, Id, C", {"Id", "A", "B", "D"}, " ORDER BY B", "B"},
      {"S", "A, D", {"Id", "A", "D"}, " ORDER BY A", "A"},
      {"S", "C", {"Id", "A", "C"}, "", "Id"},
      {"P", "X, Y, Z", {"X", "Y", "Z"}, "", "X"},
      {"P", "Z", {"X", "Y", "Z"}, "", "X"},
      {"Q", "Id, A", {"Id", "A"}, "", ""},
      {"S", "DISTINCT A", {"Id", "A", "C"}, "", "Id"},
      // The first rows by the result's order (SQLite: ORDER BY Id LIMIT 3).
      {"S", "Id, D", {"Id", "D"}, " TOP 3", "Id"},
  };
  const std::vector<std::string> nested = {"N", "W", "F", "L", "N + 1", "Id"};
  const std::vector<std::string> nestedWhere = {"", " WHERE N IS NOT NULL", " WHERE W IS NOT NULL AND Id > 4",
                                                " WHERE Id < 6", " WHERE N > 100"};
  const TDiffRun run = DiffRun(45, 30);
  TRandomPick pick(run.Seed);
  int sought = 0;
  for (int i = 0; i < run.Count; ++i) {
    const TTable& table = pick.Of(tables);
    const std::string column = pick.Of(table.Columns);
    const std::string value = pick.Of(nested);
    const std::string where = pick.Of(nestedWhere);
    const std::string condition = column + " IN (SELECT " + value + " FROM V" + where + ")";
    const std::string sql = "SELECT " + table.Select + " FROM " + table.Name + " WHERE " + condition;
    const std::int32_t limit = pick.Pick(3) == 0 ? pick.Between(0, 4) : -1;
    SCOPED_TRACE(sql + table.Order + " limit " + std::to_string(limit));
    bool byKeys = false;
    const Rows got = Ours(sql + table.Order, -1, byKeys);
    // Here NULL meets NULL: a NULL column value is among nested values
    // that hold a NULL.
    const std::string w = where.empty() ? " WHERE 1 = 1" : where;
    const bool top = table.Order == " TOP 3";
    const std::string theirs = "SELECT " + table.Select + " FROM " + table.Name + " WHERE " +
                               condition + " OR (" + column + " IS NULL AND EXISTS (SELECT 1 FROM V" + w + " AND " +
                               value + " IS NULL))" + (top ? " ORDER BY Id LIMIT 3" : "");
    EXPECT_EQ(SortedRows(got), SortedRows(oracle_.Rows(theirs)));
    // Anything more in the WHERE takes the filter path: the same rows, in
    // the same order, also when a row limit ends the walk early.
    bool filtered = true;
    const std::string other = "SELECT " + table.Select + " FROM " + table.Name + " WHERE (" + condition +
                              ") AND " + table.Columns.front() + " = " + table.Columns.front() + table.Order;
    const Rows viaFilter = Ours(other, limit, filtered);
    EXPECT_FALSE(filtered);
    bool limitedByKeys = false;
    EXPECT_EQ(Ours(sql + table.Order, limit, limitedByKeys), viaFilter);
    EXPECT_EQ(limitedByKeys, byKeys);
    // Sought exactly when the column leads the walk's ascending index and
    // the nested values are numbers without NULL, one of them one the
    // column can hold.
    const bool nulls = oracle_.Rows("SELECT COUNT(*) FROM V" + w + " AND " + value + " IS NULL")[0][0] != "0";
    const std::string range = column == "B" ? "-32768 AND 32767" : "-2147483648 AND 2147483647";
    const bool held = oracle_.Rows("SELECT COUNT(*) FROM V" + w + " AND " + value + " = CAST(" + value +
                                   " AS INTEGER) AND " + value + " BETWEEN " + range)[0][0] != "0";
    EXPECT_EQ(byKeys, column == table.Key && !nulls && held);
    sought += byKeys ? 1 : 0;
  }
  // The draw reaches the seeks (not a count of cases: a seed that never
  // seeks would test nothing new).
  EXPECT_GT(sought, 0);
}

// Which statements seek: the column must lead the ascending index the rows
// are read in, and the nested values must be numbers without NULL.
TEST_F(KeySetTest, OnlyALeadingAscendingKeyIsSought) {
  struct TCase {
    std::string Sql;
    bool Sought;
  };
  const std::vector<TCase> cases = {
      {"SELECT Id, A FROM S WHERE Id IN (SELECT Id FROM V)", true},
      {"SELECT X, Y FROM P WHERE X IN (SELECT Id FROM V)", true},
      {"SELECT A, Id FROM S WHERE A IN (SELECT Id FROM V) ORDER BY A", true},
      // Descending: ascending values would walk it backwards.
      {"SELECT Id, A FROM Q WHERE Id IN (SELECT Id FROM V)", false},
      {"SELECT D, Id FROM S WHERE D IN (SELECT Id FROM V) ORDER BY D", false},
      // Not the index the rows are read in, or not its first field.
      {"SELECT Id, A FROM S WHERE A IN (SELECT Id FROM V)", false},
      {"SELECT Y, X FROM P WHERE Y IN (SELECT Id FROM V)", false},
      // A NULL among the values; no values.
      {"SELECT Id FROM S WHERE Id IN (SELECT N FROM V)", false},
      {"SELECT Id FROM S WHERE Id IN (SELECT Id FROM V WHERE Id > 100)", false},
  };
  (void)Run("INSERT INTO V VALUES (99, NULL, 1, 1.0, 1)");
  oracle_.Exec("INSERT INTO V VALUES (99, NULL, 1, 1.0, 1)");
  for (const TCase& c : cases) {
    bool sought = false;
    const Rows ours = Ours(c.Sql, -1, sought);
    EXPECT_EQ(sought, c.Sought) << c.Sql;
    const std::size_t order = c.Sql.find(" ORDER BY ");
    const std::string plain = order == std::string::npos ? c.Sql : c.Sql.substr(0, order);
    EXPECT_EQ(SortedRows(ours), SortedRows(oracle_.Rows(plain))) << c.Sql;
  }
}

// The plan words a sought key set as it words the filter it replaces: the
// condition as written, rated with its keys.
TEST_F(KeySetTest, ThePlanRatesTheKeySetAsItsFilter) {
  const auto rated = [&](const std::string& sql) {
    auto statement = Prepared(sql);
    statement->ExecuteStatement({}, true);
    for (const std::string& line : statement->Plan()) {
      if (line.find(" covers ") != std::string::npos) return line;
    }
    return std::string();
  };
  (void)Run("DELETE FROM V");
  (void)Run("INSERT INTO V VALUES (1, 3, 1, 1.0, 1)");
  (void)Run("INSERT INTO V VALUES (2, 7, 1, 1.0, 1)");
  (void)Run("INSERT INTO V VALUES (3, 99, 1, 1.0, 1)");
  const std::string sought = rated("SELECT Id, A FROM S WHERE Id IN (SELECT N FROM V)");
  // Ordered by A: the primary key no longer leads the walk, a filter answers.
  const std::string filtered = rated("SELECT Id, A FROM S WHERE Id IN (SELECT N FROM V) ORDER BY A");
  EXPECT_NE(sought.find("covers 2 rows or index keys"), std::string::npos) << sought;
  EXPECT_EQ(sought, filtered);
}

}  // namespace
}  // namespace korvel::testing
