// Preparation: shapes of prepared filters, what folding keeps, the second
// preparation, and the rewrites and tree tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "expressions/constant_list.h"
#include "expressions/prepare.h"
#include "expressions/tests/eval_fixture.h"
#include "expressions/tree_check.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using eval_test::ContextOf;
using eval_test::Evaluate;
using eval_test::TTestRecord;
using eval_test::VerifiedFilter;

// Reads up to the first zero byte, so the node must hold zero-terminated text; numeric values need
// LoadNative instead.
std::string TextOf(const TExpToken& node) {
  return std::string(reinterpret_cast<const char*>(node.Value()));
}

// Prepares text, checks what every prepared tree must hold, returns it.
TExpTokenPtr Prepared(std::string_view text, TPrepareOptions options = {}) {
  // Four things are checked: the tree test finds nothing to report, the parent links are right,
  // the input is unchanged, and a second preparation alters nothing. A test that calls this gets
  // them without further lines of its own.
  TExpTokenPtr tree = VerifiedFilter(text);
  EXPECT_TRUE(tree);
  if (!tree) return nullptr;
  // The copy has to be taken before preparation, as it is the only record of the input's earlier
  // shape.
  TExpTokenPtr before = CopyExpression(tree.get());
  TTestRecord record;
  TExpTokenPtr prepared = PrepareExpression(tree.get(), ContextOf(record), options);
  EXPECT_TRUE(prepared);
  if (!prepared) return nullptr;
  EXPECT_EQ(CheckExpressionTree(prepared.get()), "") << text;
  verifier_test::ExpectParentLinks(*prepared, nullptr);
  EXPECT_TRUE(SameExpression(tree.get(), before.get())) << "input changed: " << text;
  // Runs with the same options on the prepared tree. A rewrite that fires again on its own result,
  // for example by shortening a prefix twice, shows up here.
  TExpTokenPtr again = PrepareExpression(prepared.get(), ContextOf(record), options);
  EXPECT_TRUE(SameExpression(prepared.get(), again.get()))
      << text << "\nfirst:  " << ExpressionToSql(prepared.get())
      << "\nsecond: " << ExpressionToSql(again.get());
  return prepared;
}

// A function node over the given arguments.
template <class... Args>
TExpTokenPtr CallOf(TExpCode code, const char* text, Args... arguments) {
  // The fold over the comma operator adds the arguments from left to right, so their order in the
  // call is their order in the node. Each one is moved into the node.
  auto node = NewExpToken(nkFunctionName, code, text);
  (node->AddArgument(std::move(arguments)), ...);
  return node;
}

// Kind and type are tested before the value is read, because a Boolean is stored as a 16-bit 1 or
// 0 and other types lay out their bytes differently.
bool IsTrueConstant(const TExpToken* node) {
  return node != nullptr && node->Kind == nkConstantValue && node->DataType == dtBoolean &&
         LoadNative<std::int16_t>(node->Value()) == 1 && !node->IsNull;
}

TEST(PrepareShapes, StarPatternsBecomePrefixComparisons) {
  auto partial = Prepared("Name = 'Sm*'");
  EXPECT_EQ(partial->Kind, nkCompareOperator);
  EXPECT_EQ(partial->Code, ocEqual);
  // The star is dropped and the length counts what remains: 'Sm*' gives 2 and the text "Sm". The
  // data size of 3 is those two characters and the terminating zero.
  EXPECT_EQ(partial->CompareLength, 2);
  EXPECT_FALSE(partial->CaseInsensitive);
  EXPECT_EQ(TextOf(*partial->Right()), "Sm");
  EXPECT_EQ(partial->Right()->DataSize(), 3);

  // Without partial compares the star is an ordinary character. The node still becomes a compare
  // operator, but length 0 makes it compare whole texts.
  auto whole = Prepared("Name = 'Sm*'", {.NoPartialCompare = true});
  EXPECT_EQ(whole->Kind, nkCompareOperator);
  EXPECT_EQ(whole->CompareLength, 0);
  EXPECT_EQ(TextOf(*whole->Right()), "Sm*");

  auto plain = Prepared("Name = 'Sm'");
  EXPECT_EQ(plain->Kind, nkBinaryOperator);
  EXPECT_EQ(plain->CompareLength, 0);

  // Case folding alone is enough to change the node kind, even though the constant has no star and
  // the length stays 0.
  auto folded = Prepared("Name = 'Sm'", {.CaseInsensitive = true});
  EXPECT_EQ(folded->Kind, nkCompareOperator);
  EXPECT_TRUE(folded->CaseInsensitive);
  EXPECT_EQ(folded->CompareLength, 0);

  // Ordering never turns into a prefix test.
  auto ordered = Prepared("Name > 'Sm*'");
  EXPECT_EQ(ordered->Kind, nkBinaryOperator);
  EXPECT_EQ(TextOf(*ordered->Right()), "Sm*");
}

// With nothing left before the star there is no prefix to compare, so both operands become the
// constant true while the operator stays. True = true holds for '*', and true <> true fails for
// '**' under <>.
TEST(PrepareShapes, AllStarPatternsCompareTrueWithTrue) {
  struct TCase {
    const char* Text;
    TExpCode Code;
  };
  for (const TCase& c : {TCase{"Name = '*'", ocEqual}, TCase{"Name <> '**'", ocNotEqual}}) {
    auto prepared = Prepared(c.Text);
    EXPECT_EQ(prepared->Kind, nkBinaryOperator) << c.Text;
    EXPECT_EQ(prepared->Code, c.Code) << c.Text;
    EXPECT_TRUE(IsTrueConstant(prepared->Left())) << c.Text;
    EXPECT_TRUE(IsTrueConstant(prepared->Right())) << c.Text;
  }
}

// A pattern made of percents alone matches any text that is not NULL, so LIKE turns into a <>
// comparison with a NULL constant and NOT LIKE into an = comparison with it. The pattern itself is
// gone from the result.
TEST(PrepareShapes, LikeAnythingTestsForNull) {
  struct TCase {
    const char* Text;
    TExpCode Code;
  };
  for (const TCase& c : {TCase{"Name LIKE '%'", ocNotEqual}, TCase{"Name LIKE '%%%'", ocNotEqual},
                         TCase{"Name NOT LIKE '%'", ocEqual}}) {
    auto prepared = Prepared(c.Text);
    EXPECT_EQ(prepared->Kind, nkBinaryOperator) << c.Text;
    EXPECT_EQ(prepared->Code, c.Code) << c.Text;
    ASSERT_EQ(prepared->Left()->Kind, nkColumnName) << c.Text;
    EXPECT_EQ(prepared->Left()->ColumnName, "Name");
    EXPECT_EQ(prepared->Right()->Kind, nkConstantValue);
    EXPECT_TRUE(prepared->Right()->IsNull);
    EXPECT_EQ(prepared->ArgumentCount(), 0);
  }
  // The same outcome as unprepared for NULL, empty and other texts.
  for (const char* text : {"Name LIKE '%'", "Name NOT LIKE '%'"}) {
    auto tree = VerifiedFilter(text);
    TTestRecord record;
    auto prepared = PrepareExpression(tree.get(), ContextOf(record), {});
    // The text "%" is among the values because it equals the pattern, and the empty text because
    // it must be told apart from NULL.
    for (const char* value : {"", "x", "%"}) {
      record.SetText("Name", value);
      EXPECT_EQ(Evaluate(*tree, record), Evaluate(*prepared, record)) << text << " " << value;
    }
    record.SetNull("Name");
    EXPECT_EQ(Evaluate(*tree, record), Evaluate(*prepared, record)) << text << " NULL";
  }
}

TEST(PrepareShapes, LikePatterns) {
  struct TCase {
    const char* Text;
    TExpNodeKind Kind;
    TExpCode Code;
    std::int32_t CompareLength;
    // Null where the node is expected to stay a LIKE; the argument count and operand text are then
    // not checked.
    const char* Prefix;  // the right operand of a kind-3 result
  };
  // A prefix comparison needs constant text followed by nothing but trailing percents. An
  // underscore, a percent in the middle, or no wildcard at all keeps the LIKE. An escaped percent
  // counts as text: 'ab\%%' gives the prefix "ab%" of length 3, while 'ab\%' has no wildcard left.
  // 'a' + 'b%' is folded first, and an escape taken from a column cannot be resolved during
  // preparation.
  const TCase cases[] = {
      {"Name LIKE 'ab%'", nkCompareOperator, ocEqual, 2, "ab"},
      {"Name NOT LIKE 'ab%%'", nkCompareOperator, ocNotEqual, 2, "ab"},
      {"Name LIKE 'a_c%'", nkExtendedOperator, pcLike, 0, nullptr},
      {"Name LIKE 'a%c'", nkExtendedOperator, pcLike, 0, nullptr},
      {"Name LIKE 'abc'", nkExtendedOperator, pcLike, 0, nullptr},
      {"Name LIKE 'ab\\%%' ESCAPE '\\'", nkCompareOperator, ocEqual, 3, "ab%"},
      {"Name LIKE '\\%' ESCAPE '\\'", nkExtendedOperator, pcLike, 0, nullptr},
      {"Name LIKE 'ab\\%' ESCAPE '\\'", nkExtendedOperator, pcLike, 0, nullptr},
      {"Name LIKE 'a' + 'b%'", nkCompareOperator, ocEqual, 2, "ab"},
      {"Name LIKE 'ab%' ESCAPE Name", nkExtendedOperator, pcLike, 0, nullptr},
  };
  for (const TCase& c : cases) {
    auto prepared = Prepared(c.Text);
    ASSERT_TRUE(prepared) << c.Text;
    EXPECT_EQ(prepared->Kind, c.Kind) << c.Text;
    EXPECT_EQ(prepared->Code, c.Code) << c.Text;
    EXPECT_EQ(prepared->CompareLength, c.CompareLength) << c.Text;
    if (c.Prefix != nullptr) {
      EXPECT_EQ(prepared->ArgumentCount(), 0) << c.Text;
      EXPECT_EQ(TextOf(*prepared->Right()), c.Prefix) << c.Text;
    }
  }
}

// The escaped percent must not be taken for the match-all pattern, which would turn the filter
// into a NULL test. The unprepared tree is held to the expected answer first, then the prepared
// one to the unprepared. The last value is a backslash and a percent, which must not match.
TEST(PrepareShapes, EscapedPercentMatchesOnlyAPercent) {
  auto tree = VerifiedFilter("Name LIKE '\\%' ESCAPE '\\'");
  TTestRecord record;
  auto prepared = PrepareExpression(tree.get(), ContextOf(record), {});
  for (const char* value : {"%", "", "a", "%a", "\\%"}) {
    record.SetText("Name", value);
    const auto unprepared = Evaluate(*tree, record);
    EXPECT_EQ(unprepared.Holds, std::string(value) == "%") << value;
    EXPECT_EQ(Evaluate(*prepared, record), unprepared) << value;
  }
}

// The flag is set when every text operand is wrapped in the same case function. One bare 'b' in an
// IN list, or a LOWER bound beside an UPPER column, is enough to leave it off, since the two sides
// would then no longer fold alike.
TEST(PrepareShapes, CaseFunctionPairsMarkTheComparison) {
  EXPECT_TRUE(Prepared("UPPER(Name) = UPPER('x')")->CaseInsensitive);
  EXPECT_FALSE(Prepared("UPPER(Name) = LOWER('x')")->CaseInsensitive);
  EXPECT_TRUE(Prepared("LOWER(Name) LIKE LOWER('a_b')")->CaseInsensitive);
  EXPECT_TRUE(Prepared("UPPER(Name) IN (UPPER('a'), UPPER('b'))")->CaseInsensitive);
  EXPECT_FALSE(Prepared("UPPER(Name) IN (UPPER('a'), 'b')")->CaseInsensitive);
  EXPECT_TRUE(Prepared("UPPER(Name) BETWEEN UPPER('a') AND UPPER('c')")->CaseInsensitive);
  EXPECT_TRUE(Prepared("LOWER(Name) NOT BETWEEN LOWER('a') AND LOWER('c')")->CaseInsensitive);
  EXPECT_FALSE(Prepared("UPPER(Name) BETWEEN LOWER('a') AND UPPER('c')")->CaseInsensitive);
}

// A constant takes the column's type only if its value survives unchanged. 2.0 becomes the integer
// 2, but 2.5 stays a float; 30000 fits 16 bits, but 40000 does not; a timestamp becomes a date
// only at midnight. Where the conversion is refused, ConversionFailed is set and the constant
// keeps its own type.
TEST(PrepareShapes, FoldingConvertsOnlyExactly) {
  struct TCase {
    const char* Text;
    TDataType RightType;
    bool ConversionFailed;
  };
  const TCase cases[] = {
      {"Si > 1 + 2", dtSmallInt, false},
      {"Qty = 2.5", dtFloat, true},
      {"Qty >= 2.5", dtFloat, true},
      {"Qty = 2.0", dtInteger, false},
      {"Si < 40000", dtInteger, true},
      {"Si < 30000", dtSmallInt, false},
      {"Ratio > 100", dtFloat, false},
      {"OrderDate < CAST('2024-01-02 10:00:00' AS TIMESTAMP)", dtTimestamp, true},
      {"OrderDate < CAST('2024-01-02 00:00:00' AS TIMESTAMP)", dtDate, false},
  };
  for (const TCase& c : cases) {
    auto prepared = Prepared(c.Text);
    ASSERT_TRUE(prepared) << c.Text;
    const TExpToken& right = *prepared->Right();
    EXPECT_EQ(right.Kind, nkConstantValue) << c.Text;
    EXPECT_EQ(right.DataType, c.RightType) << c.Text;
    EXPECT_EQ(right.ConversionFailed, c.ConversionFailed) << c.Text;
  }
  auto sum = Prepared("Si > 1 + 2");
  // The sum is stored at the column's width, two bytes for a small integer, and not at the width
  // in which it was computed.
  EXPECT_EQ(sum->Right()->DataSize(), 2);
  EXPECT_EQ(LoadNative<std::int16_t>(sum->Right()->Value()), 3);
}

// Shows what a lossy conversion would cost. With 2.5 cut to 2, Qty = 2.5 would wrongly hold at 2.
// With 40000 wrapped to 16 bits it would be -25536, and 32767 would no longer be below it.
TEST(PrepareShapes, NarrowColumnsKeepTheirMatches) {
  struct TCase {
    const char* Text;
    const char* Column;
    std::int64_t Value;
    bool Holds;
  };
  const TCase cases[] = {
      {"Qty = 2.5", "Qty", 2, false},          {"Qty >= 2.5", "Qty", 2, false},
      {"Qty >= 2.5", "Qty", 3, true},          {"Si < 40000", "Si", 32767, true},
      {"Si > -40000", "Si", -32768, true},     {"Qty IN (2.5, 3)", "Qty", 2, false},
      {"Qty IN (2.5, 3)", "Qty", 3, true},     {"Qty BETWEEN 1.5 AND 2.5", "Qty", 2, true},
      {"Qty BETWEEN 1.5 AND 2.5", "Qty", 1, false},
  };
  for (const TCase& c : cases) {
    auto tree = VerifiedFilter(c.Text);
    TTestRecord record;
    // The value must be written in the column's own width, 16 bits for Si and 32 for Qty, so the
    // two columns need separate calls.
    if (std::string(c.Column) == "Si") {
      record.Set<std::int16_t>("Si", static_cast<std::int16_t>(c.Value));
    } else {
      record.Set<std::int32_t>("Qty", static_cast<std::int32_t>(c.Value));
    }
    auto prepared = PrepareExpression(tree.get(), ContextOf(record), {});
    EXPECT_EQ(Evaluate(*prepared, record).Holds, c.Holds) << c.Text << " at " << c.Value;
    EXPECT_EQ(Evaluate(*tree, record).Holds, c.Holds) << c.Text << " at " << c.Value;
  }
}

TEST(PrepareShapes, TodayStaysBeforeNow) {
  // A date column against the current timestamp: today's date is before now
  // unless the clock stands exactly at midnight.
  auto tree = VerifiedFilter("OrderDate < CURRENT_TIMESTAMP");
  TTestRecord record;
  auto prepared = PrepareExpression(tree.get(), ContextOf(record), {});
  auto today = VerifiedFilter("CURRENT_DATE");
  // Evaluation leaves its result in the node, from which the day number is then read as a 32-bit
  // integer.
  EvaluateExpression(*today, ContextOf(record));
  record.Set<std::int32_t>("OrderDate", LoadNative<std::int32_t>(today->Value()));
  // The second alternative covers the midnight case: the timestamp then converts exactly to a
  // date, and today is not before itself.
  EXPECT_TRUE(Evaluate(*prepared, record).Holds || prepared->Right()->DataType == dtDate);
  // Tomorrow's date must not be before now, so a comparison that holds for every date would fail
  // here.
  record.Set<std::int32_t>("OrderDate", LoadNative<std::int32_t>(today->Value()) + 1);
  EXPECT_FALSE(Evaluate(*prepared, record).Holds);
}

TEST(PrepareShapes, ConstantOnlyNodesFold) {
  auto notTrue = Prepared("NOT (1 = 1)");
  EXPECT_EQ(notTrue->Kind, nkConstantValue);
  EXPECT_EQ(notTrue->DataType, dtBoolean);
  EXPECT_EQ(LoadNative<std::int16_t>(notTrue->Value()), 0);

  // Folding replaces 2 > 3 by a constant but does not simplify the OR around it, although a false
  // operand cannot change the result. Operators over a column keep their shape.
  auto andOr = Prepared("Qty > 1 AND (2 > 3 OR Name = 'x')");
  ASSERT_EQ(andOr->Kind, nkBinaryOperator);
  EXPECT_EQ(andOr->Code, ocAnd);
  const TExpToken* orNode = andOr->Right();
  ASSERT_EQ(orNode->Code, ocOr);
  EXPECT_EQ(orNode->Left()->Kind, nkConstantValue);

  // The NOT stays above the comparison; preparation does not rewrite it as Qty <= 1.
  auto negated = Prepared("NOT (Qty > 1)");
  EXPECT_EQ(negated->Kind, nkUnaryOperator);
  EXPECT_EQ(negated->Left()->Kind, nkBinaryOperator);
}

// Argument 0 of a CASE holds the WHEN list and argument 1 the result list. The results 'a' and 'b'
// are both constants, so the result list has no column in it and looks foldable. Folding it to one
// value would lose the pairing with the conditions, hence the check that two entries remain.
TEST(PrepareShapes, CaseListsStayLists) {
  auto tree = VerifiedFilter("CASE WHEN Qty > 1 THEN 'a' ELSE 'b' END = 'a'");
  TTestRecord record;
  auto prepared = PrepareExpression(tree.get(), ContextOf(record), {});
  EXPECT_EQ(CheckExpressionTree(prepared.get()), "");
  const TExpToken* caseNode = prepared->Left();
  ASSERT_EQ(caseNode->Code, fcCase);
  EXPECT_EQ(caseNode->GetArgument(1)->Code, fcCaseResultList);
  EXPECT_EQ(caseNode->GetArgument(1)->ArgumentCount(), 2);
  // Quantity 0 takes the ELSE branch and 5 the THEN branch, so both entries of the result list are
  // used.
  for (std::int32_t qty : {0, 5}) {
    record.Set<std::int32_t>("Qty", qty);
    EXPECT_EQ(Evaluate(*prepared, record), Evaluate(*tree, record)) << qty;
  }
  // A WHEN list without a column stays a list too.
  auto when = VerifiedFilter("CASE WHEN 1 = 2 THEN Name ELSE 'b' END = 'b'");
  auto preparedWhen = PrepareExpression(when.get(), ContextOf(record), {});
  EXPECT_EQ(CheckExpressionTree(preparedWhen.get()), "");
  EXPECT_EQ(preparedWhen->Left()->GetArgument(0)->Code, fcCaseWhenList);
  // 1 = 2 is false, so the ELSE value 'b' is compared with 'b'. Name differs on purpose: choosing
  // the THEN branch would make the filter fail.
  record.SetText("Name", "a");
  EXPECT_TRUE(Evaluate(*preparedWhen, record).Holds);
  // Without any column a whole CASE folds into its value.
  auto constant = Prepared("Qty > 1 AND CASE WHEN 1 = 1 THEN 'a' ELSE 'b' END = 'a'");
  // Not just the CASE but the comparison with 'a' around it is constant, so the whole right side
  // of the AND becomes one value.
  EXPECT_EQ(constant->Right()->Kind, nkConstantValue);
}

TEST(PrepareShapes, FoldingErrorsPassAndLeaveNoCopy) {
  // Under the address sanitizer a partial copy left behind is reported.
  auto tree = VerifiedFilter("Ratio > 1.0E308 * 10.0");
  TTestRecord record;
  EXPECT_THROW((void)PrepareExpression(tree.get(), ContextOf(record), {}), EKORVELEngineError);
}

// Below another node the pair true = true folds on to a single constant, whereas at the root, as
// in AllStarPatternsCompareTrueWithTrue, it stays a comparison. The NOT above it then has a
// constant operand and folds to 0 as well.
TEST(PrepareShapes, MatchAllInsideATreeFolds) {
  auto orNode = Prepared("Name = '*' OR Qty > 1");
  EXPECT_EQ(orNode->Left()->Kind, nkConstantValue);
  EXPECT_EQ(LoadNative<std::int16_t>(orNode->Left()->Value()), 1);
  auto notNode = Prepared("NOT (Name = '*')");
  EXPECT_EQ(notNode->Kind, nkConstantValue);
  EXPECT_EQ(LoadNative<std::int16_t>(notNode->Value()), 0);
}

// The real check is the second preparation inside Prepared. A prefix comparison has already lost
// its star or percent, so another pass must recognise the node by its kind and leave its length
// alone. Each text runs under all four combinations of the two options.
TEST(PrepareShapes, PrefixComparisonsPrepareAgainUnchanged) {
  for (const char* text :
       {"Name = 'Sm*' AND Qty > 1", "Name LIKE 'ab%' OR Name LIKE '%'", "NOT (Name LIKE 'a%')",
        "Name = '*' OR Qty IN (1, 2.5)", "UPPER(Name) = UPPER('x*')", "NOT (Name <> '*')",
        "(Name = '*') = (Qty > 1)", "Qty + 0 > 2.5 AND Name LIKE 'a\\%%' ESCAPE '\\'"}) {
    for (bool noPartial : {false, true}) {
      for (bool caseless : {false, true}) {
        auto prepared = Prepared(text, {.NoPartialCompare = noPartial, .CaseInsensitive = caseless});
        ASSERT_TRUE(prepared) << text;
      }
    }
  }
}

TEST(PrepareShapes, NullTreeGivesNull) {
  TTestRecord record;
  EXPECT_EQ(PrepareExpression(nullptr, ContextOf(record), {}), nullptr);
}

// ---------------------------------------------------------------------------
// Rewrites and tree tests

TEST(TreeRewrites, MirrorAndSwap) {
  // Mirroring gives the operator that keeps the meaning when the operands trade places: a > b is b
  // < a. It is not negation, so = and <> map to themselves, and an operator that is no comparison,
  // such as AND, comes back unchanged.
  struct TCase {
    TExpCode Code;
    TExpCode Mirrored;
  };
  for (const TCase& c : {TCase{ocEqual, ocEqual}, TCase{ocNotEqual, ocNotEqual},
                         TCase{ocGreater, ocLess}, TCase{ocLess, ocGreater},
                         TCase{ocGreaterOrEqual, ocLessOrEqual},
                         TCase{ocLessOrEqual, ocGreaterOrEqual}, TCase{ocAnd, ocAnd}}) {
    EXPECT_EQ(MirrorComparisonOperator(c.Code), c.Mirrored) << int(c.Code);
  }
  auto tree = VerifiedFilter("Qty > 3");
  TExpToken* column = tree->Left();
  TExpToken* constant = tree->Right();
  // The node is changed in place and returned, and the operand nodes keep their addresses, so the
  // pointers taken above stay valid.
  EXPECT_EQ(&SwapComparison(*tree), tree.get());
  EXPECT_EQ(tree->Code, ocLess);
  EXPECT_EQ(tree->Left(), constant);
  EXPECT_EQ(tree->Right(), column);
  EXPECT_EQ(ExpressionToSql(tree.get()), "3 < Qty");
  // This one exchanges the operands without touching the operator: 3 < Qty becomes Qty < 3, which
  // is a different filter. SwapComparison is the one that keeps the meaning.
  EXPECT_EQ(&SwapOperands(*tree), tree.get());
  EXPECT_EQ(tree->Code, ocLess);
  EXPECT_EQ(tree->Left(), column);
}

TEST(TreeRewrites, ExchangeSubtreesUnderDifferentParents) {
  auto tree = VerifiedFilter("Qty > 3 AND Name IN ('a', 'b')");
  // The list's literals as item nodes, so that one of them can move.
  UnpackConstantLists(tree.get());
  TExpToken* compare = tree->Left();
  TExpToken* in = tree->Right();
  TExpToken* three = compare->Right();
  TExpToken* b = in->GetArgument(2);
  // The exchange goes by position and not by type: the number moves into the text list and the
  // text into the numeric comparison. Each node has to end up with the other's slot and parent,
  // and the tree check still passes.
  ASSERT_TRUE(ExchangeSubtrees(*three, *b));
  EXPECT_EQ(compare->Right(), b);
  EXPECT_EQ(in->GetArgument(2), three);
  EXPECT_EQ(b->Parent, compare);
  EXPECT_EQ(three->Parent, in);
  EXPECT_EQ(CheckExpressionTree(tree.get()), "");

  // Two operands of one parent.
  ASSERT_TRUE(ExchangeSubtrees(*compare->Left(), *compare->Right()));
  EXPECT_EQ(compare->Left(), b);
  verifier_test::ExpectParentLinks(*tree, nullptr);

  // Refused: the root, a node with itself, a node with one inside it.
  EXPECT_FALSE(ExchangeSubtrees(*tree, *compare));
  EXPECT_FALSE(ExchangeSubtrees(*compare, *compare));
  EXPECT_FALSE(ExchangeSubtrees(*compare, *b));
  EXPECT_FALSE(ExchangeSubtrees(*b, *compare));
  EXPECT_EQ(CheckExpressionTree(tree.get()), "");
}

// Joining nothing to an empty tree leaves it empty, and the first condition becomes the tree
// itself without an AND. From then on the old tree becomes the left operand of a new AND and the
// added condition the right, so conditions keep the order in which they were joined.
TEST(TreeRewrites, AndJoin) {
  TExpTokenPtr tree;
  AndJoin(tree, nullptr);
  EXPECT_EQ(tree, nullptr);
  auto first = VerifiedFilter("Qty > 3");
  // Taken before the move empties first, to show later that the same node was adopted and not
  // copied.
  TExpToken* firstNode = first.get();
  AndJoin(tree, std::move(first));
  EXPECT_EQ(tree.get(), firstNode);
  AndJoin(tree, VerifiedFilter("Name = 'a'"));
  EXPECT_EQ(tree->Kind, nkBinaryOperator);
  EXPECT_EQ(tree->Code, ocAnd);
  EXPECT_EQ(tree->Text, "AND");
  EXPECT_EQ(tree->DataType, dtBoolean);
  EXPECT_EQ(tree->Left(), firstNode);
  EXPECT_EQ(tree->Right()->Right()->Kind, nkConstantValue);
  verifier_test::ExpectParentLinks(*tree, nullptr);
  EXPECT_EQ(CheckExpressionTree(tree.get()), "");
  TTestRecord record;
  record.Set<std::int32_t>("Qty", 4);
  record.SetText("Name", "a");
  EXPECT_TRUE(Evaluate(*tree, record).Holds);
  record.SetText("Name", "b");
  EXPECT_FALSE(Evaluate(*tree, record).Holds);
}

TEST(TreeRewrites, TreeTests) {
  struct TCase {
    const char* Text;
    // The expected answers, in the order in which the loop below calls the tree tests.
    bool Not, Field, OutsideAggregate, Constant, TextSearch, Aggregate;
  };
  const TCase cases[] = {
      {"Qty > 3", false, true, true, true, false, false},
      {"NOT (Qty > 3)", true, true, true, true, false, false},
      {"Qty > 3 AND NOT (Name = 'a')", true, true, true, true, false, false},
      {"1 = 1", false, false, false, true, false, false},
      {"UPPER(Name) = 'A'", false, true, true, true, false, false},
      {"COALESCE(Name, 'x') = 'x'", false, true, true, true, false, false},
  };
  for (const TCase& c : cases) {
    auto tree = VerifiedFilter(c.Text);
    EXPECT_EQ(ContainsNotOperator(tree.get()), c.Not) << c.Text;
    EXPECT_EQ(ContainsFieldReference(tree.get()), c.Field) << c.Text;
    EXPECT_EQ(ContainsFieldOutsideAggregate(tree.get()), c.OutsideAggregate) << c.Text;
    EXPECT_EQ(ContainsConstant(tree.get()), c.Constant) << c.Text;
    EXPECT_EQ(ContainsTextSearch(tree.get()), c.TextSearch) << c.Text;
    EXPECT_EQ(ContainsAggregate(tree.get()), c.Aggregate) << c.Text;
  }
  EXPECT_FALSE(ContainsFieldReference(nullptr));

  // Hand-built: a NOT below a unary node is not searched; aggregates hide
  // their columns; a NOT inside a kind-3 comparison is found.
  auto sum = CallOf(fcSum, "SUM", verifier_test::Column("Qty"));
  EXPECT_TRUE(ContainsAggregate(sum.get()));
  EXPECT_TRUE(ContainsFieldReference(sum.get()));
  // Qty is a field reference, but it sits inside SUM, so it does not count as one outside an
  // aggregate.
  EXPECT_FALSE(ContainsFieldOutsideAggregate(sum.get()));
  auto negated = verifier_test::Unary(ocNegate, "-", verifier_test::Unary(ocNot, "NOT",
                                                                          verifier_test::Column("A")));
  EXPECT_FALSE(ContainsNotOperator(negated.get()));
  EXPECT_TRUE(ContainsFieldReference(negated.get()));
  auto compare = verifier_test::Binary(ocEqual, "=", verifier_test::Unary(ocNot, "NOT",
                                                                          verifier_test::Column("A")),
                                       verifier_test::StringConstant("x"));
  // Changing the kind by hand gives a compare operator without running a preparation. The tree
  // tests choose by kind which children to visit, so the kind matters here and not the operator
  // code.
  compare->Kind = nkCompareOperator;
  EXPECT_TRUE(ContainsNotOperator(compare.get()));
  auto aggregateInCompare = verifier_test::Binary(ocEqual, "=", std::move(sum),
                                                  verifier_test::StringConstant("x"));
  // The same tree is asked twice: as a binary operator its SUM is found, as a compare operator it
  // is not.
  EXPECT_TRUE(ContainsAggregate(aggregateInCompare.get()));
  aggregateInCompare->Kind = nkCompareOperator;
  EXPECT_FALSE(ContainsAggregate(aggregateInCompare.get()));

  auto search = CallOf(fcTextSearch, "TEXTSEARCH", verifier_test::StringConstant("w"),
                                     verifier_test::Column("Notes"));
  EXPECT_TRUE(IsTextSearch(search.get()));
  // ContainsTextSearch descends through the NOT, while IsTextSearch judges just the node it is
  // given.
  auto wrapped = verifier_test::Unary(ocNot, "NOT", std::move(search));
  EXPECT_TRUE(ContainsTextSearch(wrapped.get()));
  EXPECT_FALSE(IsTextSearch(wrapped.get()));
}

// IsCaseFunction accepts UPPER or LOWER over any of the operands used here, while
// IsCaseFunctionOfColumn also requires a single argument that is a column. A constant argument or
// a second column therefore fails the narrower test. A null node gives false.
TEST(TreeRewrites, CaseFunctionTests) {
  auto upperColumn = CallOf(fcUpper, "UPPER", verifier_test::Column("Name"));
  auto lowerText = CallOf(fcLower, "LOWER", verifier_test::StringConstant("x"));
  auto twoArguments = CallOf(fcUpper, "UPPER", verifier_test::Column("Name"), verifier_test::Column("Name"));
  EXPECT_TRUE(IsCaseFunction(upperColumn.get()));
  EXPECT_TRUE(IsCaseFunctionOfColumn(upperColumn.get()));
  EXPECT_TRUE(IsCaseFunction(lowerText.get()));
  EXPECT_FALSE(IsCaseFunctionOfColumn(lowerText.get()));
  EXPECT_FALSE(IsCaseFunctionOfColumn(twoArguments.get()));
  EXPECT_FALSE(IsCaseFunction(nullptr));
  auto column = verifier_test::Column("Name");
  EXPECT_FALSE(IsCaseFunction(column.get()));
}

TEST(TreeRewrites, NativeValueReaders) {
  // One buffer serves all the reads below; each store overwrites its start, so a reader must be
  // called before the next store.
  std::uint8_t value[34] = {};
  StoreNative<std::int16_t>(value, -2);
  EXPECT_EQ(GetIntegerValue(dtSmallInt, value), -2);
  // The same 16 bits read as unsigned: 65536 - 2 = 65534. The type argument alone decides how the
  // bytes are taken.
  EXPECT_EQ(GetIntegerValue(dtWord, value), 65534);
  EXPECT_EQ(GetFloatValue(dtSmallInt, value), -2.0);
  EXPECT_EQ(GetFloatValue(dtWord, value), 65534.0);
  StoreNative<std::int32_t>(value, -70000);
  EXPECT_EQ(GetIntegerValue(dtInteger, value), -70000);
  EXPECT_EQ(GetFloatValue(dtInteger, value), -70000.0);
  StoreNative<std::int64_t>(value, (std::int64_t{5} << 32) + 7);
  // The integer reader keeps the low 32 bits, so 5 * 2^32 + 7 gives 7; the float reader takes the
  // whole value.
  EXPECT_EQ(GetIntegerValue(dtLargeInt, value), 7);
  EXPECT_EQ(GetFloatValue(dtLargeInt, value), 5.0 * 4294967296.0 + 7);
  StoreNative<double>(value, 2.75);
  EXPECT_EQ(GetFloatValue(dtFloat, value), 2.75);
  // Types a reader does not handle give 0 and no error, so a zero result does not prove that a
  // zero was stored.
  EXPECT_EQ(GetIntegerValue(dtFloat, value), 0);
  EXPECT_EQ(GetIntegerValue(dtString, value), 0);
  EXPECT_EQ(GetFloatValue(dtDate, value), 0.0);
  TBcd bcd;
  CurrencyToBcd(2, bcd, 123456);  // 12.3456 at two places
  StoreBcd(value, bcd);
  // The conversion to two places has rounded 12.3456 to 12.35. The tolerance is there because
  // 12.35 has no exact binary form.
  EXPECT_NEAR(GetFloatValue(dtBcd, value), 12.35, 1e-12);
  bcd.Precision = 200;  // malformed
  StoreBcd(value, bcd);
  // A precision out of range yields 0 instead of a number built from digits that are not there.
  EXPECT_EQ(GetFloatValue(dtBcd, value), 0.0);
}

}  // namespace
}  // namespace korvel
