// The SQL splitter: statements cut out of a script with their line and
// column, parameter references turned into "?" and collected by name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/korvel_params.h"

namespace korvel::testing {
namespace {

// One statement as the parser returned it, with its start in the script. Params lists the names in
// order of appearance, repeated names included.
struct TStatementSeen {
  std::string Text;
  std::int32_t Line;
  std::int32_t Column;
  std::vector<std::string> Params;
};

// Calls ParseSQL until the script is used up. The position object carries the place from one call
// to the next, so it must live outside the loop. The guard ends the loop if the parser stops
// advancing.
std::vector<TStatementSeen> Split(const std::string& script) {
  TKORVELParams params;
  TSqlParsePosition at;
  std::vector<TStatementSeen> seen;
  for (int guard = 0; guard < 100; ++guard) {
    const std::string text = params.ParseSQL(script, at, true);
    // Empty text means that only blanks, comments or bare semicolons were left.
    if (text.empty()) break;
    TStatementSeen statement{text, at.StartLine, at.StartColumn, {}};
    // Each call rebuilds the collection, so these are the parameters of this statement alone.
    for (int i = 0; i < params.Count(); ++i) statement.Params.push_back(params[i]->Name());
    seen.push_back(statement);
    if (at.AtEnd(script)) break;
  }
  return seen;
}

struct TSplitCase {
  const char* Name;
  std::string Script;
  std::vector<TStatementSeen> Expected;
};

// Every reference becomes "?", even a colon without a name, which adds no parameter. Quoted texts,
// brackets and comments pass through unchanged.
TEST(QuerySqlParserTest, CutsStatementsAndParameters) {
  const std::vector<TSplitCase> cases = {
      {"plain", "SELECT * FROM T", {{"SELECT * FROM T", 1, 1, {}}}},
      {"names", "SELECT * FROM T WHERE A=:A1 AND B = :b_2$@!x",
       {{"SELECT * FROM T WHERE A=? AND B = ?", 1, 1, {"A1", "b_2$@!x"}}}},
      {"quoted and bracketed names",
       "UPDATE T SET A=:\"my ; \"\"name\" WHERE B=:[x; y]",
       {{"UPDATE T SET A=? WHERE B=?", 1, 1, {"my ; \"name", "x; y"}}}},
      {"high bytes in a name", "SELECT :n\xE9v FROM T", {{"SELECT ? FROM T", 1, 1, {"n\xE9v"}}}},
      {"byte 255 ends a name", "SELECT :a\xFF FROM T", {{"SELECT ?\xFF FROM T", 1, 1, {"a"}}}},
      {"names end at other characters", "SELECT :a+:b,:c) FROM T",
       {{"SELECT ?+?,?) FROM T", 1, 1, {"a", "b", "c"}}}},
      {"colon in quotes", "SELECT * FROM T WHERE A='12:30' AND B=\"x:y\"",
       {{"SELECT * FROM T WHERE A='12:30' AND B=\"x:y\"", 1, 1, {}}}},
      {"doubled quote", "SELECT 'it''s :x; here' FROM T",
       {{"SELECT 'it''s :x; here' FROM T", 1, 1, {}}}},
      {"brackets", "SELECT [a:b;c] FROM [T;1]", {{"SELECT [a:b;c] FROM [T;1]", 1, 1, {}}}},
      {"colon without name", "SELECT : FROM T", {{"SELECT ? FROM T", 1, 1, {}}}},
      {"same name twice", "SELECT * FROM T WHERE A=:p OR B=:P",
       {{"SELECT * FROM T WHERE A=? OR B=?", 1, 1, {"p", "P"}}}},
      {"comments keep colons and semicolons",
       "SELECT 1 -- :no; not here\nFROM T /* ; :x */ WHERE A=:y",
       {{"SELECT 1 -- :no; not here\nFROM T /* ; :x */ WHERE A=?", 1, 1, {"y"}}}},
      {"script lines and columns",
       "SELECT 1 FROM A;\n  SELECT 2 FROM B ;SELECT :z FROM C",
       {{"SELECT 1 FROM A\n  ", 1, 1, {}},
        {"SELECT 2 FROM B ", 2, 3, {}},
        {"SELECT ? FROM C", 2, 20, {"z"}}}},
      {"carriage returns count once per pair",
       "SELECT 1 FROM A;\r\n\r\nSELECT 2 FROM B;\rSELECT 3 FROM C",
       {{"SELECT 1 FROM A\r\n\r\n", 1, 1, {}},
        {"SELECT 2 FROM B\r", 3, 1, {}},
        {"SELECT 3 FROM C", 4, 1, {}}}},
      {"blank statements are passed over",
       "SELECT 1 FROM A;; ;\n;SELECT 2 FROM B",
       {{"SELECT 1 FROM A", 1, 1, {}}, {"SELECT 2 FROM B", 2, 2, {}}}},
      {"trailing semicolon and comments end the script",
       "DELETE FROM A; -- done\n/* really */ ",
       {{"DELETE FROM A -- done\n/* really */ ", 1, 1, {}}}},
      {"line breaks in literals still count",
       "INSERT INTO A VALUES ('x\ny');\nSELECT 2 FROM B",
       {{"INSERT INTO A VALUES ('x\ny')\n", 1, 1, {}}, {"SELECT 2 FROM B", 3, 1, {}}}},
      {"unclosed quote and comment run to the end", "SELECT 'abc; :d",
       {{"SELECT 'abc; :d", 1, 1, {}}}},
      {"unclosed block comment", "SELECT 1 /* ; :x", {{"SELECT 1 /* ; :x", 1, 1, {}}}},
      {"only blanks and comments", " -- nothing\n /* at all */ ;; ", {}},
      {"empty", "", {}},
  };
  for (const TSplitCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<TStatementSeen> seen = Split(c.Script);
    // Stops the test on a different count, since the loop below indexes both lists with the same
    // number.
    ASSERT_EQ(seen.size(), c.Expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen[i].Text, c.Expected[i].Text);
      EXPECT_EQ(seen[i].Line, c.Expected[i].Line);
      EXPECT_EQ(seen[i].Column, c.Expected[i].Column);
      EXPECT_EQ(seen[i].Params, c.Expected[i].Params);
    }
  }
}

// With false as the last argument, references still turn into "?", but the caller's items are
// neither removed nor added to.
TEST(QuerySqlParserTest, WithoutCreationTheCollectionStays) {
  TKORVELParams params;
  params.CreateParam(ftInteger, "kept", TParamType::ptInput);
  TSqlParsePosition at;
  EXPECT_EQ(params.ParseSQL("SELECT :a FROM T; SELECT :b FROM U", at, false), "SELECT ? FROM T ");
  ASSERT_EQ(params.Count(), 1);
  EXPECT_EQ(params[0]->Name(), "kept");
  // Positions count from 1. The statement fills 1 to 16, the semicolon is 17 and the blank 18, so
  // the next call begins at 19.
  EXPECT_EQ(at.Position, 19);
  EXPECT_EQ(at.Column, 19);
  EXPECT_FALSE(at.AtEnd("SELECT :a FROM T; SELECT :b FROM U"));
  // With creation the old items go.
  EXPECT_EQ(params.ParseSQL("SELECT :a FROM T; SELECT :b FROM U", at, true), "SELECT ? FROM U");
  ASSERT_EQ(params.Count(), 1);
  EXPECT_EQ(params[0]->Name(), "b");
  EXPECT_TRUE(at.AtEnd("SELECT :a FROM T; SELECT :b FROM U"));
}

// Random scripts of statements joined by ";" with blanks, comments and
// quoted texts come apart into the same statements, at the lines and
// columns where they were put.
TEST(QuerySqlParserTest, RandomScriptsSplitWhereTheyWereJoined) {
  // A fixed seed gives the same scripts in every run, so a failing round can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    // Uses the upper bits, because the low bits of such a generator repeat after short periods.
    return (seed >> 16) % bound;
  };
  // Semicolons occur only inside quotes, brackets or comments, so none of them may cut a
  // statement. Two quoted pieces in a row, such as 'a;b''l\nm', read as one literal with a doubled
  // quote and end at the same place.
  const std::vector<std::string> pieces = {"SELECT", " x", "'a;b'", "\"q;\"", "[n;m]", " /* ; */ ",
                                           "\n", "7", "'l\nm'", " -- c;\n"};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::string script;
    std::vector<std::pair<std::int32_t, std::int32_t>> starts;
    std::vector<std::string> bodies;
    std::int32_t line = 1;
    std::int32_t column = 1;
    // Appends text and keeps line and column on the next character to be written. Counting LF
    // alone is enough, as no piece contains a CR.
    auto add = [&](const std::string& text) {
      for (char c : text) {
        script += c;
        if (c == '\n') {
          ++line;
          column = 1;
        } else {
          ++column;
        }
      }
    };
    const std::uint32_t count = 1 + next(5);
    for (std::uint32_t s = 0; s < count; ++s) {
      // Taken before the body is added, so it is the place of the body's first character.
      starts.emplace_back(line, column);
      // Each body begins with a letter. Leading blanks or comments would be counted to the
      // statement before, and the recorded start would be wrong.
      std::string body = "S" + std::to_string(s);
      add(body);
      const std::uint32_t parts = next(6);
      for (std::uint32_t p = 0; p < parts; ++p) {
        const std::string& piece = pieces[next(static_cast<std::uint32_t>(pieces.size()))];
        add(piece);
        body += piece;
      }
      // A body with a line comment is made to end in a line break, so the joining semicolon cannot
      // fall inside the comment.
      if (body.find("--") != std::string::npos && body.back() != '\n') {
        add("\n");
        body += "\n";
      }
      bodies.push_back(body);
      // The last body gets no semicolon, so the script ends with the statement itself.
      if (s + 1 < count) add(";");
    }
    const std::vector<TStatementSeen> seen = Split(script);
    ASSERT_EQ(seen.size(), bodies.size()) << script;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // The text must match exactly, since the pieces contain no colon that could turn into "?".
      EXPECT_EQ(seen[i].Text, bodies[i]) << script;
      EXPECT_EQ(seen[i].Line, starts[i].first) << script;
      EXPECT_EQ(seen[i].Column, starts[i].second) << script;
    }
  }
}

}  // namespace
}  // namespace korvel::testing
