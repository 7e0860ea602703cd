// TEXTSEARCH and TEXTOCCURS as the cursor answers them for the expression
// evaluator, with the table's default parameters.

#include <gtest/gtest.h>

#include "cursor/fulltext/tests/text_index_fixture.h"
#include "storage/engine/data_engine.h"

namespace korvel::testing {
namespace {

using namespace text_fields;

// Asks the cursor, through its expression-source interface, whether a text satisfies a search and
// how often the search words occur in it, with texts passed in directly rather than read from
// records. Table-driven cases cover prefixes, stop words and the length cut; later tests change
// the text hook, the splitting parameters and the table locale. The last two also insert records
// and compare the index entries, since a direct answer and the stored keys have to rest on the
// same word rules.
TEST_F(TextIndexFixture, TextSearchNeedsEverySearchWord) {
  struct Case {
    std::string Text;
    std::string Search;
    bool Found;
  };
  // Words are cut at 60 characters, so 70 letters match a search of 60 or of 70, while 60 letters
  // do not match a search of 59.
  const std::string seventy(70, 'k');
  // A search without words has nothing to fail and holds, even against an empty text. A lone "*"
  // differs from it by needing at least one word in the text that is not a stop word.
  const std::vector<Case> cases = {
      {"Greenland is big", "gre*", true},
      {"greenland", "GRE*", true},
      {"agreement", "gre*", false},
      {"grey green", "gree*", true},
      {"red fox", "fox RED", true},
      {"red fox", "fox cat", false},
      {"red fox", "the fox", true},  // a stop word is always satisfied
      {"", "the", true},
      {"", "fox", false},
      {"red fox", "", true},
      {"red fox", "*", true},
      {"", "*", false},
      {"don't stop", "dont", true},
      {"Red, fox.", "FOX", true},
      {seventy, std::string(60, 'k'), true},
      {seventy, seventy, true},  // the search word is cut as the text's is
      {std::string(60, 'k'), std::string(59, 'k'), false},
      {"foxes", "fox", false},
      {"a b c", "b*", true},
      // A prefix never finds a stop word of the text: those are not indexed.
      {"the", "*", false},
      {"the cat", "th*", false},
      {"the theme", "th*", true},
      {"of it", "o* i*", false},
  };
  TExpressionSource& source = *cursor_;
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.Text + "] [" + c.Search + "]");
    EXPECT_EQ(source.TextSearch(kName, "Name", c.Text, c.Search), c.Found);
  }
}

TEST_F(TextIndexFixture, TextOccursAddsTheCountsOfTheMatchingWords) {
  struct Case {
    std::string Text;
    std::string Search;
    std::int32_t Count;
  };
  // Each search word adds its own total, so a text word matched twice counts twice: in "green
  // green grey", "gre*" gives 3 and "green" gives 2, together 5.
  const std::vector<Case> cases = {
      {"the cat and the cat", "cat", 2},
      {"the cat and the cat", "the", 0},  // stop words count nothing
      {"the cat and the cat", "the cat", 2},
      {"green grey great", "gre*", 3},
      {"green green grey", "gre* green", 5},
      {"Green GREEN green", "green", 3},
      {"red fox", "wolf", 0},
      {"red fox", "", 0},
      {"red fox red", "*", 3},
      {"the theme the", "th*", 1},
      {"the and of", "*", 0},
  };
  TExpressionSource& source = *cursor_;
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.Text + "] [" + c.Search + "]");
    EXPECT_EQ(source.TextOccurs(kName, "Name", c.Text, c.Search), c.Count);
  }
  // A word's count stops at 65535.
  std::string many;
  // 70000 occurrences go past the limit, so the result shows the count held at 65535 rather than
  // wrapped round.
  for (int i = 0; i < 70000; ++i) many += "cat ";
  EXPECT_EQ(source.TextOccurs(kName, "Name", many, "cat"), 65535);
}

TEST_F(TextIndexFixture, TextSearchPassesTheTextThroughTheTextHook) {
  // The hook rewrites the text in place before it is split, so the single word "replaced" becomes
  // "replaced replaced" and counts 2.
  engine_.SetOnTextIndexFilter([](const std::string&, const std::string& field, std::string& text) {
    if (field == "Name") text = "replaced " + text;
    if (field == "Memo") throw std::runtime_error("no filter");
  });
  TExpressionSource& source = *cursor_;
  EXPECT_TRUE(source.TextSearch(kName, "Name", "original", "replaced original"));
  EXPECT_EQ(source.TextOccurs(kName, "Name", "replaced", "replaced"), 2);
  // A failing hook leaves the text as it was.
  EXPECT_TRUE(source.TextSearch(kMemo, "Memo", "original", "original"));
  EXPECT_FALSE(source.TextSearch(kMemo, "Memo", "original", "replaced"));
}

TEST_F(TextIndexFixture, ParametersOfTheTableDecide) {
  // No stop words; "'" separates words; only letters form words.
  TLocaleStringList none;
  // A space character ends a word, whereas a character in neither set is dropped without ending
  // it. So "don't" now gives DON and T, and "R2D2" closes up to RD.
  TTextCharSet spaces = DefaultSpaceChars();
  AddCharToSet(spaces, '\'');
  TTextCharSet include{};
  for (int c = 'A'; c <= 'Z'; ++c) AddCharToSet(include, static_cast<std::uint8_t>(c));
  for (int c = 'a'; c <= 'z'; ++c) AddCharToSet(include, static_cast<std::uint8_t>(c));
  cursor_->SetTextIndexParams(&none, spaces, include);
  TExpressionSource& source = *cursor_;
  EXPECT_TRUE(source.TextSearch(kName, "Name", "don't", "don t"));
  // With an empty stop list "an" is an ordinary word that the text lacks, so the search fails.
  EXPECT_FALSE(source.TextSearch(kName, "Name", "the end", "an end"));
  EXPECT_EQ(source.TextOccurs(kName, "Name", "the the", "the"), 2);
  EXPECT_TRUE(source.TextSearch(kName, "Name", "R2D2", "RD"));

  // Inserted after the parameters are set, so the stored keys follow them as well, THE included.
  const std::int32_t n = Insert(std::string("the don't R2D2"));
  const std::int32_t id = RecordIdOf(n);
  using W = TWordEntry;
  EXPECT_EQ(Words(), (std::set<W>{{kName, "DON", id, n}, {kName, "RD", id, n},
                                  {kName, "T", id, n},
                                  {kName, "THE", id, n}}));
}

class TextIndexLocaleTest : public TextIndexFixture {
 protected:
  // Replaces the fixture's own set-up, so the table is created with locale 1033 from the start.
  void SetUp() override { MakeTable(1033); }
};

TEST_F(TextIndexLocaleTest, WordsAreUpperCasedWithTheTableLocale) {
  // The byte 0xFC must be folded to its capital 0xDC, which plain ASCII upper-casing would leave
  // alone.
  const std::int32_t n = Insert(std::string("gr\xFCne Wiese"));
  const std::int32_t id = RecordIdOf(n);
  // The leaves are compared as a sequence, so the keys are listed in index order, GR\xDCNE before
  // WIESE.
  const std::vector<TTextLeaf> expected = {{ExpectedKey(kName, "GR\xDCNE", id), n},
                                           {ExpectedKey(kName, "WIESE", id), n}};
  EXPECT_EQ(Leaves(), expected);
  TExpressionSource& source = *cursor_;
  EXPECT_TRUE(source.TextSearch(kName, "Name", "gr\xFCne Wiese", "GR\xDC*"));
  EXPECT_TRUE(source.TextSearch(kName, "Name", "gr\xFCne Wiese", "wiese GR\xDCNE"));
  cursor_->BeginWriteLock();
  std::vector<std::uint8_t> image = ReadRecord(n);
  EXPECT_TRUE(cursor_->VerifyRecordWords(image.data()));
  cursor_->EndWriteLock();
  // The new name differs in case for one word and drops the other, so only the WIESE leaf may go.
  EXPECT_TRUE(Modify(n, std::string("GR\xDCNE"), std::nullopt));
  const std::vector<TTextLeaf> after = {{ExpectedKey(kName, "GR\xDCNE", id), n}};
  EXPECT_EQ(Leaves(), after);
}

}  // namespace
}  // namespace korvel::testing
