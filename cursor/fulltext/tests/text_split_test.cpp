// The cursor's word splitter: the table's parameters, counting mode,
// positions and wildcards.

#include <gtest/gtest.h>

#include "cursor/fulltext/tests/text_index_fixture.h"
#include "storage/engine/engine_hooks.h"

namespace korvel::testing {
namespace {

// Runs the cursor's splitter over a text and returns each distinct word with the number stored
// beside it, which is a count or a position depending on the mode. The list starts with a stale
// entry, so a splitter that failed to clear it would show up as an extra word in the result.
std::map<std::string, std::uint32_t> Split(TDataCursor& cursor, std::string_view text,
                                           bool wildcard, bool countMode) {
  TLocaleStringList words;
  words.Add("left over");
  cursor.SplitTextIntoWords("Name", wildcard, countMode, words, text);
  std::map<std::string, std::uint32_t> out;
  for (int i = 0; i < words.Count(); ++i) out[words[i]] = TextWordNumber(words, i);
  return out;
}

TEST_F(TextIndexFixture, SplitterCountsOrPlacesEachDistinctWord) {
  using M = std::map<std::string, std::uint32_t>;
  struct Case {
    std::string Text;
    bool Wildcard;
    bool CountMode;
    M Words;
  };
  // In counting mode the number is how often the word occurs, otherwise the zero-based offset of
  // its first occurrence: "the" gives 2 or 0. Stop words are still listed here. Spellings
  // differing only in case share the first one's entry, and without wildcards a lone "*" yields no
  // word.
  const std::vector<Case> cases = {
      {"the Cat sat on the mat", false, true, {{"Cat", 1}, {"mat", 1}, {"on", 1}, {"sat", 1},
                                               {"the", 2}}},
      {"the Cat sat on the mat", false, false, {{"Cat", 4}, {"mat", 19}, {"on", 12}, {"sat", 8},
                                                {"the", 0}}},
      {"dog DOG Dog", false, true, {{"dog", 3}}},
      {"gre* *", true, false, {{"gre*", 0}, {"*", 5}}},
      {"gre* *", false, false, {{"gre", 0}}},
      {"", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Split(*cursor_, c.Text, c.Wildcard, c.CountMode), c.Words);
  }
  TLocaleStringList words;
  cursor_->SplitTextIntoWords("Name", false, false, words, "x");
  // The fixture's default table has locale 0, and the list takes it over.
  EXPECT_EQ(words.GetLocaleId(), 0u);
}

class TextSplitLocaleTest : public TextIndexFixture {
 protected:
  void SetUp() override { MakeTable(1033); }
};

TEST_F(TextSplitLocaleTest, TheListTakesTheTableLocale) {
  TLocaleStringList words;
  cursor_->SplitTextIntoWords("Name", false, true, words, "caf\xE9 CAF\xC9 cafe");
  EXPECT_EQ(words.GetLocaleId(), 1033u);
  int index = 0;
  // The list holds the lower-case spelling first, so finding the capital form relies on the
  // locale's case folding of 0xE9 and 0xC9.
  EXPECT_TRUE(words.Find("CAF\xC9", index));
}

}  // namespace
}  // namespace korvel::testing
