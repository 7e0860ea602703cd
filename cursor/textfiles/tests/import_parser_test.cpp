/*
 * Drives TImportParser over strings held in memory, with no table or file behind it. Tokens runs a
 * parser up to its end token and checks the invariants after each step; the fixed texts and the
 * random round trip compare its list with the tokens they expect. The remaining tests step a
 * parser themselves to look at its errors, at text shifted inside the buffer and at refused
 * delimiters. The parser reads the caller's buffer in place, so a test keeps its string alive and
 * unchanged between calls, except where ShiftText announces the change.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cursor/textfiles/import_parser.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

// Kind is an int so that a failure prints 10 as a number rather than as a line feed, and so that a
// delimiter literal such as ',' can stand where a kind does.
struct TToken {
  int Kind;
  std::string Value;
  int Line;
  int Column;
  bool operator==(const TToken&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// TToken.
std::ostream& operator<<(std::ostream& out, const TToken& t) {
  return out << "{" << t.Kind << ", '" << t.Value << "', " << t.Line << ":" << t.Column << "}";
}

// Every token up to the end of the text (a NUL byte inside stops it too).
std::vector<TToken> Tokens(const std::string& text, char delimiter) {
  TImportParser parser("T", delimiter);
  parser.SetText(text.data(), text.size());
  std::vector<TToken> tokens;
  while (true) {
    const int kind = parser.NextImportValue();
    parser.CheckInvariants();
    tokens.push_back({kind, parser.ValueText(), parser.Line(), parser.Column()});
    // The end token is stored before the loop stops, so an expected list closes with a kind 0
    // entry that also checks the final line and column. The position stays on that token, so
    // without this exit the loop would not finish.
    if (kind == kImportTokenEnd) break;
  }
  return tokens;
}

TEST(ImportParser, TokensOfTexts) {
  struct Case {
    std::string Text;
    char Delimiter;
    std::vector<TToken> Expected;
  };
  const std::vector<Case> cases = {
      {"1,\"a\"\"b\",\r\n", ',',
       {{1, "1", 1, 1}, {',', "", 1, 2}, {4, "a\"b", 1, 3}, {',', "", 1, 9}, {13, "", 1, 10},
        {10, "", 1, 11}, {0, "", 2, 1}}},
      // Blanks before a token are skipped; a bare value keeps its own.
      {"  x y ,  'it''s'", ',',
       {{1, "x y ", 1, 3}, {',', "", 1, 7}, {3, "it's", 1, 10}, {0, "", 1, 17}}},
      // A bare value collapses doubled quotes of both kinds.
      {"a''b\"\"c", ',', {{1, "a'b\"c", 1, 1}, {0, "", 1, 8}}},
      // LF alone ends a line.
      {"a\nb\n", ';', {{1, "a", 1, 1}, {10, "", 1, 2}, {1, "b", 2, 1}, {10, "", 2, 2}, {0, "", 3, 1}}},
      // A blank delimiter is a token of its own, never skipped.
      {"a  \"b c\"", ' ', {{1, "a", 1, 1}, {' ', "", 1, 2}, {' ', "", 1, 3}, {4, "b c", 1, 4}, {0, "", 1, 9}}},
      // Tab.
      {"1\t2", '\t', {{1, "1", 1, 1}, {'\t', "", 1, 2}, {1, "2", 1, 3}, {0, "", 1, 4}}},
      // A NUL byte inside the text stops where it stands.
      {std::string("a\0b", 3), ',', {{1, "a", 1, 1}, {0, "", 1, 2}}},
      // An empty quoted value.
      {"\"\",''", ',', {{4, "", 1, 1}, {',', "", 1, 3}, {3, "", 1, 4}, {0, "", 1, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "text '" << c.Text << "'");
    EXPECT_EQ(Tokens(c.Text, c.Delimiter), c.Expected);
  }
}

TEST(ImportParser, QuotedValueWithoutItsCloseRaisesMissing) {
  struct Case {
    std::string Text;
    std::string Detail;
    int Line;
    int Column;
  };
  // The place expected is the opening quote, not the byte where the scan gave up. A LF or a NUL
  // ends the search even when a quote follows it, and in the last text the final two quotes count
  // as one doubled quote, which leaves no closing one. The text with the NUL needs its explicit
  // length, or the string would end at that byte.
  const std::vector<Case> cases = {
      {"1,\"abc", "Missing \" in import data", 1, 3},
      {"1\r\n2,'ab\r\n", "Missing ' in import data", 2, 3},
      {"x\n  \"a\nb\"", "Missing \" in import data", 2, 3},
      {std::string("'a\0'", 4), "Missing ' in import data", 1, 1},
      {"\"a\"\"", "Missing \" in import data", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    // No raiser is passed, so the default one throws EKORVELEngineError directly and no engine is
    // needed here.
    TImportParser parser("T", ',');
    parser.SetText(c.Text.data(), c.Text.size());
    try {
      // Tokens before the broken value have to come through without an error. Leaving the loop
      // normally means the parser accepted the text, which is reported as a failure.
      while (parser.NextImportValue() != kImportTokenEnd) {
      }
      ADD_FAILURE() << "no error";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_IMPORTERROR);
      EXPECT_EQ(error.ErrorMessage(), c.Detail);
      EXPECT_EQ(error.ErrorTableName(), "T");
      EXPECT_EQ(error.ErrorLine(), c.Line);
      EXPECT_EQ(error.ErrorColumn(), c.Column);
    }
  }
}

TEST(ImportParser, RaisersNameTheCurrentToken) {
  const std::string text = "ab,\t";
  TImportParser parser("Claims", ',');
  parser.SetText(text.data(), text.size());
  ASSERT_EQ(parser.NextImportValue(), kImportTokenBare);
  auto detail = [&](auto raise) {
    try {
      raise();
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorColumn(), parser.Column());
      return error.ErrorMessage();
    }
    // Reached only if the raiser returned. The literal is wrapped because both returns of the
    // lambda must deduce to the same type.
    return std::string("no error");
  };
  EXPECT_EQ(detail([&] { parser.RaiseInvalid(); }), "Invalid expression ab found  in import data");
  EXPECT_EQ(detail([&] { parser.RaiseExpected("#10"); }),
            "Expected #10 but instead found ab in import data");
  EXPECT_EQ(detail([&] { parser.RaiseError("No fields specified"); }),
            "No fields specified in import data");
  ASSERT_EQ(parser.NextImportValue(), ',');
  ASSERT_EQ(parser.NextImportValue(), kImportTokenBare);  // the tab is a bare value here
  EXPECT_EQ(detail([&] { parser.RaiseInvalid(); }), "Invalid expression \t found  in import data");
  ASSERT_EQ(parser.NextImportValue(), kImportTokenEnd);
  // The NUL at the end is a stopping character, so it is printed as #0, while the tab above stays
  // raw because it was read as a value.
  EXPECT_EQ(detail([&] { parser.RaiseInvalid(); }), "Invalid expression #0 found  in import data");
}

TEST(ImportParser, UnusableDelimiters) {
  for (const char c : {'\0', '\x01', '\x03', '\x04', '\n', '\r', '"', '\''}) {
    EXPECT_FALSE(IsUsableDelimiter(c)) << int(c);
  }
  // Code 2 is usable because no token kind has that number, unlike its neighbours 1 and 3.
  for (const char c : {',', ';', '\t', ' ', '|', '\x02'}) EXPECT_TRUE(IsUsableDelimiter(c)) << int(c);
}

// Text moved to the front of the buffer keeps lines and columns.
TEST(ImportParser, ShiftKeepsLinesAndColumns) {
  std::string buffer = "a,b\r\nccc,\"d\"\r\n";
  TImportParser parser("T", ',');
  parser.SetText(buffer.data(), buffer.size());
  for (int i = 0; i < 5; ++i) (void)parser.NextImportValue();  // a , b CR LF
  ASSERT_EQ(parser.TokenKind(), kImportTokenLineFeed);
  // The position is now 5, just past the LF, so exactly the bytes already used are dropped. The
  // parser still has the old length until ShiftText, so nothing may be read from it in between.
  const std::size_t removed = parser.Position();
  buffer.erase(0, removed);
  parser.ShiftText(buffer.data(), buffer.size(), removed);
  parser.CheckInvariants();
  EXPECT_EQ(parser.NextImportValue(), kImportTokenBare);
  EXPECT_EQ(parser.ValueText(), "ccc");
  EXPECT_EQ(parser.Line(), 2);
  EXPECT_EQ(parser.Column(), 1);
  (void)parser.NextImportValue();
  EXPECT_EQ(parser.NextImportValue(), kImportTokenDoubleQuoted);
  EXPECT_EQ(parser.ValueText(), "d");
  // ccc fills columns 1 to 3 and the comma 4, which puts the opening quote at 5. In the buffer
  // before the shift the same quote was the tenth byte.
  EXPECT_EQ(parser.Column(), 5);
}

// Random values written the way the export writes them (strings quoted
// with the quote doubled, other values bare) read back as the same values,
// with lines and columns where the writer put them.
TEST(ImportParser, RandomLinesReadBackAsWritten) {
  // The seed is fixed and the raw generator output is reduced with %, not passed through a library
  // distribution, so a failing round comes back on each run.
  std::mt19937 rng(20261213);
  const std::string alphabet = "ab \"',;|\t9.-";
  for (int round = 0; round < 300; ++round) {
    const char delimiter = ",;|\t "[rng() % 5];
    std::string text;
    const int lines = 1 + static_cast<int>(rng() % 5);
    std::vector<TToken> expected;
    int line = 1;
    for (int l = 0; l < lines; ++l) {
      const std::size_t lineStart = text.size();
      const int count = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < count; ++i) {
        if (i > 0) {
          expected.push_back({static_cast<unsigned char>(delimiter), "", line,
                              static_cast<int>(text.size() - lineStart + 1)});
          text.push_back(delimiter);
        }
        std::string value;
        const int length = static_cast<int>(rng() % 8);
        for (int k = 0; k < length; ++k) value.push_back(alphabet[rng() % alphabet.size()]);
        // Taken before the value is written, since a token's column is that of its first byte, the
        // opening quote included.
        const int column = static_cast<int>(text.size() - lineStart + 1);
        if (rng() % 3 == 0) {
          // A bare value: nothing that stops or starts a token.
          std::string bare;
          for (char c : value) {
            if (c != delimiter && c != '"' && c != '\'' && c != ' ') bare.push_back(c);
          }
          // An empty bare value writes nothing and yields no token; the delimiter pushed before it
          // stays, so two delimiters can follow each other.
          if (bare.empty()) continue;
          text += bare;
          expected.push_back({kImportTokenBare, bare, line, column});
        } else {
          text.push_back('"');
          for (char c : value) {
            text.push_back(c);
            // Only the double quote is doubled. A single quote or a delimiter inside the value
            // stands as it is, because neither ends a double-quoted value.
            if (c == '"') text.push_back('"');
          }
          text.push_back('"');
          expected.push_back({kImportTokenDoubleQuoted, value, line, column});
        }
      }
      const bool crlf = rng() % 2 == 0;
      const int column = static_cast<int>(text.size() - lineStart + 1);
      if (crlf) {
        expected.push_back({kImportTokenReturn, "", line, column});
        text += "\r";
      }
      // After a CR the LF sits one column further: a line of four bytes gives CR at 5 and LF at 6,
      // or LF at 5 when it stands alone.
      expected.push_back({kImportTokenLineFeed, "", line, column + (crlf ? 1 : 0)});
      text += "\n";
      ++line;
    }
    // The text ends in a LF, so the end token is at column 1 of the line after the last one
    // written.
    expected.push_back({kImportTokenEnd, "", line, 1});
    SCOPED_TRACE(::testing::Message() << "round " << round << " text '" << text << "'");
    ASSERT_EQ(Tokens(text, delimiter), expected);
  }
}

}  // namespace
}  // namespace korvel
