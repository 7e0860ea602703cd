/*
 * Runs CheckExpressionTree over trees made by hand and judges it by the string it returns: empty
 * when the tree passes, not empty when a fault is found. The default mode takes trees as the
 * program builds them, while tcReceived also asks for what evaluation needs. The first tests cover
 * shapes that pass and faults that both modes must find, also below the root. The last two fix the
 * difference between the modes by giving the same tree to both.
 */
#include "expressions/tree_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expressions/tests/tree_builders.h"

namespace korvel {
namespace {

using namespace testtrees;

// Only the default mode is asked here. Not all of these trees would pass as received: NULLIF with
// two arguments is refused there, as a later test shows.
TEST(TreeCheck, WellFormedTreesPass) {
  std::vector<TExpTokenPtr> trees;
  trees.push_back(Binary(ocOr, "OR", Binary(ocEqual, "=", Column("A"), IntConstant(1)),
                         Unary(ocNot, "NOT", Column("B"))));
  trees.push_back(Predicate(pcLike, "LIKE", Column("A"), StringConstant("x%")));
  trees.push_back(Predicate(pcInSelect, "IN", Column("A"), Column("*")));
  trees.push_back(Function(fcPi, "PI"));
  trees.push_back(Function(fcNullIf, "NULLIF", Column("A"), IntConstant(1)));
  trees.push_back(CaseOf(Column("C"), IntConstant(1), NullConstant()));
  {
    auto cast = Function(fcCast, "CAST", Column("A"));
    // The count goes from 1 to 3 and the added slots stay nil, which the default mode accepts.
    cast->SetArgumentCount(3);  // size, precision and scale slots of the type
    trees.push_back(std::move(cast));
  }
  for (const auto& tree : trees) {
    EXPECT_EQ(CheckExpressionTree(tree.get()), "") << ExpressionToSql(tree.get());
    CheckInvariants(tree.get());
  }
  // No tree at all is not a fault.
  EXPECT_EQ(CheckExpressionTree(nullptr), "");
}

// Both modes must refuse every tree in this list, so a fault that matters only for received trees
// does not belong here.
TEST(TreeCheck, FaultsAreFound) {
  struct Case {
    const char* name;
    TExpTokenPtr tree;
  };
  std::vector<Case> cases;
  cases.push_back({"kind 0", NewExpToken(0, 0, "")});
  cases.push_back({"kind 7", NewExpToken(nkUnusedKind, 0, "")});
  cases.push_back({"kind 9", NewExpToken(9, 0, "")});
  cases.push_back({"binary code on unary", Unary(ocAnd, "AND", Column("A"))});
  cases.push_back({"unary code on binary", Binary(ocNot, "NOT", Column("A"), Column("B"))});
  cases.push_back({"predicate code on binary", Binary(pcLike, "LIKE", Column("A"), Column("B"))});
  cases.push_back({"unknown function", Function(103, "X")});
  cases.push_back({"column with a code", NewExpToken(nkColumnName, ocEqual, "A")});
  cases.push_back({"binary without right", Binary(ocEqual, "=", Column("A"), nullptr)});
  cases.push_back({"unary with right", Binary(ocNot, "NOT", Column("A"), Column("B"))});
  {
    auto unary = Unary(ocNot, "NOT", Column("A"));
    // The builder gives a unary node one operand only, so the second is attached by hand.
    unary->SetRight(Column("B"));
    cases.push_back({"unary with a right operand", std::move(unary)});
  }
  {
    auto column = Column("A");
    column->AddArgument(IntConstant(1));
    cases.push_back({"column with arguments", std::move(column)});
  }
  {
    auto function = Function(fcUpper, "UPPER", Column("A"));
    function->SetLeft(Column("B"));
    cases.push_back({"function with an operand", std::move(function)});
  }
  cases.push_back({"too few arguments", Function(fcReplace, "REPLACE", Column("A"))});
  cases.push_back({"too many arguments", Function(fcPi, "PI", Column("A"))});
  cases.push_back({"empty IN list", Predicate(pcIn, "IN", Column("A"))});
  cases.push_back({"CASE with one list", Function(fcCase, "CASE", Function(fcCaseWhenList, "",
                                                                             IntConstant(1)))});
  {
    auto conditions = Function(fcCaseWhenList, "", IntConstant(1));
    // The counts fit, 1 condition and 2 results, so only the order of the two lists is at fault.
    auto results = Function(fcCaseResultList, "", IntConstant(1), IntConstant(2));
    cases.push_back({"CASE lists swapped",
                     Function(fcCase, "CASE", std::move(results), std::move(conditions))});
  }
  {
    auto conditions = Function(fcCaseWhenList, "", IntConstant(1));
    // One condition with an ELSE has two results, as CaseOf builds them; a third belongs to no
    // condition.
    auto results = Function(fcCaseResultList, "", IntConstant(1), IntConstant(2), IntConstant(3));
    cases.push_back({"CASE with two results too many",
                     Function(fcCase, "CASE", std::move(conditions), std::move(results))});
  }
  {
    auto tree = Binary(ocEqual, "=", Column("A"), IntConstant(1));
    TExpToken stranger;
    // The operand is still held by the tree, but its Parent names a node that does not hold it.
    tree->Left()->Parent = &stranger;
    cases.push_back({"parent link elsewhere", std::move(tree)});
  }
  {
    auto tree = Function(fcUpper, "UPPER", Column("A"));
    TExpToken stranger;
    tree->GetArgument(0)->Parent = &stranger;
    cases.push_back({"argument's parent link elsewhere", std::move(tree)});
  }
  // One character above the limit: a name of 255 is still written by the stream tests.
  cases.push_back({"name too long", Column(std::string(256, 'a'))});
  {
    TExpTokenPtr deep = IntConstant(0);
    // The constant is level 1 and each pass adds one, so running up to and including
    // kMaxExpressionDepth gives one level too many.
    for (int i = 1; i <= kMaxExpressionDepth; ++i) deep = Unary(ocNegate, "-", std::move(deep));
    cases.push_back({"too deep", std::move(deep)});
  }
  for (const auto& c : cases) {
    EXPECT_NE(CheckExpressionTree(c.tree.get()), "") << c.name;
    EXPECT_NE(CheckExpressionTree(c.tree.get(), TTreeCheckMode::tcReceived), "") << c.name;
  }
}

TEST(TreeCheck, FaultsDeepInATreeAreFound) {
  auto bad = Function(fcUpper, "UPPER");  // no argument
  // The faulty node is an argument of the right operand, so the check finds it only if it descends
  // through operands and arguments alike.
  auto tree = Binary(ocAnd, "AND", Column("A"),
                     Function(fcCoalesce, "COALESCE", IntConstant(1), std::move(bad)));
  EXPECT_NE(CheckExpressionTree(tree.get()), "");
  // Supplying the missing argument in place makes the same tree pass, which shows that this node
  // alone caused the refusal.
  tree->Right()->GetArgument(1)->AddArgument(Column("B"));
  EXPECT_EQ(CheckExpressionTree(tree.get()), "");
}

TEST(TreeCheck, NilArgumentsPassOnlyWhenBuilt) {
  auto tree = Function(fcCoalesce, "COALESCE");
  // Setting slot 1 of an empty list leaves slot 0 nil. A built tree may have such a gap, a
  // received one may not.
  tree->SetArgument(1, IntConstant(1));
  EXPECT_EQ(CheckExpressionTree(tree.get()), "");
  EXPECT_NE(CheckExpressionTree(tree.get(), TTreeCheckMode::tcReceived), "");
}

TEST(TreeCheck, ReceivedTreesNeedTheEvaluatorsParts) {
  auto nullIf = Function(fcNullIf, "NULLIF", Column("A"), IntConstant(1));
  EXPECT_EQ(CheckExpressionTree(nullIf.get()), "");
  EXPECT_NE(CheckExpressionTree(nullIf.get(), TTreeCheckMode::tcReceived), "");
  auto work = NewExpToken(nkConstantValue, 0, "");
  work->SetBooleanValue(false);
  // The received form of NULLIF has a third argument, a boolean constant for the evaluator to work
  // in. Adding it is all that turns the refusal into a pass.
  nullIf->AddArgument(std::move(work));
  EXPECT_EQ(CheckExpressionTree(nullIf.get(), TTreeCheckMode::tcReceived), "");

  auto emptyString = NewExpToken(nkConstantValue, 0, "''");
  // The type is set without any value bytes. An empty string in this form needs no terminator and
  // passes as received.
  emptyString->DataType = 1;
  EXPECT_EQ(CheckExpressionTree(emptyString.get(), TTreeCheckMode::tcReceived), "");
  emptyString->SetSize(1);
  // The single value byte is not zero, so the string has no end within its size. Only the received
  // mode looks at that.
  emptyString->Value()[0] = 'x';
  EXPECT_NE(CheckExpressionTree(emptyString.get(), TTreeCheckMode::tcReceived), "");
  EXPECT_EQ(CheckExpressionTree(emptyString.get()), "");
}

}  // namespace
}  // namespace korvel
