// Malformed statements: each raises 11949 with its exact message at its
// line and column, shifted by where the text starts in the caller's script
// (also on its later lines); no statement stays prepared after a failure;
// nesting of any depth ends in an error, never in a stack overflow.

#include <string>
#include <vector>

#include "sql/tests/sql_test_support.h"

namespace korvel::testing {
namespace {

struct ErrorCase {
  const char* Text;
  const char* Message;
  std::int32_t Line;
  std::int32_t Column;
};

const std::vector<ErrorCase>& ErrorCases() {
  static const std::vector<ErrorCase> cases = {
    {R"sql(SELEC 1)sql",
     R"msg(Expected SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT but instead found SELEC in SQL statement)msg", 1, 1},
    {R"sql()sql",
     R"msg(Missing SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT in SQL statement)msg", 1, 1},
    {R"sql(   )sql",
     R"msg(Missing SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT in SQL statement)msg", 1, 4},
    {R"sql(CREATE x)sql",
     R"msg(Expected TABLE, INDEX, UNIQUE, or NOCASE but instead found x in SQL statement)msg", 1, 8},
    {R"sql(CREATE UNIQUE TABLE t (a INTEGER))sql",
     R"msg(Expected INDEX but instead found TABLE in SQL statement)msg", 1, 15},
    {R"sql(ALTER x)sql",
     R"msg(Expected TABLE but instead found x in SQL statement)msg", 1, 7},
    {R"sql(EMPTY t)sql",
     R"msg(Expected TABLE but instead found t in SQL statement)msg", 1, 7},
    {R"sql(DROP x)sql",
     R"msg(Expected TABLE or INDEX but instead found x in SQL statement)msg", 1, 6},
    {R"sql(START x)sql",
     R"msg(Expected TRANSACTION but instead found x in SQL statement)msg", 1, 7},
    {R"sql(SELECT a FROM t ORDER BY a UNION SELECT a FROM u)sql",
     R"msg(Invalid expression UNION found  in SELECT SQL statement)msg", 1, 28},
    {R"sql(SELECT a FROM t ORDER BY a EXCEPT SELECT a FROM u)sql",
     R"msg(Invalid expression EXCEPT found  in SELECT SQL statement)msg", 1, 28},
    {R"sql(SELECT a FROM t UNION SELECT a FROM u ORDER BY 1 UNION SELECT a FROM v)sql",
     R"msg(Invalid expression UNION found  in SELECT SQL statement)msg", 1, 50},
    {R"sql(SELECT a FROM t WHERE a IN (SELECT b FROM u ORDER BY b INTERSECT SELECT c FROM v))sql",
     R"msg(Invalid expression INTERSECT found  in SELECT SQL statement)msg", 1, 56},
    {R"sql(SELECT * FROM a FULL JOIN b ON a.x = b.x)sql",
     R"msg(Expected INNER, LEFT, or RIGHT but instead found FULL in SELECT SQL statement)msg", 1, 17},
    {R"sql(SELECT * FROM a FULL OUTER JOIN b ON a.x = b.x)sql",
     R"msg(Expected INNER, LEFT, or RIGHT but instead found FULL in SELECT SQL statement)msg", 1, 17},
    {R"sql(SELECT a FROM t LIMIT 5)sql",
     R"msg(Expected end of statement but instead found LIMIT in SELECT SQL statement)msg", 1, 17},
    {R"sql(SELECT a FROM t WHERE a > 1 LIMIT 5)sql",
     R"msg(Expected end of statement but instead found LIMIT in SELECT SQL statement)msg", 1, 29},
    {R"sql(SELECT a FROM t ORDER BY a LIMIT 5)sql",
     R"msg(Expected end of statement but instead found LIMIT in SELECT SQL statement)msg", 1, 28},
    {R"sql(WITH x AS (SELECT a FROM t) SELECT a FROM x)sql",
     R"msg(Expected SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT but instead found WITH in SQL statement)msg", 1, 1},
    {R"sql(INSERT INTO t VALUES (1), (2))sql",
     R"msg(Expected end of statement but instead found , in INSERT SQL statement)msg", 1, 25},
    {R"sql(INSERT INTO t VALUES (1, 2), (3, 4))sql",
     R"msg(Expected end of statement but instead found , in INSERT SQL statement)msg", 1, 28},
    {R"sql(SELECT a FROM (t)sql",
     R"msg(Missing ) in SELECT SQL statement)msg", 1, 17},
    {R"sql(SELECT a FROM ((t JOIN u ON t.k = u.k))sql",
     R"msg(Missing ) in SELECT SQL statement)msg", 1, 39},
    {R"sql(SELECT a FROM t, t)sql",
     R"msg(Duplicate table or table correlation name t in SELECT SQL statement)msg", 1, 15},
    {R"sql(SELECT a FROM t x, u x)sql",
     R"msg(Duplicate table or table correlation name x in SELECT SQL statement)msg", 1, 15},
    {R"sql(SELECT a FROM t JOIN u t ON t.k = u.k)sql",
     R"msg(Duplicate table or table correlation name t in SELECT SQL statement)msg", 1, 15},
    {R"sql(SELECT COUNT(*) + x FROM t)sql",
     R"msg(Invalid use of non-aggregated column in expression in SELECT SQL statement)msg", 1, 19},
    {R"sql(SELECT SUM(MAX(x)) FROM t)sql",
     R"msg(Invalid nesting of aggregate functions in SELECT SQL statement)msg", 1, 8},
    {R"sql(SELECT a FROM t WHERE a IN (SELECT b INTO s FROM u))sql",
     R"msg(Invalid expression INTO found  in SELECT SQL statement)msg", 1, 38},
    {R"sql(SELECT a FROM t UNION SELECT b INTO s FROM u)sql",
     R"msg(Invalid expression INTO found  in SELECT SQL statement)msg", 1, 32},
    {R"sql(INSERT INTO t SELECT a INTO s FROM u)sql",
     R"msg(Invalid expression INTO found  in SELECT SQL statement)msg", 1, 24},
    {R"sql(UPDATE t SET a = 1 FROM u)sql",
     R"msg(Expected UPDATE table name but instead found u in UPDATE SQL statement)msg", 1, 25},
    {R"sql(UPDATE t x SET a = 1 FROM t y)sql",
     R"msg(Expected UPDATE table correlation name but instead found y in UPDATE SQL statement)msg", 1, 29},
    {R"sql(UPDATE 5 SET a = 1)sql",
     R"msg(Expected table name but instead found 5 in UPDATE SQL statement)msg", 1, 8},
    {R"sql(UPDATE t a = 1)sql",
     R"msg(Expected SET but instead found = in UPDATE SQL statement)msg", 1, 12},
    {R"sql(SELECT a FROM t TOP x)sql",
     R"msg(Expected Integer but instead found x in SELECT SQL statement)msg", 1, 21},
    {R"sql(SELECT a FROM t TOP 99999999999)sql",
     R"msg(Expected Integer but instead found 99999999999 in SELECT SQL statement)msg", 1, 21},
    {R"sql(SELECT a FROM t LOCALE CODE 12345)sql",
     R"msg(Expected locale code but instead found 12345 in SELECT SQL statement)msg", 1, 29},
    {R"sql(SELECT a FROM t LOCALE Klingon)sql",
     R"msg(Expected locale constant but instead found Klingon in SELECT SQL statement)msg", 1, 24},
    {R"sql(SELECT a FROM t LOCALE 'ANSI Standard')sql",
     R"msg(Expected locale constant but instead found 'ANSI Standard' in SELECT SQL statement)msg", 1, 24},
    {R"sql(SELECT a FROM t ENCRYPTED WITH pw)sql",
     R"msg(Expected String but instead found pw in SELECT SQL statement)msg", 1, 32},
    {R"sql(SELECT a FROM t ENCRYPTED pw)sql",
     R"msg(Expected WITH but instead found pw in SELECT SQL statement)msg", 1, 27},
    {R"sql(SELECT a FROM t AS 1)sql",
     R"msg(Expected table correlation name but instead found 1 in SELECT SQL statement)msg", 1, 20},
    {R"sql(SELECT a FROM)sql",
     R"msg(Missing table name in SELECT SQL statement)msg", 1, 14},
    {R"sql(SELECT a t)sql",
     R"msg(Missing FROM in SELECT SQL statement)msg", 1, 11},
    {R"sql(SELECT a AS 5 FROM t)sql",
     R"msg(Expected column name but instead found 5 in SELECT SQL statement)msg", 1, 13},
    {R"sql(SELECT a FROM t ORDER BY 'x')sql",
     R"msg(Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found 'x' in SELECT SQL statement)msg", 1, 26},
    {R"sql(SELECT a FROM t ORDER a)sql",
     R"msg(Expected BY but instead found a in SELECT SQL statement)msg", 1, 23},
    {R"sql(SELECT a FROM t GROUP a)sql",
     R"msg(Expected BY but instead found a in SELECT SQL statement)msg", 1, 23},
    {R"sql(SELECT a FROM t NOJOINOPTIMIZE x)sql",
     R"msg(Expected end of statement but instead found x in SELECT SQL statement)msg", 1, 32},
    {R"sql(SELECT @@ IDENT)sql",
     R"msg(Expected IDENTITY but instead found IDENT in SELECT SQL statement)msg", 1, 11},
    {R"sql(SELECT @ IDENTITY)sql",
     R"msg(Expected @ but instead found IDENTITY in SELECT SQL statement)msg", 1, 10},
    {R"sql((SELECT a FROM t)sql",
     R"msg(Missing ) in SELECT SQL statement)msg", 1, 17},
    {R"sql((INSERT INTO t VALUES (1)))sql",
     R"msg(Expected SELECT but instead found INSERT in SQL statement)msg", 1, 2},
    {R"sql(SELECT a FROM t WHERE a IN (DELETE FROM u))sql",
     R"msg(Expected ) but instead found FROM in SELECT SQL statement)msg", 1, 36},
    {R"sql(SELECT * FROM a JOIN b a.x = b.x)sql",
     R"msg(Duplicate table or table correlation name a in SELECT SQL statement)msg", 1, 15},
    {R"sql(SELECT * FROM a INNER b ON a.x = b.x)sql",
     R"msg(Expected JOIN but instead found b in SELECT SQL statement)msg", 1, 23},
    {R"sql(SELECT * FROM a LEFT OUTER b ON a.x = b.x)sql",
     R"msg(Expected JOIN but instead found b in SELECT SQL statement)msg", 1, 28},
    {R"sql(INSERT t VALUES (1))sql",
     R"msg(Expected INTO but instead found t in INSERT SQL statement)msg", 1, 8},
    {R"sql(INSERT INTO t (a) 5)sql",
     R"msg(Expected VALUES or SELECT but instead found 5 in INSERT SQL statement)msg", 1, 19},
    {R"sql(INSERT INTO t (a, 5) VALUES (1, 2))sql",
     R"msg(Expected column name but instead found 5 in INSERT SQL statement)msg", 1, 19},
    {R"sql(INSERT INTO t VALUES (1) COMMIT x)sql",
     R"msg(Expected INTERVAL and/or FLUSH but instead found x in INSERT SQL statement)msg", 1, 33},
    {R"sql(INSERT INTO t VALUES (1) COMMIT INTERVAL x)sql",
     R"msg(Expected Integer but instead found x in INSERT SQL statement)msg", 1, 42},
    {R"sql(DELETE t)sql",
     R"msg(Expected FROM but instead found t in DELETE SQL statement)msg", 1, 8},
    {R"sql(DELETE FROM t WHERE a = 1 x)sql",
     R"msg(Expected end of statement but instead found x in DELETE SQL statement)msg", 1, 27},
    {R"sql(CREATE TABLE t (a INTEGER PRIMARY KEY (a)))sql",
     R"msg(Expected ) but instead found ( in CREATE TABLE SQL statement)msg", 1, 39},
    {R"sql(CREATE TABLE t (a INTEGER, LAST AUTOINC 100))sql",
     R"msg(Expected ) but instead found 100 in CREATE TABLE SQL statement)msg", 1, 41},
    {R"sql(CREATE TABLE t (a))sql",
     R"msg(Expected SQL data type but instead found ) in CREATE TABLE SQL statement)msg", 1, 18},
    {R"sql(CREATE TABLE t a INTEGER)sql",
     R"msg(Expected ( but instead found a in CREATE TABLE SQL statement)msg", 1, 16},
    {R"sql(CREATE TABLE t (a INTEGER)sql",
     R"msg(Missing ) in CREATE TABLE SQL statement)msg", 1, 26},
    {R"sql(CREATE TABLE t (a INTEGER DEFAULT x))sql",
     R"msg(Expected default expression but instead found x in CREATE TABLE SQL statement)msg", 1, 35},
    {R"sql(CREATE TABLE t (a INTEGER MIN x))sql",
     R"msg(Expected minimum expression but instead found x in CREATE TABLE SQL statement)msg", 1, 31},
    {R"sql(CREATE TABLE t (a INTEGER MAX -x))sql",
     R"msg(Expected maximum expression but instead found x in CREATE TABLE SQL statement)msg", 1, 32},
    {R"sql(CREATE TABLE t (a VARCHAR(5) CHARCASE TITLE))sql",
     R"msg(Expected UPPER, LOWER, or NOCHANGE but instead found TITLE in CREATE TABLE SQL statement)msg", 1, 39},
    {R"sql(CREATE TABLE t (a INTEGER COMPRESS high))sql",
     R"msg(Expected Integer but instead found high in CREATE TABLE SQL statement)msg", 1, 36},
    {R"sql(CREATE TABLE t (a INTEGER COMPRESS 256))sql",
     R"msg(Expected Integer but instead found 256 in CREATE TABLE SQL statement)msg", 1, 36},
    {R"sql(CREATE TABLE t (a INTEGER, PRIMARY KEY (a) COMPRESS SOME))sql",
     R"msg(Expected FULL, DUPBYTE, TRAILBYTE, or NONE but instead found SOME in CREATE TABLE SQL statement)msg", 1, 53},
    {R"sql(CREATE TABLE t (a INTEGER, CONSTRAINT PRIMARY KEY (a)))sql",
     R"msg(Expected PRIMARY but instead found KEY in CREATE TABLE SQL statement)msg", 1, 47},
    {R"sql(CREATE TABLE t (a INTEGER, PRIMARY (a)))sql",
     R"msg(Expected KEY but instead found ( in CREATE TABLE SQL statement)msg", 1, 36},
    {R"sql(CREATE TABLE t (a INTEGER, USER PATCH VERSION 1))sql",
     R"msg(Expected MAJOR or MINOR but instead found PATCH in CREATE TABLE SQL statement)msg", 1, 33},
    {R"sql(CREATE TABLE t (a INTEGER, USER MAJOR 1))sql",
     R"msg(Expected VERSION but instead found 1 in CREATE TABLE SQL statement)msg", 1, 39},
    {R"sql(CREATE TABLE t (a INTEGER, USER MAJOR VERSION 1 USER MINOR VERSION 2 USER MAJOR VERSION 3))sql",
     R"msg(Expected ) but instead found USER in CREATE TABLE SQL statement)msg", 1, 70},
    {R"sql(CREATE TABLE t (a INTEGER, USER MAJOR VERSION 70000))sql",
     R"msg(Expected Integer but instead found 70000 in CREATE TABLE SQL statement)msg", 1, 47},
    {R"sql(CREATE TABLE t (a INTEGER, INDEX PAGE 4096))sql",
     R"msg(Expected SQL data type but instead found PAGE in CREATE TABLE SQL statement)msg", 1, 34},
    {R"sql(CREATE TABLE t (a INTEGER, LAST 5))sql",
     R"msg(Expected SQL data type but instead found 5 in CREATE TABLE SQL statement)msg", 1, 33},
    {R"sql(CREATE TABLE t (a MEMO, TEXT INDEX (a) STOP WORDS 5))sql",
     R"msg(Expected NULL, Memo expression but instead found 5 in CREATE TABLE SQL statement)msg", 1, 51},
    {R"sql(CREATE TABLE t (a VARCHAR(0)))sql",
     R"msg(Length argument must be greater than 0 and less than or equal to 512 in CREATE TABLE SQL statement)msg", 1, 19},
    {R"sql(CREATE INDEX 5 ON t (a))sql",
     R"msg(Expected index name but instead found 5 in CREATE INDEX SQL statement)msg", 1, 14},
    {R"sql(CREATE INDEX i t (a))sql",
     R"msg(Expected ON but instead found t in CREATE INDEX SQL statement)msg", 1, 16},
    {R"sql(CREATE INDEX i ON t a)sql",
     R"msg(Expected ( but instead found a in CREATE INDEX SQL statement)msg", 1, 21},
    {R"sql(CREATE INDEX i ON t (a + 1))sql",
     R"msg(Expected ) but instead found + in CREATE INDEX SQL statement)msg", 1, 24},
    {R"sql(ALTER TABLE t ADD a)sql",
     R"msg(Missing SQL data type in ALTER TABLE SQL statement)msg", 1, 20},
    {R"sql(ALTER TABLE t ADD a INTEGER AT x)sql",
     R"msg(Expected Integer but instead found x in ALTER TABLE SQL statement)msg", 1, 32},
    {R"sql(ALTER TABLE t DROP CONSTRAINT pk KEY)sql",
     R"msg(Expected PRIMARY but instead found KEY in ALTER TABLE SQL statement)msg", 1, 34},
    {R"sql(ALTER TABLE t ADD a INTEGER x)sql",
     R"msg(Expected end of statement but instead found x in ALTER TABLE SQL statement)msg", 1, 29},
    {R"sql(DROP INDEX t.5)sql",
     R"msg(Expected end of statement but instead found .5 in DROP INDEX SQL statement)msg", 1, 13},
    {R"sql(RENAME TABLE t u)sql",
     R"msg(Expected TO but instead found u in RENAME TABLE SQL statement)msg", 1, 16},
    {R"sql(RENAME TABLE t TO)sql",
     R"msg(Missing table name in RENAME TABLE SQL statement)msg", 1, 18},
    {R"sql(EXPORT TABLE t "f")sql",
     R"msg(Expected TO but instead found "f" in EXPORT TABLE SQL statement)msg", 1, 16},
    {R"sql(EXPORT TABLE t TO 'f')sql",
     R"msg(Expected file name but instead found 'f' in EXPORT TABLE SQL statement)msg", 1, 19},
    {R"sql(EXPORT TABLE t TO f DELIMITER 5)sql",
     R"msg(Expected delimiter character but instead found 5 in EXPORT TABLE SQL statement)msg", 1, 31},
    {R"sql(EXPORT TABLE t TO f DELIMITER '')sql",
     R"msg(Expected delimiter character but instead found '' in EXPORT TABLE SQL statement)msg", 1, 31},
    {R"sql(EXPORT TABLE t TO f WITH x)sql",
     R"msg(Expected HEADERS but instead found x in EXPORT TABLE SQL statement)msg", 1, 26},
    {R"sql(EXPORT TABLE t TO f COLUMNS (a, 5))sql",
     R"msg(Expected column name but instead found 5 in EXPORT TABLE SQL statement)msg", 1, 33},
    {R"sql(EXPORT TABLE t TO f DATE x)sql",
     R"msg(Expected date format string but instead found x in EXPORT TABLE SQL statement)msg", 1, 26},
    {R"sql(EXPORT TABLE t TO f TIME 5)sql",
     R"msg(Expected time format string but instead found 5 in EXPORT TABLE SQL statement)msg", 1, 26},
    {R"sql(EXPORT TABLE t TO f DECIMAL x)sql",
     R"msg(Expected decimal separator character but instead found x in EXPORT TABLE SQL statement)msg", 1, 29},
    {R"sql(IMPORT TABLE t TO f)sql",
     R"msg(Expected FROM but instead found TO in IMPORT TABLE SQL statement)msg", 1, 16},
    {R"sql(OPTIMIZE TABLE t ON 5)sql",
     R"msg(Expected index name but instead found 5 in OPTIMIZE TABLE SQL statement)msg", 1, 21},
    {R"sql(REPAIR TABLE t FORCE)sql",
     R"msg(Expected end of statement but instead found FORCE in REPAIR TABLE SQL statement)msg", 1, 16},
    {R"sql(ROLLBACK x)sql",
     R"msg(Expected end of statement but instead found x in ROLLBACK SQL statement)msg", 1, 10},
    {R"sql(COMMIT WORK x)sql",
     R"msg(Expected end of statement but instead found x in COMMIT SQL statement)msg", 1, 13},
    {R"sql(START TRANSACTION WITH)sql",
     R"msg(Missing table name in START TRANSACTION SQL statement)msg", 1, 23},
    {R"sql(START TRANSACTION WITH t,)sql",
     R"msg(Missing table name in START TRANSACTION SQL statement)msg", 1, 26},
    {R"sql(SELECT a FROM t WHERE)sql",
     R"msg(Missing expression in SELECT SQL statement)msg", 1, 22},
    {R"sql(SELECT 'abc FROM t)sql",
     R"msg(Expected ' but instead found 'abc FROM  in SQL statement)msg", 1, 8},
    {R"sql(SELECT a FROM t /* open)sql",
     R"msg(Missing / in SELECT SQL statement)msg", 1, 24},
    {R"sql(SELECT a FROM t WHERE a = ((1))sql",
     R"msg(Missing ) in SELECT SQL statement)msg", 1, 31},
      // A nested block names its own kind; the outer statement's words hold
      // again after it.
    {R"sql(DELETE FROM t WHERE a IN (SELECT b FROM u) x)sql",
     R"msg(Expected end of statement but instead found x in DELETE SQL statement)msg", 1, 44},
  };
  return cases;
}

class ParseErrorTest : public ::testing::Test, protected SqlFixture {
 protected:
  void ExpectError(const std::string& text, const std::string& message, std::int32_t line,
                   std::int32_t column, std::int32_t startLine = 1, std::int32_t startColumn = 1) {
    const auto raised = Prepare(text, startLine, startColumn);
    ASSERT_TRUE(raised) << text;
    EXPECT_EQ(raised->Code, KORVEL_SQLPARSE) << text;
    EXPECT_EQ(raised->Message, message) << text;
    EXPECT_EQ(raised->Line, line) << text;
    EXPECT_EQ(raised->Column, column) << text;
    EXPECT_EQ(raised->Database, "Memory") << text;
    // Nothing of the failed text stays prepared.
    EXPECT_EQ(statement_->Kind(), SqlStatementKind::kNone) << text;
    EXPECT_EQ(statement_->ParamCount(), 0) << text;
    EXPECT_TRUE(statement_->Params().empty()) << text;
    statement_->CheckInvariants();
  }
};

TEST_F(ParseErrorTest, EveryMalformedStatementGivesItsMessageAndPosition) {
  for (const ErrorCase& c : ErrorCases()) ExpectError(c.Text, c.Message, c.Line, c.Column);
}

TEST_F(ParseErrorTest, PositionsAreShiftedByWhereTheTextStarts) {
  // Every case stands on one line: the line becomes the start line and the
  // column moves by the start column.
  for (const ErrorCase& c : ErrorCases()) {
    ExpectError(c.Text, c.Message, 7 + c.Line - 1, c.Column + 11, 7, 12);
  }
}

TEST_F(ParseErrorTest, ErrorsOnLaterLinesKeepTheLineShiftAndTheirOwnColumn) {
  struct Case {
    const char* Text;
    const char* Message;
    std::int32_t Line;  // in the text
    std::int32_t Column;
  };
  const std::vector<Case> cases = {
      {"SELECT a\nFROM t\nWHERE a = 1 b", "Expected end of statement but instead found b in SELECT SQL statement", 3, 13},
      {"SELECT a\r\nFROM t\r\nLIMIT 5", "Expected end of statement but instead found LIMIT in SELECT SQL statement", 3, 1},
      {"SELECT a\n  FROM t,\n       t", "Duplicate table or table correlation name t in SELECT SQL statement", 2, 8},
      {"SELECT COUNT(*)\n + x FROM t", "Invalid use of non-aggregated column in expression in SELECT SQL statement", 2, 4},
      {"SELECT a FROM t\nWHERE a IN (SELECT b\n            FROM u ORDER BY b UNION SELECT c FROM v)", "Invalid expression UNION found  in SELECT SQL statement", 3, 31},
      {"CREATE TABLE t (\n  a INTEGER,\n  b VARCHAR(10) CHARCASE TITLE)", "Expected UPPER, LOWER, or NOCHANGE but instead found TITLE in CREATE TABLE SQL statement", 3, 26},
      {"UPDATE t SET a = 1\n  FROM u", "Expected UPDATE table name but instead found u in UPDATE SQL statement", 2, 8},
      {"/* leading\n comment */ SELEC 1", "Expected SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT but instead found SELEC in SQL statement", 2, 13},
  };
  for (const Case& c : cases) {
    ExpectError(c.Text, c.Message, c.Line, c.Column);
    ExpectError(c.Text, c.Message, 20 + c.Line - 1, c.Line == 1 ? c.Column + 4 : c.Column, 20, 5);
  }
}

TEST_F(ParseErrorTest, PositionsOfTheModelAreShiftedToo) {
  ASSERT_FALSE(Prepare("SELECT a\n  FROM t, u x\nWHERE a = 1", 4, 9));
  const TDataQuery& root = *statement_->Query();
  ASSERT_EQ(root.sourceTables.size(), 2u);
  EXPECT_EQ(root.sourceTables[0]->Line, 5);
  EXPECT_EQ(root.sourceTables[0]->Column, 8);
  EXPECT_EQ(root.sourceTables[1]->Column, 11);
  ASSERT_FALSE(Prepare("CREATE TABLE t (a INTEGER, PRIMARY KEY (a))", 3, 3));
  EXPECT_EQ(statement_->Query()->createIndexes.at(0)->Line, 3);
  EXPECT_EQ(statement_->Query()->createIndexes.at(0)->Column, 30);
}

// ---------------------------------------------------------------------------
// Nesting depth

std::string NestedInSubQueries(int depth) {
  std::string text = "SELECT a FROM t WHERE a IN (";
  for (int i = 1; i < depth; ++i) text += "SELECT a FROM t WHERE a IN (";
  text += "SELECT a FROM t";
  text += std::string(static_cast<std::size_t>(depth), ')');
  return text;
}

TEST_F(ParseErrorTest, SubQueriesNestUpToTheBoundAndNoFurther) {
  ASSERT_FALSE(Prepare(NestedInSubQueries(kMaxQueryNesting)));
  const TDataQuery* block = statement_->Query();
  int depth = 0;
  while (!block->subQueries.empty()) {
    block = block->subQueries.front().get();
    ++depth;
  }
  EXPECT_EQ(depth, kMaxQueryNesting);

  // The block one past the bound is refused where it begins.
  const std::string text = NestedInSubQueries(kMaxQueryNesting + 1);
  std::size_t at = 0;
  for (int i = 0; i <= kMaxQueryNesting + 1; ++i) at = text.find("SELECT", i == 0 ? 0 : at + 1);
  ExpectError(text, "Invalid expression SELECT found  in SELECT SQL statement", 1,
              static_cast<std::int32_t>(at) + 1);
}

TEST_F(ParseErrorTest, TenThousandLevelsOfAnyNestingEndInAnError) {
  const int depth = 10000;
  const std::string open(depth, '(');
  const std::string close(depth, ')');
  const std::vector<std::string> texts = {
      NestedInSubQueries(depth),
      "SELECT a FROM t WHERE a = " + open + "1" + close,
      "SELECT " + open + "a" + close + " FROM t",
      "INSERT INTO t VALUES (" + open + "1" + close + ")",
      "SELECT a FROM t WHERE a IN (SELECT a FROM t WHERE a = " + open + "1" + close + ")",
      "SELECT a FROM t WHERE " + [] {
        std::string nots;
        for (int i = 0; i < depth; ++i) nots += "NOT ";
        return nots;
      }() + "a = 1",
      "SELECT a FROM t WHERE a = " + [] {
        std::string signs;
        for (int i = 0; i < depth; ++i) signs += "- ";
        return signs;
      }() + "1",
  };
  for (const std::string& text : texts) {
    const auto raised = Prepare(text);
    ASSERT_TRUE(raised) << text.substr(0, 60);
    EXPECT_EQ(raised->Code, KORVEL_SQLPARSE) << text.substr(0, 60);
    EXPECT_EQ(statement_->Kind(), SqlStatementKind::kNone);
  }
  // Parentheses around joined tables are counted, not nested: any number
  // of them reads.
  ASSERT_FALSE(Prepare("SELECT a FROM " + open + "t" + close));
  EXPECT_EQ(statement_->Query()->sourceTables.size(), 1u);
}

}  // namespace
}  // namespace korvel::testing
