// The checks and raisers SQL calls on the type checker directly, and trees
// that no parser makes (missing operands, unknown functions, hand-made
// constants of every integer type).

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "expressions/tests/verifier_fixture.h"

namespace korvel {
namespace {

using namespace verifier_test;

TExpTokenPtr Typed(std::uint8_t type, std::uint8_t subtype, std::string_view text = "x") {
  auto node = NewExpToken(nkColumnName, 0, std::string(text));
  node->DataType = type;
  node->SubType = subtype;
  node->Line = 3;
  node->Column = 7;
  return node;
}

TEST(VerifierChecks, NamedOperandChecks) {
  using TCheck = void (TExpressionVerifier::*)(const TExpToken&, bool) const;
  // The bool says whether an untyped NULL is let through: the end of the loop below hands over the
  // same NULL node with true and with false and expects opposite results.
  struct TCase {
    const char* Name;
    TCheck Check;
    std::uint8_t Type;
    std::uint8_t Subtype;
    const char* List;  // nullptr: passes
  };
  // Types and subtypes are raw numbers. The CAST table of the filter tests shows the same pairs:
  // 1/0 is VARCHAR, 1/32 WIDECHAR, 3/22 MEMO, 7/21 MONEY, 11/0 TIMESTAMP and 18/0 LARGEINT. The
  // string check picks its list by the operand it refuses: 3/0 is answered with Memo, 1/32 with
  // the string types.
  const TCase cases[] = {
      {"blob", &TExpressionVerifier::CheckBlobOperand, 3, 26, nullptr},
      {"blob", &TExpressionVerifier::CheckBlobOperand, 1, 0,
       "NULL, Memo, Graphic, or BLOB expression"},
      {"ordered", &TExpressionVerifier::CheckOrderedOperand, 11, 0, nullptr},
      {"ordered", &TExpressionVerifier::CheckOrderedOperand, 9, 0,
       "NULL, FixedChar, GUID, String, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, "
       "Float, BCD, Date, Time, or Timestamp expression"},
      {"condition", &TExpressionVerifier::CheckConditionOperand, 18, 29, nullptr},
      {"condition", &TExpressionVerifier::CheckConditionOperand, 7, 0,
       "NULL, Boolean, SmallInt, Word, AutoInc, Integer, or LargeInt expression"},
      {"numeric", &TExpressionVerifier::CheckNumericOperand, 8, 0, nullptr},
      {"numeric-or-date", &TExpressionVerifier::CheckNumericOrDateOperand, 10, 0, nullptr},
      {"numeric-or-date", &TExpressionVerifier::CheckNumericOrDateOperand, 4, 0,
       "NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, BCD, Date, Time, or "
       "Timestamp expression"},
      {"integer", &TExpressionVerifier::CheckIntegerOperand, 12, 0, nullptr},
      {"integer", &TExpressionVerifier::CheckIntegerOperand, 7, 21,
       "NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression"},
      {"date-time", &TExpressionVerifier::CheckDateTimeOperand, 2, 0, nullptr},
      {"date-time", &TExpressionVerifier::CheckDateTimeOperand, 11, 21,
       "NULL, Date, Time, or Timestamp expression"},
      {"string", &TExpressionVerifier::CheckStringOperand, 1, 50, nullptr},
      {"string", &TExpressionVerifier::CheckStringOperand, 3, 22, nullptr},
      {"string", &TExpressionVerifier::CheckStringOperand, 3, 0, "NULL, Memo expression"},
      {"string", &TExpressionVerifier::CheckStringOperand, 1, 32,
       "NULL, FixedChar, GUID, or String expression"},
  };
  TExpressionVerifier verifier(nullptr);
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(c.Type) + "/" +
                 std::to_string(c.Subtype));
    auto node = Typed(c.Type, c.Subtype, "Field");
    const auto raised = Raised([&] { (verifier.*c.Check)(*node, false); });
    // Passing rows end here, so the NULL pair at the bottom of the loop runs for the rows that
    // have a list.
    if (c.List == nullptr) {
      EXPECT_FALSE(raised.has_value());
      continue;
    }
    ASSERT_TRUE(raised.has_value());
    // The list starts with NULL even though this call passed false, so the wording does not follow
    // the flag. The closing words are what a verifier uses until SetContextWords is called.
    EXPECT_EQ(raised->Message,
              "Expected " + std::string(c.List) + " but instead found Field in filter expression");
    EXPECT_EQ(raised->Line, 3);
    EXPECT_EQ(raised->Column, 7);
    // An untyped NULL passes each check only when NULLs are allowed.
    auto null = Typed(0, 0);
    EXPECT_FALSE(Raised([&] { (verifier.*c.Check)(*null, true); }).has_value());
    EXPECT_TRUE(Raised([&] { (verifier.*c.Check)(*null, false); }).has_value());
  }
}

TEST(VerifierChecks, ComparisonRulesByTheLeftType) {
  struct TCase {
    std::uint8_t LeftType, LeftSubtype, RightType, RightSubtype;
    bool Passes;
  };
  // The left operand picks the rule, so swapping sides can change the answer: 3/26 on the left
  // takes 3/22, while 3/22 on the left refuses 3/0. A date (2) takes a timestamp (11) but not a
  // time (10), and a boolean (4) takes an integer (6/29) but not a float (7).
  const TCase cases[] = {
      {1, 0, 3, 22, true},   {1, 0, 3, 0, false},   {3, 22, 1, 31, true}, {3, 22, 3, 22, true},
      {3, 22, 3, 0, false},  {3, 22, 1, 32, false}, {3, 0, 3, 26, true},  {3, 26, 3, 22, true},
      {3, 0, 1, 0, false},   {2, 0, 11, 0, true},   {2, 0, 10, 0, false}, {4, 0, 6, 29, true},
      {4, 0, 7, 0, false},   {6, 0, 4, 0, true},    {6, 0, 8, 0, true},   {7, 21, 4, 0, false},
      {8, 0, 18, 0, true},   {9, 0, 15, 0, true},   {9, 0, 1, 0, false},  {10, 0, 10, 0, true},
      {10, 0, 11, 0, false}, {1, 32, 1, 0, false},
  };
  TExpressionVerifier verifier(nullptr);
  for (const TCase& c : cases) {
    auto left = Typed(c.LeftType, c.LeftSubtype, "L");
    auto right = Typed(c.RightType, c.RightSubtype, "R");
    const auto raised = Raised([&] { verifier.CheckComparisonOperands(*left, *right, false); });
    // EXPECT lets the remaining rows run after a mismatch. The int casts matter because a
    // std::uint8_t is streamed as a character, which would make the type pairs unreadable in the
    // output.
    EXPECT_EQ(!raised.has_value(), c.Passes)
        << int(c.LeftType) << "/" << int(c.LeftSubtype) << " vs " << int(c.RightType) << "/"
        << int(c.RightSubtype) << (raised ? ": " + raised->Message : "");
  }
}

TEST(VerifierChecks, NodeKindExpectations) {
  TExpressionVerifier verifier(nullptr);
  auto column = Column("Qty", 4);
  // The second argument is the source column, checked below as 9. The constant's text is its
  // value, which is why the message says that 5 was found.
  auto constant = IntegerConstant(5, 9);
  // An empty argument list is enough here, since these expectations look at the kind of the node
  // and the call is never verified as a whole.
  auto call = Call(nkFunctionName, fcAbs, "ABS", {});
  EXPECT_FALSE(Raised([&] { verifier.ExpectColumnName(*column); }).has_value());
  EXPECT_FALSE(Raised([&] { verifier.ExpectConstantValue(*constant); }).has_value());
  EXPECT_FALSE(Raised([&] { verifier.ExpectColumnOrConstant(*column); }).has_value());
  EXPECT_FALSE(Raised([&] { verifier.ExpectColumnOrConstant(*constant); }).has_value());
  const auto one = Raised([&] { verifier.ExpectColumnName(*constant); });
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Message, "Expected column name but instead found 5 in filter expression");
  EXPECT_EQ(one->Column, 9);
  const auto two = Raised([&] { verifier.ExpectColumnOrConstant(*call); });
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->Message,
            "Expected column name, or constant value but instead found ABS in filter expression");
  const auto three = Raised([&] { verifier.ExpectConstantValue(*column); });
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->Message, "Expected constant value but instead found Qty in filter expression");
}

TEST(VerifierChecks, RaisersPlaceTheirMessages) {
  TExpressionVerifier verifier(nullptr);
  // Replaces the closing words for the raisers that follow. RaiseErrorAt adds them itself, so its
  // caller passes the bare text "Odd".
  verifier.SetContextWords("default expression");
  const auto at = Raised([&] { verifier.RaiseErrorAt("Odd", 4, 2); });
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->Message, "Odd in default expression");
  EXPECT_EQ(at->Line, 4);
  EXPECT_EQ(at->Column, 2);
  // At the end: the node standing last in the subtree.
  auto tree = Binary(ocAdd, "+", Column("A", 1),
                     Binary(ocMultiply, "*", Column("B", 5), Column("C", 9), 7), 3);
  // The tree is A + B * C, with its tokens at columns 1, 3, 5, 7 and 9. The root operator stands
  // at 3, so the 9 expected below shows that the search went down the right side twice, to C.
  const auto end = Raised([&] { verifier.RaiseErrorAtEnd(*tree, "Late"); });
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->Column, 9);
  // Messages are cut to 255 characters.
  const auto cut = Raised([&] { verifier.RaiseErrorAt(std::string(400, 'x'), 1, 1); });
  ASSERT_TRUE(cut.has_value());
  // The 400 characters alone pass the limit, so the context words do not appear at the end: the
  // limit holds for the whole message, words included.
  EXPECT_EQ(cut->Message, std::string(255, 'x'));
}

TEST(VerifierChecks, TreesWithMissingPartsAreRefused) {
  // Makers are kept instead of trees, so each tree is built inside its own trace scope and a
  // failure while building is reported under the right name.
  std::vector<std::pair<const char*, std::function<TExpTokenPtr()>>> trees;
  trees.emplace_back("binary without right", [] {
    auto node = NewExpToken(nkBinaryOperator, ocAdd, "+");
    node->SetLeft(Column("Qty"));
    return node;
  });
  trees.emplace_back("unary without operand",
                     [] { return NewExpToken(nkUnaryOperator, ocNegate, "-"); });
  trees.emplace_back("function with a nil argument", [] {
    auto node = Call(nkFunctionName, fcAbs, "ABS", {});
    // Raising the count without adding an argument leaves an empty slot. That differs from a call
    // with no arguments, as in the BETWEEN and CAST cases, where the count itself is zero.
    node->SetArgumentCount(1);
    return node;
  });
  trees.emplace_back("predicate without a tested value",
                     [] { return Call(nkExtendedOperator, pcBetween, "BETWEEN", {}); });
  trees.emplace_back("CAST without a value", [] {
    auto node = Call(nkFunctionName, fcCast, "CAST", {});
    // A CAST carries its target type on the call node before verification. Setting it here leaves
    // the absent value as the one thing to refuse.
    node->DataType = dtInteger;
    return node;
  });
  for (auto& [name, make] : trees) {
    SCOPED_TRACE(name);
    TExpTokenPtr tree = make();
    TFilterVerifier verifier;
    const auto raised = Raised([&] { verifier.VerifyExpression(*tree, true, true); });
    ASSERT_TRUE(raised.has_value());
    // The prefix is exactly 20 characters long, trailing space included. What the message says was
    // found is left open.
    EXPECT_EQ(raised->Message.substr(0, 20), "Expected expression ");
  }
}

TEST(VerifierChecks, UnknownCustomFunctionIsRefused) {
  auto node = Call(nkFunctionName, fcCustomFunction, "Gone", {});
  // The argument is a plain valid constant, so the refusal comes from the name of the function and
  // not from what is passed to it.
  node->AddArgument(IntegerConstant(1));
  TFilterVerifier verifier;
  const auto raised = Raised([&] { verifier.VerifyExpression(*node, true, true); });
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->Message, "Expected function name but instead found Gone in filter expression");
}

// Lengths, counts and scales may be constants of any integer type.
TEST(VerifierChecks, IntegerConstantsOfEveryType) {
  struct TCase {
    std::uint8_t Type;
    std::int64_t Value;
    std::int32_t Size;  // of CAST(x AS VARCHAR(value)); 0: the length error
  };
  // An accepted length n gives a size of n + 1: 7 becomes 8 and 512 becomes 513. The refused
  // values lie on both sides of the range 1 to 512, with -1 below it and 65535 and 2^40 above.
  const TCase cases[] = {
      {dtSmallInt, 7, 8},
      {dtSmallInt, -1, 0},
      {dtWord, 512, 513},
      {dtWord, 65535, 0},
      {dtInteger, 1, 2},
      {dtLargeInt, 512, 513},
      {dtLargeInt, std::int64_t{1} << 40, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Type) + ": " + std::to_string(c.Value));
    auto length = NewExpToken(nkConstantValue, 0, std::to_string(c.Value));
    length->DataType = c.Type;
    // The value must be stored in the width and signedness its DataType announces, because the
    // bytes are read back by that type. The word case needs the unsigned store: 65535 does not fit
    // a std::int16_t. Each case sizes the buffer before writing into it.
    switch (c.Type) {
      case dtSmallInt:
        length->SetSize(2);
        StoreNative<std::int16_t>(length->Value(), static_cast<std::int16_t>(c.Value));
        break;
      case dtWord:
        length->SetSize(2);
        StoreNative<std::uint16_t>(length->Value(), static_cast<std::uint16_t>(c.Value));
        break;
      case dtInteger:
        length->SetSize(4);
        StoreNative<std::int32_t>(length->Value(), static_cast<std::int32_t>(c.Value));
        break;
      default:
        length->SetSize(8);
        StoreNative<std::int64_t>(length->Value(), c.Value);
        break;
    }
    std::vector<TExpTokenPtr> arguments;
    arguments.push_back(Column("Qty"));
    arguments.push_back(std::move(length));
    auto cast = Call(nkFunctionName, fcCast, "CAST", std::move(arguments));
    // With dtString as the target, the second argument is the length, which makes this CAST(Qty AS
    // VARCHAR(n)).
    cast->DataType = dtString;
    TFilterVerifier verifier;
    // Wrapping is off, so the root stays the CAST itself and its size can be read from it
    // afterwards.
    const auto raised = Raised([&] { verifier.VerifyExpression(*cast, false, true); });
    if (c.Size == 0) {
      EXPECT_TRUE(raised.has_value());
      continue;
    }
    ASSERT_FALSE(raised.has_value()) << raised->Message;
    EXPECT_EQ(cast->DataSize(), c.Size);
  }
}

TEST(VerifierChecks, ScaleThatIsNoConstantIsOutOfRangeAtItsArgument) {
  std::vector<TExpTokenPtr> arguments;
  arguments.push_back(Column("Qty", 6));
  arguments.push_back(IntegerConstant(10, 20));
  // The arguments are value, precision and scale, in that order. The scale is a column here, and
  // the error is expected at its place, 23, not at the precision's 20. A bad length is reported
  // differently: the filter tests find it at the CAST itself.
  arguments.push_back(Column("Qty", 23));
  auto cast = Call(nkFunctionName, fcCast, "CAST", std::move(arguments));
  cast->DataType = dtBcd;
  TFilterVerifier verifier;
  const auto raised = Raised([&] { verifier.VerifyExpression(*cast, false, true); });
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->Column, 23);
  EXPECT_EQ(raised->Message.substr(0, 15), "Scale argument ");
}

TEST(VerifierChecks, LikeChecksValuePatternAndEscape) {
  struct TCase {
    std::vector<const char*> Arguments;  // column names, or a quoted text
    const char* Found;                   // nullptr: accepted
  };
  // The order is value, pattern, then an optional escape. The value may be a memo, as Notes shows,
  // but a column such as Bi is refused as a pattern. Whichever argument is wrong, the list in the
  // message is the same and the found text names the culprit.
  const TCase cases[] = {
      {{"Name", "'a%'"}, nullptr},      {{"Notes", "'a%'", "'\\'"}, nullptr},
      {{"Name", "'a%'", "Qty"}, "Qty"}, {{"Qty", "'a%'"}, "Qty"},
      {{"Name", "Bi"}, "Bi"},
  };
  for (const TCase& c : cases) {
    std::vector<TExpTokenPtr> arguments;
    for (const char* argument : c.Arguments) {
      // A leading quote marks a literal, and both quotes are stripped: "'a%'" has 4 characters, so
      // 2 are taken from offset 1, giving a%. The escape "'\\'" becomes a single backslash in the
      // same way.
      arguments.push_back(argument[0] == '\''
                              ? StringConstant(std::string(argument + 1, std::strlen(argument) - 2))
                              : Column(argument));
    }
    auto like = Call(nkExtendedOperator, pcLike, "LIKE", std::move(arguments));
    TFilterVerifier verifier;
    const auto raised = Raised([&] { verifier.VerifyExpression(*like, true, true); });
    if (c.Found == nullptr) {
      ASSERT_FALSE(raised.has_value()) << raised->Message;
      EXPECT_EQ(like->DataType, dtBoolean);
      EXPECT_EQ(like->DataSize(), 2);
      continue;
    }
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->Message, std::string("Expected NULL, Memo expression but instead found ") +
                                   c.Found + " in filter expression");
  }
}

}  // namespace
}  // namespace korvel
