// Properties of the rating and the AND-chain ordering on random filters over
// random index tables: ordering keeps every node exactly once and the
// filter's answer on random records; normalising keeps the answer; levels
// stay 0..2 and the index in use before is current again.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cursor/filters/filter_rating.h"
#include "cursor/filters/filter_reorder.h"
#include "cursor/filters/tests/rating_fake.h"
#include "expressions/tree_check.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using eval_test::TTestRecord;
using rating_test::FieldOf;
using rating_test::TFakeIndex;
using rating_test::TFakeStatistics;

// Generates random filter texts and matching records from one seeded engine, so a failing round
// can be repeated with the same build. The texts, index tables, options and records of a test draw
// on the same sequence: one draw more or less anywhere shifts everything generated after it.
class TRandomFilters {
 public:
  explicit TRandomFilters(std::uint32_t seed) : random_(seed) {}

  // Both ends are inclusive and low must not exceed high, so a caller picking from an array passes
  // its last index, not its length.
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // depth bounds the recursion: above 0 half of the draws (5 to 9) nest further, at 0 or below
  // only the column, text, list and constant cases remain. The test is <= 0 because the chain case
  // subtracts 2 and can arrive at -1.
  std::string Condition(int depth) {
    switch (depth <= 0 ? Pick(0, 4) : Pick(0, 9)) {
      case 0:
      case 1:
        return Comparison();
      case 2:
        return TextCondition();
      case 3:
        return ListOrRange();
      case 4:
        // One time in four a condition without a column, true only for "1 = 1"; otherwise a plain
        // comparison.
        return Pick(0, 3) == 0 ? "1 = " + std::to_string(Pick(0, 2)) : Comparison();
      case 5:
      case 6:
        return "(" + Condition(depth - 1) + ") AND (" + Condition(depth - 1) + ")";
      case 7:
        return "(" + Condition(depth - 1) + ") OR (" + Condition(depth - 1) + ")";
      case 8:
        return "NOT (" + Condition(depth - 1) + ")";
      default:
        // A long AND chain.
        {
          // The start is not put in parentheses. Since AND binds tighter than OR, a start of "(x)
          // OR (y)" gives the added comparisons to y, and the chain then sits under the OR instead
          // of at the root.
          std::string text = Condition(depth - 2);
          const int count = Pick(2, 5);
          for (int i = 0; i < count; ++i) text += " AND " + Comparison();
          return text;
        }
    }
  }

  // Values stay close to the constants the conditions use, so that comparisons both hold and fail.
  // Wo is unsigned and starts at 0; the doubles move in halves, which are exact and can equal 1.5.
  void FillRecord(TTestRecord& record) {
    record.Set<std::int32_t>("Qty", Pick(-3, 3));
    record.Set<std::int64_t>("Big", Pick(-3, 3));
    record.Set<std::int16_t>("Si", static_cast<std::int16_t>(Pick(-3, 3)));
    record.Set<std::uint16_t>("Wo", static_cast<std::uint16_t>(Pick(0, 5)));
    record.Set<std::int32_t>("In", Pick(-3, 3));
    record.Set<double>("Ratio", Pick(-6, 6) / 2.0);
    record.Set<double>("Fl", Pick(-6, 6) / 2.0);
    static const char* const kTexts[] = {"", "a", "ab", "abc", "Ab", "AB", "b", "B", "ba"};
    record.SetText("Name", kTexts[Pick(0, 8)]);
    record.SetText("S", kTexts[Pick(0, 8)]);
    for (const char* name : {"Qty", "Big", "Si", "Wo", "In", "Ratio", "Fl", "Name", "S"}) {
      // Nulls come last, over a value already set: one field in six on average, so that
      // comparisons with NULL are exercised from the record side too.
      if (Pick(0, 5) == 0) record.SetNull(name);
    }
  }

 private:
  // N is deduced from the braced list. The array is a temporary, but the returned pointer refers
  // to a string literal and stays valid after it.
  template <std::size_t N>
  const char* OneOf(const char* const (&items)[N]) {
    return items[Pick(0, static_cast<int>(N) - 1)];
  }
  std::string Operator() { return OneOf({"=", "<>", "<", ">", "<=", ">="}); }
  std::string Number() {
    // Besides plain integers: NULL, a fraction no integer column can hold, 2.0 which converts
    // exactly, and a constant expression.
    return OneOf({"0", "1", "2", "-1", "-2", "3", "NULL", "1.5", "2.0", "1 + 1"});
  }
  std::string Comparison() {
    const char* column = OneOf({"Qty", "Big", "Si", "Wo", "In", "Ratio", "Fl", "Qty", "Big"});
    // A quarter of the draws put the constant first, which gives normalising something to turn
    // round; a quarter compare two columns, possibly a column with itself; half have the usual
    // form.
    switch (Pick(0, 3)) {
      case 0:
        return Number() + " " + Operator() + " " + column;
      case 1:
        return std::string(column) + " " + Operator() + " " +
               OneOf({"Qty", "Big", "Si", "Qty + 1"});
      default:
        return std::string(column) + " " + Operator() + " " + Number();
    }
  }
  std::string Text() { return OneOf({"'a'", "'ab'", "'b'", "'A'", "NULL", "''", "'a*'", "'*'"}); }
  std::string TextCondition() {
    const char* column = OneOf({"Name", "S"});
    switch (Pick(0, 4)) {
      case 0:
        return std::string("UPPER(") + column + ") " + Operator() + " UPPER(" + Text() + ")";
      case 1:
        // Unlike the UPPER form, the constant is left unconverted, so LOWER(Name) = 'A' can come
        // up, which no lowered text equals.
        return std::string("LOWER(") + column + ") " + Operator() + " " + Text();
      case 2:
        return std::string(column) + (Pick(0, 1) ? " LIKE " : " NOT LIKE ") +
               OneOf({"'a%'", "'%'", "'ab%'", "'a_'", "'b%'"});
      default:
        return std::string(column) + " " + Operator() + " " + Text();
    }
  }
  std::string ListOrRange() {
    const bool text = Pick(0, 2) == 0;
    const std::string column = text ? OneOf({"Name", "S", "UPPER(Name)"}) : OneOf({"Qty", "Big", "Ratio"});
    // Called anew for each item, so a list of one to four items may hold duplicates and NULLs.
    const auto item = [&] { return text ? Text() : Number(); };
    if (Pick(0, 1)) {
      std::string list = column + (Pick(0, 1) ? " NOT IN (" : " IN (") + item();
      const int count = Pick(0, 3);
      for (int i = 0; i < count; ++i) list += ", " + item();
      return list + ")";
    }
    // The bounds are drawn independently: the lower may exceed the upper, as in BETWEEN 3 AND -2,
    // and either may be NULL.
    return column + (Pick(0, 1) ? " NOT BETWEEN " : " BETWEEN ") + item() + " AND " + item();
  }

  std::mt19937 random_;
};

TFakeStatistics RandomTable(TRandomFilters& random) {
  TFakeStatistics stats;
  // A quarter of the tables have 0 to 3 records, so the empty table and tiny counts are rated as
  // well as large ones.
  stats.Records = random.Pick(0, 3) == 0 ? random.Pick(0, 3) : random.Pick(1, 100000);
  stats.Size = random.Pick(1, 2000);
  stats.CountSeed = static_cast<std::uint32_t>(random.Pick(1, 1 << 30));
  // Fl is left out on purpose of mixing: a comparison on Fl alone finds no index, while the other
  // columns may have none, one or several.
  const char* const kFields[] = {"Qty", "Big", "Si", "Wo", "In", "Name", "S", "Ratio"};
  const int indexCount = random.Pick(0, 8);
  for (int i = 0; i < indexCount; ++i) {
    stats.Indexes.push_back(TFakeIndex{static_cast<std::uint8_t>(random.Pick(0, 30)),
                                       FieldOf(kFields[random.Pick(0, 7)]), random.Pick(1, 60),
                                       random.Pick(0, 1) == 1, random.Pick(0, 1) == 1});
  }
  // Half the time 255, outside the slots drawn above; otherwise a slot that need not belong to an
  // index. The rating has to bring back either value.
  stats.Current = static_cast<std::uint8_t>(random.Pick(0, 1) ? 255 : random.Pick(0, 30));
  return stats;
}

// Visits operands and call arguments and does not filter repeats: a node reachable by two paths is
// listed twice, which the duplicate check in the reorder test relies on.
void CollectNodes(const TExpToken* node, std::vector<const TExpToken*>& nodes) {
  if (node == nullptr) return;
  nodes.push_back(node);
  CollectNodes(node->Left(), nodes);
  CollectNodes(node->Right(), nodes);
  for (int i = 0; i < node->ArgumentCount(); ++i) CollectNodes(node->GetArgument(i), nodes);
}

// The conditions of the root's AND chain.
void CollectChain(const TExpToken* node, std::vector<const TExpToken*>& leaves) {
  // OR and NOT end the chain and count as one condition, even with an AND inside. A root that is
  // no AND yields just itself.
  if (node->Kind == nkBinaryOperator && node->Code == ocAnd) {
    CollectChain(node->Left(), leaves);
    CollectChain(node->Right(), leaves);
  } else {
    leaves.push_back(node);
  }
}

// Returns void because ASSERT_LE needs it; a failure leaves this helper, not the test that called
// it.
void CheckLevels(const TExpToken* node) {
  std::vector<const TExpToken*> nodes;
  CollectNodes(node, nodes);
  for (const TExpToken* each : nodes) ASSERT_LE(each->OptimizeLevel, 2);
}

// Within the AND chain from the root, every node's depth is its place: the
// root 1, a child of an AND node one more than its parent.
void CheckChainDepths(const TExpToken* node, std::int32_t depth) {
  ASSERT_EQ(node->Depth, depth) << rating_test::Shape(node);
  if (node->Kind != nkBinaryOperator || node->Code != ocAnd) return;
  CheckChainDepths(node->Left(), depth + 1);
  CheckChainDepths(node->Right(), depth + 1);
}

TEST(FilterRatingRandom, ReorderKeepsNodesAndMeaning) {
  TRandomFilters random(20261213);
  int compared = 0;
  int changed = 0;
  for (int round = 0; round < 1200; ++round) {
    const std::string text = random.Condition(4);
    TExpTokenPtr tree;
    try {
      tree = rating_test::PreparedFilter(text, {.NoPartialCompare = random.Pick(0, 1) == 1,
                                                .CaseInsensitive = random.Pick(0, 3) == 0});
    } catch (const EKORVELEngineError&) {
      continue;  // refused by the type checker
    }
    ASSERT_TRUE(tree) << text;
    SCOPED_TRACE(text);
    // Copied before rating, because rating already edits the tree: it turns a top comparison such
    // as 5 < Qty into Qty > 5. The answers below are thus compared with the filter as prepared.
    TExpTokenPtr original = CopyExpression(tree.get());
    TFakeStatistics stats = RandomTable(random);
    const std::uint8_t before = stats.Current;
    const bool withCosts = random.Pick(0, 2) != 0;

    const std::uint8_t level = RateFilterExpression(tree.get(), withCosts, stats);
    ASSERT_LE(level, 2);
    ASSERT_EQ(stats.Current, before);
    CheckLevels(tree.get());

    // Nodes are recorded by address after rating and before ordering, so the later comparison
    // shows that the same objects were relinked, not replaced by equal ones.
    std::vector<const TExpToken*> nodesBefore;
    CollectNodes(tree.get(), nodesBefore);
    std::vector<const TExpToken*> chainBefore;
    CollectChain(tree.get(), chainBefore);
    const TExpToken* rootBefore = tree.get();

    if (ReorderAndOperands(tree.get(), withCosts)) ++changed;
    // The root object has to stay the root, since tree owns it; ordering may only change what
    // hangs below.
    ASSERT_EQ(tree.get(), rootBefore);
    if (tree->Kind == nkBinaryOperator && tree->Code == ocAnd) CheckChainDepths(tree.get(), 1);
    ASSERT_EQ(CheckExpressionTree(tree.get()), "") << rating_test::Shape(tree.get());
    std::vector<const TExpToken*> nodesAfter;
    CollectNodes(tree.get(), nodesAfter);
    std::vector<const TExpToken*> chainAfter;
    CollectChain(tree.get(), chainAfter);
    // Sorting by address removes the order, which is meant to change, and leaves a comparison of
    // the sets. It also puts repeats side by side for adjacent_find: equal lists alone would not
    // reveal a node that was there twice from the start.
    std::sort(nodesBefore.begin(), nodesBefore.end());
    std::sort(nodesAfter.begin(), nodesAfter.end());
    ASSERT_EQ(nodesAfter, nodesBefore) << "a node was lost, added or duplicated";
    ASSERT_EQ(std::adjacent_find(nodesAfter.begin(), nodesAfter.end()), nodesAfter.end());
    std::sort(chainBefore.begin(), chainBefore.end());
    std::sort(chainAfter.begin(), chainAfter.end());
    ASSERT_EQ(chainAfter, chainBefore) << "conditions left or joined the chain";

    // Rated again, as a filter does after a change; the rating stays sound.
    ASSERT_LE(RateFilterExpression(tree.get(), withCosts, stats), 2);
    ASSERT_EQ(stats.Current, before);

    for (int r = 0; r < 6; ++r) {
      TTestRecord record;
      random.FillRecord(record);
      const auto expected = eval_test::Evaluate(*original, record);
      const auto actual = eval_test::Evaluate(*tree, record);
      // Only Holds is compared here, whereas the normalising test compares the whole result.
      ASSERT_EQ(actual.Holds, expected.Holds) << rating_test::Shape(tree.get());
      ++compared;
    }
  }
  // Guards against passing on nothing: at six records a filter, more than 3000 comparisons need at
  // least 501 of the 1200 texts to get past the type checker.
  EXPECT_GT(compared, 3000);
  EXPECT_GT(changed, 100) << "the generator makes chains worth ordering";
}

TEST(FilterRatingRandom, NormalizeKeepsMeaning) {
  TRandomFilters random(7);
  int compared = 0;
  for (int round = 0; round < 800; ++round) {
    const std::string text = random.Condition(2);
    TExpTokenPtr tree;
    try {
      tree = eval_test::VerifiedFilter(text);
    } catch (const EKORVELEngineError&) {
      continue;
    }
    ASSERT_TRUE(tree);
    SCOPED_TRACE(text);
    TExpTokenPtr original = CopyExpression(tree.get());
    // Works in place on a tree that has not been rated, so this test covers the turning of
    // comparisons by itself.
    NormalizeFilterComparisons(tree.get());
    ASSERT_EQ(CheckExpressionTree(tree.get()), "");
    // Below NOT, a comparison's column is on the left unless both or
    // neither side has one.
    const TExpToken* top = tree.get();
    while (top->Kind == nkUnaryOperator && top->Code == ocNot) top = top->Left();
    if (top->Kind == nkBinaryOperator && top->Code >= ocEqual && top->Code <= ocLessOrEqual) {
      // Reads as: a column on the right requires one on the left. Qty < Big and 1 = 2 pass, 5 <
      // Qty left unturned fails.
      EXPECT_TRUE(ContainsFieldReference(top->Left()) || !ContainsFieldReference(top->Right()));
    }
    for (int r = 0; r < 6; ++r) {
      TTestRecord record;
      random.FillRecord(record);
      ASSERT_EQ(eval_test::Evaluate(*tree, record), eval_test::Evaluate(*original, record))
          << rating_test::Shape(tree.get());
      ++compared;
    }
  }
  EXPECT_GT(compared, 2000);
}

}  // namespace
}  // namespace korvel
