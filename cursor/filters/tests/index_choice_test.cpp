// The rating and the build of a filter ask the same index the same
// question: every condition the rating answers from an index (level 2, or
// 1 for a prefix "<>") is answered by the build from that index, and every
// condition the rating scans the build scans too; the records are the
// evaluator's. The table has a case-sensitive and a case-insensitive index
// on Name, so a wrong case would pick the wrong one.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "cursor/filters/index_answers.h"
#include "cursor/filters/key_range.h"
#include "cursor/filters/tests/filter_fixture.h"

namespace korvel {
namespace {

using testing::FilterRow;

bool IsCondition(const TExpToken& node) {
  if (node.Kind == nkCompareOperator) return true;
  if (node.Kind == nkBinaryOperator) return node.Code >= ocEqual && node.Code <= ocLessOrEqual;
  if (node.Kind == nkExtendedOperator)
    return node.Code == pcIn || node.Code == pcNotIn || node.Code == pcBetween ||
           node.Code == pcNotBetween;
  return false;
}

class IndexChoiceTest : public testing::FilterFixture {
 protected:
  void SetUp() override {
    CreateFilterTable("Names");
    cursor_ = OpenWriter("Names");
    std::mt19937 random(35);
    const char* names[] = {"alpha", "Alpha", "ALPHA", "beta", "ALPHABET", "gamma", "", "Beta"};
    for (int i = 0; i < 60; ++i) {
      FilterRow row;
      row.Id = i;
      if (random() % 7 != 0) row.Name = names[random() % std::size(names)];
      row.Code = "c";
      AppendValues(*cursor_, row);
    }
  }

  std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(IndexChoiceTest, TheBuildReadsTheIndexTheRatingCounted) {
  const char* texts[] = {
      "UPPER(Name) = 'ALPHA'",
      "UPPER(Name) = UPPER('alpha')",
      "LOWER(Name) = LOWER('Alpha')",
      "UPPER(Name) > UPPER('b')",
      "Name = 'alpha'",
      "Name = 'ALP*'",
      "Name <> 'ALP*'",
      "UPPER(Name) = 'ALP*'",
      "Name > 'b'",
      "Name IN ('alpha', 'Beta')",
      "UPPER(Name) IN (UPPER('alpha'), UPPER('beta'))",
      "UPPER(Name) BETWEEN UPPER('a') AND UPPER('b')",
      "Name BETWEEN 'A' AND 'b'",
  };
  for (const char* text : texts) {
    for (const bool caseInsensitive : {false, true}) {
      SCOPED_TRACE(std::string(text) + (caseInsensitive ? " (no case)" : " (case)"));
      TFilter* filter = cursor_->AddFilter(nullptr, text, false, caseInsensitive, true, false,
                                           nullptr, false, nullptr);
      // The whole condition: its rating is the index choice alone (inside
      // an AND the cost may demote an indexed side).
      TExpToken& node = *filter->Expression;
      ASSERT_TRUE(IsCondition(node)) << ExpressionToSql(&node);
      {
        TIndexSelectionGuard guard(*cursor_);
        EXPECT_EQ(SelectAnsweringIndex(*cursor_, node), node.OptimizeLevel != 0)
            << ExpressionToSql(&node) << " rated " << int(node.OptimizeLevel);
      }
      cursor_->ActivateFilter(filter);
      EXPECT_EQ(Bits(*filter->Bitmap), EvaluatorSet(*cursor_, *filter->Expression));
      cursor_->DropFilter(filter);
    }
  }
}

}  // namespace
}  // namespace korvel
