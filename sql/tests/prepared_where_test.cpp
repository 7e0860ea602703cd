// One prepared SELECT executed again and again with new parameter values,
// against SQLite's prepared statement over the same rows: values of every
// integer width and floating values (whole or not, so that a column's type
// holds them exactly or not), NULL where the two dialects agree on it, and
// ranges that come out empty. The WHERE a plan keeps between executions
// must give what a fresh preparation gives, whatever the values do to it.
//
// KORVEL_SQL_DIFF_SEED replays a run; KORVEL_SQL_DIFF_QUERIES runs more
// executions than CI's default.

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/native_value.h"
#include "sql/run/select_run.h"
#include "sql/tests/select_test_support.h"
#include "sql/tests/sqlite_oracle.h"
#include "sql/where_cache.h"

namespace korvel::testing {
namespace {

constexpr int kRows = 120;

// A parameter value: its engine type and the number it holds.
struct TValue {
  bool Null = false;
  TDataType Type = dtInteger;
  double Number = 0;

  std::string Shown() const {
    if (Null) return "NULL";
    return std::to_string(Number) + " as type " + std::to_string(Type);
  }
};

class PreparedWhereTest : public SelectFixture {
 protected:
  // The value's bytes in the engine's native form.
  static std::vector<std::uint8_t> Bytes(const TValue& value) {
    std::vector<std::uint8_t> out;
    auto put = [&](auto native) {
      out.resize(sizeof native);
      std::memcpy(out.data(), &native, sizeof native);
    };
    if (value.Type == dtSmallInt) put(static_cast<std::int16_t>(value.Number));
    if (value.Type == dtInteger) put(static_cast<std::int32_t>(value.Number));
    if (value.Type == dtLargeInt) put(static_cast<std::int64_t>(value.Number));
    if (value.Type == dtFloat) put(value.Number);
    return out;
  }

  static void Bind(sqlite3_stmt* statement, int index, const TValue& value) {
    if (value.Null) {
      sqlite3_bind_null(statement, index);
    } else if (value.Type == dtFloat) {
      sqlite3_bind_double(statement, index, value.Number);
    } else {
      sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(value.Number));
    }
  }

  // Binds the values to theirs (reset first) and returns ours, whose bytes
  // bytes keeps.
  static std::vector<TStatementParam> BindBoth(const std::vector<TValue>& values,
                                               std::vector<std::vector<std::uint8_t>>& bytes,
                                               sqlite3_stmt* theirs) {
    bytes.clear();
    for (const TValue& value : values) bytes.push_back(Bytes(value));
    std::vector<TStatementParam> params;
    sqlite3_reset(theirs);
    for (std::size_t m = 0; m < values.size(); ++m) {
      TStatementParam param;
      param.DataType = values[m].Type;
      param.IsNull = values[m].Null;
      param.Value = std::span<const std::uint8_t>(bytes[m]);
      params.push_back(param);
      Bind(theirs, static_cast<int>(m) + 1, values[m]);
    }
    return params;
  }
};

// A random value near low..high: any integer width that holds it, or a
// floating value, whole or halfway between two integers.
TValue RandomValue(TRandomPick& pick, int low, int high, bool nullAllowed) {
  TValue value;
  if (nullAllowed && pick.Pick(10) == 0) {
    value.Null = true;
    value.Type = pick.Pick(2) == 0 ? dtInteger : dtSmallInt;
    return value;
  }
  value.Number = pick.Between(low, high);
  switch (pick.Pick(6)) {
    case 0:
      value.Type = dtSmallInt;
      break;
    case 1:
      value.Type = dtLargeInt;
      break;
    case 2:
      value.Type = dtFloat;
      if (pick.Pick(2) == 0) value.Number += 0.5;
      break;
    case 3:
      // Beyond a small integer column's range: compared across types.
      value.Type = dtInteger;
      if (pick.Pick(4) == 0) value.Number = pick.Pick(2) == 0 ? 40000 : -40000;
      break;
    default:
      value.Type = dtInteger;
  }
  return value;
}

TEST_F(PreparedWhereTest, RepeatedExecutionsAgreeWithSqlite) {
  const TDiffRun run = DiffRun(20261214, 240);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  SqliteOracle sqlite;
  sqlite.Exec("CREATE TABLE T (Id INTEGER PRIMARY KEY, A INTEGER, B INTEGER, S INTEGER)");
  (void)Run("CREATE TABLE T (Id INTEGER, A INTEGER, B INTEGER, S SMALLINT, PRIMARY KEY (Id))");
  (void)Run("CREATE INDEX TA ON T (A)");
  (void)Run("CREATE INDEX TS ON T (S)");
  std::vector<TRow> data;
  for (int id = 1; id <= kRows; ++id) {
    std::optional<std::string> a;
    if (pick.Pick(6) != 0) a = std::to_string(pick.Between(0, 20));
    const TRow row{std::to_string(id), a, std::to_string(pick.Between(-30, 30)),
                   std::to_string(pick.Between(-40, 40))};
    data.push_back(row);
    sqlite.Exec("INSERT INTO T VALUES (" + *row[0] + ", " + (a ? *a : "NULL") + ", " + *row[2] +
                ", " + *row[3] + ")");
  }
  AppendRows("T", data);

  struct TShape {
    const char* Ours;
    const char* Theirs;
    // Bit p: parameter p may be NULL (both dialects give the same rows).
    unsigned NullParams;
    int Params;
    int Low;
    int High;
  };
  const TShape shapes[] = {
      {"SELECT * FROM T WHERE Id = ?", "SELECT * FROM T WHERE Id = ?", 1, 1, -2, kRows + 2},
      {"SELECT Id FROM T WHERE B < ?", "SELECT Id FROM T WHERE B < ?", 0, 1, -32, 32},
      {"SELECT Id FROM T WHERE ? <= B", "SELECT Id FROM T WHERE ? <= B", 0, 1, -32, 32},
      {"SELECT Id FROM T WHERE B IN (?, ?, 7)", "SELECT Id FROM T WHERE B IN (?, ?, 7)", 3, 2, -32,
       32},
      {"SELECT Id FROM T WHERE NOT (B BETWEEN ? AND ?)",
       "SELECT Id FROM T WHERE NOT (B BETWEEN ? AND ?)", 0, 2, -32, 32},
      {"SELECT Id, A FROM T WHERE A = ? OR B > ?", "SELECT Id, A FROM T WHERE A IS ? OR B > ?", 1,
       2, -1, 25},
      {"SELECT Id, S FROM T WHERE S = ?", "SELECT Id, S FROM T WHERE S = ?", 0, 1, -42, 42},
      {"SELECT Id FROM T WHERE S BETWEEN ? AND ? AND B >= ?",
       "SELECT Id FROM T WHERE S BETWEEN ? AND ? AND B >= ?", 0, 3, -42, 42},
      {"SELECT Id FROM T WHERE B + 1 > ? AND A < 10", "SELECT Id FROM T WHERE B + 1 > ? AND A < 10",
       0, 1, -32, 32},
      {"SELECT Id FROM T WHERE B > ? + 2", "SELECT Id FROM T WHERE B > ? + 2", 0, 1, -32, 32},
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
      ASSERT_EQ(sqlite3_prepare_v2(sqlite.Handle(), shape.Theirs, -1, &prepared.Theirs, nullptr),
                SQLITE_OK);
      prepared.Shape = &shape;
      prepared.Live = live;
      statements.push_back(std::move(prepared));
    }
  }
  int kept = 0;
  int empty = 0;
  for (int e = 0; e < run.Count; ++e) {
    TPrepared& statement = statements[static_cast<std::size_t>(pick.Pick(static_cast<int>(statements.size())))];
    const TShape& shape = *statement.Shape;
    std::vector<TValue> values;
    for (int p = 0; p < shape.Params; ++p) {
      values.push_back(RandomValue(pick, shape.Low, shape.High, (shape.NullParams >> p & 1U) != 0));
    }
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<TStatementParam> params;
    std::string shown;
    sqlite3_reset(statement.Theirs);
    for (std::size_t p = 0; p < values.size(); ++p) {
      bytes.push_back(Bytes(values[p]));
    }
    for (std::size_t p = 0; p < values.size(); ++p) {
      TStatementParam param;
      param.DataType = values[p].Type;
      param.IsNull = values[p].Null;
      param.Value = std::span<const std::uint8_t>(bytes[p]);
      params.push_back(param);
      Bind(statement.Theirs, static_cast<int>(p) + 1, values[p]);
      shown += (p > 0 ? ", " : "") + values[p].Shown();
    }
    std::vector<TRow> theirs = SqliteOracle::StepRows(statement.Theirs);
    std::vector<TRow> ours;
    // Now and then the plan too, against a statement prepared afresh: the
    // kept condition shows this execution's values, as a new one does.
    const bool planned = pick.Pick(8) == 0;
    try {
      statement.Ours->ExecuteStatement(params, planned);
      if (planned) {
        auto fresh = Prepared(shape.Ours, statement.Live);
        fresh->ExecuteStatement(params, true);
        auto timeless = [](std::vector<std::string> lines) {
          std::erase_if(lines, [](const std::string& line) { return line.starts_with(">>>>>"); });
          return lines;
        };
        ASSERT_EQ(timeless(statement.Ours->Plan()), timeless(fresh->Plan()))
            << "execution " << e << ": " << shape.Ours << " with " << shown;
      }
      const TSelectRun& run = *statement.Ours->Query()->selectRun;
      run.CheckInvariants();
      if (run.WhereCache) {
        run.WhereCache->CheckInvariants();
        ++kept;
      }
      ours = ReadResult(*statement.Ours).Rows;
    } catch (const std::exception& error) {
      FAIL() << "execution " << e << ": " << shape.Ours << " with " << shown << ": " << error.what();
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    if (ours.empty()) ++empty;
    ASSERT_EQ(ours, theirs) << "execution " << e << (statement.Live ? " (live)" : " (canned)")
                            << ": " << shape.Ours << " with " << shown;
  }
  for (TPrepared& statement : statements) sqlite3_finalize(statement.Theirs);
  // The kept conditions served most executions, and empty results came up.
  EXPECT_GT(kept, run.Count / 2);
  EXPECT_GT(empty, 0);
  EXPECT_LT(empty, run.Count);
}

// IN lists of random literals and markers (mixed widths, floating values,
// NULL, duplicates, long and short lists) over an indexed column, a
// column no index serves and a nullable one; each statement is executed
// several times with new marker values (the first executions verify and
// prepare the condition whole, later ones take the kept one), against
// SQLite. NULL items go only where the dialects agree (a column that is
// never NULL, under IN), and so does NOT IN.
TEST_F(PreparedWhereTest, RandomInListsOfLiteralsAndMarkersAgreeWithSqlite) {
  const TDiffRun run = DiffRun(20261215, 60);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  SqliteOracle sqlite;
  sqlite.Exec("CREATE TABLE L (Id INTEGER PRIMARY KEY, A INTEGER, B INTEGER, S INTEGER)");
  (void)Run("CREATE TABLE L (Id INTEGER, A INTEGER, B INTEGER, S SMALLINT, PRIMARY KEY (Id))");
  (void)Run("CREATE INDEX LB ON L (B)");
  std::vector<TRow> data;
  for (int id = 1; id <= kRows; ++id) {
    std::optional<std::string> a;
    if (pick.Pick(5) != 0) a = std::to_string(pick.Between(-10, 10));
    const TRow row{std::to_string(id), a, std::to_string(pick.Between(-25, 25)),
                   std::to_string(pick.Between(-25, 25))};
    data.push_back(row);
    sqlite.Exec("INSERT INTO L VALUES (" + *row[0] + ", " + (a ? *a : "NULL") + ", " + *row[2] +
                ", " + *row[3] + ")");
  }
  AppendRows("L", data);
  for (int q = 0; q < run.Count; ++q) {
    const std::string column = pick.Of(std::vector<std::string>{"A", "B", "S"});
    // A NULL column under NOT IN: this dialect's comparison with NULL is
    // false, SQLite's unknown.
    const bool negated = column != "A" && pick.Pick(3) == 0;
    const bool nulls = column != "A" && !negated;
    const int count = pick.Pick(6) == 0 ? pick.Between(100, 400) : pick.Between(1, 12);
    std::string list;
    int markers = 0;
    for (int i = 0; i < count; ++i) {
      if (i > 0) list += ", ";
      const int kind = pick.Pick(10);
      if (kind < 4) {
        list += "?";
        ++markers;
      } else if (kind == 4) {
        list += nulls ? "NULL" : "0";
      } else if (kind == 5) {
        list += std::to_string(pick.Between(-26, 26)) + ".5";
      } else {
        list += std::to_string(pick.Between(-26, 26));
      }
    }
    const std::string sql = "SELECT Id FROM L WHERE " + column + (negated ? " NOT IN (" : " IN (") +
                            list + ")" + (pick.Pick(3) == 0 ? " AND Id > 10" : "");
    SCOPED_TRACE(sql.substr(0, 200));
    sqlite3_stmt* theirs = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(sqlite.Handle(), sql.c_str(), -1, &theirs, nullptr), SQLITE_OK);
    const bool live = pick.Pick(2) == 0;
    auto ours = Prepared(sql, live);
    for (int e = 0; e < 4; ++e) {
      std::vector<TValue> values;
      for (int m = 0; m < markers; ++m) values.push_back(RandomValue(pick, -26, 26, nulls));
      std::vector<std::vector<std::uint8_t>> bytes;
      const std::vector<TStatementParam> params = BindBoth(values, bytes, theirs);
      std::vector<TRow> expected = SqliteOracle::StepRows(theirs);
      std::vector<TRow> got;
      try {
        ours->ExecuteStatement(params, false);
        ours->Query()->selectRun->CheckInvariants();
        got = ReadResult(*ours).Rows;
      } catch (const std::exception& error) {
        FAIL() << "execution " << e << (live ? " (live)" : " (canned)") << ": " << error.what();
      }
      std::sort(got.begin(), got.end());
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(got, expected) << "execution " << e << (live ? " (live)" : " (canned)");
    }
    sqlite3_finalize(theirs);
  }
}

// Text parameters, where a value can decide the prepared tree's shape (a
// "*" pattern compares a prefix, LIKE patterns): each execution of the
// kept statement against a statement prepared afresh for it, over random
// words with and without patterns and NULL.
TEST_F(PreparedWhereTest, TextParametersAgreeWithAFreshStatement) {
  TRandomPick pick(DiffRun(41, 0).Seed);
  std::vector<TRow> data;
  const std::vector<std::string> words = {"a", "ab", "abc", "b", "ba", "bab", "c", "ca"};
  for (int id = 1; id <= 40; ++id) {
    std::optional<std::string> w;
    if (pick.Pick(8) != 0) w = pick.Of(words);
    data.push_back({std::to_string(id), w});
  }
  MakeTable("W", "V VARCHAR(8)", data);
  const std::vector<std::string> values = {"a", "ab", "b", "a*", "ab*", "*", "b%", "%a%", "a_", "c"};
  const char* texts[] = {
      "SELECT Id FROM W WHERE V = ?",     "SELECT Id FROM W WHERE V <> ?",
      "SELECT Id FROM W WHERE V >= ?",    "SELECT Id FROM W WHERE V LIKE ?",
      "SELECT Id FROM W WHERE V IN (?, 'b')", "SELECT Id FROM W WHERE V = ? OR Id = 3",
  };
  std::vector<std::unique_ptr<TQueryStatement>> kept;
  std::vector<std::pair<const char*, bool>> shapes;
  for (const char* text : texts) {
    for (const bool live : {true, false}) {
      kept.push_back(Prepared(text, live));
      shapes.emplace_back(text, live);
    }
  }
  for (int e = 0; e < 160; ++e) {
    const auto i = static_cast<std::size_t>(pick.Pick(static_cast<int>(kept.size())));
    const bool null = pick.Pick(6) == 0;
    const std::string value = pick.Of(values);
    TStatementParam param;
    param.DataType = dtString;
    param.IsNull = null;
    param.Value = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.c_str()),
                                                value.size() + 1);
    const std::string shown = null ? "NULL" : "'" + value + "'";
    std::vector<TRow> ours;
    std::vector<TRow> fresh;
    try {
      kept[i]->ExecuteStatement(std::span<const TStatementParam>(&param, 1), false);
      kept[i]->Query()->selectRun->CheckInvariants();
      ours = ReadResult(*kept[i]).Rows;
      auto again = Prepared(shapes[i].first, shapes[i].second);
      again->ExecuteStatement(std::span<const TStatementParam>(&param, 1), false);
      fresh = ReadResult(*again).Rows;
    } catch (const std::exception& error) {
      FAIL() << "execution " << e << ": " << shapes[i].first << " with " << shown << ": "
             << error.what();
    }
    std::sort(ours.begin(), ours.end());
    std::sort(fresh.begin(), fresh.end());
    ASSERT_EQ(ours, fresh) << "execution " << e << (shapes[i].second ? " (live)" : " (canned)")
                           << ": " << shapes[i].first << " with " << shown;
  }
}

// IN lists made only of "?" markers, short (a node each) and long (one
// packed list of parameters), one or two of them among other markers of
// the condition, at the root or in an IN sub-query: each statement is
// executed several times with new values bound by position, against
// SQLite's prepared statement; the statement's count of parameters and its
// invariants hold throughout.
TEST_F(PreparedWhereTest, ListsOfMarkersBindByPositionAgainstSqlite) {
  const TDiffRun run = DiffRun(20261216, 40);
  SCOPED_TRACE("KORVEL_SQL_DIFF_SEED=" + std::to_string(run.Seed));
  TRandomPick pick(run.Seed);
  SqliteOracle sqlite;
  sqlite.Exec("CREATE TABLE M (Id INTEGER PRIMARY KEY, A INTEGER, B INTEGER)");
  (void)Run("CREATE TABLE M (Id INTEGER, A INTEGER, B INTEGER, PRIMARY KEY (Id))");
  (void)Run("CREATE INDEX MB ON M (B)");
  std::vector<TRow> data;
  for (int id = 1; id <= kRows; ++id) {
    std::optional<std::string> a;
    if (pick.Pick(5) != 0) a = std::to_string(pick.Between(-10, 10));
    const TRow row{std::to_string(id), a, std::to_string(pick.Between(-25, 25))};
    data.push_back(row);
    sqlite.Exec("INSERT INTO M VALUES (" + *row[0] + ", " + (a ? *a : "NULL") + ", " + *row[2] + ")");
  }
  AppendRows("M", data);
  const auto markers = [](int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += i == 0 ? "?" : (i % 7 == 0 ? " ,?" : ", ?");
    return list;
  };
  const auto length = [&] {
    switch (pick.Pick(4)) {
      case 0: return pick.Between(1, 8);
      case 1: return pick.Between(28, 36);
      case 2: return pick.Between(100, 300);
      default: return pick.Between(1000, 3000);
    }
  };
  for (int q = 0; q < run.Count; ++q) {
    // Which markers may be NULL: only where both dialects agree (IN over a
    // column never NULL, and never under NOT IN).
    std::vector<bool> nullable;
    std::string where;
    const auto addList = [&](const std::string& column, bool negated) {
      const int count = length();
      where += column + (negated ? " NOT IN (" : " IN (") + markers(count) + ")";
      for (int i = 0; i < count; ++i) nullable.push_back(column == "B" && !negated);
    };
    if (pick.Pick(2) == 0) {
      where += "Id > ? AND ";
      nullable.push_back(false);
    }
    // A NULL column under NOT IN: this dialect's comparison with NULL is
    // false, SQLite's unknown.
    const std::string first = pick.Pick(3) == 0 ? "A" : "B";
    addList(first, first != "A" && pick.Pick(4) == 0);
    if (pick.Pick(3) == 0) {
      where += pick.Pick(2) == 0 ? " OR " : " AND ";
      addList("Id", pick.Pick(4) == 0);
    }
    if (pick.Pick(3) == 0) {
      where += " AND B <> ?";
      nullable.push_back(false);
    }
    std::string sql = "SELECT Id, B FROM M WHERE " + where;
    if (pick.Pick(5) == 0) sql = "SELECT Id FROM M WHERE Id IN (SELECT Id FROM M WHERE " + where + ")";
    SCOPED_TRACE(sql.substr(0, 200) + " with " + std::to_string(nullable.size()) + " markers");
    sqlite3_stmt* theirs = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(sqlite.Handle(), sql.c_str(), -1, &theirs, nullptr), SQLITE_OK);
    const bool live = pick.Pick(2) == 0;
    auto ours = Prepared(sql, live);
    ASSERT_EQ(ours->ParamCount(), static_cast<std::int32_t>(nullable.size()));
    ASSERT_EQ(ours->ParamCount(), sqlite3_bind_parameter_count(theirs));
    ours->CheckInvariants();
    for (int e = 0; e < 3; ++e) {
      std::vector<TValue> values;
      for (const bool null : nullable) values.push_back(RandomValue(pick, -26, 130, null));
      std::vector<std::vector<std::uint8_t>> bytes;
      const std::vector<TStatementParam> params = BindBoth(values, bytes, theirs);
      std::vector<TRow> expected = SqliteOracle::StepRows(theirs);
      std::vector<TRow> got;
      try {
        ours->ExecuteStatement(params, false);
        ours->CheckInvariants();
        got = ReadResult(*ours).Rows;
      } catch (const std::exception& error) {
        FAIL() << "execution " << e << (live ? " (live)" : " (canned)") << ": " << error.what();
      }
      std::sort(got.begin(), got.end());
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(got, expected) << "execution " << e << (live ? " (live)" : " (canned)");
    }
    sqlite3_finalize(theirs);
  }
}

// Fewer values than markers: the markers given take theirs, the others keep
// what the execution before gave them, in a packed list as in nodes.
TEST_F(PreparedWhereTest, MarkersNotGivenKeepTheirValuesInAPackedList) {
  std::vector<TRow> data;
  for (int id = 1; id <= 60; ++id) data.push_back({std::to_string(id), std::to_string(id)});
  MakeTable("K", "V INTEGER", data);
  std::string sql = "SELECT Id FROM K WHERE Id IN (?";
  for (int i = 1; i < 40; ++i) sql += ", ?";
  sql += ")";
  auto statement = Prepared(sql);
  ASSERT_EQ(statement->ParamCount(), 40);
  ASSERT_TRUE(statement->Params().empty()) << "a list of 40 markers is packed";
  std::vector<std::int32_t> values(40);
  for (int i = 0; i < 40; ++i) values[static_cast<std::size_t>(i)] = i + 1;
  const auto bind = [&](std::size_t count) {
    std::vector<TStatementParam> params(count);
    for (std::size_t i = 0; i < count; ++i) {
      params[i].DataType = dtInteger;
      params[i].Value = std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(&values[i]), sizeof values[i]);
    }
    statement->ExecuteStatement(params, false);
    statement->CheckInvariants();
    std::vector<int> ids;
    for (const TRow& row : ReadResult(*statement).Rows) ids.push_back(std::stoi(*row[0]));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  std::vector<int> all(40);
  for (int i = 0; i < 40; ++i) all[static_cast<std::size_t>(i)] = i + 1;
  EXPECT_EQ(bind(40), all);
  // The first two move to 50 and 51; the rest stay 3..40.
  values[0] = 50;
  values[1] = 51;
  std::vector<int> moved(all.begin() + 2, all.end());
  moved.push_back(50);
  moved.push_back(51);
  EXPECT_EQ(bind(2), moved);
  // A value of the wrong size is refused, naming its place among all.
  values[0] = 1;
  std::vector<TStatementParam> bad(40);
  for (std::size_t i = 0; i < 40; ++i) {
    bad[i].DataType = dtInteger;
    bad[i].Value = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&values[i]),
                                                 i == 33 ? 2 : sizeof values[i]);
  }
  try {
    statement->ExecuteStatement(bad, false);
    FAIL() << "a 2-byte integer was taken";
  } catch (const EKORVELEngineError& error) {
    EXPECT_NE(error.ErrorMessage().find("Parameter 34 has 2 bytes"), std::string::npos)
        << error.ErrorMessage();
  }
}

// UPDATE and DELETE through a packed list of markers, executed again with
// other values each time, against a std::map of the rows.
TEST_F(PreparedWhereTest, DataChangesThroughAPackedListFollowEachBinding) {
  std::vector<TRow> data;
  std::map<int, int> model;
  for (int id = 1; id <= 80; ++id) {
    data.push_back({std::to_string(id), "0"});
    model[id] = 0;
  }
  MakeTable("U", "V INTEGER", data);
  constexpr int kMarkers = 40;
  std::string list = "?";
  for (int i = 1; i < kMarkers; ++i) list += ", ?";
  auto update = Prepared("UPDATE U SET V = V + 1 WHERE Id IN (" + list + ")");
  auto remove = Prepared("DELETE FROM U WHERE Id IN (" + list + ")");
  ASSERT_EQ(update->ParamCount(), kMarkers);
  ASSERT_TRUE(update->Params().empty()) << "the list is packed";
  TRandomPick pick(DiffRun(77, 0).Seed);
  for (int round = 0; round < 12; ++round) {
    std::vector<std::int32_t> ids(kMarkers);
    for (std::int32_t& id : ids) id = pick.Between(1, 90);
    std::vector<TStatementParam> params(kMarkers);
    for (std::size_t i = 0; i < params.size(); ++i) {
      params[i].DataType = dtInteger;
      params[i].Value = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&ids[i]),
                                                      sizeof ids[i]);
    }
    const bool deleting = round % 4 == 3;
    std::set<int> chosen(ids.begin(), ids.end());
    int affected = 0;
    for (const int id : chosen) {
      auto it = model.find(id);
      if (it == model.end()) continue;
      ++affected;
      if (deleting) {
        model.erase(it);
      } else {
        ++it->second;
      }
    }
    TQueryStatement& statement = deleting ? *remove : *update;
    statement.ExecuteStatement(params, false);
    statement.CheckInvariants();
    EXPECT_EQ(statement.RowsAffected(), affected) << "round " << round;
    std::vector<TRow> expected;
    for (const auto& [id, value] : model) expected.push_back({std::to_string(id), std::to_string(value)});
    std::vector<TRow> got;
    ASSERT_TRUE(SortedSelect("SELECT Id, V FROM U", got));
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(got, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace korvel::testing
