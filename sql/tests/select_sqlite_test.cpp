// Random single-table SELECTs run in this engine and in SQLite over the
// same random rows, in the part of the two dialects where they agree: no
// NULL or empty text in the data, no division, TOP written as LIMIT and
// only behind an ORDER BY that fixes the order (the key "Id" ends every
// ORDER BY; DISTINCT statements order by all their columns). Results with
// ORDER BY compare as ordered lists, others as multisets. Half of the
// statements ask for a live result. A quarter of the conditions are one
// comparison of an indexed column, the kind a key range answers whole.
//
// KORVEL_SQL_DIFF_SEED replays a run (the seed is printed on failure);
// KORVEL_SQL_DIFF_QUERIES runs more statements than CI's default.

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>

#include "foundation/native_value.h"
#include "sql/tests/parameterised_statement.h"
#include "sql/tests/select_test_support.h"
#include "sql/tests/sqlite_oracle.h"

namespace korvel::testing {
namespace {

constexpr int kRows = 150;
constexpr int kDefaultQueries = 200;

struct TText {
  std::string Ours;
  std::string Theirs;
};

class TQueryMaker {
 public:
  explicit TQueryMaker(std::uint64_t seed) : random_(seed) {}

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::string Word() {
    std::string word;
    const int length = Between(1, 3);
    for (int i = 0; i < length; ++i) word += static_cast<char>('a' + Pick(4));
    return word;
  }

  TText Same(const std::string& text) { return {text, text}; }

  // A numeric operand: a column or a small constant.
  TText Number() {
    static const char* columns[] = {"Id", "A", "B"};
    if (Pick(4) == 0) return Same(std::to_string(Between(-20, 60)));
    return Same(columns[Pick(3)]);
  }

  TText Comparison() {
    static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
    const std::string op = ops[Pick(6)];
    switch (Pick(9)) {
      case 0: {
        const TText left = Number();
        const TText right = Number();
        return {left.Ours + " " + op + " " + right.Ours, left.Theirs + " " + op + " " + right.Theirs};
      }
      case 1: {
        const std::string w = "'" + Word() + "'";
        return Same("S " + op + " " + w);
      }
      case 2: {
        const int low = Between(-10, 40);
        const std::string text = (Pick(2) == 0 ? "A" : "B") + std::string(Pick(3) == 0 ? " NOT" : "") +
                                 " BETWEEN " + std::to_string(low) + " AND " +
                                 std::to_string(low + Between(0, 20));
        return Same(text);
      }
      case 3: {
        std::string list;
        const int count = Between(1, 4);
        for (int i = 0; i < count; ++i) list += (i > 0 ? ", " : "") + std::to_string(Between(0, 40));
        return Same(std::string(Pick(2) == 0 ? "A" : "Id") + (Pick(3) == 0 ? " NOT" : "") +
                    " IN (" + list + ")");
      }
      case 4: {
        std::string list;
        const int count = Between(1, 3);
        for (int i = 0; i < count; ++i) list += (i > 0 ? ", " : "") + ("'" + Word() + "'");
        return Same("S IN (" + list + ")");
      }
      case 5: {
        static const char* patterns[] = {"a%", "%b", "%c%", "_a%", "b_", "%", "d"};
        return Same(std::string("S ") + (Pick(4) == 0 ? "NOT " : "") + "LIKE '" + patterns[Pick(7)] +
                    "'");
      }
      case 6:
        return Same(std::string(Pick(2) == 0 ? "A" : "S") + (Pick(2) == 0 ? " IS NULL" : " IS NOT NULL"));
      case 7: {
        const TText sum = Expression();
        const std::string bound = std::to_string(Between(0, 80));
        return {sum.Ours + " " + op + " " + bound, sum.Theirs + " " + op + " " + bound};
      }
      default:
        return Same("A " + op + " " + std::to_string(Between(0, 40)));
    }
  }

  // One comparison of an indexed column with constants: what one key range
  // of an index answers whole (Id primary, A ascending, S descending).
  TText KeyCondition() {
    static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
    const std::string op = ops[Pick(6)];
    switch (Pick(5)) {
      case 0:
        return Same("Id " + op + " " + std::to_string(Between(-2, kRows + 2)));
      case 1:
        return Same("A " + op + " " + std::to_string(Between(-2, 42)));
      case 2:
        return Same("S " + op + " '" + Word() + "'");
      case 3: {
        const int low = Between(-5, 45);
        return Same("A BETWEEN " + std::to_string(low) + " AND " +
                    std::to_string(low + Between(-2, 15)));
      }
      default: {
        const std::string low = Word();
        const std::string high = Word();
        return Same("S BETWEEN '" + std::min(low, high) + "' AND '" + std::max(low, high) + "'");
      }
    }
  }

  TText Condition(int depth) {
    if (depth <= 0 || Pick(3) == 0) {
      return Comparison();
    }
    switch (Pick(3)) {
      case 0: {
        const TText inner = Condition(depth - 1);
        return {"NOT (" + inner.Ours + ")", "NOT (" + inner.Theirs + ")"};
      }
      default: {
        const std::string op = Pick(2) == 0 ? " AND " : " OR ";
        const TText left = Condition(depth - 1);
        const TText right = Condition(depth - 1);
        return {"(" + left.Ours + op + right.Ours + ")", "(" + left.Theirs + op + right.Theirs + ")"};
      }
    }
  }

  TText Expression() {
    static const char* ops[] = {" + ", " - ", " * "};
    const TText left = Number();
    const TText right = Number();
    const std::string op = ops[Pick(3)];
    return {left.Ours + op + right.Ours, left.Theirs + op + right.Theirs};
  }

  std::mt19937_64 random_;
};

std::string Text(const unsigned char* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// One random SELECT of the differential runs over T, and whether its rows
// compare in order.
struct TRandomSelect {
  TText Sql;
  bool Ordered = false;
};

TRandomSelect MakeRandomSelect(TQueryMaker& maker) {
  static const char* plain[] = {"A", "B", "S"};
  // The select list: Id first whenever the rows must be told apart.
  std::vector<TText> items;
  const bool star = maker.Pick(8) == 0;
  if (star) {
    items.push_back(maker.Same("*"));
  } else {
    items.push_back(maker.Same("Id"));
    const int more = maker.Between(0, 3);
    for (int i = 0; i < more; ++i) {
      items.push_back(maker.Pick(3) == 0 ? maker.Expression() : maker.Same(plain[maker.Pick(3)]));
    }
  }
  TText sql{"SELECT ", "SELECT "};
  for (std::size_t i = 0; i < items.size(); ++i) {
    sql.Ours += (i > 0 ? ", " : "") + items[i].Ours;
    sql.Theirs += (i > 0 ? ", " : "") + items[i].Theirs;
  }
  sql.Ours += " FROM T";
  sql.Theirs += " FROM T";
  if (maker.Pick(5) != 0) {
    const TText where = maker.Pick(4) == 0 ? maker.KeyCondition() : maker.Condition(3);
    sql.Ours += " WHERE " + where.Ours;
    sql.Theirs += " WHERE " + where.Theirs;
  }
  bool order = maker.Pick(2) == 0;
  if (order) {
    std::string keys;
    // Ordering keys among the selected plain columns, then Id.
    std::vector<std::string> candidates{"A", "B", "S"};
    const int count = maker.Between(0, 2);
    for (int k = 0; k < count; ++k) {
      const std::string column = candidates[static_cast<std::size_t>(maker.Pick(3))];
      const bool selected = star || std::any_of(items.begin(), items.end(), [&](const TText& t) {
                              return t.Ours == column;
                            });
      if (!selected) continue;
      keys += column + (maker.Pick(2) == 0 ? " DESC" : "") + ", ";
    }
    keys += std::string("Id") + (maker.Pick(3) == 0 ? " DESC" : "");
    sql.Ours += " ORDER BY " + keys;
    sql.Theirs += " ORDER BY " + keys;
    if (maker.Pick(3) == 0) {
      const int top = maker.Between(0, 12);
      sql.Ours += " TOP " + std::to_string(top);
      sql.Theirs += " LIMIT " + std::to_string(top);
    }
  }
  if (maker.Pick(6) == 0) {
    // DISTINCT over one or two columns, ordered by all of them or not at
    // all, so that the order is fixed whenever it is compared.
    std::vector<std::string> columns{plain[maker.Pick(3)]};
    const std::string second = plain[maker.Pick(3)];
    if (maker.Pick(2) == 0 && second != columns[0]) columns.push_back(second);
    std::string list;
    std::string keys;
    for (const std::string& column : columns) {
      list += (list.empty() ? "" : ", ") + column;
      keys += (keys.empty() ? "" : ", ") + column + (maker.Pick(2) == 0 ? " DESC" : "");
    }
    const TText where = maker.Condition(2);
    sql.Ours = "SELECT DISTINCT " + list + " FROM T WHERE " + where.Ours;
    sql.Theirs = "SELECT DISTINCT " + list + " FROM T WHERE " + where.Theirs;
    order = maker.Pick(2) == 0;
    if (order) {
      sql.Ours += " ORDER BY " + keys;
      sql.Theirs += " ORDER BY " + keys;
      if (maker.Pick(2) == 0) {
        const int top = maker.Between(0, 8);
        sql.Ours += " TOP " + std::to_string(top);
        sql.Theirs += " LIMIT " + std::to_string(top);
      }
    }
  }
  return {sql, order};
}

class SelectSqliteTest : public ParameterisedFixture {
 protected:
  using Rows = std::vector<TRow>;
  ~SelectSqliteTest() override {
    if (db_ != nullptr) sqlite3_close(db_);
  }

  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("sqlite: " + message + " in " + sql);
    }
  }

  Rows Theirs(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_) + " in " + sql);
    }
    Rows rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      TRow row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
          row.push_back(std::nullopt);
        } else {
          row.push_back(Text(sqlite3_column_text(statement, c)));
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return rows;
  }

  // T in both engines: kRows random rows, indexes on A and S.
  void LoadRandomRows(TQueryMaker& maker) {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite: open");
    Exec("CREATE TABLE T (Id INTEGER PRIMARY KEY, A INTEGER, B INTEGER, S VARCHAR(8))");
    Exec("CREATE INDEX TA ON T (A)");
    (void)Run("CREATE TABLE T (Id INTEGER, A INTEGER, B INTEGER, S VARCHAR(8), PRIMARY KEY (Id))");
    (void)Run("CREATE INDEX TA ON T (A)");
    (void)Run("CREATE INDEX TS ON T (S DESC)");
    Rows data;
    for (int id = 1; id <= kRows; ++id) {
      const TRow row{std::to_string(id), std::to_string(maker.Between(0, 40)),
                     std::to_string(maker.Between(-20, 60)), maker.Word()};
      data.push_back(row);
      Exec("INSERT INTO T VALUES (" + *row[0] + ", " + *row[1] + ", " + *row[2] + ", '" + *row[3] +
           "')");
    }
    AppendRows("T", data);
}

  sqlite3* db_ = nullptr;
};

TEST_F(SelectSqliteTest, RandomSelectsAgreeWithSqlite) {
  const char* seedText = std::getenv("KORVEL_SQL_DIFF_SEED");
  const char* countText = std::getenv("KORVEL_SQL_DIFF_QUERIES");
  const std::uint64_t seed = seedText != nullptr ? std::strtoull(seedText, nullptr, 10) : 20261213;
  const int queries = countText != nullptr ? std::atoi(countText) : kDefaultQueries;
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(seed));
  TQueryMaker maker(seed);

  LoadRandomRows(maker);

  int ordered = 0;
  int nonEmpty = 0;
  for (int q = 0; q < queries; ++q) {
    const TRandomSelect made = MakeRandomSelect(maker);
    const TText& sql = made.Sql;
    const bool order = made.Ordered;
    const bool live = maker.Pick(2) == 0;
    Rows ours;
    try {
      ours = Select(sql.Ours, live).Rows;
    } catch (const std::exception& error) {
      FAIL() << "query " << q << ": " << sql.Ours << ": " << error.what();
    }
    Rows theirs = Theirs(sql.Theirs);
    if (!order) {
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
    } else {
      ++ordered;
    }
    if (!ours.empty()) ++nonEmpty;
    ASSERT_EQ(ours, theirs) << "query " << q << (live ? " (live)" : "") << ": " << sql.Ours
                            << "\nSQLite: " << sql.Theirs;
  }
  // The generator must reach both kinds of comparison and real results.
  EXPECT_GT(ordered, queries / 4);
  EXPECT_GT(nonEmpty, queries / 4);
  std::cout << "compared " << queries << " statements (seed " << seed << ")\n";
}

// Every statement of the random run, the constants of its comparisons made
// parameters, prepared once in each engine and executed three times: with
// its own values, then twice with new ones, live and canned alike.
TEST_F(SelectSqliteTest, RandomSelectsAgreeWithSqliteOnEveryExecutionOfAPreparedStatement) {
  const TDiffRun run = DiffRun(20261216, kDefaultQueries);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TQueryMaker maker(run.Seed);
  LoadRandomRows(maker);
  TRandomPick values(run.Seed + 1);
  int parameterised = 0;
  for (int q = 0; q < run.Count; ++q) {
    const TRandomSelect made = MakeRandomSelect(maker);
    const bool live = maker.Pick(2) == 0;
    if (!Parameterise(made.Sql.Ours).Values.empty()) ++parameterised;
    ASSERT_TRUE(ExecutionsAgree(db_, made.Sql.Ours, made.Sql.Theirs, live, made.Ordered, values, 3))
        << "query " << q;
  }
  EXPECT_GT(parameterised, run.Count / 2);
}

// Prepared statements that a key range answers, each executed again and
// again with new parameter values, live and canned, in both engines: one
// key of the primary index (present, absent, NULL), ranges of it (empty
// when the low end is above the high one), one key of a non-unique index
// whose column holds NULLs (a NULL parameter finds those rows: SQLite is
// asked with IS, which matches NULL with NULL as this dialect's = does)
// and an ordered range of it. KORVEL_SQL_DIFF_SEED replays a run and
// KORVEL_SQL_DIFF_QUERIES runs more executions.
TEST_F(SelectSqliteTest, PreparedKeyRangesAgreeWithSqlite) {
  const char* seedText = std::getenv("KORVEL_SQL_DIFF_SEED");
  const char* countText = std::getenv("KORVEL_SQL_DIFF_QUERIES");
  const std::uint64_t seed = seedText != nullptr ? std::strtoull(seedText, nullptr, 10) : 20261215;
  const int executions = countText != nullptr ? std::atoi(countText) : 150;
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(seed));
  TQueryMaker maker(seed);

  ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
  Exec("CREATE TABLE T (Id INTEGER PRIMARY KEY, A INTEGER, B INTEGER)");
  Exec("CREATE INDEX TA ON T (A)");
  (void)Run("CREATE TABLE T (Id INTEGER, A INTEGER, B INTEGER, PRIMARY KEY (Id))");
  (void)Run("CREATE INDEX TA ON T (A)");
  Rows data;
  for (int id = 1; id <= kRows; ++id) {
    std::optional<std::string> a;
    if (maker.Pick(8) != 0) a = std::to_string(maker.Between(0, 30));
    const TRow row{std::to_string(id), a, std::to_string(maker.Between(-20, 60))};
    data.push_back(row);
    Exec("INSERT INTO T VALUES (" + *row[0] + ", " + (a ? *a : "NULL") + ", " + *row[2] + ")");
  }
  AppendRows("T", data);

  struct TShape {
    const char* Ours;
    const char* Theirs;
    int Params;
    bool Ordered;
    int Low;  // parameter values lie in Low..High
    int High;
  };
  const TShape shapes[] = {
      {"SELECT * FROM T WHERE Id = ?", "SELECT * FROM T WHERE Id = ?", 1, false, -2, kRows + 2},
      {"SELECT * FROM T WHERE Id BETWEEN ? AND ?", "SELECT * FROM T WHERE Id BETWEEN ? AND ?", 2,
       false, -2, kRows + 2},
      {"SELECT Id, B FROM T WHERE Id >= ? ORDER BY Id", "SELECT Id, B FROM T WHERE Id >= ? ORDER BY Id",
       1, true, -2, kRows + 2},
      {"SELECT * FROM T WHERE A = ?", "SELECT * FROM T WHERE A IS ?", 1, false, -1, 31},
      {"SELECT Id, A FROM T WHERE A BETWEEN ? AND ? ORDER BY A, Id",
       "SELECT Id, A FROM T WHERE A BETWEEN ? AND ? ORDER BY A, Id", 2, true, -1, 31},
  };
  struct TPrepared {
    std::unique_ptr<TQueryStatement> Ours;
    sqlite3_stmt* Theirs = nullptr;
    const TShape* Shape = nullptr;
    bool Live = false;
  };
  std::vector<TPrepared> statements;
  for (const TShape& shape : shapes) {
    for (const bool live : {true, false}) {
      TPrepared prepared;
      prepared.Ours = Prepared(shape.Ours, live);
      ASSERT_EQ(sqlite3_prepare_v2(db_, shape.Theirs, -1, &prepared.Theirs, nullptr), SQLITE_OK);
      prepared.Shape = &shape;
      prepared.Live = live;
      statements.push_back(std::move(prepared));
    }
  }
  int nonEmpty = 0;
  int nullKeys = 0;
  for (int e = 0; e < executions; ++e) {
    TPrepared& statement = statements[static_cast<std::size_t>(maker.Pick(static_cast<int>(statements.size())))];
    const TShape& shape = *statement.Shape;
    std::vector<std::optional<std::int32_t>> values;
    for (int p = 0; p < shape.Params; ++p) {
      if (maker.Pick(12) == 0) {
        values.push_back(std::nullopt);
      } else {
        values.push_back(maker.Between(shape.Low, shape.High));
      }
    }
    // NULL at both ends of a BETWEEN holds for NULL here and never in
    // SQLite: one end NULL at most.
    if (shape.Params == 2 && !values[0] && !values[1]) values[1] = shape.Low;
    // One key, or a range: the high end half the time near the low one.
    if (shape.Params == 2 && values[0] && values[1] && maker.Pick(2) == 0) {
      values[1] = *values[0] + maker.Between(-2, 6);
    }
    std::vector<std::array<std::uint8_t, 4>> bytes(values.size());
    std::vector<TStatementParam> params;
    std::string shown;
    sqlite3_reset(statement.Theirs);
    for (std::size_t p = 0; p < values.size(); ++p) {
      TStatementParam param;
      param.DataType = dtInteger;
      if (values[p]) {
        std::memcpy(bytes[p].data(), &*values[p], 4);
        param.Value = std::span<const std::uint8_t>(bytes[p].data(), 4);
        sqlite3_bind_int(statement.Theirs, static_cast<int>(p) + 1, *values[p]);
      } else {
        param.IsNull = true;
        sqlite3_bind_null(statement.Theirs, static_cast<int>(p) + 1);
        ++nullKeys;
      }
      params.push_back(param);
      shown += (p > 0 ? ", " : "") + (values[p] ? std::to_string(*values[p]) : std::string("NULL"));
    }
    Rows theirs;
    while (sqlite3_step(statement.Theirs) == SQLITE_ROW) {
      TRow row;
      for (int c = 0; c < sqlite3_column_count(statement.Theirs); ++c) {
        if (sqlite3_column_type(statement.Theirs, c) == SQLITE_NULL) {
          row.push_back(std::nullopt);
        } else {
          row.push_back(Text(sqlite3_column_text(statement.Theirs, c)));
        }
      }
      theirs.push_back(std::move(row));
    }
    Rows ours;
    try {
      statement.Ours->ExecuteStatement(params, false);
      statement.Ours->Query()->selectRun->CheckInvariants();
      ours = ReadResult(*statement.Ours).Rows;
    } catch (const std::exception& error) {
      FAIL() << "execution " << e << ": " << shape.Ours << " with " << shown << ": " << error.what();
    }
    EXPECT_EQ(statement.Ours->RowsAffected(), static_cast<std::int32_t>(ours.size()));
    if (!shape.Ordered) {
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
    }
    if (!ours.empty()) ++nonEmpty;
    ASSERT_EQ(ours, theirs) << "execution " << e << (statement.Live ? " (live)" : "") << ": "
                            << shape.Ours << " with " << shown;
  }
  for (TPrepared& statement : statements) sqlite3_finalize(statement.Theirs);
  // Both kinds of result and the NULL keys must come up.
  EXPECT_GT(nonEmpty, executions / 4);
  EXPECT_LT(nonEmpty, executions);
  EXPECT_GT(nullKeys, 0);
}

// Joins of two to four tables: inner, LEFT, RIGHT (asked of SQLite as the
// LEFT join with the tables swapped), and comma joins with their
// conditions in WHERE; the join columns indexed in one run and not in the
// other. Join columns hold no NULL (NULL = NULL holds in this dialect);
// the other columns do. Every statement runs again with NOJOINOPTIMIZE and
// must give the same rows.
class JoinSqliteTest : public ParameterisedFixture {
 protected:
  void LoadJoinTables(TRandomPick& pick, SqliteOracle& oracle) {
    // Five tables of 6..30 rows; K and W in 0..6, V nullable.
    for (int t = 1; t <= 5; ++t) {
      const std::string name = "J" + std::to_string(t);
      const std::vector<TRow> rows = RandomJoinRows(pick, 1, pick.Between(6, 30), 6, 30);
      MakeTable(name, kJoinColumns, rows);
      oracle.MakeTable(name, kJoinColumns, rows);
    }
}
};

struct TJoinStatement {
  std::string Ours;
  std::string Theirs;
};

TJoinStatement MakeJoinOnly(TRandomPick& pick);

// The nested block's condition on the row of the outer driver: a column
// of the nested table (by table name, by a correlation name of its own,
// or unqualified, the nested names winning) compared with one of the
// driver's; neither holds NULL, where the two dialects part.
std::string CorrelationTerm(TRandomPick& pick, const std::string& nested, const std::string& driver,
                            std::string& nestedName) {
  static const char* const kInner[] = {"K", "W", "K", "Id"};
  static const char* const kOuter[] = {"W", "K", "W", "K", "Id"};
  static const char* const kOps[] = {" = ", " < ", " >= ", " <> "};
  const int naming = pick.Pick(3);
  // The nested table's own name would hide the driver's.
  nestedName = naming == 1 || nested == driver ? "S" : nested;
  const std::string inner = naming == 2 ? std::string(kInner[pick.Pick(4)])
                                        : nestedName + "." + kInner[pick.Pick(4)];
  return inner + kOps[pick.Pick(4)] + driver + "." + kOuter[pick.Pick(5)];
}

// One random join over tables J1..J4 (columns Id, K, V, W: K the join
// column, V nullable), a quarter of them with an IN or NOT IN sub-query
// on a column of a table that never stands on a row of NULLs; given a
// second stream, some of those name a column of that table inside.
TJoinStatement MakeJoin(TRandomPick& pick, TRandomPick* correlate = nullptr) {
  TJoinStatement out = MakeJoinOnly(pick);
  if (pick.Pick(5) == 0) {
    // One grouped row over the combinations.
    for (std::string* sql : {&out.Ours, &out.Theirs}) {
      const std::size_t from = sql->find(" FROM ");
      *sql = "SELECT COUNT(*), MAX(J1.Id), MIN(J2.V)" + sql->substr(from);
    }
  }
  // Some statements the first stream leaves without a sub-query get a
  // correlated one from the second.
  const bool wanted = pick.Pick(4) == 0;
  const bool extra = !wanted && correlate != nullptr && correlate->Pick(8) == 0;
  if (!wanted && !extra) return out;
  TRandomPick& from = wanted ? pick : *correlate;
  const std::string driver = out.Ours.find("RIGHT JOIN") != std::string::npos ? "J5" : "J1";
  const std::string nested = "J" + std::to_string(from.Between(1, 5));
  const bool negated = from.Pick(3) == 0;
  // The key, the primary key or an unindexed column is tested; the nested
  // column may hold NULLs only for IN (NOT IN over a NULL differs in
  // SQLite's dialect), and so may the tested one.
  static const char* const kTested[] = {".K", ".Id", ".W", ".V"};
  const std::string tested = driver + kTested[from.Pick(negated ? 3 : 4)];
  const std::string selected = !negated && from.Pick(3) == 0 ? "V" : "W";
  const int least = from.Between(0, 30);
  std::string in = tested + (negated ? " NOT IN " : " IN ") + "(SELECT " + selected + " FROM " + nested +
                   " WHERE " + nested + ".V >= " + std::to_string(least) + ")";
  if (extra || (correlate != nullptr && correlate->Pick(3) != 0)) {
    std::string name;
    const std::string term = CorrelationTerm(*correlate, nested, driver, name);
    const std::string as = name == nested ? std::string() : " " + name;
    const std::string from = " FROM " + nested + as + " WHERE " + name + ".V >= " + std::to_string(least);
    std::string block = "SELECT " + name + "." + selected + from + " AND " + term;
    static const char* const kOuter[] = {".K", ".W", ".Id"};
    static const char* const kSetOps[] = {" UNION ", " INTERSECT ", " EXCEPT "};
    static const char* const kOps[] = {" = ", " < ", " >= ", " <> "};
    switch (correlate->Pick(5)) {
      case 0:
        // A plain column of the outer row selected.
        block = "SELECT " + driver + kOuter[correlate->Pick(3)] + from + (correlate->Pick(2) == 0 ? " AND " + term : "");
        break;
      case 1: {
        // A set operation whose second block names the outer row.
        const std::string second = "J" + std::to_string(correlate->Between(1, 5));
        std::string secondName;
        const std::string secondTerm = CorrelationTerm(*correlate, second, driver, secondName);
        const std::string secondAs = secondName == second ? std::string() : " " + secondName;
        block = (correlate->Pick(2) == 0 ? "SELECT " + name + "." + selected + from : block) +
                kSetOps[correlate->Pick(3)] + "SELECT " + secondName + ".K FROM " + second + secondAs + " WHERE " +
                secondTerm;
        break;
      }
      case 2:
        // HAVING of the nested groups names the outer row (the grouped
        // column holds no NULL: NULL <> 3 holds in this dialect).
        block = "SELECT " + name + ".W" + from + " GROUP BY " + name + ".W HAVING " + name + ".W" +
                kOps[correlate->Pick(4)] + driver + kOuter[correlate->Pick(3)];
        break;
      default:
        break;
    }
    in = tested + (negated ? " NOT IN " : " IN ") + "(" + block + ")";
  }
  const auto add = [&](std::string& sql) {
    sql += (sql.find(" WHERE ") == std::string::npos ? " WHERE " : " AND ") + in;
  };
  add(out.Ours);
  add(out.Theirs);
  return out;
}

TJoinStatement MakeJoinOnly(TRandomPick& pick) {
  const int tables = pick.Between(2, 4);
  std::vector<std::string> names;
  for (int t = 1; t <= tables; ++t) names.push_back("J" + std::to_string(t));
  std::string columns;
  for (const std::string& name : names) {
    columns += (columns.empty() ? "" : ", ") + name + ".Id, " + name + ".V";
  }
  const auto keyOf = [&](const std::string& name) { return name + (pick.Pick(3) == 0 ? ".W" : ".K"); };
  const auto filter = [&](const std::string& name) -> std::string {
    switch (pick.Pick(5)) {
      case 0: return name + ".V > " + std::to_string(pick.Between(0, 20));
      case 1: return name + ".K = " + std::to_string(pick.Between(0, 6));
      case 2: return name + ".V IS NULL";
      case 3: return name + ".Id <= " + std::to_string(pick.Between(1, 30));
      // Not "<>": NULL <> 3 holds in this dialect, not in SQLite's.
      default: return name + ".W >= " + std::to_string(pick.Between(0, 6));
    }
  };
  TJoinStatement out;
  std::string where;
  const int shape = pick.Pick(4);
  if (shape == 0) {
    // Comma joins: the conditions in WHERE, each table tied to an earlier one.
    std::string from;
    for (int t = 0; t < tables; ++t) {
      from += (t == 0 ? "" : ", ") + names[static_cast<std::size_t>(t)];
      if (t == 0) continue;
      const std::string& earlier = names[static_cast<std::size_t>(pick.Pick(t))];
      where += (where.empty() ? "" : " AND ") + keyOf(names[static_cast<std::size_t>(t)]) + " = " + keyOf(earlier);
    }
    if (pick.Pick(2) == 0) where += " AND " + filter(names[static_cast<std::size_t>(pick.Pick(tables))]);
    out.Ours = "SELECT " + columns + " FROM " + from + " WHERE " + where;
    out.Theirs = out.Ours;
    return out;
  }
  // JOIN clauses: each joined table tied to an earlier one; LEFT joins
  // only after inner ones so that every outer target stays an outer one.
  std::string ours = names[0];
  bool outerSeen = false;
  bool right = shape == 3 && tables >= 2;
  for (int t = 1; t < tables; ++t) {
    const std::string& joined = names[static_cast<std::size_t>(t)];
    const std::string& earlier = names[static_cast<std::size_t>(pick.Pick(t))];
    std::string on = keyOf(joined) + " = " + keyOf(earlier);
    if (pick.Pick(4) == 0) on += " AND " + filter(joined);
    const bool left = shape == 2 && (outerSeen || pick.Pick(2) == 0);
    outerSeen = outerSeen || left;
    ours += std::string(left ? " LEFT OUTER JOIN " : " INNER JOIN ") + joined + " ON " + on;
  }
  if (right) {
    // X RIGHT JOIN Y is Y LEFT JOIN X: the last table drives.
    const std::string extra = "J5";
    const std::string& earlier = names[static_cast<std::size_t>(pick.Pick(tables))];
    const std::string on = extra + ".K = " + keyOf(earlier);
    out.Ours = "SELECT " + columns + ", J5.Id FROM " + ours + " RIGHT JOIN J5 ON " + on;
    out.Theirs = "SELECT " + columns + ", J5.Id FROM J5 LEFT JOIN (" + ours + ") ON " + on;
    if (pick.Pick(2) == 0) {
      const std::string f = filter("J5");
      out.Ours += " WHERE " + f;
      out.Theirs += " WHERE " + f;
    }
    return out;
  }
  out.Ours = "SELECT " + columns + " FROM " + ours;
  if (pick.Pick(2) == 0) out.Ours += " WHERE " + filter(names[static_cast<std::size_t>(pick.Pick(tables))]);
  out.Theirs = out.Ours;
  return out;
}

TEST_F(JoinSqliteTest, RandomJoinsAgreeWithSqlite) {
  const TDiffRun run = DiffRun(20261245, 40);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  SqliteOracle oracle;
  LoadJoinTables(pick, oracle);
  int nonEmpty = 0;
  for (int indexed = 0; indexed < 2; ++indexed) {
    if (indexed == 1) {
      // The same statements again, the join columns now indexed.
      for (int t = 1; t <= 5; ++t) {
        const std::string name = "J" + std::to_string(t);
        (void)Run("CREATE INDEX " + name + "K ON " + name + " (K)");
        oracle.Exec("CREATE INDEX " + name + "K ON " + name + " (K)");
      }
    }
    TRandomPick statements(run.Seed + 1);
    // Correlated sub-queries from a stream of their own (the statements
    // stay those of the seed).
    TRandomPick correlations(run.Seed + 3);
    // A third of the row statements are ordered by J1.Id (the primary key
    // of the table written first, which may then keep driving); only that
    // column's order is compared, the rows as multisets.
    TRandomPick orders(run.Seed + 2);
    for (int q = 0; q < run.Count; ++q) {
      TJoinStatement sql = MakeJoin(statements, &correlations);
      const int order = sql.Ours.find("COUNT(*)") == std::string::npos ? orders.Pick(6) : 5;
      if (order < 2) sql.Ours += order == 0 ? " ORDER BY J1.Id" : " ORDER BY J1.Id DESC";
      std::vector<TRow> theirs = oracle.Rows(sql.Theirs);
      std::sort(theirs.begin(), theirs.end());
      for (const std::string& suffix : {std::string(), std::string(" NOJOINOPTIMIZE")}) {
        std::vector<TRow> ours;
        try {
          ours = Select(sql.Ours + suffix).Rows;
        } catch (const std::exception& error) {
          FAIL() << "query " << q << ": " << sql.Ours << suffix << ": " << error.what();
        }
        if (order < 2) {
          // J1.Id is the first column; NULL (a RIGHT join's row) first.
          const auto key = [](const TRow& row) { return row[0] ? std::stoll(*row[0]) : -1LL; };
          for (std::size_t i = 1; i < ours.size(); ++i) {
            const bool inOrder =
                order == 0 ? key(ours[i - 1]) <= key(ours[i]) : key(ours[i - 1]) >= key(ours[i]);
            ASSERT_TRUE(inOrder) << "query " << q << ", row " << i << ": " << sql.Ours << suffix;
          }
        }
        std::sort(ours.begin(), ours.end());
        ASSERT_EQ(ours, theirs) << "query " << q << (indexed ? " (indexed)" : "") << ": " << sql.Ours
                                << suffix << "\nSQLite: " << sql.Theirs;
      }
      if (!theirs.empty()) ++nonEmpty;
    }
  }
  EXPECT_GT(nonEmpty, run.Count / 2);
}

// Every join of the random run, the constants of its comparisons made
// parameters, prepared once in each engine and executed three times: with
// its own values, then twice with new ones; the join columns indexed.
TEST_F(JoinSqliteTest, RandomJoinsAgreeWithSqliteOnEveryExecutionOfAPreparedStatement) {
  const TDiffRun run = DiffRun(20261246, 40);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  SqliteOracle oracle;
  LoadJoinTables(pick, oracle);
  for (int t = 1; t <= 5; ++t) {
    const std::string name = "J" + std::to_string(t);
    (void)Run("CREATE INDEX " + name + "K ON " + name + " (K)");
    oracle.Exec("CREATE INDEX " + name + "K ON " + name + " (K)");
  }
  TRandomPick correlations(run.Seed + 3);
  TRandomPick values(run.Seed + 4);
  for (int q = 0; q < run.Count; ++q) {
    const TJoinStatement sql = MakeJoin(pick, &correlations);
    ASSERT_TRUE(ExecutionsAgree(oracle.Handle(), sql.Ours, sql.Theirs, false, false, values, 3))
        << "query " << q;
  }
}

// UPDATE and DELETE over the joins above (RIGHT ones aside), with and
// without IN sub-queries (correlated ones too): J1 changed here and in SQLite, where the
// statement names its rows through the same join in a nested SELECT; the
// tables compared after every statement. The values written read J1
// alone: which joined row an UPDATE takes its values from is SQLite's
// own choice.
TEST_F(JoinSqliteTest, RandomJoinedChangesLeaveTheSameTableAsSqlite) {
  const TDiffRun run = DiffRun(20261346, 30);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  SqliteOracle oracle;
  int nextId = 1;
  const auto addRows = [&](const std::string& name, int count) {
    const std::vector<TRow> rows = RandomJoinRows(pick, nextId, count, 6, 30);
    nextId += count;
    oracle.Insert(name, rows);
    AppendRows(name, rows);
  };
  for (int t = 1; t <= 5; ++t) {
    const std::string name = "J" + std::to_string(t);
    MakeTable(name, kJoinColumns, {});
    oracle.MakeTable(name, kJoinColumns, {});
    addRows(name, pick.Between(6, 20));
  }
  int changed = 0;
  TRandomPick correlations(run.Seed + 3);
  TRandomPick values(run.Seed + 4);
  for (int step = 0; step < run.Count; ++step) {
    if (step == run.Count / 2) {
      // The rest with the join columns indexed.
      for (int t = 1; t <= 5; ++t) {
        const std::string name = "J" + std::to_string(t);
        (void)Run("CREATE INDEX " + name + "K ON " + name + " (K)");
        oracle.Exec("CREATE INDEX " + name + "K ON " + name + " (K)");
      }
    }
    if (oracle.Rows("SELECT Id FROM J1").size() < 6) addRows("J1", 8);
    TJoinStatement join = MakeJoin(pick, &correlations);
    if (join.Ours.find("RIGHT JOIN") != std::string::npos) continue;
    const std::string from = join.Ours.substr(join.Ours.find(" FROM ") + 6);
    std::string ours;
    std::string theirs;
    const std::string rows = " WHERE Id IN (SELECT J1.Id FROM " + from + ")";
    if (pick.Pick(2) == 0) {
      ours = "DELETE FROM " + from;
      theirs = "DELETE FROM J1" + rows;
    } else {
      static const char* const kSets[] = {"V = J1.V + 1", "W = J1.K", "V = NULL", "K = 3"};
      const std::string set = kSets[pick.Pick(4)];
      ours = "UPDATE J1 SET " + set + " FROM " + from;
      theirs = "UPDATE J1 SET " + set + rows;
    }
    if (pick.Pick(4) == 0) ours += " NOJOINOPTIMIZE";
    // Every other change is prepared with the constants of its comparisons
    // made parameters and executed three times, with its own values and then
    // with new ones; the table compared after each.
    const bool prepared = step % 2 == 1;
    const TParameterised our = prepared ? Parameterise(ours) : TParameterised{ours, {}};
    const TParameterised their = prepared ? Parameterise(theirs) : TParameterised{theirs, {}};
    ASSERT_EQ(our.Values, their.Values) << ours;
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(oracle.Handle(), their.Sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << their.Sql;
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> held(statement, sqlite3_finalize);
    auto change = std::make_unique<TQueryStatement>(*directory_);
    const int executions = our.Values.empty() ? 1 : 3;
    for (int e = 0; e < executions; ++e) {
      const std::vector<TParamValue> bound = e == 0 ? our.Values : NewParamValues(our.Values, values);
      const std::string shown = our.Sql + " with " + ShownValues(bound);
      std::int32_t affected = 0;
      try {
        if (e == 0) change->PrepareStatement(our.Sql);
        change->ExecuteStatement(TOurParams(bound).Params(), false);
        affected = change->RowsAffected();
      } catch (const std::exception& error) {
        FAIL() << "step " << step << ", execution " << e << ": " << shown << ": " << error.what();
      }
      (void)TheirRows(statement, bound);
      EXPECT_EQ(affected, oracle.Changes()) << "step " << step << ": " << shown << "\nSQLite: " << their.Sql;
      const std::vector<TRow> expected = oracle.Rows("SELECT * FROM J1 ORDER BY Id");
      ASSERT_EQ(Select("SELECT * FROM J1 ORDER BY Id").Rows, expected)
          << "step " << step << ", execution " << e << ": " << shown << "\nSQLite: " << their.Sql;
      if (affected > 0) ++changed;
    }
  }
  EXPECT_GT(changed, run.Count / 4);
}

}  // namespace
}  // namespace korvel::testing

namespace korvel::testing {
namespace {

// A memo column read in both engines (a TEXT column in SQLite): random
// select lists that carry it, with WHERE, ORDER BY and TOP as above, so
// the memo values travel through canned result tables (and through live
// ones for SELECT *). Texts run to 700 characters, past the longest
// string column. KORVEL_SQL_DIFF_SEED replays a run and
// KORVEL_SQL_DIFF_QUERIES runs more statements.
TEST_F(SelectSqliteTest, MemoColumnsAgreeWithSqlite) {
  const char* seedText = std::getenv("KORVEL_SQL_DIFF_SEED");
  const std::uint64_t seed = seedText != nullptr ? std::strtoull(seedText, nullptr, 10) : 20261214;
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(seed));
  TQueryMaker maker(seed);
  constexpr int kMemoRows = 60;
  const char* countText = std::getenv("KORVEL_SQL_DIFF_QUERIES");
  const int kMemoQueries = countText != nullptr ? std::atoi(countText) : 40;

  ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
  Exec("CREATE TABLE T (Id INTEGER PRIMARY KEY, A INTEGER, B INTEGER, S VARCHAR(8), Note TEXT)");
  (void)Run("CREATE TABLE T (Id INTEGER, A INTEGER, B INTEGER, S VARCHAR(8), Note MEMO, PRIMARY KEY (Id))");
  auto cursor = NewCursor("T");
  cursor->OpenCursor();
  std::vector<std::uint8_t> record(cursor->RecordSize(), 0);
  for (std::int32_t id = 1; id <= kMemoRows; ++id) {
    const std::int32_t a = maker.Between(0, 40);
    const std::int32_t b = maker.Between(-20, 60);
    const std::string s = maker.Word();
    std::string note = maker.Word();
    const int length = maker.Pick(4) == 0 ? maker.Between(500, 700) : maker.Between(1, 60);
    while (static_cast<int>(note.size()) < length) note += " " + maker.Word();
    Exec("INSERT INTO T VALUES (" + std::to_string(id) + ", " + std::to_string(a) + ", " + std::to_string(b) +
         ", '" + s + "', '" + note + "')");
    cursor->InitRecordBuffer(record.data());
    cursor->SetFieldValue(1, record.data(), false, true, &id);
    cursor->SetFieldValue(2, record.data(), false, true, &a);
    cursor->SetFieldValue(3, record.data(), false, true, &b);
    cursor->SetFieldValue(4, record.data(), false, true, s.c_str());
    (void)cursor->OpenBlob(5, record.data(), false, true, false, TDataCursor::kBlobModeWrite);
    cursor->PutBlob(5, record.data(), false, static_cast<std::int32_t>(note.size()), note.data(), 0);
    cursor->AppendRecord(record.data(), false, false, false, false, true);
  }
  cursor->CloseCursor();

  static const char* plain[] = {"A", "B", "S"};
  TRandomPick values(seed + 1);
  int ordered = 0;
  for (int q = 0; q < kMemoQueries; ++q) {
    std::vector<std::string> items;
    const bool star = maker.Pick(6) == 0;
    if (star) {
      items.push_back("*");
    } else {
      items = {"Id", "Note"};
      const int more = maker.Between(0, 2);
      for (int i = 0; i < more; ++i) items.push_back(maker.Pick(4) == 0 ? "Note" : plain[maker.Pick(3)]);
      std::swap(items[1], items[static_cast<std::size_t>(maker.Pick(static_cast<int>(items.size())))]);
    }
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < items.size(); ++i) sql += (i > 0 ? ", " : "") + items[i];
    sql += " FROM T";
    TText full{sql, sql};
    if (maker.Pick(4) != 0) {
      const TText where = maker.Condition(2);
      full.Ours += " WHERE " + where.Ours;
      full.Theirs += " WHERE " + where.Theirs;
    }
    const bool order = maker.Pick(2) == 0;
    if (order) {
      ++ordered;
      std::string keys;
      for (const std::string& column : items) {
        if ((column == "A" || column == "B" || column == "S" || column == "*") && maker.Pick(2) == 0) {
          keys += (column == "*" ? plain[maker.Pick(3)] : column) + std::string(maker.Pick(2) == 0 ? " DESC" : "") +
                  ", ";
        }
      }
      keys += std::string("Id") + (maker.Pick(2) == 0 ? " DESC" : "");
      full.Ours += " ORDER BY " + keys;
      full.Theirs += " ORDER BY " + keys;
      if (maker.Pick(3) == 0) {
        const int top = maker.Between(0, 10);
        full.Ours += " TOP " + std::to_string(top);
        full.Theirs += " LIMIT " + std::to_string(top);
      }
    }
    const bool live = maker.Pick(2) == 0;
    Rows ours;
    try {
      ours = Select(full.Ours, live).Rows;
    } catch (const std::exception& error) {
      FAIL() << "query " << q << ": " << full.Ours << ": " << error.what();
    }
    Rows theirs = Theirs(full.Theirs);
    if (!order) {
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
    }
    ASSERT_EQ(ours, theirs) << "query " << q << (live ? " (live)" : "") << ": " << full.Ours;
    // Prepared with the constants of its comparisons made parameters and
    // run again with new values: the memo values of each execution's rows.
    ASSERT_TRUE(ExecutionsAgree(db_, full.Ours, full.Theirs, live, order, values, 3)) << "query " << q;
  }
  EXPECT_GT(ordered, kMemoQueries / 4);
}

}  // namespace
}  // namespace korvel::testing
