/*
 * Checks the text routines and the character classes against fixed tables, simple models and very
 * long inputs. Two tests draw random data from fixed seeds, so a failure comes back with the same
 * inputs on the same standard library. In those tests the expected value comes from a second
 * statement of the rule, a vector of flags or a reference function, so a change of behaviour has
 * to be made in both places. Each test builds its own data, and none relies on another having run.
 */
#include "foundation/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/char_classes.h"
#include "foundation/locale_collation.h"

namespace korvel {
namespace {

TEST(TextBits, SetAndTestAgainstAModel) {
  std::mt19937 rng(5);
  // The range runs past both ends of the valid bits: 12 of the 44 values lie outside 0..31, and
  // writing those must leave the mask as it was.
  std::uniform_int_distribution<int> bit(-3, 40);
  std::uint32_t mask = 0;
  std::vector<bool> model(32, false);
  for (int step = 0; step < 2000; ++step) {
    const int n = bit(rng);
    const bool on = (rng() & 1) != 0;
    SetBit(mask, n, on);
    if (n >= 0 && n < 32) model[n] = on;
    // All positions are read again after each write, so a write that disturbs a neighbouring bit
    // fails at that very step.
    for (int k = -3; k <= 40; ++k) {
      // The range test stands before model[k] because the short circuit keeps the vector from
      // being indexed outside its 32 elements.
      ASSERT_EQ(IsBitSet(mask, k), k >= 0 && k < 32 && model[k]) << k;
    }
  }
}

TEST(TextBits, OutOfRangeBitsNeverAlias) {
  std::uint32_t mask = 0;
  SetBit(mask, 33, true);  // would be bit 1 if the shift wrapped
  EXPECT_EQ(mask, 0u);
  // Bit 1 is set on purpose: 33 mod 32 is 1, so a read that wrapped would find it and report bit
  // 33 as set.
  SetBit(mask, 1, true);
  EXPECT_FALSE(IsBitSet(mask, 33));
  EXPECT_FALSE(IsBitSet(mask, -1));
  EXPECT_TRUE(IsBitSet(0x80000000u, 31));
  SetBit(mask, 1, false);
  EXPECT_EQ(mask, 0u);
}

TEST(TextCharSets, LayoutAndRoundTrip) {
  // The empty braces zero the array. Without them the bytes would be indeterminate and the
  // whole-byte comparisons below would mean nothing.
  TCharSet set{};
  IncludeChar(set, 'A');  // 65: bit 1 of byte 8
  EXPECT_EQ(set[8], 0x02);
  // 255 div 8 is 31 and 255 mod 8 is 7, the top bit of the last byte.
  IncludeChar(set, 255);
  EXPECT_EQ(set[31], 0x80);
  IncludeChar(set, 0);
  EXPECT_EQ(set[0], 0x01);
  // #0 never appears in the text.
  TCharSet zeroAndA{};
  IncludeChar(zeroAndA, 0);
  IncludeChar(zeroAndA, 'A');
  EXPECT_EQ(CharSetToText(zeroAndA), "A");
  // The literal is split after \xFF because a hex escape swallows every hex digit that follows,
  // and 'a' is one. The second 'a' sets a bit already set, so it appears once, and 0xFF sorts last
  // as byte 255.
  EXPECT_EQ(CharSetToText(TextToCharSet("cba\xFF" "a")), "abc\xFF");
  EXPECT_EQ(CharSetToText(TCharSet{}), "");
  ExcludeChar(set, 'A');
  EXPECT_FALSE(CharInSet(set, 'A'));
  EXPECT_TRUE(CharInSet(set, 255));
  // Every character #1..#255 survives the round trip.
  std::string all;
  // Starts at 1 because CharSetToText leaves out #0, so a text holding it could not come back
  // equal.
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(CharSetToText(TextToCharSet(all)), all);
  EXPECT_EQ(all.size(), 255u);
}

TEST(TextStrings, Positions) {
  EXPECT_EQ(PosText("b", "abcb"), 2u);
  EXPECT_EQ(LastPosText("b", "abcb"), 4u);
  EXPECT_EQ(PosText("cb", "abcb"), 3u);
  // The last "ab" starts at offset 2, which is position 3.
  EXPECT_EQ(LastPosText("ab", "abab"), 3u);
  EXPECT_EQ(LastPosText("abc", "ab"), 0u);  // longer than the text
  EXPECT_EQ(PosText("x", "abc"), 0u);
  EXPECT_EQ(PosText("", "abc"), 0u);
  EXPECT_EQ(LastPosText("", "abc"), 0u);
  // Occurrences may overlap: "aa" is found at offsets 0 and 1, and the later one counts.
  EXPECT_EQ(LastPosText("aa", "aaa"), 2u);
}

TEST(TextStrings, CutToken) {
  std::string text = "key=value=more";
  std::string token;
  CutToken(text, "=", token);
  EXPECT_EQ(token, "key");
  EXPECT_EQ(text, "value=more");
  // The delimiter is absent, so the whole rest moves to the token and the text ends up empty.
  CutToken(text, "::", token);
  EXPECT_EQ(token, "value=more");
  EXPECT_EQ(text, "");
  text = "abc";
  CutToken(text, "", token);  // an empty delimiter never occurs
  EXPECT_EQ(token, "abc");
  EXPECT_EQ(text, "");
}

TEST(TextStrings, SplitToListTable) {
  struct Case {
    const char* text;
    const char* delimiter;
    std::vector<std::string> items;
  };
  // The loop stops once the rest is empty, which explains the uneven ends: "a,b," gives "a", then
  // "b", and nothing is left for a third item, while "," still yields one empty item before the
  // rest runs out.
  const Case cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b", ",", {"a", "", "b"}},
      {"a,b,", ",", {"a", "b"}},
      {",a", ",", {"", "a"}},
      {"", ",", {}},
      {",", ",", {""}},
      {"one  two", " ", {"one", "", "two"}},
      {"a<>b<>", "<>", {"a", "b"}},
      {"abc", "", {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The old entry shows that the list is cleared first, even when the text is empty and no token
    // is added.
    std::vector<std::string> list = {"stale"};
    SplitToList(c.text, c.delimiter, list);
    EXPECT_EQ(list, c.items);
  }
}

TEST(TextStrings, SplitToLocaleList) {
  TLocaleStringList words;
  words.Add("stale");
  // Four tokens leave three words: "the" equals "THE" under the list's comparison, and the
  // spelling added first stays.
  SplitToList("THE the A an", " ", words);
  ASSERT_EQ(words.Count(), 3);  // sorted, duplicates ignored
  EXPECT_EQ(words[0], "A");
  EXPECT_EQ(words[1], "an");
  EXPECT_EQ(words[2], "THE");
}

TEST(TextStrings, PadRepeatAndSubstrings) {
  EXPECT_EQ(PadLeft("7", 3, '0'), "007");
  EXPECT_EQ(PadLeft("1234", 3, '0'), "1234");
  EXPECT_EQ(PadLeft("", 2, ' '), "  ");
  EXPECT_EQ(PadLeft("x", -1, ' '), "x");
  EXPECT_EQ(RepeatText("-=", 3), "-=-=-=");
  EXPECT_EQ(RepeatText("x", 0), "");
  EXPECT_EQ(RepeatText("x", -2), "");
  EXPECT_EQ(RepeatText("-", 80).size(), 80u);
  EXPECT_EQ(LeftText("abcdef", 2), "ab");
  EXPECT_EQ(LeftText("ab", 5), "ab");
  EXPECT_EQ(LeftText("ab", -1), "");
  EXPECT_EQ(RightText("abcdef", 2), "ef");
  EXPECT_EQ(RightText("ab", 5), "ab");
  EXPECT_EQ(RightText("ab", 0), "");
  EXPECT_EQ(CopyText("abcdef", 2, 3), "bcd");
  EXPECT_EQ(CopyText("abcdef", 5, 10), "ef");
  EXPECT_EQ(CopyText("abcdef", 7, 1), "");
  // A start of 0 is raised to 1 and the count is kept, so two characters come back, not one.
  EXPECT_EQ(CopyText("abcdef", 0, 2), "ab");
  EXPECT_EQ(CopyText("abcdef", 2, -1), "");
}

TEST(TextStrings, LineBreaksAndQuotes) {
  EXPECT_EQ(RemoveLineBreaks("a\r\nb\nc\r"), "abc");
  struct Case {
    char quote;
    const char* text;
    const char* expected;
  };
  // An odd run keeps its unpaired quote: three quotes give one for the pair and one for the
  // single, so two. A quote argument of 'x' selects both kinds.
  const Case cases[] = {
      {'\'', "''''", "''"},
      {'\'', "it''s \"\"x\"\"", "it's \"\"x\"\""},
      {'"', "say \"\"hi\"\" ''", "say \"hi\" ''"},
      {'x', "a''b\"\"c", "a'b\"c"},
      {'\'', "'''", "''"},
      {'\'', "'", "'"},
      {'\'', "", ""},
      {'\'', "'\"'", "'\"'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UndoubleQuotes(c.quote, c.text), c.expected);
  }
}

// The rule stated plainly: from the end, a pair of equal treated quotes
// gives one and is passed as a whole.
std::string UndoubleQuotesReference(char quote, std::string_view text) {
  const bool both = quote != '"' && quote != '\'';
  std::vector<char> reversed;
  for (std::size_t i = text.size(); i > 0;) {
    const char c = text[i - 1];
    const bool treated = both ? (c == '"' || c == '\'') : c == quote;
    reversed.push_back(c);
    // The test for i >= 2 comes first, since at i = 1 the index i - 2 would wrap round.
    i -= (i >= 2 && treated && text[i - 2] == c) ? 2 : 1;
  }
  return std::string(reversed.rbegin(), reversed.rend());
}

TEST(TextStrings, UndoubleQuotesAgreesWithTheRuleOnRandomTexts) {
  std::mt19937 random(20260613);
  // Half of the alphabet is quotes, so pairs and longer runs turn up often even in texts of at
  // most 23 characters.
  const char alphabet[] = {'\'', '"', 'a', 'x'};
  const char quotes[] = {'\'', '"', 0, 'x'};
  for (int round = 0; round < 4000; ++round) {
    std::string text(random() % 24, ' ');
    for (char& c : text) c = alphabet[random() % 4];
    const char quote = quotes[random() % 4];
    SCOPED_TRACE(text);
    EXPECT_EQ(UndoubleQuotes(quote, text), UndoubleQuotesReference(quote, text));
  }
}

// Millions of quotes: erasing pair by pair moved the rest of the text each
// time and took minutes here.
TEST(TextStrings, UndoubleQuotesOfMillionsOfQuotes) {
  const std::size_t pairs = 2'000'000;
  EXPECT_EQ(UndoubleQuotes('\'', std::string(2 * pairs, '\'')), std::string(pairs, '\''));
  EXPECT_EQ(UndoubleQuotes(0, std::string(2 * pairs + 1, '"')), std::string(pairs + 1, '"'));
  std::string mixed;
  // Where two pieces meet, a double quote stands next to a single one. They differ, so no pair
  // forms across the joint and each piece shrinks from five characters to three.
  for (std::size_t i = 0; i < pairs / 2; ++i) mixed += "''a\"\"";
  std::string expected;
  for (std::size_t i = 0; i < pairs / 2; ++i) expected += "'a\"";
  EXPECT_EQ(UndoubleQuotes(0, mixed), expected);
}

TEST(CharClasses, EveryByte) {
  const std::string operators = "*+,-./:;<=>\\`";
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<unsigned char>(i);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool start = letter || c == '_' || (c >= 128 && c != 255);
    const bool digit = c >= '0' && c <= '9';
    EXPECT_EQ(IsIdentStart(c), start) << i;
    EXPECT_EQ(IsDigitChar(c), digit) << i;
    EXPECT_EQ(IsIdentChar(c), start || digit) << i;
    EXPECT_EQ(IsIdentPrefix(c), c == '!' || c == '$' || c == '@') << i;
    EXPECT_EQ(IsOperatorChar(c), i != 0 && operators.find(static_cast<char>(c)) != std::string::npos)
        << i;
  }
  // Where plain char is signed this argument is -1, and it must still be classed as byte 255, the
  // one high byte that is not an identifier character.
  EXPECT_FALSE(IsIdentChar(static_cast<char>(255)));
  EXPECT_TRUE(IsIdentStart(static_cast<char>(0xE9)));  // a plain char converts correctly
}

}  // namespace
}  // namespace korvel
