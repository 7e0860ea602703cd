// The scanner of TExpressionParser: token kinds, token texts, positions,
// marks and the errors the scanner itself raises.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expressions/expression_parser.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

// One scanned token. The text has its delimiters removed and doubled ones reduced to one, while
// raw is the token exactly as written: 'it''s' has the text it's.
struct TScanned {
  int kind;
  std::string text;
  std::string raw;
  int line;
  int column;
};

// Scans a text to its end and returns the tokens in order, without the end token. The parser holds
// just the current token, so its texts and position are copied out before the next call.
std::vector<TScanned> ScanAll(std::string_view text, int line = 1, int column = 1) {
  TExpressionParser parser(nullptr);
  parser.SetText(text, line, column);
  std::vector<TScanned> tokens;
  // The bound ends the loop even if the scanner stopped advancing; the token count would then fail
  // the comparison in the caller.
  for (int guard = 0; guard < 1000; ++guard) {
    const int kind = parser.NextToken();
    parser.CheckInvariants();
    if (kind == tkEnd) break;
    tokens.push_back({kind, parser.GetTokenText(), parser.GetRawTokenText(), parser.TokenLine(),
                      parser.TokenColumn()});
  }
  return tokens;
}

struct TLexCase {
  const char* text;
  std::vector<TScanned> tokens;
};

TEST(ExpressionLexer, ScansTokensWithTextsAndPositions) {
  // Kinds 1 to 7 are token classes, and any other character is a token whose kind is its own code,
  // such as 61 for "=". A sign belongs to a number only directly after an E, so 12E+3 is one token
  // but 12+3 is three. A tab or control character takes one column, which puts the x after three
  // of them in column 4.
  const std::vector<TLexCase> cases = {
      // A comment runs to the line break; "=" starts line 2.
      {"a --note\n=1", {{1, "a", "a", 1, 1}, {61, "=", "=", 2, 1}, {6, "1", "1", 2, 2}}},
      {"'it''s'", {{3, "it's", "'it''s'", 1, 1}}},
      // A bracketed name ends at the first "]"; the second is punctuation.
      {"[a]]", {{2, "a", "[a]", 1, 1}, {93, "]", "]", 1, 4}}},
      {"12E+3", {{7, "12E+3", "12E+3", 1, 1}}},
      {"12e-3", {{7, "12e-3", "12e-3", 1, 1}}},
      {"12+3", {{6, "12", "12", 1, 1}, {43, "+", "+", 1, 3}, {6, "3", "3", 1, 4}}},
      // The scanner does not check a number's shape.
      {"1.2.3", {{7, "1.2.3", "1.2.3", 1, 1}}},
      {".5", {{7, ".5", ".5", 1, 1}}},
      {". 5", {{46, ".", ".", 1, 1}, {6, "5", "5", 1, 3}}},
      {"1.5+2", {{7, "1.5", "1.5", 1, 1}, {43, "+", "+", 1, 4}, {6, "2", "2", 1, 5}}},
      {"#", {{5, "#", "#", 1, 1}}},
      {"#65x", {{5, "#65", "#65", 1, 1}, {1, "x", "x", 1, 4}}},
      {"\"a\"\"b\"", {{4, "a\"b", "\"a\"\"b\"", 1, 1}}},
      {"[x''y]", {{2, "x'y", "[x''y]", 1, 1}}},
      {"_a1!$@ b", {{1, "_a1!$@", "_a1!$@", 1, 1}, {1, "b", "b", 1, 8}}},
      {"\xC4rger", {{1, "\xC4rger", "\xC4rger", 1, 1}}},
      {"\xFF", {{255, "\xFF", "\xFF", 1, 1}}},
      {"\xFE\x80", {{1, "\xFE\x80", "\xFE\x80", 1, 1}}},
      {"a\x7F", {{1, "a", "a", 1, 1}, {127, "\x7F", "\x7F", 1, 2}}},
      {"a<>b", {{1, "a", "a", 1, 1}, {60, "<", "<", 1, 2}, {62, ">", ">", 1, 3},
                {1, "b", "b", 1, 4}}},
      {"?|;", {{63, "?", "?", 1, 1}, {124, "|", "|", 1, 2}, {59, ";", ";", 1, 3}}},
      // CR, LF and CR LF each end one line.
      {"a\r\nb\rc\nd", {{1, "a", "a", 1, 1}, {1, "b", "b", 2, 1}, {1, "c", "c", 3, 1},
                        {1, "d", "d", 4, 1}}},
      {"a /* one\r\n two */ b", {{1, "a", "a", 1, 1}, {1, "b", "b", 2, 9}}},
      {"a/**/b", {{1, "a", "a", 1, 1}, {1, "b", "b", 1, 6}}},
      {"a -- to the end", {{1, "a", "a", 1, 1}}},
      {"a - - b", {{1, "a", "a", 1, 1}, {45, "-", "-", 1, 3}, {45, "-", "-", 1, 5},
                   {1, "b", "b", 1, 7}}},
      {"\t\x01 x", {{1, "x", "x", 1, 4}}},
      {"", {}},
      {"   \n  ", {}},
      // A 0 byte ends the text.
      {"a", {{1, "a", "a", 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto tokens = ScanAll(c.text);
    // This has to stop the test on a mismatch, because the loop indexes the expected tokens by the
    // scanned count.
    ASSERT_EQ(tokens.size(), c.tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(tokens[i].kind, c.tokens[i].kind);
      EXPECT_EQ(tokens[i].text, c.tokens[i].text);
      EXPECT_EQ(tokens[i].raw, c.tokens[i].raw);
      EXPECT_EQ(tokens[i].line, c.tokens[i].line);
      EXPECT_EQ(tokens[i].column, c.tokens[i].column);
    }
  }
}

// A filter literal of megabytes of doubled quotes scans and reads back in
// time proportional to its length (pair by pair took minutes).
TEST(ExpressionLexer, LiteralOfMillionsOfDoubledQuotes) {
  const std::size_t pairs = 2'000'000;
  // The literal is an opening quote, four million quotes that read as two million, an x and the
  // closing quote.
  const std::string literal = "'" + std::string(2 * pairs, '\'') + "x'";
  TExpressionParser parser(nullptr);
  // The argument is a temporary that is gone after this statement, so SetText has to keep its own
  // copy of the text.
  parser.SetText(literal + "=a", 1, 1);
  ASSERT_EQ(parser.NextToken(), tkString);
  EXPECT_EQ(parser.GetTokenText(), std::string(pairs, '\'') + "x");
  // Finding "=" next proves that the literal ended at its own closing quote.
  EXPECT_EQ(parser.NextToken(), 61);
}

TEST(ExpressionLexer, EmbeddedZeroEndsTheText) {
  // The explicit length is needed, because a string built from the literal alone would already
  // stop at the 0 byte.
  const std::string text("a\0b", 3);
  const auto tokens = ScanAll(text);
  ASSERT_EQ(tokens.size(), 1u);
  TExpressionParser parser(nullptr);
  parser.SetText(text);
  // The text is cut when it is set, so nothing behind the 0 byte can be read back either.
  EXPECT_EQ(parser.GetText(), "a");
}

TEST(ExpressionLexer, EmptyTextGivesTheEndAtOnceAndStaysThere) {
  TExpressionParser parser(nullptr);
  // A new parser must already be in a valid state that acts like an empty text, before any
  // SetText.
  parser.CheckInvariants();
  EXPECT_EQ(parser.GetText(), "");
  EXPECT_EQ(parser.NextToken(), tkEnd);
  parser.SetText("");
  EXPECT_EQ(parser.NextToken(), tkEnd);
  EXPECT_EQ(parser.NextToken(), tkEnd);
  EXPECT_EQ(parser.TokenColumn(), 1);
  parser.CheckInvariants();
}

TEST(ExpressionLexer, StartingLineAndColumnCountForTheFirstLineOnly) {
  // The first line starts at column 20, so b, two characters on, is at 22. After the break columns
  // count from 1 again, and c is at 2.
  const auto tokens = ScanAll("a b\n c", 7, 20);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].line, 7);
  EXPECT_EQ(tokens[0].column, 20);
  EXPECT_EQ(tokens[1].column, 22);
  EXPECT_EQ(tokens[2].line, 8);
  EXPECT_EQ(tokens[2].column, 2);
}

TEST(ExpressionLexer, TokenTestsDoNotAdvance) {
  TExpressionParser parser(nullptr);
  parser.SetText("Select [select] \"SELECT\" 'x' 5");
  parser.NextToken();
  EXPECT_TRUE(parser.IsKeyword("SELECT"));
  EXPECT_TRUE(parser.IsKeyword("select"));
  // One letter too few and one too many: the whole word must match, not a prefix in either
  // direction.
  EXPECT_FALSE(parser.IsKeyword("SELEC"));
  EXPECT_FALSE(parser.IsKeyword("SELECTS"));
  EXPECT_TRUE(parser.IsNameToken());
  EXPECT_TRUE(parser.IsTokenKind(tkIdentifier));
  parser.NextToken();
  // A bracketed or quoted name never matches a keyword.
  EXPECT_FALSE(parser.IsKeyword("SELECT"));
  EXPECT_TRUE(parser.IsNameToken());
  parser.NextToken();
  EXPECT_FALSE(parser.IsKeyword("SELECT"));
  EXPECT_TRUE(parser.IsNameToken());
  parser.NextToken();
  EXPECT_TRUE(parser.IsStringToken());
  EXPECT_FALSE(parser.IsNameToken());
  parser.NextToken();
  EXPECT_FALSE(parser.IsNameToken());
  EXPECT_TRUE(parser.IsTokenKind(tkInteger));
}

TEST(ExpressionLexer, AcceptAndConsumeMoveOnlyPastTheirKind) {
  TExpressionParser parser(nullptr);
  parser.SetText("( a ) AND");
  parser.NextToken();
  // A refused token stays current, which is why the next line can still accept "(".
  EXPECT_FALSE(parser.AcceptToken(')'));
  EXPECT_TRUE(parser.AcceptToken('('));
  EXPECT_TRUE(parser.IsKeyword("a"));
  parser.NextToken();
  parser.ConsumeToken(')');
  EXPECT_FALSE(parser.AcceptKeyword("OR"));
  // This checks the keyword without moving past it, so AND is still there for AcceptKeyword below.
  parser.ExpectKeyword("and");
  EXPECT_TRUE(parser.AcceptKeyword("AND"));
  EXPECT_TRUE(parser.IsTokenKind(tkEnd));
}

TEST(ExpressionLexer, MarksCutStatementAndExpressionTexts) {
  TExpressionParser parser(nullptr);
  parser.SetText("SELECT a +\r\n b  FROM t");
  parser.NextToken();
  parser.MarkStatementStart();
  parser.NextToken();
  parser.MarkExpressionStart();
  parser.MarkToken();
  // The marked text runs from the marked token to the end of the current one, so it grows with
  // each NextToken and keeps line breaks as written.
  EXPECT_EQ(parser.GetMarkedText(), "a");
  parser.NextToken();
  EXPECT_EQ(parser.GetMarkedText(), "a +");
  parser.NextToken();
  EXPECT_EQ(parser.GetMarkedText(), "a +\r\n b");
  EXPECT_EQ(parser.MarkedLine(), 1);
  EXPECT_EQ(parser.MarkedColumn(), 8);
  EXPECT_EQ(parser.TokenLine(), 2);
  EXPECT_EQ(parser.TokenColumn(), 2);
  parser.NextToken();  // FROM: the last consumed token is b
  // Expression and statement texts stop at the token before the current one, so FROM is left out.
  // The expression text also turns the line break and blanks into one blank, while the statement
  // text keeps them.
  EXPECT_EQ(parser.GetExpressionText(), "a + b");
  EXPECT_EQ(parser.GetStatementText(), "SELECT a +\r\n b");
  EXPECT_EQ(parser.GetText(), "SELECT a +\r\n b  FROM t");
}

TEST(ExpressionLexer, MarkOnAStartingColumnKeepsItAfterALineBreak) {
  TExpressionParser parser(nullptr);
  parser.SetText("x\ny", 3, 10);
  parser.NextToken();
  parser.MarkToken();
  parser.NextToken();
  // The starting column applies to the first line only, so the mark must still give 10 when the
  // scanner is on the next line, where columns start at 1.
  EXPECT_EQ(parser.MarkedColumn(), 10);
  EXPECT_EQ(parser.TokenColumn(), 1);
  EXPECT_EQ(parser.TokenLine(), 4);
}

TEST(ExpressionLexer, SetTextDiscardsTheEarlierText) {
  TExpressionParser parser(nullptr);
  parser.SetText("first second");
  parser.NextToken();
  parser.NextToken();
  parser.SetText("x");
  // After SetText there is no current token yet: the kind reads as the end until NextToken is
  // called.
  EXPECT_EQ(parser.TokenKind(), tkEnd);
  EXPECT_EQ(parser.NextToken(), tkIdentifier);
  EXPECT_EQ(parser.GetTokenText(), "x");
  EXPECT_EQ(parser.TokenColumn(), 1);
  parser.CheckInvariants();
}

struct TScanError {
  const char* text;
  const char* message;
  int line;
  int column;
};

TEST(ExpressionLexer, ScannerErrorsCarryMessageAndPosition) {
  // A literal or bracketed name must close on its own line, and the error points at its opening
  // delimiter. The message quotes the unfinished token without its last character, so [abc gives
  // [ab and a lone quote gives nothing. An unclosed comment is reported where the text ends: the
  // 17 characters of the sixth row give column 18.
  const std::vector<TScanError> cases = {
      {"Name = 'abcd", "Expected ' but instead found 'abc in filter expression", 1, 8},
      {"Name = 'abcd\nx", "Expected ' but instead found 'abc in filter expression", 1, 8},
      {"[abc", "Expected ] but instead found [ab in filter expression", 1, 1},
      {"x =\n \"ab", "Expected \" but instead found \"a in filter expression", 2, 2},
      {"'", "Expected ' but instead found  in filter expression", 1, 1},
      {"a /* never closed", "Missing / in filter expression", 1, 18},
      {"a /* never\nclosed", "Missing / in filter expression", 2, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TExpressionParser parser(nullptr);
    parser.SetText(c.text);
    try {
      // Ten calls are more than any row has tokens, and calls past the end would just return the
      // end again.
      for (int i = 0; i < 10; ++i) parser.NextToken();
      ADD_FAILURE() << "no error";
    } catch (const EKORVELEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), 10051);
      EXPECT_EQ(e.ErrorMessage(), c.message);
      EXPECT_EQ(e.ErrorLine(), c.line);
      EXPECT_EQ(e.ErrorColumn(), c.column);
    }
  }
}

TEST(ExpressionLexer, RaisersUseTheOwnersSettings) {
  TExpressionParser parser(nullptr);
  parser.SetErrorCode(11949);
  parser.SetContextWords("SELECT SQL statement");
  parser.SetDatabaseName("db");
  parser.SetTableName("tbl");
  parser.SetText("alpha beta");
  parser.NextToken();
  parser.MarkToken();
  parser.NextToken();
  try {
    // With true as the second argument the message quotes everything from the mark to the current
    // token, and the position is that of the mark.
    parser.RaiseExpected("identifier", true);
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), 11949);
    EXPECT_EQ(e.ErrorMessage(),
              "Expected identifier but instead found alpha beta in SELECT SQL statement");
    EXPECT_EQ(e.ErrorDatabaseName(), "db");
    EXPECT_EQ(e.ErrorTableName(), "tbl");
    EXPECT_EQ(e.ErrorColumn(), 1);
  }
  try {
    parser.RaiseInvalidExpression();
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorMessage(), "Invalid expression beta found  in SELECT SQL statement");
    EXPECT_EQ(e.ErrorColumn(), 7);
  }
  try {
    // The wording depends on the current token: while there is one, it is named as found instead.
    // At the end of the text, below, the message is a plain "Missing", placed one column after the
    // ten characters.
    parser.RaiseMissing(")");
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorMessage(), "Expected ) but instead found beta in SELECT SQL statement");
  }
  parser.NextToken();
  try {
    parser.RaiseMissing(")");
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorMessage(), "Missing ) in SELECT SQL statement");
    EXPECT_EQ(e.ErrorColumn(), 11);
  }
  try {
    parser.RequireToken('(');
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorMessage(), "Missing ( in SELECT SQL statement");
  }
}

TEST(ExpressionLexer, LongMessagesAreCutTo255Characters) {
  TExpressionParser parser(nullptr);
  // The fixed opening takes 19 of the 255 characters, so 236 of the 400 letters fit. The cut falls
  // at the end, which keeps the start of the message readable.
  const std::string name(400, 'n');
  parser.SetText(name);
  parser.NextToken();
  try {
    parser.RaiseInvalidExpression();
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorMessage().size(), 255u);
    EXPECT_EQ(e.ErrorMessage().substr(0, 19), "Invalid expression ");
  }
}

}  // namespace
}  // namespace korvel
