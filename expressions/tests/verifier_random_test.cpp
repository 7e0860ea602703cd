// Random filter texts through the parser and the type checker. Whatever the
// outcome, the checker must not fail in any other way than its own errors;
// an accepted tree must hold what the evaluator relies on, and a refused one
// must point at a node of the text.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>

#include "expressions/constant_list.h"
#include "expressions/tests/verifier_fixture.h"
#include "expressions/tree_check.h"

namespace korvel {
namespace {

using namespace verifier_test;

// Builds filter texts by drawing from one seeded generator. The same seed repeats the same texts
// only under the same compiler and standard library, because the order in which the operands of +
// are evaluated and the numbers uniform_int_distribution draws are both left open by the language.
class TTextMaker {
 public:
  explicit TTextMaker(unsigned seed) : random_(seed) {}

  // Every recursive path passes a smaller depth, so the recursion ends in Leaf. Operands are
  // joined without parentheses unless case 4 adds them, so the parsed tree follows the parser's
  // precedence and not the nesting used here.
  std::string Expression(int depth) {
    if (depth <= 0) return Leaf();
    switch (Pick(9)) {
      case 0:
      case 1:
        return Expression(depth - 1) + " " + BinaryOperator() + " " + Expression(depth - 1);
      case 2:
        return "NOT " + Expression(depth - 1);
      case 3:
        // The minus stands before a leaf, and no leaf starts with a minus, so two minus signs
        // never touch.
        return "-" + Leaf();
      case 4:
        return "(" + Expression(depth - 1) + ")";
      case 5:
        return Function(depth - 1);
      case 6:
        return Expression(depth - 1) + " BETWEEN " + Leaf() + " AND " + Leaf();
      case 7:
        return Expression(depth - 1) + " IN (" + Leaf() + ", " + Leaf() + ")";
      default:
        return Leaf();
    }
  }

 private:
  // Both bounds of the distribution are inclusive, hence count - 1; count must be at least 1.
  int Pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

  std::string Leaf() {
    static const char* const leaves[] = {"S",
                                         "F",
                                         "G",
                                         "W",
                                         "Mm",
                                         "Bi",
                                         "Gr",
                                         "By",
                                         "VB",
                                         "Bo",
                                         "Si",
                                         "Wo",
                                         "In",
                                         "AI",
                                         "LI",
                                         "Fl",
                                         "Mo",
                                         "BC",
                                         "Da",
                                         "Ti",
                                         "TS",
                                         "1",
                                         "2.5",
                                         "'a'",
                                         "''",
                                         "NULL",
                                         "'2024-01-31'",
                                         "'10:30'",
                                         "TRUE",
                                         "40000000000",
                                         "'2024-01-31 10:30'"};
    return leaves[Pick(static_cast<int>(std::size(leaves)))];
  }

  std::string BinaryOperator() {
    static const char* const operators[] = {"=",  "<>", ">", "<", ">=", "<=", "AND",
                                            "OR", "+",  "-", "*", "/",  "MOD"};
    return operators[Pick(static_cast<int>(std::size(operators)))];
  }

  std::string Function(int depth) {
    const auto e = [&] { return Expression(depth); };
    switch (Pick(16)) {
      case 0:
        return "UPPER(" + e() + ")";
      case 1:
        return "ABS(" + e() + ")";
      case 2:
        return "IF(" + e() + ", " + e() + ", " + e() + ")";
      case 3:
        return "COALESCE(" + e() + ", " + e() + ")";
      case 4:
        return "MOD(" + e() + ", " + e() + ")";
      case 5:
        return "CAST(" + e() + " AS INTEGER)";
      case 6:
        // The length is a random leaf too, so it can be a name or a quoted text; where the grammar
        // refuses that, the test passes over the text.
        return "CAST(" + e() + " AS CHAR(" + Leaf() + "))";
      case 7:
        return "EXTRACT(YEAR FROM " + e() + ")";
      case 8:
        return "LENGTH(" + e() + ")";
      case 9:
        return "CONCAT(" + e() + ", " + e() + ")";
      case 10:
        return "SUBSTRING(" + e() + " FROM " + Leaf() + ")";
      case 11:
        return "NULLIF(" + e() + ", " + e() + ")";
      case 12:
        return "CASE WHEN " + e() + " THEN " + e() + " ELSE " + e() + " END";
      case 13:
        return e() + " LIKE " + Leaf();
      case 14:
        return "REPEAT(" + e() + ", " + Leaf() + ")";
      default:
        return "ROUND(" + e() + ", " + Leaf() + ")";
    }
  }

  // Advanced by each Pick, so a text depends on all those drawn before it; a single round cannot
  // be repeated from the seed alone.
  std::mt19937 random_;
};

// Gathers line and column of the whole subtree. A set is enough because only membership is asked,
// and nodes may share a place.
void CollectPositions(const TExpToken& node, std::set<std::pair<int, int>>& positions) {
  positions.insert({node.Line, node.Column});
  if (node.Left() != nullptr) CollectPositions(*node.Left(), positions);
  if (node.Right() != nullptr) CollectPositions(*node.Right(), positions);
  for (int i = 0; i < node.ArgumentCount(); ++i) {
    if (const TExpToken* argument = node.GetArgument(i)) CollectPositions(*argument, positions);
  }
  // The items of a packed IN list stand at their own places.
  if (node.List) {
    TInListItems items(node);
    for (int i = 0; i < items.Count(); ++i) positions.insert({items.At(i)->Line, items.At(i)->Column});
  }
}

// Types that a bare column or constant must not have in a condition's place; CheckAccepted expects
// such a node to have been wrapped.
bool IsConditionType(std::uint8_t type) {
  return type == 4 || type == 5 || type == 6 || type == 12 || type == 18;
}

// What an accepted tree guarantees.
void CheckAccepted(const TExpToken& node, const TExpToken* parent, const std::string& text) {
  // ASSERT leaves only this call: the subtree below a wrong link is not walked, while the calling
  // level goes on with its next child.
  ASSERT_EQ(node.Parent, parent) << text;
  // With wrapping, nothing non-boolean stands under NOT, AND or OR, and no
  // bare integer or boolean column or constant stands there either.
  const bool underLogic =
      parent == nullptr || (parent->Kind == nkUnaryOperator && parent->Code == ocNot) ||
      (parent->Kind == nkBinaryOperator && (parent->Code == ocAnd || parent->Code == ocOr));
  // The root counts as a condition for the bare-node rule below, but its own type is not tested
  // here. DataType 0 is allowed because a NULL operand has no type.
  if (underLogic && parent != nullptr) {
    EXPECT_TRUE(node.DataType == dtBoolean || node.DataType == 0) << text;
  }
  if (underLogic && (node.Kind == nkColumnName || node.Kind == nkConstantValue)) {
    EXPECT_FALSE(IsConditionType(node.DataType)) << text;
  }
  if (node.Kind == nkBinaryOperator || node.Kind == nkUnaryOperator) {
    const TExpToken* left = node.Left();
    const TExpToken* right = node.Right();
    const bool typed = left->DataType != 0 && (right == nullptr || right->DataType != 0);
    // Two typed operands that pass the checks always have a result type.
    if (typed) {
      // BinaryResultType gives 0 for a pair it has no line for, so a 0 here would mean that the
      // operand checks let such a pair through.
      EXPECT_NE(node.DataType, 0) << text << " at " << node.Text;
    }
    // The range relies on comparisons, AND and OR having their codes from ocEqual to ocOr; a new
    // binary operator numbered among them would be expected to be boolean too.
    if (node.Kind == nkBinaryOperator && node.Code >= ocEqual && node.Code <= ocOr) {
      EXPECT_EQ(node.DataType, dtBoolean) << text;
      EXPECT_EQ(node.DataSize(), 2) << text;
    }
    // Text joined to a BLOB is a memo, never a binary or graphic BLOB.
    if (node.DataType == dtBlob) {
      EXPECT_EQ(node.SubType, sbtMemo) << text;
    }
    if (node.Code == ocAdd && typed && (left->DataType == dtBlob || right->DataType == dtBlob)) {
      EXPECT_EQ(left->DataType == dtBlob ? left->SubType : right->SubType, sbtMemo) << text;
    }
  }
  // Holds for columns and constants as well: the leaf '' must have a size above 0 when it is typed
  // as a string, although it has no characters.
  if (node.DataType == dtString || node.DataType == dtBlob) {
    EXPECT_GT(node.DataSize(), 0) << text;
  }
  if (node.Left() != nullptr) CheckAccepted(*node.Left(), &node, text);
  if (node.Right() != nullptr) CheckAccepted(*node.Right(), &node, text);
  for (int i = 0; i < node.ArgumentCount(); ++i) {
    if (const TExpToken* argument = node.GetArgument(i)) CheckAccepted(*argument, &node, text);
  }
}

TEST(VerifierRandom, RandomFiltersAreTypedOrRefusedAtOneOfTheirNodes) {
  TTextMaker maker(20260101);
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 8000; ++round) {
    // Depths 1 to 4 take turns, so each gets 2000 of the 8000 rounds.
    const std::string text = maker.Expression(1 + round % 4);
    TExpTokenPtr tree;
    try {
      TExpressionParser parser(nullptr);
      parser.SetText(text);
      parser.NextToken();
      tree = parser.ParseOrExpression(pfFilter);
      // Tokens left over mean that the tree covers only part of the text, so the round is dropped
      // uncounted.
      if (parser.TokenKind() != tkEnd) continue;
    } catch (const EKORVELEngineError&) {
      continue;  // not a filter the grammar takes
    }
    std::set<std::pair<int, int>> positions;
    // Taken before the checker runs, because it may wrap nodes and a refusal has to name a place
    // known from parsing.
    CollectPositions(*tree, positions);
    TFilterVerifier verifier;
    const auto raised = Raised([&] { verifier.VerifyExpression(*tree, true, true); });
    if (raised) {
      ++refused;
      EXPECT_EQ(raised->Code, kFilterExpressionError) << text;
      EXPECT_TRUE(raised->Message.ends_with(" in filter expression")) << text;
      EXPECT_TRUE(positions.count({raised->Line, raised->Column}) == 1)
          << text << ": " << raised->Message << " at " << raised->Line << ":" << raised->Column;
      continue;
    }
    ++accepted;
    // The structure is checked first: CheckAccepted reads the left operand of an operator without
    // a null test.
    EXPECT_EQ(CheckExpressionTree(tree.get()), "") << text;
    CheckAccepted(*tree, nullptr, text);
    // HasFailure covers the whole test so far, refused rounds included, so the loop ends at the
    // first accepted round that sees a failure.
    if (::testing::Test::HasFailure()) break;
  }
  // Both outcomes are exercised in numbers.
  EXPECT_GT(accepted, 300);
  // Skipped rounds count for neither total, so a generator whose texts rarely parse would fail
  // here instead of passing with little checked.
  EXPECT_GT(refused, 300);
}

}  // namespace
}  // namespace korvel
