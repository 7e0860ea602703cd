// TEXTSEARCH filters answered by the full-text index against the same
// condition scanned with the evaluator: searches of stop words only, of no
// word, and prefixes that only a stop word of the text would match.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "cursor/filters/filter_state.h"
#include "cursor/fulltext/tests/text_index_fixture.h"
#include "expressions/evaluator.h"

namespace korvel::testing {
namespace {

class FilterTextSearchTest : public TextIndexFixture {
 protected:
  // The visible records of the cursor with only this filter active, and
  // the filter's level.
  std::pair<std::set<std::int32_t>, int> Visible(const std::string& text) {
    TFilter* filter =
        cursor_->AddFilter(nullptr, text, false, false, false, false, nullptr, false, nullptr);
    cursor_->ActivateFilter(filter);
    cursor_->CheckInvariants();
    std::set<std::int32_t> set;
    cursor_->VisibleBitmap().ForEachSetRecord([&](std::int32_t n) { set.insert(n); });
    EXPECT_EQ(cursor_->FilteredCount(), static_cast<std::int32_t>(set.size())) << text;
    const int level = filter->OptimizeLevel;
    cursor_->DropFilter(filter);
    return {set, level};
  }
};

TEST_F(FilterTextSearchTest, IndexAnswerEqualsTheScanForEverySearch) {
  // Slot -> memo text; one record deleted so that a free slot is about.
  const std::vector<std::string> texts = {"the", "the cat", "a theme park", "Cat and dog",
                                          "", "dog", "of it"};
  std::vector<std::int32_t> slots;
  for (const std::string& memo : texts) slots.push_back(Insert(std::string("x"), memo));
  const std::set<std::int32_t> live(slots.begin(), slots.end());
  const std::int32_t gone = Insert(std::string("x"), std::string("the cat sat"));
  Delete(gone);
  cursor_->SelectIndexNumber(kNaturalOrderSlot);

  struct Case {
    std::string Search;
    std::set<std::string> Found;  // the memos found
  };
  const std::vector<Case> cases = {
      // Stop words are always satisfied: with no other word every record.
      {"the", {"the", "the cat", "a theme park", "Cat and dog", "", "dog", "of it"}},
      {"", {"the", "the cat", "a theme park", "Cat and dog", "", "dog", "of it"}},
      {"the, and", {"the", "the cat", "a theme park", "Cat and dog", "", "dog", "of it"}},
      {"the cat", {"the cat", "Cat and dog"}},
      // A prefix finds indexed words only, never a stop word of the text.
      {"th*", {"a theme park"}},
      {"*", {"the cat", "a theme park", "Cat and dog", "dog"}},
      {"o*", {}},
      {"the*", {"a theme park"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("search [" + c.Search + "]");
    std::set<std::int32_t> expected;
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (c.Found.count(texts[i])) expected.insert(slots[i]);
    std::set<std::int32_t> others;
    for (std::int32_t n : live)
      if (!expected.count(n)) others.insert(n);
    const std::string call = "TEXTSEARCH('" + c.Search + "' IN Memo)";
    // Scanned with the evaluator (no index answers Code).
    const auto [scanned, scanLevel] = Visible(call + " = TRUE OR Code = 'zz'");
    EXPECT_EQ(scanLevel, 0);
    EXPECT_EQ(scanned, expected);
    // From the full-text index, and its complement.
    const auto [indexed, indexLevel] = Visible(call + " = TRUE");
    if (!c.Search.empty()) {
      EXPECT_EQ(indexLevel, 2);
    }
    EXPECT_EQ(indexed, expected);
    EXPECT_EQ(Visible(call).first, expected);
    EXPECT_EQ(Visible(call + " = FALSE").first, others);
    EXPECT_EQ(Visible("NOT (" + call + " = TRUE)").first, others);
    // The record-by-record answer agrees.
    for (std::size_t i = 0; i < texts.size(); ++i) {
      TExpressionSource& source = *cursor_;
      EXPECT_EQ(source.TextSearch(text_fields::kMemo, "Memo", texts[i], c.Search),
                c.Found.count(texts[i]) == 1)
          << "[" << texts[i] << "]";
    }
  }
}

// In the order of the full-text index a range over one word keeps the
// records holding it, and a filter narrows that range rather than the table.
TEST_F(FilterTextSearchTest, FilterWithinARangeOfTheTextIndex) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"x", "the cat"}, {"y", "cat and dog"}, {"x", "dog"}, {"x", "a cat"}, {"y", "bird"}};
  for (const auto& [name, memo] : rows) (void)Insert(name, memo);
  cursor_->SetIndexNumber(kSlot);
  std::vector<std::uint8_t> word(cursor_->KeyLength(), 0);
  word[0] = 1;
  word[2] = static_cast<std::uint8_t>(text_fields::kMemo);
  std::memcpy(word.data() + 3, "CAT", 3);
  // The word's keys end in their record numbers: the lowest and the highest.
  std::vector<std::uint8_t> last = word;
  std::fill(last.end() - 4, last.end(), std::uint8_t{0xFF});
  cursor_->SetKeyRange(true, word.data(), 0, last.data(), 0);
  EXPECT_EQ(cursor_->VisibleRecordCount(), 3);
  TFilter* filter =
      cursor_->AddFilter(nullptr, "Name = 'x'", false, false, false, false, nullptr, false, nullptr);
  cursor_->ActivateFilter(filter);
  cursor_->CheckInvariants();
  EXPECT_EQ(cursor_->VisibleRecordCount(), 2);
  cursor_->DropFilter(filter);
  EXPECT_EQ(cursor_->VisibleRecordCount(), 3);
}

}  // namespace
}  // namespace korvel::testing

namespace korvel::testing {
namespace {

class FilterTextSearchLocaleTest : public FilterTextSearchTest {
 protected:
  void SetUp() override { MakeTable(1033); }
};

// Under a locale a prefix finds the words whose start the locale takes for
// the prefix (case and accents aside), as the record-by-record search does,
// words at the top of the collation included.
TEST_F(FilterTextSearchLocaleTest, PrefixesUnderALocaleEqualTheScan) {
  const std::vector<std::string> texts = {"zebra", "Zo\xEB", "\xFC" "ber alles", "uber",
                                          "\xFE" "orn", "yacht \xFF" "es", "the", ""};
  std::vector<std::int32_t> slots;
  for (const std::string& memo : texts) slots.push_back(Insert(std::string("x"), memo));
  cursor_->SelectIndexNumber(kNaturalOrderSlot);
  for (const std::string search :
       {"*", "z*", "Z*", "zo*", "\xDC*", "u*", "ub*", "\xDE*", "y*", "\xFF*", "zebra", "uber"}) {
    SCOPED_TRACE("search [" + search + "]");
    std::set<std::int32_t> expected;
    TExpressionSource& source = *cursor_;
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (source.TextSearch(text_fields::kMemo, "Memo", texts[i], search)) expected.insert(slots[i]);
    const std::string call = "TEXTSEARCH('" + search + "' IN Memo)";
    EXPECT_EQ(Visible(call + " = TRUE OR Code = 'zz'").first, expected);
    const auto [indexed, level] = Visible(call + " = TRUE");
    EXPECT_EQ(level, 2);
    EXPECT_EQ(indexed, expected);
  }
  // The words at the top of the collation are found at all.
  TExpressionSource& source = *cursor_;
  EXPECT_TRUE(source.TextSearch(text_fields::kMemo, "Memo", "zebra", "z*"));
  EXPECT_EQ(Visible("TEXTSEARCH('*' IN Memo) = TRUE").first.count(slots[0]), 1u);
}

}  // namespace
}  // namespace korvel::testing
