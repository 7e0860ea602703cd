// The type checker's rule tables read as data: the type lists of the named
// sets, the kind lists, the result-type table cell by cell, result subtypes
// and the CAST value rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expressions/type_tables.h"

namespace korvel {
namespace {

// The texts are compared whole, so order and punctuation count. NULL opens each list; two entries
// are joined by a comma alone, as in "NULL, Boolean expression", and from three on the last one
// gets ", or".
TEST(VerifierTables, TypeListsOfTheNamedSets) {
  struct TCase {
    const char* Name;
    TTypeCheck Check;
    const char* Text;
  };
  const TCase cases[] = {
      {"ALL", kAllCheck,
       "NULL, FixedChar, GUID, String, Bytes, VarBytes, Boolean, SmallInt, Word, AutoInc, "
       "Integer, LargeInt, Currency, Float, BCD, Date, Time, Timestamp, Memo, Graphic, or BLOB "
       "expression"},
      {"BOOL", kBoolCheck, "NULL, Boolean expression"},
      {"STR", kStrCheck, "NULL, FixedChar, GUID, or String expression"},
      {"memo", kMemoCheck, "NULL, Memo expression"},
      {"string or memo", kStrOrMemoCheck, "NULL, FixedChar, GUID, String, or Memo expression"},
      {"BLOB", kBlobCheck, "NULL, Memo, Graphic, or BLOB expression"},
      {"ORDERED", kOrderedCheck,
       "NULL, FixedChar, GUID, String, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, "
       "Float, BCD, Date, Time, or Timestamp expression"},
      {"CONDITION", kConditionCheck,
       "NULL, Boolean, SmallInt, Word, AutoInc, Integer, or LargeInt expression"},
      {"NUMERIC", kNumericCheck,
       "NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression"},
      {"NUMERIC-OR-DATE", kNumericOrDateCheck,
       "NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, BCD, Date, Time, or "
       "Timestamp expression"},
      {"INTEGER", kIntegerCheck, "NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression"},
      {"DATETIME", kDateTimeCheck, "NULL, Date, Time, or Timestamp expression"},
      {"none", kNoTypeCheck, "NULL expression"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(ExpectedTypesText(c.Check), c.Text) << c.Name;
  }
}

// The last argument of Passes tells whether type 0, an untyped NULL, is let in; for that type the
// flag decides and a wide subtype does not matter. Even kAllCheck leaves wide characters out.
TEST(VerifierTables, WideCharactersAreInNoSet) {
  for (const TTypeCheck& check : {kAllCheck, kStrCheck, kStrOrMemoCheck, kOrderedCheck}) {
    EXPECT_FALSE(check.Passes(dtString, sbtWideChar, true));
    EXPECT_TRUE(check.Passes(0, sbtWideChar, true));
    EXPECT_FALSE(check.Passes(0, 0, false));
  }
}

// Subtype 0 is the plain string's and the binary BLOB's: text beside text
// takes only a string or a memo.
TEST(VerifierTables, TextChecksTakeSubtypesPerType) {
  EXPECT_TRUE(kStrOrMemoCheck.Passes(dtString, 0, false));
  EXPECT_TRUE(kStrOrMemoCheck.Passes(dtBlob, sbtMemo, false));
  EXPECT_FALSE(kStrOrMemoCheck.Passes(dtBlob, sbtBinary, false));
  EXPECT_FALSE(kStrOrMemoCheck.Passes(dtBlob, sbtGraphic, false));
  EXPECT_FALSE(kStrOrMemoCheck.Passes(dtString, sbtMemo, false));
  const TRightOperandRow* row = FindRightOperandRow(BinaryRightOperandRows(), ocEqual, dtString, 0);
  ASSERT_NE(row, nullptr);
  // A string on the left gets its check by the type on the right, so a binary BLOB is refused
  // although its subtype has the plain string's number.
  EXPECT_FALSE(RightCheckOf(*row, dtBlob, sbtBinary).Passes(dtBlob, sbtBinary, true));
  for (TExpCode code : {ocEqual, ocGreater, ocAdd}) {
    const TRightOperandRow* blob = FindRightOperandRow(BinaryRightOperandRows(), code, dtBlob, 0);
    ASSERT_NE(blob, nullptr) << int(code);
    // A row exists for this left operand, but its check takes nothing except NULL.
    EXPECT_EQ(blob->Right, kNoTypeCheck) << int(code);
  }
}

TEST(VerifierTables, KindLists) {
  // NodeKindsText takes a mask in which bit n stands for kind n; the names come out in the order
  // of the kind numbers.
  const auto bit = [](int kind) { return std::uint32_t{1} << kind; };
  EXPECT_EQ(NodeKindsText(bit(5)), "column name");
  EXPECT_EQ(NodeKindsText(bit(6)), "constant value");
  // Two kinds are joined with ", or", unlike two types in ExpectedTypesText, where the comma
  // stands alone.
  EXPECT_EQ(NodeKindsText(bit(5) | bit(6)), "column name, or constant value");
  EXPECT_EQ(NodeKindsText(bit(1) | bit(2) | bit(8)),
            "unary operator, binary operator, or function name");
  EXPECT_EQ(NodeKindsText(bit(1) | bit(2) | bit(3) | bit(4) | bit(5) | bit(6) | bit(8)),
            "unary operator, binary operator, compare operator, extended binary operator, column "
            "name, constant value, or function name");
  EXPECT_EQ(NodeKindsText(0), "");
}

// Every cell of the result-type table, one line per table line.
TEST(VerifierTables, ResultTypesCellByCell) {
  // One line covers all combinations of its three lists: {17, 18, 19} with {7} and the six numbers
  // is 3 x 1 x 6 = 18 cells, each expected to give 7.
  struct TLine {
    std::vector<int> Codes;
    std::vector<int> Lefts;
    std::vector<int> Rights;
    int Result;
  };
  const std::vector<int> ints = {5, 6, 12, 18};
  // 18 is left out because it changes the result: under 17 two small types give 6, but a small
  // type with 18 gives 18.
  const std::vector<int> small = {5, 6, 12};
  const std::vector<int> numbers = {5, 6, 7, 8, 12, 18};
  // The result need not be one of the operand types: under 18, 10 with 5 stays 10, but 10 with 10
  // gives 6 and 11 with 11 gives 7.
  const std::vector<TLine> lines = {
      {{17}, {1}, {1}, 1},
      {{17}, {1}, {3}, 3},
      {{17}, {3}, {1, 3}, 3},
      {{17}, {2}, ints, 2},
      {{17}, small, {2}, 2},
      {{17}, small, small, 6},
      {{17}, small, {7}, 7},
      {{17}, small, {8}, 8},
      {{17}, small, {10}, 10},
      {{17}, small, {11}, 11},
      {{17}, small, {18}, 18},
      {{17}, {18}, {2}, 2},
      {{17}, {18}, ints, 18},
      {{17}, {18}, {7}, 7},
      {{17}, {18}, {8}, 8},
      {{17}, {18}, {10}, 10},
      {{17}, {18}, {11}, 11},
      {{17, 18, 19}, {7}, numbers, 7},
      {{17, 18, 19, 20}, {8}, {5, 6, 8, 12, 18}, 8},
      {{17, 18, 19, 20}, {8}, {7}, 7},
      {{17}, {10}, ints, 10},
      {{17}, {11}, ints, 11},
      {{18}, {2}, {2}, 6},
      {{18}, {2}, ints, 2},
      {{18, 19}, small, small, 6},
      {{18, 19}, small, {7}, 7},
      {{18, 19}, small, {8}, 8},
      {{18, 19}, small, {18}, 18},
      {{18, 19}, {18}, ints, 18},
      {{18, 19}, {18}, {7}, 7},
      {{18, 19}, {18}, {8}, 8},
      {{18}, {10}, ints, 10},
      {{18}, {10}, {10}, 6},
      {{18}, {11}, {2, 10, 11}, 7},
      {{18}, {11}, ints, 11},
      {{20}, ints, {5, 6, 7, 12, 18}, 7},
      {{20}, ints, {8}, 8},
      {{20}, {7}, numbers, 7},
      {{72}, small, small, 6},
      {{72}, small, {18}, 18},
      {{72}, {18}, ints, 18},
  };
  for (const TLine& line : lines) {
    for (int code : line.Codes) {
      for (int left : line.Lefts) {
        for (int right : line.Rights) {
          EXPECT_EQ(BinaryResultType(static_cast<TExpCode>(code), static_cast<std::uint8_t>(left),
                                     static_cast<std::uint8_t>(right)),
                    line.Result)
              << code << ": " << left << ", " << right;
        }
      }
    }
  }
  // Comparisons, AND and OR are boolean whatever their operands.
  for (TExpCode code : {3, 4, 5, 6, 7, 8, 10, 11}) {
    // Neither 0 with 0 nor 1 with 6 has a line above, so the boolean result cannot depend on
    // finding the pair in the table.
    EXPECT_EQ(BinaryResultType(code, 0, 0), dtBoolean);
    EXPECT_EQ(BinaryResultType(code, 1, 6), dtBoolean);
  }
}

TEST(VerifierTables, OnlyAdditionAndMultiplicationLookUpTheSwappedPair) {
  // "+": a date plus an integer, either way round.
  EXPECT_EQ(BinaryResultType(ocAdd, dtDate, dtInteger), dtDate);
  // Order does not matter to a sum, but it does to a difference: integer minus date below gives 0
  // although adding the same pair gives a date.
  EXPECT_EQ(BinaryResultType(ocAdd, dtInteger, dtDate), dtDate);
  EXPECT_EQ(BinaryResultType(ocMultiply, dtFloat, dtBcd), dtFloat);
  EXPECT_EQ(BinaryResultType(ocMultiply, dtBcd, dtFloat), dtFloat);
  // An integer minus a date is no date; the operand rules refuse it too.
  EXPECT_EQ(BinaryResultType(ocSubtract, dtInteger, dtDate), 0);
  EXPECT_EQ(BinaryResultType(ocSubtract, dtInteger, dtTimestamp), 0);
  EXPECT_EQ(BinaryResultType(ocSubtract, dtDate, dtTimestamp), 0);
  EXPECT_EQ(BinaryResultType(ocDivide, dtBcd, dtFloat), dtFloat);
  const TRightOperandRow* row =
      FindRightOperandRow(BinaryRightOperandRows(), ocSubtract, dtInteger, 0);
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->Right.Passes(dtDate, 0, true));
  // Pairs without a line give 0.
  EXPECT_EQ(BinaryResultType(ocAdd, dtString, dtInteger), 0);
  EXPECT_EQ(BinaryResultType(ocModulo, dtFloat, dtInteger), 0);
  // An untyped operand leaves the result untyped, which is why the random test asks for a type
  // only when both operands have one.
  EXPECT_EQ(BinaryResultType(ocAdd, 0, dtInteger), 0);
}

TEST(VerifierTables, ResultSubtypes) {
  struct TCase {
    TExpCode Code;
    std::uint8_t LeftType, LeftSubtype, RightType, RightSubtype;
    std::uint8_t Subtype;
  };
  // Subtype 22 of a type 3 operand survives addition from either side, and 21 of a type 7 operand
  // survives +, -, * and /. The 21 is dropped by ocModulo, by ocEqual and when the other operand
  // has type 0. Two type 1 operands with subtypes 31 and 50 join to 0.
  const TCase cases[] = {
      {ocAdd, 1, 0, 3, 22, 22},    {ocAdd, 3, 22, 1, 0, 22},      {ocAdd, 3, 22, 3, 22, 22},
      {ocAdd, 1, 0, 1, 0, 0},      {ocAdd, 1, 31, 1, 50, 0},      {ocAdd, 7, 21, 6, 0, 21},
      {ocAdd, 6, 0, 7, 21, 21},    {ocSubtract, 7, 21, 8, 0, 21}, {ocMultiply, 18, 0, 7, 21, 21},
      {ocDivide, 7, 21, 5, 0, 21}, {ocAdd, 7, 21, 0, 0, 0},       {ocAdd, 2, 0, 6, 0, 0},
      {ocAdd, 6, 29, 6, 0, 0},     {ocModulo, 7, 21, 6, 0, 0},    {ocEqual, 7, 21, 7, 21, 0},
      {ocAnd, 4, 0, 4, 0, 0},      {ocNegate, 7, 21, 0, 0, 0},
  };
  for (const TCase& c : cases) {
    // Types and subtypes are cast to int in the message because std::uint8_t prints as a
    // character.
    EXPECT_EQ(BinaryResultSubtype(c.Code, c.LeftType, c.LeftSubtype, c.RightType, c.RightSubtype),
              c.Subtype)
        << int(c.Code) << ": " << int(c.LeftType) << "/" << int(c.LeftSubtype) << ", "
        << int(c.RightType) << "/" << int(c.RightSubtype);
  }
  EXPECT_EQ(UnaryResultType(ocNot, dtInteger), dtBoolean);
  EXPECT_EQ(UnaryResultType(ocNegate, dtBcd), dtBcd);
  // The sign operators need this separate function: BinaryResultSubtype gives 0 for ocNegate,
  // while here the operand's subtype is kept, and NOT drops it.
  EXPECT_EQ(UnaryResultSubtype(ocUnaryPlus, sbtMoney), sbtMoney);
  EXPECT_EQ(UnaryResultSubtype(ocNot, sbtMoney), 0);
}

TEST(VerifierTables, CastValueRules) {
  struct TCase {
    std::uint8_t Target;
    std::uint8_t ValueType;
    std::uint8_t ValueSubtype;
    bool Passes;
  };
  // A pair of types may convert one way through a third but not directly: 2 and 10 each go to and
  // from 11, yet not into each other. For type 1 the subtype decides, 31 passing where 50 is
  // refused.
  const TCase cases[] = {
      {2, 1, 0, true},   {2, 1, 31, true},  {2, 1, 50, false}, {2, 11, 0, true},  {2, 10, 0, false},
      {2, 6, 0, false},  {2, 9, 0, true},   {6, 1, 0, true},   {6, 4, 0, true},   {6, 7, 21, true},
      {6, 6, 29, true},  {6, 2, 0, false},  {6, 3, 22, false}, {6, 1, 50, false}, {8, 18, 0, true},
      {18, 15, 0, true}, {10, 11, 0, true}, {10, 2, 0, false}, {10, 1, 31, true}, {11, 2, 0, true},
      {11, 10, 0, true}, {11, 6, 0, false},
  };
  for (const TCase& c : cases) {
    const TTypeCheck* check = CastValueCheck(c.Target);
    // Null is a valid answer meaning that no value is refused, so it has to be ruled out before
    // the check is used.
    ASSERT_NE(check, nullptr) << int(c.Target);
    EXPECT_EQ(check->Passes(c.ValueType, c.ValueSubtype, false), c.Passes)
        << int(c.Target) << " from " << int(c.ValueType) << "/" << int(c.ValueSubtype);
  }
  // Strings, BLOBs and bytes take any value.
  for (std::uint8_t target : {1, 3, 9, 15}) EXPECT_EQ(CastValueCheck(target), nullptr);
}

TEST(VerifierTables, ResultSizesByType) {
  const std::pair<std::uint8_t, std::int32_t> sizes[] = {
      {2, 4},  {3, 8},  {4, 2},  {5, 2},  {6, 4}, {7, 8}, {8, 34},
      {10, 4}, {11, 8}, {12, 2}, {18, 8}, {0, 0}, {9, 0}};
  // The operand sizes 3 and 5 match no expected size, so a fixed-size type that picked up one of
  // them would show.
  for (const auto& [type, size] : sizes) EXPECT_EQ(ResultTypeSize(type, 3, 5), size) << int(type);
  // Type 1 takes the larger operand size, tried with the larger one on either side: 7 from 7 and
  // 5, 9 from 3 and 9.
  EXPECT_EQ(ResultTypeSize(1, 7, 5), 7);
  EXPECT_EQ(ResultTypeSize(1, 3, 9), 9);
}

}  // namespace
}  // namespace korvel
