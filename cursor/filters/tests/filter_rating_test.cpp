// The filter rating over a table of indexes: exact levels, key counts and
// costs per node, the AND demotions, the level tables without costs, and the
// ordering of AND chains.

#include "cursor/filters/filter_rating.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cursor/filters/filter_reorder.h"
#include "cursor/filters/tests/rating_fake.h"
#include "expressions/tree_check.h"

namespace korvel {
namespace {

using rating_test::FieldOf;
using rating_test::PreparedFilter;
using rating_test::Rated;
using rating_test::Shape;
using rating_test::TFakeIndex;
using rating_test::TFakeStatistics;

// R = 1000 records of S = 100 bytes: a full scan costs 100000.
// Index costs of a count C: Qty (K 10, plain) 14C; Big (K 8, compressed)
// 8C + trunc(2.4C); Name (K 31) 403 per 10 keys case-sensitive
// (compressed), 434 per 10 case-insensitive (plain).
TFakeStatistics StandardTable() {
  TFakeStatistics stats;
  stats.Indexes = {
      TFakeIndex{0, FieldOf("Qty"), 10, false, false},
      TFakeIndex{1, FieldOf("Big"), 8, true, false},
      TFakeIndex{2, FieldOf("Name"), 31, true, false},
      TFakeIndex{3, FieldOf("Name"), 31, false, true},
      TFakeIndex{4, FieldOf("Si"), 9, true, false},
      TFakeIndex{6, FieldOf("In"), 12, false, false},
      TFakeIndex{7, FieldOf("In"), 4, false, false},
      TFakeIndex{8, FieldOf("In"), 4, false, false},
      TFakeIndex{9, FieldOf("Wo"), 9, false, false},
      TFakeIndex{10, FieldOf("S"), 11, false, true},
  };
  stats.TextFields = {FieldOf("Notes")};
  stats.Current = 5;  // a slot the rating never selects
  return stats;
}

struct TRatingCase {
  const char* Text;
  std::vector<std::pair<std::string, std::int32_t>> Counts;
  const char* Expected;  // Rated() after rating with costs
  bool CaseInsensitive = false;
};

TEST(FilterRating, RatesEveryNodeWithCosts) {
  const std::vector<TRatingCase> cases = {
      // A constant before the column is turned round before rating.
      {"5 < Qty", {}, "Qty > 5{2,10,140}"},
      {"Qty >= 5", {{"0 >= 5", 3}}, "Qty >= 5{2,3,42}"},
      // Inside an AND the comparisons stay as written: 5 < Big has no
      // column on its left and no index answers it.
      {"Qty > 5 AND 5 < Big", {}, "(Qty > 5{2,10,140} AND 5 < Big{0,10,1000}){1,10,1140}"},
      // A condition without a column: level 2, a full scan's figures.
      {"1 = 1", {}, "1 = 1{2,1000,100000}"},
      {"TRUE", {}, "TRUE = TRUE{2,1000,100000}"},
      // NOT over an answered comparison: partial, plus a scan of its count.
      {"NOT (Qty > 5)", {}, "NOT (Qty > 5{2,10,140}){1,10,1140}"},
      {"NOT (NOT (Qty > 5))", {}, "NOT (NOT (Qty > 5{2,10,140}){1,10,1140}){1,10,2140}"},
      {"NOT (Ratio > 1)", {}, "NOT (Ratio > 1{0,1000,100000}){0,1000,100000}"},
      // The shortest key wins, at equal length the lower slot (7, not 8).
      {"In > 5", {{"7 > 5", 3}, {"8 > 5", 99}, {"6 > 5", 99}}, "In > 5{2,3,16}"},
      // Through UPPER() only a case-insensitive index; a plain column only a
      // case-sensitive one.
      {"UPPER(Name) = UPPER('ab')", {}, "UPPER(Name) = UPPER('ab'){2,10,434}"},
      {"LOWER(Name) < LOWER('ab')", {{"3 < LOWER('ab')", 4}}, "LOWER(Name) < LOWER('ab'){2,4,173}"},
      {"UPPER(Name) = 'AB'", {}, "UPPER(Name) = 'AB'{0,1000,100000}"},
      {"Name = 'ab'", {}, "Name = 'ab'{2,10,403}"},
      {"S = 'ab'", {}, "S = 'ab'{0,1000,100000}"},
      {"UPPER(S) = UPPER('ab')", {}, "UPPER(S) = UPPER('ab'){2,10,154}"},
      {"Ratio = 1", {}, "Ratio = 1{0,1000,100000}"},
      // The surcharge truncated: 9 + trunc(2.7) compressed, 9 + trunc(3.6) plain.
      {"Si = 1", {{"4 = 1", 1}}, "Si = 1{2,1,11}"},
      {"Wo = 1", {{"9 = 1", 1}}, "Wo = 1{2,1,12}"},
      {"Si = 2", {{"4 = 2", 7}}, "Si = 2{2,7,81}"},
      {"Wo = 2", {{"9 = 2", 7}}, "Wo = 2{2,7,88}"},
      // Prefix comparisons: <> with a prefix is partial and scans its count.
      {"Name = 'ab*'", {{"2 = 'ab*'/2", 20}}, "Name = 'ab*'{2,20,806}"},
      {"Name <> 'ab*'", {{"2 <> 'ab*'/2", 30}}, "Name <> 'ab*'{1,30,4209}"},
      {"Name LIKE 'ab%'", {}, "Name = 'ab%'{2,10,403}"},
      {"Name NOT LIKE 'ab%'", {}, "Name <> 'ab%'{1,10,1403}"},
      {"Name = 'ab'", {}, "Name = 'ab'{2,10,434}", true},
      {"S = 'ab*'", {}, "S = 'ab*'{0,1000,100000}"},
      {"Name LIKE 'a_%'", {}, "Name LIKE 'a_%'{0,1000,100000}"},
      // IN sums the equal (NOT IN: not-equal) counts of its items.
      {"Qty IN (1, 2, 3)", {{"0 = 1", 5}, {"0 = 2", 6}}, "Qty IN (1 , 2 , 3){2,21,294}"},
      {"Qty NOT IN (1, 2)", {{"0 <> 1", 500}}, "Qty NOT IN (1 , 2){2,510,7140}"},
      {"Ratio IN (1, 2)", {}, "Ratio IN (1 , 2){0,1000,100000}"},
      {"Qty IN (1, Big)", {}, "Qty IN (1 , Big){0,1000,100000}"},
      // BETWEEN takes the smaller of its two bounds' counts.
      {"Qty BETWEEN 1 AND 9", {{"0 >= 1", 40}, {"0 <= 9", 30}},
       "Qty BETWEEN 1 AND 9{2,30,420}"},
      {"Qty NOT BETWEEN 1 AND 9", {{"0 >= 1", 20}, {"0 <= 9", 30}},
       "Qty NOT BETWEEN 1 AND 9{2,20,280}"},
      {"Qty BETWEEN 1 AND Big", {}, "Qty BETWEEN 1 AND Big{0,1000,100000}"},
      // TEXTSEARCH over a full-text column uses no key statistics.
      {"TEXTSEARCH('x' IN Notes) = TRUE", {}, "TEXTSEARCH('x',Notes) = TRUE{2,0,0}"},
      {"TEXTSEARCH('x' IN Notes) = FALSE", {}, "TEXTSEARCH('x',Notes) = FALSE{0,1000,100000}"},
      {"TEXTSEARCH('x' IN Mm) = TRUE", {}, "TEXTSEARCH('x',Mm) = TRUE{0,1000,100000}"},
      {"TEXTSEARCH(Name IN Notes) = TRUE", {}, "TEXTSEARCH(Name,Notes) = TRUE{0,1000,100000}"},
      // OR: rated when both sides are; then counts and costs add up.
      {"Qty > 5 OR Big < 3", {}, "(Qty > 5{2,10,140} OR Big < 3{2,10,104}){2,20,244}"},
      {"Qty > 5 OR NOT (Big < 3)", {},
       "(Qty > 5{2,10,140} OR NOT (Big < 3{2,10,104}){1,10,1104}){1,20,1244}"},
      {"Qty > 5 OR Ratio > 1", {},
       "(Qty > 5{2,10,140} OR Ratio > 1{0,1000,100000}){0,1000,100000}"},
      // AND, R' dearer and L's records cheaper to test than R's index: R'
      // is demoted.
      {"Qty = 1 AND Big > 5", {{"1 > 5", 900}},
       "(Qty = 1{2,10,140} AND Big > 5{0,10,1000}){1,10,1140}"},
      // R' dearer, but testing L's records would cost more: both kept.
      {"Qty = 1 AND Big > 5", {{"0 = 1", 100}, {"1 > 5", 200}},
       "(Qty = 1{2,100,1400} AND Big > 5{2,200,2080}){2,100,3480}"},
      // L dearer: the same with the roles exchanged.
      {"Big > 5 AND Qty = 1", {{"1 > 5", 900}},
       "(Big > 5{0,10,1000} AND Qty = 1{2,10,140}){1,10,1140}"},
      {"Big > 5 AND Qty = 1", {{"0 = 1", 100}, {"1 > 5", 200}},
       "(Big > 5{2,200,2080} AND Qty = 1{2,100,1400}){2,100,3480}"},
      // Equal costs: the smaller count, L's cost alone.
      {"Qty = 1 AND Big = 2", {{"0 = 1", 26}, {"1 = 2", 35}},
       "(Qty = 1{2,26,364} AND Big = 2{2,35,364}){2,26,364}"},
      {"Ratio > 1 AND Fl > 2", {},
       "(Ratio > 1{0,1000,100000} AND Fl > 2{0,1000,100000}){0,1000,100000}"},
      // A demoted side that was rated partial.
      {"Qty = 1 AND NOT (Big > 5)", {{"1 > 5", 900}},
       "(Qty = 1{2,10,140} AND NOT (Big > 5{2,900,9360}){0,10,1000}){1,10,1140}"},
  };
  for (const TRatingCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TFakeStatistics stats = StandardTable();
    for (const auto& [key, count] : c.Counts) stats.Counts[key] = count;
    TExpTokenPtr tree = PreparedFilter(c.Text, {.CaseInsensitive = c.CaseInsensitive});
    const std::uint8_t level = RateFilterExpression(tree.get(), true, stats);
    EXPECT_EQ(Rated(tree.get()), c.Expected);
    EXPECT_EQ(level, tree->OptimizeLevel);
    EXPECT_EQ(stats.Current, 5) << "the index in use before the rating is current again";
  }
}

TEST(FilterRating, LevelTablesWithoutCosts) {
  // Conditions of level 0, 1 and 2.
  const char* const kOfLevel[] = {"Ratio > 1", "NOT (Qty > 5)", "Qty > 5"};
  const std::uint8_t kAnd[3][3] = {{0, 1, 1}, {1, 1, 1}, {1, 1, 2}};
  const std::uint8_t kOr[3][3] = {{0, 0, 0}, {0, 1, 1}, {0, 1, 2}};
  for (int left = 0; left < 3; ++left) {
    for (int right = 0; right < 3; ++right) {
      for (const char* op : {" AND ", " OR "}) {
        const std::string text =
            std::string("(") + kOfLevel[left] + ")" + op + "(" + kOfLevel[right] + ")";
        SCOPED_TRACE(text);
        TFakeStatistics stats = StandardTable();
        TExpTokenPtr tree = PreparedFilter(text);
        const std::uint8_t level = RateFilterExpression(tree.get(), false, stats);
        const bool isAnd = std::string(op) == " AND ";
        EXPECT_EQ(level, isAnd ? kAnd[left][right] : kOr[left][right]);
        EXPECT_EQ(tree->MatchCount, 0);
        EXPECT_EQ(tree->Cost, 0);
        EXPECT_EQ(tree->Left()->OptimizeLevel, left) << "no demotion without costs";
        EXPECT_EQ(stats.Log.end(),
                  std::find_if(stats.Log.begin(), stats.Log.end(),
                               [](const std::string& line) { return line.starts_with("count"); }))
            << "levels need no key counts";
      }
    }
  }
}

TEST(FilterRating, StaleRatingsAreCleared) {
  TFakeStatistics stats = StandardTable();
  TExpTokenPtr tree = PreparedFilter("Qty > 5 AND Big > 5");
  ASSERT_EQ(RateFilterExpression(tree.get(), true, stats), 2);
  // Rated again without costs (and with the index on Big gone) nothing of
  // the first rating stays behind.
  stats.Indexes.erase(stats.Indexes.begin() + 1);
  EXPECT_EQ(RateFilterExpression(tree.get(), false, stats), 1);
  EXPECT_EQ(Rated(tree.get()), "(Qty > 5{2,0,0} AND Big > 5{0,0,0}){1,0,0}");
}

TEST(FilterRating, IndexAnswersDecideTheLevel) {
  // Where a key range would not give the evaluator's answer the node is
  // scanned, whatever indexes exist.
  struct TCase {
    const char* Text;
    TExpCode Refused;
    const char* Expected;
  };
  const TCase cases[] = {
      {"Qty >= NULL", ocGreaterOrEqual, "Qty >= NULL{0,1000,100000}"},
      {"Qty = NULL", ocGreaterOrEqual, "Qty = NULL{2,10,140}"},
      {"Name <> 'ab*'", ocNotEqual, "Name <> 'ab*'{0,1000,100000}"},
      {"Qty IN (1, 2)", pcIn, "Qty IN (1 , 2){0,1000,100000}"},
      {"Qty NOT IN (1, 2)", pcNotIn, "Qty NOT IN (1 , 2){0,1000,100000}"},
      {"Qty BETWEEN 1 AND 2", pcBetween, "Qty BETWEEN 1 AND 2{0,1000,100000}"},
      {"Qty NOT BETWEEN 1 AND 2", pcNotBetween, "Qty NOT BETWEEN 1 AND 2{0,1000,100000}"},
      {"Qty NOT BETWEEN 1 AND 2", pcBetween, "Qty NOT BETWEEN 1 AND 2{2,10,140}"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TFakeStatistics stats = StandardTable();
    stats.Unanswered = {c.Refused};
    TExpTokenPtr tree = PreparedFilter(c.Text);
    RateFilterExpression(tree.get(), true, stats);
    EXPECT_EQ(Rated(tree.get()), c.Expected);
  }
}

TEST(FilterRating, ConstantLeftInItsOwnTypeIsScanned) {
  // 2.5 cannot become an integer key: the comparison runs across types.
  TFakeStatistics stats = StandardTable();
  TExpTokenPtr tree = PreparedFilter("Qty > 2.5");
  ASSERT_TRUE(tree->Right()->ConversionFailed);
  EXPECT_EQ(RateFilterExpression(tree.get(), true, stats), 0);
  TExpTokenPtr exact = PreparedFilter("Qty > 2.0");
  EXPECT_EQ(RateFilterExpression(exact.get(), true, stats), 2);
}

TEST(FilterRating, TextSearchSelectsTheFullTextIndexAndRestores) {
  TFakeStatistics stats = StandardTable();
  TExpTokenPtr tree = PreparedFilter("TEXTSEARCH('x' IN Notes) = TRUE AND Qty > 1");
  // Costing nothing, the search makes testing its records beat any index.
  EXPECT_EQ(RateFilterExpression(tree.get(), true, stats), 1);
  EXPECT_EQ(Rated(tree.get()),
            "(TEXTSEARCH('x',Notes) = TRUE{2,0,0} AND Qty > 1{0,0,0}){1,0,0}");
  EXPECT_EQ(stats.Current, 5);
  EXPECT_GE(stats.Selections, 3);  // Qty's index, the full-text index, back
}

TEST(FilterRating, IndexRestoredWhenCountingFails) {
  for (int failing = 1; failing <= 3; ++failing) {
    TFakeStatistics stats = StandardTable();
    stats.ThrowOnCount = failing;
    TExpTokenPtr tree = PreparedFilter("Qty > 1 AND (Big > 2 OR Name = 'x')");
    EXPECT_THROW(RateFilterExpression(tree.get(), true, stats), std::runtime_error);
    EXPECT_EQ(stats.Current, 5) << failing;
  }
}

TEST(FilterRating, EmptyTreeAndNoIndexes) {
  TFakeStatistics stats;
  EXPECT_EQ(RateFilterExpression(nullptr, true, stats), 0);
  EXPECT_EQ(stats.Selections, 0);
  TExpTokenPtr tree = PreparedFilter("Qty > 1");
  EXPECT_EQ(RateFilterExpression(tree.get(), true, stats), 0);
  EXPECT_EQ(stats.Selections, 0) << "nothing selected, nothing to restore";
  stats.Records = 0;
  EXPECT_EQ(RateFilterExpression(tree.get(), true, stats), 0);
  EXPECT_EQ(Rated(tree.get()), "Qty > 1{0,0,0}");
}

// ---- Normalising comparisons.

TEST(FilterRating, NormalizeTurnsOnlyTheTopComparison) {
  struct TCase {
    const char* Text;
    const char* Expected;
  };
  const TCase cases[] = {
      {"5 < Qty", "Qty > 5"},
      {"5 <= Qty", "Qty >= 5"},
      {"5 > Qty", "Qty < 5"},
      {"5 >= Qty", "Qty <= 5"},
      {"5 = Qty", "Qty = 5"},
      {"5 <> Qty", "Qty <> 5"},
      {"NOT (5 < Qty)", "NOT (Qty > 5)"},
      {"NOT (NOT (5 < Qty))", "NOT (NOT (Qty > 5))"},
      {"1 + 2 < Qty * 2", "Qty * 2 > 1 + 2"},
      {"Qty < Big", "Qty < Big"},
      {"Qty < 5", "Qty < 5"},
      {"1 < 2", "1 < 2"},
      {"5 < Qty AND 5 < Big", "(5 < Qty AND 5 < Big)"},
      {"5 < Qty OR 5 < Big", "(5 < Qty OR 5 < Big)"},
      {"UPPER('a') = UPPER(Name)", "UPPER(Name) = UPPER('a')"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TExpTokenPtr tree = eval_test::VerifiedFilter(c.Text);
    NormalizeFilterComparisons(tree.get());
    EXPECT_EQ(Shape(tree.get()), c.Expected);
    EXPECT_EQ(CheckExpressionTree(tree.get()), "");
  }
  NormalizeFilterComparisons(nullptr);
}

// ---- Ordering AND chains.

TEST(FilterRating, PreferAndOperandTable) {
  struct TCase {
    int LevelA;
    std::int64_t CostA;
    int LevelB;
    std::int64_t CostB;
    bool WithCosts;
    bool BWins;
  };
  const TCase cases[] = {
      // With costs, unequal: the cheaper wins unless only it is unrated.
      {2, 100, 2, 50, true, true},
      {2, 50, 2, 100, true, false},
      {2, 100, 0, 50, true, false},
      {0, 100, 0, 50, true, true},
      {0, 100, 1, 50, true, true},
      {1, 100, 2, 200, true, false},
      // Equal costs, or no costs: the better level, a kept on a tie.
      {0, 7, 1, 7, true, true},
      {0, 7, 2, 7, true, true},
      {1, 7, 2, 7, true, true},
      {1, 7, 1, 7, true, false},
      {2, 7, 1, 7, true, false},
      {2, 7, 0, 7, true, false},
      {0, 100, 2, 50, false, true},
      {1, 10, 2, 500, false, true},
      {2, 500, 1, 10, false, false},
      {0, 500, 0, 10, false, false},
      {1, 500, 0, 10, false, false},
  };
  for (const TCase& c : cases) {
    TExpToken a;
    TExpToken b;
    a.OptimizeLevel = static_cast<std::uint8_t>(c.LevelA);
    a.Cost = c.CostA;
    b.OptimizeLevel = static_cast<std::uint8_t>(c.LevelB);
    b.Cost = c.CostB;
    const TExpToken& winner = PreferAndOperand(a, b, c.WithCosts);
    EXPECT_EQ(&winner, c.BWins ? &b : &a)
        << c.LevelA << "/" << c.CostA << " vs " << c.LevelB << "/" << c.CostB << " costs "
        << c.WithCosts;
  }
}

struct TReorderCase {
  const char* Text;
  bool WithCosts;
  std::vector<std::pair<std::string, std::int32_t>> Counts;
  const char* Expected;  // Shape() after reordering
  bool Changed;
};

TEST(FilterRating, ReorderMovesThePreferredConditionToTheFront) {
  const std::vector<TReorderCase> cases = {
      {"Ratio > 1 AND Qty > 5", true, {}, "(Qty > 5 AND Ratio > 1)", true},
      {"Ratio > 1 AND Qty > 5", false, {}, "(Qty > 5 AND Ratio > 1)", true},
      {"Qty > 5 AND Ratio > 1", true, {}, "(Qty > 5 AND Ratio > 1)", false},
      // The cheaper of two answered comparisons first.
      {"Big > 5 AND Qty = 1", true, {{"0 = 1", 100}, {"1 > 5", 200}}, "(Qty = 1 AND Big > 5)",
       true},
      {"Qty = 1 AND Big > 5", true, {{"0 = 1", 100}, {"1 > 5", 200}}, "(Qty = 1 AND Big > 5)",
       false},
      // Without costs the better level: 2 before 1.
      {"NOT (Qty > 5) AND Big > 5", false, {}, "(Big > 5 AND NOT (Qty > 5))", true},
      {"NOT (Qty > 5) AND Ratio > 5", false, {}, "(NOT (Qty > 5) AND Ratio > 5)", false},
      // Right winner no deeper than the left one: the operands swap.
      {"Ratio > 1 AND Fl > 2 AND Qty > 5", true, {}, "(Qty > 5 AND (Ratio > 1 AND Fl > 2))",
       true},
      // Right winner deeper than the left one: the two exchange places.
      {"Ratio > 1 AND (Fl > 2 AND Qty > 5)", true, {}, "(Qty > 5 AND (Fl > 2 AND Ratio > 1))",
       true},
      // Left winner deeper: exchange, then swap.
      {"(Ratio > 1 AND Qty > 5) AND Fl > 2", true, {}, "(Qty > 5 AND (Ratio > 1 AND Fl > 2))",
       true},
      {"(Ratio > 1 AND Qty > 5) AND Fl > 2", false, {}, "(Qty > 5 AND (Ratio > 1 AND Fl > 2))",
       true},
      // Left winner already in front at the same depth.
      {"(Qty > 5 AND Ratio > 1) AND (Fl > 2 AND Mo > 0)", true, {},
       "((Qty > 5 AND Ratio > 1) AND (Fl > 2 AND Mo > 0))", false},
      {"Qty > 5 AND (Ratio > 1 AND Fl > 2)", true, {}, "(Qty > 5 AND (Ratio > 1 AND Fl > 2))",
       false},
      // Inner chains are ordered in turn.
      {"Qty = 1 AND (Ratio > 1 AND Big > 5)", true, {{"0 = 1", 1}},
       "(Qty = 1 AND (Big > 5 AND Ratio > 1))", true},
      // Only AND chains: OR and NOT are leaves, and not descended into.
      {"Ratio > 1 OR Qty > 5", true, {}, "(Ratio > 1 OR Qty > 5)", false},
      {"(Ratio > 1 AND Qty > 5) OR Fl > 2", true, {}, "((Ratio > 1 AND Qty > 5) OR Fl > 2)",
       false},
      {"Ratio > 1 AND (Fl > 2 OR Qty > 5)", true, {}, "(Ratio > 1 AND (Fl > 2 OR Qty > 5))",
       false},
      {"Ratio > 1 AND NOT (Fl > 2 AND Qty > 5)", false, {},
       "(NOT ((Fl > 2 AND Qty > 5)) AND Ratio > 1)", true},
      {"Qty > 5", true, {}, "Qty > 5", false},
  };
  for (const TReorderCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text) + (c.WithCosts ? " (costs)" : ""));
    TFakeStatistics stats = StandardTable();
    for (const auto& [key, count] : c.Counts) stats.Counts[key] = count;
    TExpTokenPtr tree = PreparedFilter(c.Text);
    RateFilterExpression(tree.get(), c.WithCosts, stats);
    const bool changed = ReorderAndOperands(tree.get(), c.WithCosts);
    EXPECT_EQ(Shape(tree.get()), c.Expected);
    EXPECT_EQ(changed, c.Changed);
    EXPECT_EQ(CheckExpressionTree(tree.get()), "");
  }
  EXPECT_FALSE(ReorderAndOperands(nullptr, true));
}

TEST(FilterRating, ReorderWritesDepthsAndParents) {
  TFakeStatistics stats = StandardTable();
  TExpTokenPtr tree = PreparedFilter("(Ratio > 1 AND Qty > 5) AND Fl > 2");
  RateFilterExpression(tree.get(), true, stats);
  ASSERT_TRUE(ReorderAndOperands(tree.get(), true));
  ASSERT_EQ(Shape(tree.get()), "(Qty > 5 AND (Ratio > 1 AND Fl > 2))");
  EXPECT_EQ(tree->Depth, 1);
  EXPECT_EQ(tree->Left()->Depth, 2);
  EXPECT_EQ(tree->Right()->Depth, 2);
  EXPECT_EQ(tree->Right()->Left()->Depth, 3);
  EXPECT_EQ(tree->Right()->Right()->Depth, 3);
  EXPECT_EQ(tree->Left()->Parent, tree.get());
  EXPECT_EQ(tree->Right()->Left()->Parent, tree->Right());
  // Rated again, the reordered tree keeps the same answer.
  EXPECT_EQ(RateFilterExpression(tree.get(), true, stats), 1);
  EXPECT_FALSE(ReorderAndOperands(tree.get(), true)) << "a second pass finds nothing to move";
}

TEST(FilterRating, CollectAndOperandFindsTheChainsWinner) {
  TFakeStatistics stats = StandardTable();
  TExpTokenPtr tree = PreparedFilter("(Ratio > 1 AND (Fl > 2 AND Qty > 5)) AND Si > 0");
  RateFilterExpression(tree.get(), false, stats);
  TExpToken& winner = CollectAndOperand(*tree, nullptr, 1, false);
  EXPECT_EQ(ExpressionToSql(&winner), "Qty > 5");
  EXPECT_EQ(winner.Depth, 4);
  EXPECT_EQ(tree->Parent, nullptr);
  TExpToken& leaf = CollectAndOperand(*tree->Right(), tree.get(), 2, false);
  EXPECT_EQ(&leaf, tree->Right()) << "a leaf is its own winner";
}

}  // namespace
}  // namespace korvel
