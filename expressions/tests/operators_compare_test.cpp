/*
 * Runs the comparison operators through EvalBinaryOperator and the prefix or whole-text comparison
 * through EvalStringCompare, over numbers, dates, booleans, bytes, strings and NULLs. Most
 * operands come from short specs such as "int:5". Tables of ordered types run six codes in one
 * fixed order and gather the truths into a six-character string that is matched with the expected
 * one. Checks that a code writes nothing rely on the fill a result node starts with. Cases for the
 * English locale run only where that locale is installed.
 */
#include <gtest/gtest.h>

#include <string>

#include "expressions/operators.h"
#include "expressions/tests/operator_nodes.h"
#include "foundation/locale_collation.h"

namespace korvel {
namespace {

using namespace testing_nodes;

constexpr std::uint32_t kEnUs = 1033;
// The order is part of the test data: character k of an expected string belongs to code k here, so
// reordering this array changes the meaning of the six-character tables. For 5 against 3 the codes
// <>, > and >= hold, which gives "011010".
constexpr TExpCode kComparisons[] = {ocEqual,   ocNotEqual,       ocGreater,
                                     ocLess,    ocGreaterOrEqual, ocLessOrEqual};

// The six truths of =, <>, >, <, >=, <= as "010101".
std::string Truths(const TExpToken& left, const TExpToken& right, std::uint32_t locale = 0) {
  std::string out;
  for (TExpCode code : kComparisons) {
    // A fresh node per code keeps the truth of one code from being read as the answer of the next.
    auto result = Result(dtBoolean, 2, 0);  // a comparison that wrote nothing reads 0
    EvalBinaryOperator(code, left, right, *result, locale);
    // This also runs for the pairs with NULL operands in NullSemanticsMatrix: a comparison yields
    // a plain truth there, not a NULL.
    EXPECT_FALSE(result->IsNull);
    out += ReadInt16(*result) == 0 ? '0' : '1';
  }
  return out;
}

// Left and Right are specs for Operand. A pair that can be ordered gives "100011" when equal,
// "011010" when left is greater and "010101" when left is less. Other strings mark special rules,
// such as "010000" for a NaN, where only <> holds.
struct PairCase {
  const char* Left;
  const char* Right;
  const char* Expected;  // =, <>, >, <, >=, <=
};

// Takes a half-open range. A mismatch is a non-fatal failure, so the later pairs still run.
void CheckPairs(const PairCase* begin, const PairCase* end, std::uint32_t locale = 0) {
  for (const PairCase* c = begin; c != end; ++c) {
    auto left = Operand(c->Left);
    auto right = Operand(c->Right);
    EXPECT_EQ(Truths(*left, *right, locale), c->Expected)
        << c->Left << " vs " << c->Right << " locale " << locale;
  }
}

TEST(OperatorsCompareTest, NumericPairings) {
  // Operands must be compared by value, not by bits: word 65535 and small -1 share the same 16
  // bits, yet the first is greater. A BCD counts in ten-thousandths, so 1.23456 becomes 12346 and
  // equals 1.2346. In the wrap case -922337203685478 x 10000 lies below the 64-bit minimum, and
  // wrapped it would come out positive and greater than the BCD.
  const PairCase cases[] = {
      {"int:5", "int:3", "011010"},
      {"int:5", "float:5", "100011"},
      {"int:5", "float:5.5", "010101"},
      {"float:5.5", "small:5", "011010"},
      {"word:65535", "small:-1", "011010"},
      {"word:65535", "int:65535", "100011"},
      {"small:-1", "large:-1", "100011"},
      {"large:-9223372036854775808", "word:0", "010101"},
      // Integer and float meet exactly: 2^53 + 1 is not the float 2^53.
      {"large:9007199254740993", "float:9007199254740992", "011010"},
      {"float:9223372036854775808", "large:9223372036854775807", "011010"},
      {"bcd:1.5", "float:1.5", "100011"},
      // A float beside a BCD counts in double arithmetic: 0.1 is 0.1.
      {"bcd:0.1", "float:0.1", "100011"},
      {"float:0.1", "bcd:0.1", "100011"},
      {"bcd:0.1", "float:0.10001", "010101"},
      {"bcd:3", "int:3", "100011"},
      {"int:3", "bcd:2.9999", "011010"},
      // The count against n x 10000 never wraps.
      {"large:-922337203685478", "bcd:-922337203685477", "010101"},
      {"bcd:1.23456", "bcd:1.2346", "100011"},
      {"bcd:-2", "bcd:1", "010101"},
      {"money:2.5", "bcd:2.5", "100011"},
      // A NaN is unordered: only <> holds.
      {"float:nan", "float:nan", "010000"},
      {"float:nan", "int:1", "010000"},
      {"bcd:1", "float:nan", "010000"},
  };
  CheckPairs(std::begin(cases), std::end(cases));
}

TEST(OperatorsCompareTest, DatesTimesAndTimestamps) {
  // A date is a day count and a timestamp counts milliseconds on the same scale: 738000 x 86400000
  // = 63763200000000. One millisecond either side of that number therefore has to break the tie,
  // in both operand orders.
  const PairCase cases[] = {
      {"date:738000", "date:738000", "100011"},
      {"date:738000", "date:738001", "010101"},
      // A date meets a timestamp at its midnight.
      {"date:738000", "ts:63763200000000", "100011"},
      {"ts:63763200000000", "date:738000", "100011"},
      {"ts:63763200000001", "date:738000", "011010"},
      {"date:738000", "ts:63763199999999", "011010"},
      {"ts:1.5", "ts:1.5", "100011"},
      {"time:1000", "time:999", "011010"},
  };
  CheckPairs(std::begin(cases), std::end(cases));
}

TEST(OperatorsCompareTest, TruthEqualityOfBooleans) {
  // Each side is reduced to zero or nonzero before the comparison. That is why bool:1 equals int:7
  // and bool:2 equals small:-1, although the stored numbers differ.
  struct Case {
    const char* Left;
    const char* Right;
    int Equal;
  } cases[] = {
      {"bool:1", "bool:1", 1},  {"bool:0", "bool:0", 1},  {"bool:1", "bool:0", 0},
      {"bool:1", "int:7", 1},   {"int:0", "bool:0", 1},   {"bool:0", "large:5", 0},
      {"word:2", "bool:1", 1},  {"bool:2", "small:-1", 1},
  };
  for (const auto& c : cases) {
    auto left = Operand(c.Left);
    auto right = Operand(c.Right);
    // Both codes write to this one node. The second expectation is the complement of the first, so
    // a <> that wrote nothing would leave the wrong value behind and fail.
    auto result = Result(dtBoolean, 2);
    EvalBinaryOperator(ocEqual, *left, *right, *result, 0);
    EXPECT_EQ(ReadInt16(*result), c.Equal) << c.Left << " = " << c.Right;
    EvalBinaryOperator(ocNotEqual, *left, *right, *result, 0);
    EXPECT_EQ(ReadInt16(*result), 1 - c.Equal) << c.Left << " <> " << c.Right;
  }
}

TEST(OperatorsCompareTest, BooleansAndBytesAreNotOrdered) {
  for (const auto& pair : {std::pair{"bool:1", "bool:0"}, std::pair{"bytes:abcd", "bytes:abcc"}}) {
    auto left = Operand(pair.first);
    auto right = Operand(pair.second);
    // The codes = and <> are left out because both types support them; only the four ordering
    // codes have no meaning here. The operands of each pair differ, so an ordering that did take
    // place would have something to report.
    for (TExpCode code : {ocGreater, ocLess, ocGreaterOrEqual, ocLessOrEqual}) {
      auto result = Result(dtSmallInt, 2);  // not boolean, so left exactly as found
      EvalBinaryOperator(code, *left, *right, *result, 0);
      // Without a third argument Result starts the value at this pattern, where Truths asks for 0.
      // Finding it again shows that neither a 0 nor a 1 was written.
      EXPECT_EQ(LoadNative<std::uint16_t>(result->Value()), 0xA5A5) << pair.first;
    }
  }
}

TEST(OperatorsCompareTest, Bytes) {
  // The operands are std::string with explicit lengths where needed, since a C string would end at
  // the first zero byte. The left size decides how much is compared, so equality is not symmetric:
  // "ab" against "abcd" looks at two bytes and is equal, while "abcd" against "ab" compares 'c'
  // and 'd' with zeros and is not.
  struct Case {
    std::string Left;
    std::string Right;
    int Equal;
  } cases[] = {
      {"abcd", "abcd", 1},
      {"abcd", "abce", 0},
      {std::string("\x00\xFF", 2), std::string("\x00\xFF", 2), 1},
      // Over the left operand's size; a shorter right reads zero-padded.
      {"ab", "abcd", 1},
      {std::string("ab\0\0", 4), "ab", 1},
      {"abcd", "ab", 0},
  };
  for (const auto& c : cases) {
    // The type of the right operand must make no difference to the answer.
    for (TDataType rightType : {dtBytes, dtVarBytes}) {
      auto left = Bytes(c.Left);
      auto right = Bytes(c.Right, rightType);
      auto result = Result(dtBoolean, 2);
      EvalBinaryOperator(ocEqual, *left, *right, *result, 0);
      EXPECT_EQ(ReadInt16(*result), c.Equal) << c.Left << " = " << c.Right;
      EvalBinaryOperator(ocNotEqual, *left, *right, *result, 0);
      EXPECT_EQ(ReadInt16(*result), 1 - c.Equal);
    }
  }
}

TEST(OperatorsCompareTest, StringsUnderLocaleZeroAndEnglish) {
  const PairCase bytes[] = {
      {"str:abc", "str:abc", "100011"},
      {"str:abc", "str:abd", "010101"},
      {"str:a", "str:B", "011010"},  // byte order: 'B' < 'a'
      {"str:abc", "str:ABC", "011010"},  // case counts
      {"memo:abc", "str:abc", "100011"},
      {"str:ab", "memo:abc", "010101"},
  };
  CheckPairs(std::begin(bytes), std::end(bytes), 0);
  // These rows are chosen to come out differently from byte order. There 'Z' (90) sorts before 'a'
  // (97) and "abc" after "ABC"; here "Zebra" follows "apple" and lower case comes just before
  // upper case. Case still counts for equality.
  const PairCase english[] = {
      {"str:abc", "str:abc", "100011"},
      {"str:a", "str:B", "010101"},  // alphabetical
      {"str:abc", "str:ABC", "010101"},
      {"memo:Zebra", "str:apple", "011010"},
  };
  if (IsLocaleInstalled(kEnUs)) CheckPairs(std::begin(english), std::end(english), kEnUs);
}

TEST(OperatorsCompareTest, StringOrderingReadsStoredTextAndEqualityFollowsNullRules) {
  // 'a' > x with x a NULL string compares 'a' with x's text (empty).
  const PairCase cases[] = {
      {"str:a", "null:str", "011010"},
      {"null:str", "str:a", "010101"},
      {"null:str", "null:str", "100011"},
      {"str:a", "untyped", "010010"},   // >, < need text on the right: nothing (marker)
      {"memo:a", "null:memo", "011010"},
  };
  // In the untyped row > and < leave the 0 fill in place, while >= does compare 'a' with empty
  // text and holds. That mix gives "010010", which no ordinary ordering produces.
  for (const auto& c : cases) {
    auto left = Operand(c.Left);
    auto right = Operand(c.Right);
    std::string out;
    for (TExpCode code : kComparisons) {
      auto result = Result(dtBoolean, 2, 0);  // untouched reads 0
      EvalBinaryOperator(code, *left, *right, *result, 0);
      out += ReadInt16(*result) == 0 ? '0' : '1';
    }
    EXPECT_EQ(out, c.Expected) << c.Left << " vs " << c.Right;
  }
}

// Every comparison and arithmetic operator with both, the left, the right or
// neither operand NULL, with a string and with a number on the left.
TEST(OperatorsCompareTest, NullSemanticsMatrix) {
  // With one NULL number only <> holds, and two NULLs are equal. Strings split the rule: = and <>
  // look at the NULL flag, while the ordering codes use the empty text, so NULL against 'a' reads
  // as less, "010101".
  struct Row {
    bool LeftNull;
    bool RightNull;
    const char* Numbers;  // 5 vs 3
    const char* Strings;  // 'b' vs 'a' (a NULL string holds empty text)
  } rows[] = {
      {true, true, "100011", "100011"},
      {true, false, "010000", "010101"},
      {false, true, "010000", "011010"},
      {false, false, "011010", "011010"},
  };
  for (const auto& row : rows) {
    auto five = row.LeftNull ? Null(dtInteger, 4) : Integer(5);
    auto three = row.RightNull ? Null(dtInteger, 4) : Integer(3);
    EXPECT_EQ(Truths(*five, *three), row.Numbers) << row.LeftNull << row.RightNull;
    auto b = row.LeftNull ? Null(dtString, 2) : Text("b");
    auto a = row.RightNull ? Null(dtString, 2) : Text("a");
    EXPECT_EQ(Truths(*b, *a), row.Strings) << row.LeftNull << row.RightNull;

    for (TExpCode code : {ocAdd, ocSubtract, ocMultiply, ocDivide, ocModulo}) {
      // Division goes into an eight-byte float even for two integers; the other operators stay in
      // the four-byte integer.
      auto result = Result(code == ocDivide ? dtFloat : dtInteger, code == ocDivide ? 8 : 4);
      EvalBinaryOperator(code, *five, *three, *result, 0);
      const bool expectNull = row.LeftNull || row.RightNull;
      EXPECT_EQ(result->IsNull, expectNull) << int{code};
      if (expectNull) {
        // A NULL result must also have its value bytes cleared, not just the flag set, so the
        // starting fill may not survive.
        EXPECT_TRUE(AllZero(*result)) << int{code};
      }
    }
    // Concatenation does not pass NULL on: a NULL string adds nothing, so 'b' + NULL is "b" and
    // NULL + NULL is empty text. Three bytes hold the longest result, "ba", with its terminator.
    auto text = Result(dtString, 3);
    EvalBinaryOperator(ocAdd, *b, *a, *text, 0);
    EXPECT_FALSE(text->IsNull);
    EXPECT_EQ(ReadText(*text), std::string(row.LeftNull ? "" : "b") + (row.RightNull ? "" : "a"));
  }
  // The untyped NULL literal on either side of a number.
  auto untyped = Untyped();
  auto one = Integer(1);
  EXPECT_EQ(Truths(*untyped, *one), "010000");
  EXPECT_EQ(Truths(*one, *untyped), "010000");
  // Two untyped NULLs count as equal, so >= and <= hold as well.
  EXPECT_EQ(Truths(*untyped, *untyped), "100011");
  auto sum = Result(dtInteger, 4);
  EvalBinaryOperator(ocAdd, *one, *untyped, *sum, 0);
  EXPECT_TRUE(sum->IsNull);
  EXPECT_TRUE(AllZero(*sum));
}

TEST(OperatorsCompareTest, EqualityOfTextWithTheUntypedLiteral) {
  auto text = Text("abc");
  auto untyped = Untyped();
  auto result = Result(dtBoolean, 2);
  EvalBinaryOperator(ocEqual, *text, *untyped, *result, 0);
  EXPECT_EQ(ReadInt16(*result), 0);
  EvalBinaryOperator(ocNotEqual, *text, *untyped, *result, 0);
  EXPECT_EQ(ReadInt16(*result), 1);
  // >= and <= compare with the literal's (empty) text.
  EvalBinaryOperator(ocGreaterOrEqual, *text, *untyped, *result, 0);
  EXPECT_EQ(ReadInt16(*result), 1);
  EvalBinaryOperator(ocLessOrEqual, *text, *untyped, *result, 0);
  EXPECT_EQ(ReadInt16(*result), 0);
}

// Length is how many leading characters take part; zero or a negative number compares the whole
// texts.
struct PrefixCase {
  const char* Left;
  const char* Right;
  std::int32_t Length;
  bool CaseInsensitive;
  int Equal;
};

TEST(OperatorsCompareTest, StringCompareOverPrefixLengths) {
  // With length 3 "abcdef" equals "abc", but "ab" does not, because it ends before the prefix is
  // filled. With length 2 "abx" equals "abc", as the third character is not looked at.
  const PrefixCase cases[] = {
      {"abcdef", "abc", 3, false, 1},
      {"abcdef", "abc", 0, false, 0},
      {"abcdef", "abcdef", 0, false, 1},
      {"ab", "abc", 3, false, 0},
      {"ABCdef", "abc", 3, false, 0},
      {"ABCdef", "abc", 3, true, 1},
      {"abc", "ABC", 0, true, 1},
      {"abx", "abc", 2, false, 1},
      {"", "", 0, false, 1},
      {"", "a", 1, false, 0},
      {"abc", "abc", -1, false, 1},  // a negative length compares whole texts
      {"abcd", "abc", -1, false, 0},
  };
  for (const auto& c : cases) {
    // Only the left side changes between memo and string; both must give the same answers.
    for (const bool memo : {false, true}) {
      auto left = memo ? Memo(c.Left) : Text(c.Left);
      auto right = Text(c.Right);
      auto result = Result(dtBoolean, 2);
      EvalStringCompare(ocEqual, c.Length, c.CaseInsensitive, *left, *right, *result, 0);
      EXPECT_EQ(ReadInt16(*result), c.Equal) << c.Left << " " << c.Right << " " << c.Length;
      EvalStringCompare(ocNotEqual, c.Length, c.CaseInsensitive, *left, *right, *result, 0);
      EXPECT_EQ(ReadInt16(*result), 1 - c.Equal);
    }
  }
  if (IsLocaleInstalled(kEnUs)) {
    // 0xC9 is É in Windows-1252, and each byte escape ends where it should because 'S' and '-' are
    // not hex digits. Length 6 cuts off "-x". The case-insensitive comparison under this locale
    // must also let É match 'e'; the case-sensitive one must not.
    auto left = Text("R\xC9SUM\xC9-x");
    auto right = Text("resume");
    auto result = Result(dtBoolean, 2);
    EvalStringCompare(ocEqual, 6, true, *left, *right, *result, kEnUs);
    EXPECT_EQ(ReadInt16(*result), 1);
    EvalStringCompare(ocEqual, 6, false, *left, *right, *result, kEnUs);
    EXPECT_EQ(ReadInt16(*result), 0);
  }
}

TEST(OperatorsCompareTest, StringCompareNullAndUntypedOperands) {
  // The NULL flag decides before any text is compared: two NULLs are equal, and the untyped NULL
  // differs from an empty string on either side.
  struct Case {
    TExpTokenPtr Left;
    TExpTokenPtr Right;
    int Equal;
  };
  Case cases[] = {
      {Null(dtString, 4), Null(dtString, 4), 1},
      {Null(dtString, 4), Text("abc"), 0},
      {Text("abc"), Null(dtString, 4), 0},
      {Untyped(), Untyped(), 1},
      {Untyped(), Text(""), 0},
      {Text(""), Untyped(), 0},
  };
  for (auto& c : cases) {
    auto result = Result(dtBoolean, 2);
    EvalStringCompare(ocEqual, 3, false, *c.Left, *c.Right, *result, 0);
    EXPECT_EQ(ReadInt16(*result), c.Equal);
    EXPECT_FALSE(result->IsNull);
    EvalStringCompare(ocNotEqual, 3, false, *c.Left, *c.Right, *result, 0);
    EXPECT_EQ(ReadInt16(*result), 1 - c.Equal);
  }
  // Codes other than = and <> write nothing.
  auto a = Text("a");
  auto result = Result(dtSmallInt, 2);
  EvalStringCompare(ocLess, 0, false, *a, *a, *result, 0);
  EXPECT_EQ(LoadNative<std::uint16_t>(result->Value()), 0xA5A5);
}

TEST(OperatorsCompareTest, TextIsNeverReadPastItsSize) {
  // A string whose buffer holds no zero within its size reads as its size.
  auto left = Text("abc");
  // The 'c' was stored just behind the new size. A reader that ran on in search of a zero byte
  // could take it in and find "abc" unequal to "ab".
  left->SetSize(2);  // "ab" and no terminator within the size
  auto right = Text("ab");
  auto result = Result(dtBoolean, 2);
  EvalBinaryOperator(ocEqual, *left, *right, *result, 0);
  EXPECT_EQ(ReadInt16(*result), 1);
}

}  // namespace
}  // namespace korvel
