#include "foundation/wildcards.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace korvel {
namespace {

// Upper case of the characters the tests use (ASCII letters and the
// Windows-1252 accented letters).
unsigned char Up(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 32);
  if (c == 0xFF) return 0x9F;
  return c;
}

// The matching rules, applied recursively as they are stated.
bool Recursive(std::string_view t, std::string_view p, bool sql, bool cs, std::string_view esc) {
  const char run = sql ? '%' : '*';
  auto eq = [&](char a, char b) {
    return cs ? a == b : Up(static_cast<unsigned char>(a)) == Up(static_cast<unsigned char>(b));
  };
  if (p.size() == 1 && p[0] == run) return true;
  if (t.empty()) return p.empty();
  if (!esc.empty() && p.size() >= 2 && p[0] == esc[0]) {
    return eq(p[1], t[0]) && Recursive(t.substr(1), p.substr(2), sql, cs, esc);
  }
  if (!p.empty() && p[0] == run) {
    return Recursive(t, p.substr(1), sql, cs, esc) || Recursive(t.substr(1), p, sql, cs, esc);
  }
  if (sql && !p.empty() && p[0] == '_') return Recursive(t.substr(1), p.substr(1), sql, cs, esc);
  if (p.empty()) return false;
  return eq(p[0], t[0]) && Recursive(t.substr(1), p.substr(1), sql, cs, esc);
}

struct Case {
  const char* text;
  const char* pattern;
  TPatternStyle style;
  bool case_sensitive;
  const char* escape;
  bool expected;
};

TEST(MatchesPattern, EdgeCases) {
  const Case cases[] = {
      // One run wildcard matches the empty text; two do not.
      {"", "*", psPlain, false, "", true},
      {"", "%", psSql, false, "", true},
      {"", "**", psPlain, false, "", false},
      {"", "%%", psSql, false, "", false},
      {"anything", "**", psPlain, false, "", true},
      // Two run wildcards after literals do not match the literals alone; one does.
      {"ab", "ab**", psPlain, false, "", false},
      {"ab", "ab*", psPlain, false, "", true},
      {"ab", "ab%%", psSql, false, "", false},
      {"ab", "ab%", psSql, false, "", true},
      {"abc", "ab**", psPlain, false, "", true},
      // An escaped percent sign is literal.
      {"100%", "100\\%", psSql, false, "\\", true},
      {"1000", "100\\%", psSql, false, "\\", false},
      {"100", "100\\%", psSql, false, "\\", false},
      {"a%b", "a\\%b", psSql, false, "\\", true},
      {"axb", "a\\%b", psSql, false, "\\", false},
      {"a_b", "a\\_b", psSql, false, "\\", true},
      {"axb", "a\\_b", psSql, false, "\\", false},
      // Without an escape the backslash is an ordinary character.
      {"a\\xb", "a\\%", psSql, false, "", true},
      // An escape as the last pattern character is an ordinary character.
      {"ab\\", "ab\\", psSql, false, "\\", true},
      // Only the escape string's first character counts.
      {"a%", "a!%", psSql, false, "!?", true},
      // Underscore: exactly one character in SQL style.
      {"ac", "a_c", psSql, false, "", false},
      {"abc", "a_c", psSql, false, "", true},
      {"abbc", "a_c", psSql, false, "", false},
      // Plain style: '?' and '_' are ordinary, '%' too.
      {"abc", "a_c", psPlain, false, "", false},
      {"a_c", "a_c", psPlain, false, "", true},
      {"abc", "a?c", psPlain, false, "", false},
      {"a?c", "a?c", psPlain, false, "", true},
      {"a%", "a%", psPlain, false, "", true},
      {"abc", "a%", psPlain, false, "", false},
      // SQL style: '*' is ordinary.
      {"a*", "a*", psSql, false, "", true},
      {"abc", "a*", psSql, false, "", false},
      // An empty pattern matches only the empty text.
      {"", "", psPlain, false, "", true},
      {"a", "", psPlain, false, "", false},
      {"", "a", psPlain, false, "", false},
      // Letter case.
      {"ABC", "abc", psPlain, false, "", true},
      {"ABC", "abc", psPlain, true, "", false},
      {"\xC9t\xE9", "\xE9T\xC9", psPlain, false, "", true},
      {"\xFF", "\x9F", psPlain, false, "", true},  // y diaeresis and its capital
      {"\xE9", "e", psPlain, false, "", false},    // accents are not ignored
      {"\xE9", "E", psPlain, false, "", false},
      // Address filters.
      {"192.168.1.20", "192.168.*", psPlain, false, "", true},
      {"192.169.1.20", "192.168.*", psPlain, false, "", false},
      {"10.0.0.1", "*", psPlain, false, "", true},
      {"10.0.0.1", "*.1", psPlain, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text [") + c.text + "] pattern [" + c.pattern + "] style " +
                 std::to_string(c.style) + (c.case_sensitive ? " cs" : " ci") + " escape [" +
                 c.escape + "]");
    EXPECT_EQ(MatchesPattern(c.text, c.pattern, c.style, c.case_sensitive, c.escape),
              c.expected);
    EXPECT_EQ(Recursive(c.text, c.pattern, c.style == psSql, c.case_sensitive, c.escape),
              c.expected);
  }
}

TEST(MatchesPattern, AgreesWithTheRecursiveRulesOnRandomInput) {
  std::mt19937 rng(2024);
  const std::string textChars = "abAB\xE9\xC9%*_\\";
  const std::string patternChars = "abAB\xE9*%_\\?";
  const char* escapes[] = {"", "\\", "*", "a", "%"};
  std::uniform_int_distribution<int> textLength(0, 8);
  std::uniform_int_distribution<int> patternLength(0, 7);
  std::uniform_int_distribution<std::size_t> textPick(0, textChars.size() - 1);
  std::uniform_int_distribution<std::size_t> patternPick(0, patternChars.size() - 1);
  std::uniform_int_distribution<int> escapePick(0, 4);
  int matches = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string t, p;
    for (int k = textLength(rng); k > 0; --k) t.push_back(textChars[textPick(rng)]);
    for (int k = patternLength(rng); k > 0; --k) p.push_back(patternChars[patternPick(rng)]);
    const bool sql = (rng() & 1) != 0;
    const bool cs = (rng() & 1) != 0;
    const char* esc = escapes[escapePick(rng)];
    const bool expected = Recursive(t, p, sql, cs, esc);
    matches += expected;
    ASSERT_EQ(MatchesPattern(t, p, sql ? psSql : psPlain, cs, esc), expected)
        << "text [" << t << "] pattern [" << p << "] sql " << sql << " cs " << cs
        << " escape [" << esc << "]";
  }
  EXPECT_GT(matches, 1000);  // the sample holds matches, not only misses
}

TEST(MatchesPattern, ManyRunWildcardsFinish) {
  // Each '*' could try every remaining text position: exponential for a
  // backtracking matcher, a few million steps here.
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  std::string text(4000, 'a');
  EXPECT_FALSE(MatchesPattern(text, pattern + "*b", psPlain, false, ""));
  EXPECT_TRUE(MatchesPattern(text + "b", pattern + "*b", psPlain, false, ""));
  std::string sqlPattern;
  for (int i = 0; i < 40; ++i) sqlPattern += "%_";
  EXPECT_FALSE(MatchesPattern(text, sqlPattern + "%b", psSql, true, ""));
}

}  // namespace
}  // namespace korvel
