// Malformed statements: each raises 11949 with its exact message at its
// line and column, shifted by where the text starts in the caller's script
// (also on its later lines); no statement stays prepared after a failure;
// nesting of any depth ends in an error, never in a stack overflow.

#include <string>
#include <vector>

#include "sql/tests/sql_test_support.h"
#include "sql/tests/statement_cases.h"

namespace korvel::testing {
namespace {

// Feeds malformed SQL to the fixture's Prepare and compares the error it returns, an empty result
// meaning success, with the expected code, message and position. Most tests go through
// ExpectError, which also checks what the failure left behind in the shared statement_. The start
// line and column passed along stand for where the text begins in a larger script, so the same
// cases run with and without a shift. The remaining tests prepare valid text and read positions or
// nesting from the resulting query model, or generate very deep texts.
class ParseErrorTest : public ::testing::Test, protected SqlFixture {
 protected:
  void ExpectError(const std::string& text, const std::string& message, std::int32_t line,
                   std::int32_t column, std::int32_t startLine = 1, std::int32_t startColumn = 1) {
    const auto raised = Prepare(text, startLine, startColumn);
    // A fatal assertion returns from this helper only: it guards the dereferences below, while a
    // calling loop still goes on to its next case.
    ASSERT_TRUE(raised) << text;
    EXPECT_EQ(raised->Code, KORVEL_SQLPARSE) << text;
    EXPECT_EQ(raised->Message, message) << text;
    EXPECT_EQ(raised->Line, line) << text;
    EXPECT_EQ(raised->Column, column) << text;
    EXPECT_EQ(raised->Database, "Memory") << text;
    // Nothing of the failed text stays prepared.
    EXPECT_EQ(statement_->Kind(), SqlStatementKind::kNone) << text;
    // Both checks are needed, because a long list of markers is packed: ParamCount() counts its
    // markers while Params() stays empty.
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
    // Only the text's first line shares a line with the script before it, so only there does the
    // column move, by 5 - 1. The first case, at 3:13, is expected at 22:13.
    ExpectError(c.Text, c.Message, 20 + c.Line - 1, c.Line == 1 ? c.Column + 4 : c.Column, 20, 5);
  }
}

TEST_F(ParseErrorTest, PositionsOfTheModelAreShiftedToo) {
  ASSERT_FALSE(Prepare("SELECT a\n  FROM t, u x\nWHERE a = 1", 4, 9));
  const TDataQuery& root = *statement_->Query();
  ASSERT_EQ(root.sourceTables.size(), 2u);
  EXPECT_EQ(root.sourceTables[0]->Line, 5);
  // Column 8 is t's own column in its line; the start column 9 has no effect after the line break.
  // The next table's 11 is the u, not its correlation name x.
  EXPECT_EQ(root.sourceTables[0]->Column, 8);
  EXPECT_EQ(root.sourceTables[1]->Column, 11);
  ASSERT_FALSE(Prepare("CREATE TABLE t (a INTEGER, PRIMARY KEY (a))", 3, 3));
  EXPECT_EQ(statement_->Query()->createIndexes.at(0)->Line, 3);
  // PRIMARY stands in column 28 of a text that starts in column 3, which gives 28 + 2 = 30.
  EXPECT_EQ(statement_->Query()->createIndexes.at(0)->Column, 30);
}

// ---------------------------------------------------------------------------
// Nesting depth

std::string NestedInSubQueries(int depth) {
  // depth counts the sub-queries, not the outer SELECT: a depth of 2 gives three SELECTs and two
  // closing parentheses. It must be at least 1, since this first opening is written regardless.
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
  // Each block holds at most one sub-query here, so following the first one visits the whole
  // chain.
  while (!block->subQueries.empty()) {
    block = block->subQueries.front().get();
    ++depth;
  }
  EXPECT_EQ(depth, kMaxQueryNesting);

  // The block one past the bound is refused where it begins.
  const std::string text = NestedInSubQueries(kMaxQueryNesting + 1);
  std::size_t at = 0;
  // One past the bound means kMaxQueryNesting + 2 SELECTs with the outer one, and the loop makes
  // that many finds, ending on the innermost. Searching from at + 1 steps past the previous match;
  // the offset is 0-based, hence the + 1 for the column below.
  for (int i = 0; i <= kMaxQueryNesting + 1; ++i) at = text.find("SELECT", i == 0 ? 0 : at + 1);
  ExpectError(text, "Invalid expression SELECT found  in SELECT SQL statement", 1,
              static_cast<std::int32_t>(at) + 1);
}

TEST_F(ParseErrorTest, TenThousandLevelsOfAnyNestingEndInAnError) {
  // The lambdas below read depth without capturing it, which compiles only while it is a const
  // initialized with a constant.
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
        // The space keeps neighbouring signs from forming "--", which starts a comment in SQL.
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
