// Long statements: lists of values and parameters, chains of joins and of
// set operations either give SQLite's answer or are refused at their stated
// bound with its message; names longer than their field are refused with
// their error, never cut.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "expressions/expression_parser.h"
#include "sql/statement_bounds.h"
#include "sql/tests/sqlite_oracle.h"

namespace korvel::testing {
namespace {

using Rows = std::vector<TRow>;

// Counts the first term in n: next is called for 2 to n in that order, so n = 3 appends next(2)
// and next(3), and n of 1 or less returns first alone. The callers rely on this to build exactly n
// tables, blocks or columns.
std::string Repeat(const std::string& first, const std::function<std::string(int)>& next, int n) {
  std::string text = first;
  for (int i = 2; i <= n; ++i) text += next(i);
  return text;
}

// Values run from -50 to 349, so a list holds both Ids of Items (1 to 100) and values that match
// no row. With step 7 it starts -50, -43, -36. The steps used here share no factor with 400, so a
// list of 400 or more holds each value in the range and then repeats them: long lists also test
// duplicates.
std::string InList(int n, int step) {
  std::string list;
  for (int i = 0; i < n; ++i) list += (i > 0 ? ", " : "") + std::to_string((i * step) % 400 - 50);
  return list;
}

// The same values, each in parentheses: an expression node each, where
// literals are packed into one store.
std::string NodeList(int n, int step) {
  std::string list;
  for (int i = 0; i < n; ++i) {
    list += (i > 0 ? ", (" : "(") + std::to_string((i * step) % 400 - 50) + ")";
  }
  return list;
}

// One holds a single row, so the cross product stays at one row however many tables are named.
// With a larger table the longest join accepted would be too big to run. For n = 2 the text is
// "SELECT t1.Id FROM One t1, One t2".
std::string CommaJoin(int n) {
  return Repeat("SELECT t1.Id FROM One t1", [](int i) { return ", One t" + std::to_string(i); }, n);
}

// Each table is joined to the one before it on equal Id. The Ids in Items are distinct, so each
// join finds one partner and the result stays at 100 rows for any n. For n = 2: "SELECT t1.Id FROM
// Items t1 JOIN Items t2 ON t2.Id = t1.Id".
std::string JoinChain(int n) {
  return Repeat("SELECT t1.Id FROM Items t1",
                [](int i) {
                  const std::string a = "t" + std::to_string(i);
                  const std::string b = "t" + std::to_string(i - 1);
                  return " JOIN Items " + a + " ON " + a + ".Id = " + b + ".Id";
                },
                n);
}

// Makes n blocks joined by n - 1 operations. The first block gives Ids 1 to 10 and the later ones
// small, shifting sets: block 2 asks for K = 2 and Id <= 7, which is Id 2 alone, and block 3 gives
// Id 3 alone. An INTERSECT chain is therefore empty from the third block on, while UNION ALL keeps
// its duplicates.
std::string SetChain(const std::string& operation, int n) {
  return Repeat("SELECT Id FROM Items WHERE Id <= 10",
                [&](int i) {
                  return " " + operation + " SELECT Id FROM Items WHERE K = " +
                         std::to_string(i % 9) + " AND Id <= " + std::to_string(i % 40 + 5);
                },
                n);
}

// Holds the same two tables in both engines, so that one text can be run on each and the rows
// compared. A change to the data must be made on both sides, or the comparisons fail for reasons
// unrelated to the statement.
class StatementSizeTest : public SelectFixture {
 protected:
  StatementSizeTest() {
    std::vector<TRow> items;
    // K is i % 9, so it takes the values 0 to 8, each found in at least 11 rows. The blocks of
    // SetChain compare K with a number from the same range.
    for (int i = 1; i <= 100; ++i) items.push_back({std::to_string(i), std::to_string(i % 9)});
    MakeTable("Items", "K INTEGER", items);
    MakeTable("One", "K INTEGER", {{"1", "0"}});
    sqlite_.MakeTable("Items", "K INTEGER", items);
    sqlite_.MakeTable("One", "K INTEGER", {{"1", "0"}});
  }

  // Without an ORDER BY neither engine promises an order, so both sides are sorted before they are
  // compared. Duplicates stay, so a wrong number of repeated rows still shows. The argument is
  // taken by value, which leaves the caller's rows as they were.
  static Rows Sorted(Rows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The defaults stand for a statement that raised nothing.
  struct TRefusal {
    ErrorCode Code = KORVEL_NONE;
    std::string Message;
    std::int32_t Line = 0;
    std::int32_t Column = 0;
  };

  // The error of preparing and running the text: code, message, place.
  TRefusal ErrorOf(const std::string& sql) {
    // Only the engine's own error type is turned into a TRefusal. Another exception leaves the
    // function and fails the test as unexpected.
    try {
      (void)Run(sql);
    } catch (const EKORVELEngineError& error) {
      return {error.ErrorCode(), error.ErrorMessage(), error.ErrorLine(), error.ErrorColumn()};
    }
    // Reached when the text ran to its end. The code is then KORVEL_NONE, so a test that expects a
    // refusal fails on the code instead of passing unnoticed.
    return {};
  }

  SqliteOracle sqlite_;
};

TEST_F(StatementSizeTest, LongStatementsWithinTheBoundsGiveSqlitesAnswer) {
  const std::vector<std::string> cases = {
      "SELECT Id FROM Items WHERE Id IN (" + InList(5'000, 7) + ")",
      "SELECT Id, K FROM Items WHERE K NOT IN (" + InList(3'000, 3) + ") OR Id IN (" +
          InList(3'000, 11) + ")",
      "SELECT COUNT(*) FROM Items WHERE Id + 0 IN (" + InList(9'000, 13) + ")",
      // Lists of literals are packed: no bound but the text's.
      "SELECT Id FROM Items WHERE Id IN (" + InList(200'000, 7) + ")",
      "SELECT Id, K FROM Items WHERE K NOT IN (" + InList(100'000, 3) + ") AND Id NOT IN (" +
          InList(50'000, 11) + ")",
      "SELECT Id FROM Items WHERE Id IN (" + NodeList(3'000, 7) + ")",
      CommaJoin(static_cast<int>(kMaxSourceTables)),
      JoinChain(static_cast<int>(kMaxSourceTables)),
      // Chains run left to right in both engines.
      SetChain("UNION", 40),
      SetChain("UNION ALL", 40),
      SetChain("INTERSECT", 40),
      SetChain("EXCEPT", 40),
      SetChain("UNION", 20) + " EXCEPT SELECT Id FROM Items WHERE Id > 5 INTERSECT " +
          SetChain("UNION ALL", 20),
  };
  for (const std::string& sql : cases) {
    // The trace keeps the first 120 characters, since some of these texts run to hundreds of
    // thousands.
    SCOPED_TRACE(sql.substr(0, 120));
    EXPECT_EQ(Sorted(Select(sql).Rows), Sorted(sqlite_.Rows(sql)));
  }
}

// A list of markers: short (a node each, the WHERE kept between
// executions), long (one packed list of parameters, verified anew at each
// execution) and past the bound on expression nodes (packed markers make
// none).
TEST_F(StatementSizeTest, ALongListOfParametersGivesSqlitesAnswer) {
  for (const int count : {20, 4'000, 30'000}) {
    SCOPED_TRACE(std::to_string(count) + " markers");
    std::string sql = "SELECT Id FROM Items WHERE Id IN (";
    for (int i = 0; i < count; ++i) sql += i > 0 ? ", ?" : "?";
    sql += ")";
    // Sized once and never grown: each parameter below holds a span into this vector, so a
    // reallocation, or its end before the last execution, would leave the spans dangling.
    std::vector<std::int32_t> values(static_cast<std::size_t>(count));
    std::vector<TStatementParam> params(static_cast<std::size_t>(count));
    sqlite3_stmt* theirs = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(sqlite_.Handle(), sql.c_str(), -1, &theirs, nullptr), SQLITE_OK);
    for (int i = 0; i < count; ++i) {
      // Values run from -100 to 399. For 20 markers the ones that hit Items are 11, 48, 85, 29 and
      // 66 (i = 3, 4, 5, 17 and 18), so five rows are expected. The others are negative or above
      // 100.
      values[static_cast<std::size_t>(i)] = (i * 37) % 500 - 100;
      params[static_cast<std::size_t>(i)].DataType = field_type::kInteger;
      // The value is passed as the raw bytes of the 32-bit integer, matching the data type set
      // above.
      params[static_cast<std::size_t>(i)].Value = std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(&values[static_cast<std::size_t>(i)]),
          sizeof(std::int32_t));
      // SQLite numbers its parameters from 1, the vector from 0.
      sqlite3_bind_int(theirs, i + 1, values[static_cast<std::size_t>(i)]);
    }
    // The rows must be collected before the statement is finalized, which frees it. They serve as
    // the answer for all three runs below.
    const Rows expected = Sorted(SqliteOracle::StepRows(theirs));
    sqlite3_finalize(theirs);
    auto statement = Prepared(sql);
    ASSERT_EQ(statement->ParamCount(), count);
    // The second execution of a short list keeps the condition; the third
    // takes the values into the kept one.
    for (int run = 0; run < 3; ++run) {
      statement->ExecuteStatement(params, false);
      statement->CheckInvariants();
      EXPECT_EQ(Sorted(ReadResult(*statement).Rows), expected) << "run " << run;
    }
  }
}

TEST_F(StatementSizeTest, ShapesPastTheirBoundsAreRefusedWhereTheyCrossIt) {
  // The expected messages are built from the constants, so they follow a changed bound.
  const std::string terms = "Maximum number of expression terms (" + std::to_string(kMaxParsedNodes) +
                            ") exceeded";
  const std::string tables = "Maximum number of tables (" + std::to_string(kMaxSourceTables) +
                             ") exceeded";
  const std::string blocks = "Maximum number of query blocks (" + std::to_string(kMaxQueryBlocks) +
                             ") exceeded";
  const std::string columns = "Maximum number of columns (" + std::to_string(kMaxResultColumns) +
                              ") exceeded";
  // The smallest number of blocks that must be refused.
  const int overBlocks = static_cast<int>(kMaxQueryBlocks) + 1;
  // Markers that are no whole item (each in parentheses) are nodes.
  std::string params = "SELECT Id FROM Items WHERE Id IN (";
  for (int i = 0; i < 30'000; ++i) params += i > 0 ? ", (?)" : "(?)";
  params += ")";
  std::string subQueries = "SELECT Id FROM Items WHERE Id IN (SELECT Id FROM One)";
  // Together with the one already in the text this gives overBlocks nested blocks, past the bound
  // whether or not the outer block is counted.
  for (int i = 2; i <= overBlocks; ++i) subQueries += " OR Id IN (SELECT Id FROM One)";
  // Most shapes appear once just past the bound and once far past it; both must give the same
  // message. The list of literals that ends in ", K" shows that one column among them is enough to
  // lose the packing, so the bound on expression terms applies again.
  const struct {
    std::string Sql;
    std::string Message;
  } cases[] = {
      {"SELECT Id FROM Items WHERE Id IN (" + NodeList(kMaxParsedNodes + 1, 3) + ")", terms},
      {"SELECT Id FROM Items WHERE Id IN (" + NodeList(200'000, 3) + ")", terms},
      {"SELECT Id FROM Items WHERE Id IN (" + InList(200'000, 3) + ", K)", terms},
      {params, terms},
      // About 1 MB of column names: refused at the first column past the
      // bound, before the rest is parsed.
      {Repeat("SELECT Id", [](int) { return ", Id"; }, 250'000) + " FROM Items", columns},
      {Repeat("SELECT Id", [](int) { return ", Id"; }, static_cast<int>(kMaxResultColumns) + 1) +
           " FROM Items",
       columns},
      {CommaJoin(static_cast<int>(kMaxSourceTables) + 1), tables},
      {CommaJoin(3'000), tables},
      {JoinChain(static_cast<int>(kMaxSourceTables) + 1), tables},
      {JoinChain(5'000), tables},
      {SetChain("UNION", overBlocks), blocks},
      {SetChain("INTERSECT", overBlocks), blocks},
      {SetChain("EXCEPT ALL", 10'000), blocks},
      {subQueries, blocks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql.substr(0, 120));
    const TRefusal raised = ErrorOf(c.Sql);
    EXPECT_EQ(raised.Code, KORVEL_SQLPARSE);
    // rfind with position 0 tests whether the message starts with the text; what follows it is
    // left free.
    EXPECT_EQ(raised.Message.rfind(c.Message + " in SELECT SQL statement", 0), 0u) << raised.Message;
    EXPECT_EQ(raised.Line, 1);
    EXPECT_GT(raised.Column, 1);
  }
  // The table past the bound is where the error points.
  const std::string joined = CommaJoin(static_cast<int>(kMaxSourceTables) + 1);
  // The last "One" is the table past the bound, and adding 1 turns the offset from 0 into a column
  // counted from 1. In a join of two tables it would be at offset 26, column 27.
  EXPECT_EQ(static_cast<std::size_t>(ErrorOf(joined).Column), joined.rfind("One") + 1);
  // So is the first column past the bound, whatever follows it.
  std::string list = "SELECT V0";
  // Counting starts at V0, so the name numbered kMaxResultColumns is the first one past the bound,
  // and 49 more follow it. Items has no such columns, yet the place expected is that of the bound,
  // not of an unknown name.
  for (int i = 1; i < static_cast<int>(kMaxResultColumns) + 50; ++i) list += ", V" + std::to_string(i);
  // The match begins at the comma: 2 more reach the V, and 1 more makes the column count from 1.
  const std::size_t past = list.find(", V" + std::to_string(kMaxResultColumns) + ",") + 3;
  EXPECT_EQ(static_cast<std::size_t>(ErrorOf(list + " FROM Items").Column), past);
  // The same statements at their bounds run.
  EXPECT_EQ(Select(CommaJoin(static_cast<int>(kMaxSourceTables))).Rows, (Rows{{"1"}}));
}

TEST_F(StatementSizeTest, NamesLongerThanTheirFieldAreRefusedNotCut) {
  (void)Run("CREATE TABLE T (Id INTEGER, V INTEGER, PRIMARY KEY (Id))");
  // This is also what cutting the overlong name to its field would leave, so the check after the
  // loop that no such table exists would catch a cut.
  const std::string fits(kMaxTableNameLength, 'n');
  const std::string table(kMaxTableNameLength + 1, 'n');
  const std::string huge(10 * 1024 * 1024, 'h');
  const std::string field(kFieldNameLength + 1, 'f');
  const std::string index(kIndexNameLength + 1, 'x');
  const std::string alias(kMaxShortString + 1, 'a');
  // The limit is written out here, unlike in the messages of the test above, so this text has to
  // be kept in step with the engine's by hand.
  const std::string tableName = "Invalid table name (longer than 60 characters)";
  // The overlong tables do not exist, so the message must name the length and not a missing table.
  // Where a field or index name is too long, the statement mostly names the real table T, leaving
  // that name as the reason for refusal. An empty Message leaves only the code to be checked.
  const struct {
    std::string Sql;
    ErrorCode Code;
    std::string Message;  // the start of the detail text; "" when none
  } cases[] = {
      {"CREATE TABLE " + table + " (Id INTEGER)", KORVEL_SQLPARSE, tableName},
      {"CREATE TABLE " + huge + " (Id INTEGER)", KORVEL_SQLPARSE, tableName},
      {"CREATE TABLE \"" + table + ".dat\" (Id INTEGER)", KORVEL_SQLPARSE, tableName},
      {"SELECT * FROM " + table, KORVEL_SQLPARSE, tableName},
      {"SELECT * INTO " + table + " FROM T", KORVEL_SQLPARSE, tableName},
      {"SELECT T.Id FROM T JOIN " + table + " ON " + table + ".Id = T.Id", KORVEL_SQLPARSE, tableName},
      {"INSERT INTO " + table + " (Id) VALUES (1)", KORVEL_SQLPARSE, tableName},
      {"UPDATE " + table + " SET Id = 1", KORVEL_SQLPARSE, tableName},
      {"DELETE FROM " + table, KORVEL_SQLPARSE, tableName},
      {"DROP TABLE " + table, KORVEL_SQLPARSE, tableName},
      {"EMPTY TABLE " + table, KORVEL_SQLPARSE, tableName},
      {"RENAME TABLE T TO " + table, KORVEL_SQLPARSE, tableName},
      {"ALTER TABLE " + table + " ADD COLUMN W INTEGER", KORVEL_SQLPARSE, tableName},
      {"CREATE INDEX ByV ON " + table + " (V)", KORVEL_SQLPARSE, tableName},
      {"START TRANSACTION WITH T, " + table, KORVEL_SQLPARSE, tableName},
      {"SELECT Id FROM T " + alias, KORVEL_SQLPARSE, "Invalid table correlation name"},
      {"SELECT Id AS " + field + " FROM T", KORVEL_SQLPARSE, "Invalid column name (longer than 60"},
      {"CREATE TABLE Other (" + field + " INTEGER)", KORVEL_INVALIDFIELDNAME, ""},
      {"ALTER TABLE T ADD COLUMN " + field + " INTEGER", KORVEL_INVALIDFIELDNAME, ""},
      {"ALTER TABLE T REDEFINE V " + field + " INTEGER", KORVEL_INVALIDFIELDNAME, ""},
      {"CREATE INDEX " + index + " ON T (V)", KORVEL_INVALIDINDEXNAME, ""},
      {"OPTIMIZE TABLE " + table, KORVEL_SQLPARSE, tableName},
      {"VERIFY TABLE " + table, KORVEL_SQLPARSE, tableName},
      {"REPAIR TABLE " + table, KORVEL_SQLPARSE, tableName},
      {"UPGRADE TABLE " + table, KORVEL_SQLPARSE, tableName},
      {"EXPORT TABLE " + table + " TO \"x.txt\"", KORVEL_SQLPARSE, tableName},
      {"IMPORT TABLE " + table + " FROM \"x.txt\"", KORVEL_SQLPARSE, tableName},
      {"DROP INDEX " + table + ".ByV", KORVEL_SQLPARSE, tableName},
      {"DROP INDEX T." + index, KORVEL_INVALIDINDEXNAME, ""},
      {"DROP INDEX IF EXISTS T." + index, KORVEL_INVALIDINDEXNAME, ""},
      {"OPTIMIZE TABLE T ON " + index, KORVEL_INVALIDINDEXNAME, ""},
      {"ALTER TABLE T DROP " + field, KORVEL_INVALIDFIELDNAME, ""},
      {"ALTER TABLE T DROP COLUMN IF EXISTS " + field, KORVEL_INVALIDFIELDNAME, ""},
      {"ALTER TABLE T REDEFINE " + field + " W INTEGER", KORVEL_INVALIDFIELDNAME, ""},
      {"EXPORT TABLE T TO \"x.txt\" COLUMNS (Id, " + field + ")", KORVEL_INVALIDFIELDNAME, ""},
      {"IMPORT TABLE T FROM \"x.txt\" COLUMNS (" + field + ")", KORVEL_INVALIDFIELDNAME, ""},
  };
  for (const auto& c : cases) {
    // One of the texts holds a name of 10 MB, which must not land in the test's output.
    SCOPED_TRACE(c.Sql.substr(0, 100));
    const TRefusal raised = ErrorOf(c.Sql);
    EXPECT_EQ(raised.Code, c.Code) << raised.Message;
    if (!c.Message.empty()) {
      EXPECT_EQ(raised.Message.rfind(c.Message, 0), 0u) << raised.Message;
    }
  }
  // Nothing was made under a cut name, and T kept its shape.
  EXPECT_FALSE(directory_->TableExists(fits, false, false));
  // A refused column name must stop the whole CREATE TABLE, not just that column.
  EXPECT_FALSE(directory_->TableExists("Other", false, false));
  // The refused ALTER TABLE statements tried to add, rename and drop columns of T; its two
  // original names show that none took partial effect.
  EXPECT_EQ(Select("SELECT * FROM T").Names, (std::vector<std::string>{"Id", "V"}));
  // Names that fit their fields exactly are taken whole.
  (void)Run("CREATE TABLE " + fits + " (" + std::string(kFieldNameLength, 'f') + " INTEGER)");
  (void)Run("CREATE INDEX " + std::string(kIndexNameLength, 'x') + " ON " + fits + " (" +
            std::string(kFieldNameLength, 'f') + ")");
  // The alias has its own limit, kMaxResultNameLength, and must come back at full length as the
  // name of the result column.
  EXPECT_EQ(Select("SELECT " + std::string(kFieldNameLength, 'f') + " AS " +
                   std::string(kMaxResultNameLength, 'r') + " FROM " + fits).Names,
            (std::vector<std::string>{std::string(kMaxResultNameLength, 'r')}));
}

}  // namespace
}  // namespace korvel::testing
