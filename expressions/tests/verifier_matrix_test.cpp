// The type checker's operand matrices: every operator family over every pair
// of operand kinds (each type with the subtypes that matter, and the untyped
// NULL), each cell accepted with its result type, subtype, size and scale, or
// refused with its exact message at the operand that failed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expressions/tests/verifier_fixture.h"

namespace korvel {
namespace {

using namespace verifier_test;

// Operand kinds in column order: the untyped NULL, then the columns of the
// fixture's table. Grids group them as
//   N | S F G W | Mm Bi Gr | By VB | Bo | Si Wo In AI LI | Fl Mo BC | Da Ti TS
const std::vector<std::string> kOperands = {"NULL", "S",  "F",  "G",  "W",  "Mm", "Bi", "Gr",
                                            "By",   "VB", "Bo", "Si", "Wo", "In", "AI", "LI",
                                            "Fl",   "Mo", "BC", "Da", "Ti", "TS"};

// Cells: '.' refused; otherwise the result type and subtype:
//   b boolean   0 untyped   n untyped, memo subtype   z untyped, money subtype
//   s string   m memo
//   d date   i integer   I largeint   f float   M money   c BCD
//   t time   T timestamp   a the operand's own type (unary signs)
struct TCellType {
  // The letter a grid writes; the matrix test looks it up in kCellTypes, so every letter used in a
  // binary grid needs an entry there.
  char Cell;
  std::uint8_t Type;
  // Compared separately from Type because several letters share a type: 'f' and 'M' are both type
  // 7 and differ only in subtype 0 against 21, as '0', 'n' and 'z' do under type 0.
  std::uint8_t Subtype;
};
// Neither '.' nor 'a' has an entry. The matrix test handles '.' before the lookup, and 'a' belongs
// to the unary test, which compares with the operand instead.
constexpr TCellType kCellTypes[] = {
    {'b', 4, 0}, {'0', 0, 0},  {'n', 0, 22}, {'z', 0, 21}, {'s', 1, 0}, {'m', 3, 22}, {'d', 2, 0},
    {'i', 6, 0}, {'I', 18, 0}, {'f', 7, 0},  {'M', 7, 21}, {'c', 8, 0}, {'t', 10, 0}, {'T', 11, 0},
};

// The sizes by result type; texts joined by "+" add up.
std::int32_t ExpectedSize(std::uint8_t type, const TExpToken& left, const TExpToken& right) {
  // Must run on a verified tree, because a column node gets its size from the resolver during
  // verification. Only text and memo results depend on the operands; the other types have a fixed
  // size.
  switch (type) {
    case 1:
    case 3:
      // S + S gives 11 + 11 - 1 = 21, and Mm + S gives 8 + 11 - 1 = 18. The one is taken off once
      // per join.
      return left.DataSize() + right.DataSize() - 1;
    case 2:
    case 6:
    case 10:
      return 4;
    case 4:
      return 2;
    case 7:
    case 11:
    case 18:
      return 8;
    case 8:
      return 34;
    default:
      // Reached by the untyped results '0', 'n' and 'z', so NULL + S is expected to have size 0
      // even though S itself has 11.
      return 0;
  }
}

// The name doubles as the node's text, which is why the tests can expect the same name after
// "instead found" in a message. "NULL" is matched exactly, so no column in the fixture's table may
// take that name.
TExpTokenPtr Operand(const std::string& name, std::int32_t column) {
  return name == "NULL" ? NullConstant(column) : Column(name, column);
}

// These lists are compared as part of a whole message, so wording, order and commas all count.
// Each ends in "expression" because the test adds only "Expected " before it and " but instead
// found ..." after it.
const char kAllText[] =
    "NULL, FixedChar, GUID, String, Bytes, VarBytes, Boolean, SmallInt, Word, AutoInc, Integer, "
    "LargeInt, Currency, Float, BCD, Date, Time, Timestamp, Memo, Graphic, or BLOB expression";
// Differs from kAllText by leaving out Boolean and Graphic, which is why Bo and Gr are refused
// rows under ordering but not under equality.
const char kOrderLeftText[] =
    "NULL, FixedChar, GUID, String, Bytes, VarBytes, SmallInt, Word, AutoInc, Integer, LargeInt, "
    "Currency, Float, BCD, Date, Time, Timestamp, Memo, or BLOB expression";
// Leaves out Bytes and VarBytes as well as Boolean and Graphic, matching the refused By, VB, Bo
// and Gr rows of the plus grid.
const char kAddLeftText[] =
    "NULL, FixedChar, GUID, String, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, "
    "BCD, Date, Time, Timestamp, Memo, or BLOB expression";
const char kTextRight[] = "NULL, FixedChar, GUID, String, or Memo expression";
// For left operands that can be paired with nothing but the untyped NULL, such as Bi, which cannot
// even be compared with another Bi.
const char kNothingRight[] = "NULL expression";
const char kBytesRight[] = "NULL, Bytes, or VarBytes expression";
// Stops at the integers: Bo = In is accepted, while Bo = Fl is refused and names this list.
const char kBooleanEqualRight[] =
    "NULL, Boolean, SmallInt, Word, AutoInc, Integer, or LargeInt expression";
// The integer side takes Boolean and the fractional types alike. Fl, Mo and BC use kNumericText
// instead, so In = Bo passes but Fl = Bo does not.
const char kIntegerEqualRight[] =
    "NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD "
    "expression";
const char kNumericText[] =
    "NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression";
const char kDateRight[] = "NULL, Date, or Timestamp expression";
// Two entries are joined by a comma alone, without "or", here and in kBooleanText; the longer
// lists do have it. The expected messages rely on this.
const char kTimeRight[] = "NULL, Time expression";
const char kBooleanText[] = "NULL, Boolean expression";
const char kIntegerText[] = "NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression";
const char kNumericDateText[] =
    "NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, BCD, Date, Time, or "
    "Timestamp expression";
// Date minus date is allowed and gives an integer, but date minus time or timestamp is refused. A
// timestamp on the left takes all three and gives a float.
const char kMinusDateRight[] =
    "NULL, SmallInt, Word, AutoInc, Integer, LargeInt, or Date expression";
const char kMinusTimeRight[] =
    "NULL, SmallInt, Word, AutoInc, Integer, LargeInt, or Time expression";
const char kMinusStampRight[] =
    "NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Date, Time, or Timestamp expression";

// One row: the left operands it stands for, their cells over kOperands, and
// the list a refused right operand names; a null list means the left
// operand itself is refused (with the family's left list). Beside an untyped
// NULL the right operand must be something the operator takes on its left.
struct TRow {
  // Each name must be spelled as in kOperands and stand in exactly one row of its family;
  // GridsCoverEveryLeftOperandOnce checks both.
  std::vector<std::string> Lefts;
  // One cell per entry of kOperands, 22 in all. Spaces only separate the groups and carry no
  // meaning.
  const char* Cells;
  // A null list also decides where the error is expected: at the left operand in column 1 rather
  // than the right one in column 9. Such a row must be refused throughout, even beside NULL.
  const char* RightList;
};

// Operators that share one grid. Every code in Codes is run over all the rows, so an operator that
// differs in a single cell needs a family of its own.
struct TFamily {
  const char* Name;
  std::vector<std::pair<TExpCode, const char*>> Codes;
  const char* LeftList;
  std::vector<TRow> Rows;
};

// Holds for every right operand, including one that would be refused too: in W = W the error is
// expected at the left W, so the left operand is reported first.
const char kAllRefused[] = ". .... ... .. . ..... ... ...";

// To read a cell, take the row of the left operand and count along kOperands. In + LI is the
// sixteenth cell of the "Si" row in plus, 'I', so a largeint. Order matters: NULL + Mo is 'z' and
// keeps subtype 21, but Mo + NULL is '0'. Likewise Mm + NULL is 'n' while NULL + Mm is '0'.
std::vector<TFamily> Families() {
  return {
      {"equality",
       {{3, "="}, {4, "<>"}},
       kAllText,
       {
           {{"NULL"}, "b bbb. bbb bb b bbbbb bbb bbb", kAllText},
           {{"S", "F", "G", "Mm"}, "b bbb. b.. .. . ..... ... ...", kTextRight},
           {{"W"}, kAllRefused, nullptr},
           {{"Bi", "Gr"}, "b .... ... .. . ..... ... ...", kNothingRight},
           {{"By", "VB"}, "b .... ... bb . ..... ... ...", kBytesRight},
           {{"Bo"}, "b .... ... .. b bbbbb ... ...", kBooleanEqualRight},
           {{"Si", "Wo", "In", "AI", "LI"}, "b .... ... .. b bbbbb bbb ...", kIntegerEqualRight},
           {{"Fl", "Mo", "BC"}, "b .... ... .. . bbbbb bbb ...", kNumericText},
           {{"Da", "TS"}, "b .... ... .. . ..... ... b.b", kDateRight},
           {{"Ti"}, "b .... ... .. . ..... ... .b.", kTimeRight},
       }},
      {"ordering",
       {{5, ">"}, {6, "<"}, {7, ">="}, {8, "<="}},
       kOrderLeftText,
       {
           {{"NULL"}, "b bbb. bb. bb . bbbbb bbb bbb", kOrderLeftText},
           {{"S", "F", "G", "Mm"}, "b bbb. b.. .. . ..... ... ...", kTextRight},
           {{"W", "Gr", "Bo"}, kAllRefused, nullptr},
           {{"Bi"}, "b .... ... .. . ..... ... ...", kNothingRight},
           {{"By", "VB"}, "b .... ... bb . ..... ... ...", kBytesRight},
           {{"Si", "Wo", "In", "AI", "LI", "Fl", "Mo", "BC"},
            "b .... ... .. . bbbbb bbb ...",
            kNumericText},
           {{"Da", "TS"}, "b .... ... .. . ..... ... b.b", kDateRight},
           {{"Ti"}, "b .... ... .. . ..... ... .b.", kTimeRight},
       }},
      {"logical",
       {{10, "AND"}, {11, "OR"}},
       kBooleanText,
       {
           {{"NULL"}, "b .... ... .. b ..... ... ...", kBooleanText},
           {{"Bo"}, "b .... ... .. b ..... ... ...", kBooleanText},
           {{"S",  "F",  "G",  "W",  "Mm", "Bi", "Gr", "By", "VB", "Si",
             "Wo", "In", "AI", "LI", "Fl", "Mo", "BC", "Da", "Ti", "TS"},
            kAllRefused,
            nullptr},
       }},
      {"plus",
       {{17, "+"}},
       kAddLeftText,
       {
           {{"NULL"}, "0 000. 00. .. . 00000 0z0 000", kAddLeftText},
           {{"S", "F", "G"}, "0 sss. m.. .. . ..... ... ...", kTextRight},
           {{"Mm"}, "n mmm. m.. .. . ..... ... ...", kTextRight},
           {{"Bi"}, "n .... ... .. . ..... ... ...", kNothingRight},
           {{"W", "Gr", "By", "VB", "Bo"}, kAllRefused, nullptr},
           {{"Si", "Wo", "In", "AI"}, "0 .... ... .. . iiiiI fMc dtT", kNumericDateText},
           {{"LI"}, "0 .... ... .. . IIIII fMc dtT", kNumericDateText},
           {{"Fl"}, "0 .... ... .. . fffff fMf ...", kNumericText},
           {{"Mo"}, "0 .... ... .. . MMMMM MMM ...", kNumericText},
           {{"BC"}, "0 .... ... .. . ccccc fMc ...", kNumericText},
           {{"Da"}, "0 .... ... .. . ddddd ... ...", kIntegerText},
           {{"Ti"}, "0 .... ... .. . ttttt ... ...", kIntegerText},
           {{"TS"}, "0 .... ... .. . TTTTT ... ...", kIntegerText},
       }},
      {"minus",
       {{18, "-"}},
       kNumericDateText,
       {
           {{"NULL"}, "0 .... ... .. . 00000 0z0 000", kNumericDateText},
           {{"S", "F", "G", "W", "Mm", "Bi", "Gr", "By", "VB", "Bo"}, kAllRefused, nullptr},
           {{"Si", "Wo", "In", "AI"}, "0 .... ... .. . iiiiI fMc ...", kNumericText},
           {{"LI"}, "0 .... ... .. . IIIII fMc ...", kNumericText},
           {{"Fl"}, "0 .... ... .. . fffff fMf ...", kNumericText},
           {{"Mo"}, "0 .... ... .. . MMMMM MMM ...", kNumericText},
           {{"BC"}, "0 .... ... .. . ccccc fMc ...", kNumericText},
           {{"Da"}, "0 .... ... .. . ddddd ... i..", kMinusDateRight},
           {{"Ti"}, "0 .... ... .. . ttttt ... .i.", kMinusTimeRight},
           {{"TS"}, "0 .... ... .. . TTTTT ... fff", kMinusStampRight},
       }},
      {"times",
       {{19, "*"}},
       kNumericText,
       {
           {{"NULL"}, "0 .... ... .. . 00000 0z0 ...", kNumericText},
           {{"S", "F", "G", "W", "Mm", "Bi", "Gr", "By", "VB", "Bo", "Da", "Ti", "TS"},
            kAllRefused,
            nullptr},
           {{"Si", "Wo", "In", "AI"}, "0 .... ... .. . iiiiI fMc ...", kNumericText},
           {{"LI"}, "0 .... ... .. . IIIII fMc ...", kNumericText},
           {{"Fl"}, "0 .... ... .. . fffff fMf ...", kNumericText},
           {{"Mo"}, "0 .... ... .. . MMMMM MMM ...", kNumericText},
           {{"BC"}, "0 .... ... .. . ccccc fMc ...", kNumericText},
       }},
      {"divide",
       {{20, "/"}},
       kNumericText,
       {
           {{"NULL"}, "0 .... ... .. . 00000 0z0 ...", kNumericText},
           {{"S", "F", "G", "W", "Mm", "Bi", "Gr", "By", "VB", "Bo", "Da", "Ti", "TS"},
            kAllRefused,
            nullptr},
           {{"Si", "Wo", "In", "AI", "LI"}, "0 .... ... .. . fffff fMc ...", kNumericText},
           {{"Fl"}, "0 .... ... .. . fffff fMf ...", kNumericText},
           {{"Mo"}, "0 .... ... .. . MMMMM MMM ...", kNumericText},
           {{"BC"}, "0 .... ... .. . ccccc fMc ...", kNumericText},
       }},
      {"modulo",
       {{72, "MOD"}},
       kIntegerText,
       {
           {{"NULL"}, "0 .... ... .. . 00000 ... ...", kIntegerText},
           {{"S", "F", "G", "W", "Mm", "Bi", "Gr", "By", "VB", "Bo", "Fl", "Mo", "BC", "Da", "Ti",
             "TS"},
            kAllRefused,
            nullptr},
           {{"Si", "Wo", "In", "AI"}, "0 .... ... .. . iiiiI ... ...", kIntegerText},
           {{"LI"}, "0 .... ... .. . IIIII ... ...", kIntegerText},
       }},
  };
}

// Drops the spaces so that position r in the result belongs to kOperands[r]. "0 sss. m.." becomes
// "0sss.m..", where index 5 is 'm' and kOperands[5] is Mm.
std::string CellsOf(const char* text) {
  std::string cells;
  for (const char* c = text; *c != 0; ++c) {
    if (*c != ' ') cells += *c;
  }
  return cells;
}

// Guards the grids themselves. The matrix test indexes a row's cells without checking their
// number, and it would pass silently over a left operand that no row mentions.
TEST(VerifierMatrix, GridsCoverEveryLeftOperandOnce) {
  for (const TFamily& family : Families()) {
    std::vector<int> seen(kOperands.size(), 0);
    for (const TRow& row : family.Rows) {
      ASSERT_EQ(CellsOf(row.Cells).size(), kOperands.size()) << family.Name << " " << row.Cells;
      for (const std::string& left : row.Lefts) {
        const auto at = std::find(kOperands.begin(), kOperands.end(), left);
        // Has to stop the test here: for an unknown name the offset below would be 22, one past
        // the end of seen.
        ASSERT_NE(at, kOperands.end()) << left;
        ++seen[static_cast<std::size_t>(at - kOperands.begin())];
      }
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // A count of 0 means the operand is never tested on the left in this family; 2 or more means
      // that rows overlap and could contradict each other.
      EXPECT_EQ(seen[i], 1) << family.Name << " left " << kOperands[i];
    }
  }
}

// Runs 13 operators over 22 by 22 operands, 6292 trees. The trace names the pair, since the row
// and cell alone would not show which one failed.
TEST(VerifierMatrix, BinaryOperatorsOverEveryPairOfOperandKinds) {
  for (const TFamily& family : Families()) {
    for (const auto& [code, sign] : family.Codes) {
      for (const TRow& row : family.Rows) {
        const std::string cells = CellsOf(row.Cells);
        for (const std::string& leftName : row.Lefts) {
          for (std::size_t r = 0; r < kOperands.size(); ++r) {
            const std::string& rightName = kOperands[r];
            SCOPED_TRACE(std::string(family.Name) + ": " + leftName + " " + sign + " " + rightName);
            // Left at column 1, the operator at 5, the right operand at 9.
            auto tree = Binary(code, sign, Operand(leftName, 1), Operand(rightName, 9), 5);
            // Tree and verifier are built anew for each pair, because verification writes types
            // and sizes into the nodes.
            TFilterVerifier verifier;
            const auto raised = Raised([&] { verifier.VerifyExpression(*tree, false, true); });
            const char cell = cells[r];
            if (cell == '.') {
              // An assertion rather than an expectation, as raised is dereferenced below. It ends
              // the whole test, so later pairs are not run after such a failure.
              ASSERT_TRUE(raised.has_value()) << "accepted";
              const bool leftRefused = row.RightList == nullptr;
              // For In + S the row has a list, so the message must name kNumericDateText and
              // "found S", at column 9. For W + S the list is null, so it must name the family's
              // left list and "found W", at column 1.
              const std::string& found = leftRefused ? leftName : rightName;
              EXPECT_EQ(raised->Code, kFilterExpressionError);
              EXPECT_EQ(raised->Message,
                        "Expected " + std::string(leftRefused ? family.LeftList : row.RightList) +
                            " but instead found " + found + " in filter expression");
              EXPECT_EQ(raised->Line, 1);
              EXPECT_EQ(raised->Column, leftRefused ? 1 : 9);
              // The type, size and scale checks below apply to accepted trees only.
              continue;
            }
            ASSERT_FALSE(raised.has_value()) << raised->Message;
            const auto type = std::find_if(std::begin(kCellTypes), std::end(kCellTypes),
                                           [&](const TCellType& t) { return t.Cell == cell; });
            // Catches a letter missing from kCellTypes before the iterator is dereferenced.
            ASSERT_NE(type, std::end(kCellTypes)) << cell;
            EXPECT_EQ(tree->DataType, type->Type);
            EXPECT_EQ(tree->SubType, type->Subtype);
            EXPECT_EQ(tree->DataSize(), ExpectedSize(type->Type, *tree->Left(), *tree->Right()));
            // The BCD column has scale 2 and the result keeps it: In + BC and BC * BC are both
            // expected at 2, not 4 for the product. Fl + BC is a float, so 0.
            EXPECT_EQ(tree->Scale, type->Type == 8 ? 2 : 0);
            ExpectParentLinks(*tree, nullptr);
          }
        }
      }
    }
  }
}

// Uses the same cell order as the binary grids, but the results are compared with the operand
// after verification instead of with kCellTypes.
TEST(VerifierMatrix, NotAndSignsOverEveryOperandKind) {
  struct TUnaryCase {
    TExpCode Code;
    const char* Sign;
    const char* Cells;  // 'b' boolean, 'a' the operand's type, '.' refused
    const char* List;
  };
  const TUnaryCase cases[] = {
      {9, "NOT", "b .... ... .. b ..... ... ...", kBooleanText},
      {15, "-", "a .... ... .. . aaaaa aaa ...", kNumericText},
      {16, "+", "a .... ... .. . aaaaa aaa ...", kNumericText},
  };
  for (const TUnaryCase& unary : cases) {
    const std::string cells = CellsOf(unary.Cells);
    for (std::size_t i = 0; i < kOperands.size(); ++i) {
      SCOPED_TRACE(std::string(unary.Sign) + " " + kOperands[i]);
      // The sign stands at column 1 and the operand at 5, so the column check below shows that the
      // error points at the operand and not at the operator.
      auto tree = Unary(unary.Code, unary.Sign, Operand(kOperands[i], 5));
      TFilterVerifier verifier;
      const auto raised = Raised([&] { verifier.VerifyExpression(*tree, false, true); });
      if (cells[i] == '.') {
        ASSERT_TRUE(raised.has_value());
        EXPECT_EQ(raised->Message, "Expected " + std::string(unary.List) + " but instead found " +
                                       kOperands[i] + " in filter expression");
        EXPECT_EQ(raised->Column, 5);
        continue;
      }
      ASSERT_FALSE(raised.has_value()) << raised->Message;
      const TExpToken& operand = *tree->Left();
      // NOT gives a Boolean even over the untyped NULL, whereas a sign over NULL takes whatever
      // type the NULL node has.
      if (cells[i] == 'b') {
        EXPECT_EQ(tree->DataType, 4);
        EXPECT_EQ(tree->SubType, 0);
      } else {
        EXPECT_EQ(tree->DataType, operand.DataType);
        EXPECT_EQ(tree->SubType, operand.SubType);
      }
      // Size and scale follow the operand for all three operators: -BC is expected to keep 34 and
      // 2, and NOT Bo to keep 2.
      EXPECT_EQ(tree->DataSize(), operand.DataSize());
      EXPECT_EQ(tree->Scale, operand.Scale);
      EXPECT_EQ(operand.Parent, tree.get());
    }
  }
}

// Without NULL operands (as SQL asks in some clauses) the untyped NULL is
// refused wherever a typed operand is checked, and passes nowhere else.
TEST(VerifierMatrix, UntypedNullIsRefusedWhenNullOperandsAreNotAllowed) {
  struct TCase {
    TExpCode Code;
    const char* Sign;
    const char* Left;
    const char* Right;
    const char* Message;  // nullptr: accepted
  };
  // The first three pairs are accepted by the matrix test, where NULL operands are allowed. The
  // lists still begin with NULL although NULL is what is refused, so the message text does not
  // change with the setting. The last pair shows that typed operands are unaffected.
  const TCase cases[] = {
      {3, "=", "In", "NULL",
       "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or "
       "BCD expression but instead found NULL in filter expression"},
      {17, "+", "NULL", "In",
       "Expected NULL, FixedChar, GUID, String, SmallInt, Word, AutoInc, Integer, LargeInt, "
       "Currency, Float, BCD, Date, Time, Timestamp, Memo, or BLOB expression but instead found "
       "NULL in filter expression"},
      {10, "AND", "Bo", "NULL",
       "Expected NULL, Boolean expression but instead found NULL in "
       "filter expression"},
      {3, "=", "In", "Si", nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Left) + c.Sign + c.Right);
    auto tree = Binary(c.Code, c.Sign, Operand(c.Left, 1), Operand(c.Right, 9));
    TFilterVerifier verifier;
    // The last argument is the only difference from the matrix test's call, which passes true.
    const auto raised = Raised([&] { verifier.VerifyExpression(*tree, false, false); });
    if (c.Message == nullptr) {
      EXPECT_FALSE(raised.has_value());
    } else {
      ASSERT_TRUE(raised.has_value());
      EXPECT_EQ(raised->Message, c.Message);
    }
  }
}

}  // namespace
}  // namespace korvel
