// The type checker over parsed filter texts: its messages and positions, the
// wrapping of bare conditions, CAST sizes, common types, date literals,
// function result types, and the binding of LASTAUTOINC and custom calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "expressions/constant_list.h"
#include "expressions/tests/verifier_fixture.h"
#include "expressions/tree_check.h"
#include "storage/engine/data_engine.h"

namespace korvel {
namespace {

using namespace verifier_test;

// A test engine with custom functions, installed as the global engine.
class VerifierFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler has to be in place before LoadCustomFunctions runs, so that Triple and Flag are
    // in the table when a text naming them is parsed and verified.
    engine_.SetLoadFunctionsHandler([](TCustomFunctionTable& table) {
      table.Add({.Name = "Triple",
                 .ResultType = dtInteger,
                 .ResultSubType = 0,
                 .Params = {{dtInteger, 0}}});
      table.Add(
          {.Name = "Flag", .ResultType = dtBoolean, .ResultSubType = 0, .Params = {{dtString, 0}}});
    });
    engine_.LoadCustomFunctions();
    // The call hands back the engine that was global before. TearDown puts it back, because
    // engine_ dies with the fixture and the global pointer would otherwise be left pointing at a
    // destroyed object.
    saved_ = SetGlobalDataEngine(&engine_);
  }
  void TearDown() override { SetGlobalDataEngine(saved_); }

  // Parses and verifies as a filter does; the raised error, if any.
  std::optional<TRaised> Verify(std::string_view text, TExpTokenPtr* out = nullptr,
                                bool wrap = true, std::uint8_t flags = pfFilter) {
    TExpTokenPtr tree = ParseText(text, flags);
    // A text that does not parse comes back as an error with code 0, so tests expecting success
    // fail on it, and tests expecting a message see "no tree" instead of a null dereference.
    if (tree == nullptr) return TRaised{0, "no tree", 0, 0};
    TFilterVerifier verifier;
    verifier.SetDatabaseName("Sales");
    verifier.SetTableName("Orders");
    auto raised = Raised([&] { verifier.VerifyExpression(*tree, wrap, true); });
    // An accepted tree must also be well formed: the structure check returns an empty string when
    // it finds nothing, and parent links are followed from the root, whose parent is null. A
    // refused tree is not checked, since verification stopped partway through it.
    if (!raised) {
      EXPECT_EQ(CheckExpressionTree(tree.get()), "") << text;
      ExpectParentLinks(*tree, nullptr);
    }
    // The tree is handed over whether or not an error was raised, and it replaces what the
    // caller's pointer held. Pointers into an earlier tree are therefore dead after the next call
    // with the same variable.
    if (out != nullptr) *out = std::move(tree);
    return raised;
  }

  TDataEngine engine_;
  TDataEngine* saved_ = nullptr;
};

// The lists are compared as whole text, so their order and commas count as much as their members.
const char kNumeric[] =
    "NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression";
// What may stand beside an integer: the numeric types and Boolean as well. The same list appears
// for IN items, the bounds of BETWEEN, the second result of IF and the argument of Triple, whose
// parameter is an integer.
const char kIntegerRight[] =
    "NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD "
    "expression";
const char kText[] = "NULL, FixedChar, GUID, String, or Memo expression";
const char kLength[] = "Length argument must be greater than 0 and less than or equal to 512";
// The limits are inclusive: a scale of 4 passes and 5 is refused, as the CAST table shows.
const char kScale[] =
    "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0";

// Builds the message without its closing words, which the test below adds for every row.
std::string Expected(const std::string& list, const std::string& found) {
  return "Expected " + list + " but instead found " + found;
}

TEST_F(VerifierFilterTest, MessagesAndPositions) {
  struct TCase {
    const char* Text;
    std::string Message;  // without the context words
    int Line;
    int Column;
  };
  const std::vector<TCase> cases = {
      {"OrderDate = 'x'", Expected("NULL, Date, Time, or Timestamp expression", "'x'"), 1, 13},
      {"Name LIKE 5", Expected("NULL, Memo expression", "5"), 1, 11},
      {"1 - OrderDate", Expected(kNumeric, "OrderDate"), 1, 5},
      {"COALESCE(NULL, NULL) = 1",
       "At least one of the COALESCE expression arguments must be a non-NULL value", 1, 10},
      {"IF(Active, NULL, NULL) = 1",
       "At least one of the IF expression arguments must be a non-NULL value", 1, 12},
      {"Foo = 1", Expected("column name", "Foo"), 1, 1},
      {"CAST(Name AS CHAR(0)) = 'a'", kLength, 1, 1},
      {"CAST(Name AS CHAR(513)) = 'a'", kLength, 1, 1},
      {"CAST(Qty AS DECIMAL(10,5)) > 1", kScale, 1, 24},
      // A string left needs a string or memo right.
      {"'a' + 1 = 'b'", Expected(kText, "1"), 1, 7},
      // A binary BLOB is not text beside a string.
      {"Name = Bi", Expected(kText, "Bi"), 1, 8},
      {"Name + Bi = 'x'", Expected(kText, "Bi"), 1, 8},
      {"Notes > Bi", Expected(kText, "Bi"), 1, 9},
      {"Bi = Name", Expected("NULL expression", "Name"), 1, 6},
      {"IF(Active, 1, 'a') = 1", Expected(kIntegerRight, "'a'"), 1, 15},
      {"IF(Active, Name, Bi) = 'a'", Expected(kText, "Bi"), 1, 18},
      {"LASTAUTOINC(Name) = 1", Expected("constant value", "Name"), 1, 13},
      {"TEXTSEARCH('a' IN 'b')", Expected("column name", "'b'"), 1, 19},
      {"EXTRACT(YEAR FROM 'x') = 1", Expected("NULL, Date, Time, or Timestamp expression", "'x'"),
       1, 19},
      {"Qty IN (1, 'a')", Expected(kIntegerRight, "'a'"), 1, 12},
      {"Qty BETWEEN 1 AND Name", Expected(kIntegerRight, "Name"), 1, 19},
      {"UPPER(Qty) = 'A'", Expected("NULL, Memo expression", "Qty"), 1, 7},
      {"UPPER(W) = 'A'", Expected("NULL, FixedChar, GUID, or String expression", "W"), 1, 7},
      {"ABS(Name) > 1", Expected(kNumeric, "Name"), 1, 5},
      {"NOT Name", Expected("NULL, Boolean expression", "Name"), 1, 5},
      {"-Name = 1", Expected(kNumeric, "Name"), 1, 2},
      {"Qty = 1 AND\n  Name = 5", Expected(kText, "5"), 2, 10},
      {"Triple(Name) = 1", Expected(kIntegerRight, "Name"), 1, 8},
      {"MOD(Ratio, 2) = 1",
       Expected("NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression", "Ratio"), 1, 5},
      {"ROUND(Ratio, 'a') > 1",
       Expected("NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression", "'a'"), 1, 14},
      {"TRUNC(Ratio, 1.5) > 1",
       Expected("NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression", "1.5"), 1, 14},
      {"SUBSTRING(Name FROM 1 FOR 'a') = 'b'",
       Expected("NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression", "'a'"), 1, 27},
      {"RAND('a') > 1",
       Expected("NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression", "'a'"), 1, 6},
      {"Qty MOD 2.5 = 1",
       Expected("NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression", "2.5"), 1, 9},
      {"CAST(OrderDate AS INTEGER) = 1",
       Expected("NULL, FixedChar, String, Bytes, VarBytes, Boolean, SmallInt, Word, AutoInc, "
                "Integer, LargeInt, Currency, Float, or BCD expression",
                "OrderDate"),
       1, 6},
      {"CAST(Qty AS DATE) = OrderDate",
       Expected("NULL, FixedChar, String, Bytes, VarBytes, Date, or Timestamp expression", "Qty"),
       1, 6},
      {"CAST(Qty AS CHAR('a')) = 'a'",
       Expected("NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression", "'a'"), 1, 18},
      {"OrderDate IN ('2024-01-01', 'x')",
       Expected("NULL, Date, Time, or Timestamp expression", "'x'"), 1, 29},
      {"1 = Active AND Name", Expected("NULL, Boolean expression", "Name"), 1, 16},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const auto raised = Verify(c.Text);
    ASSERT_TRUE(raised.has_value()) << "accepted";
    // This is the code raised when SetErrorCode was not called; the next test sets another one.
    EXPECT_EQ(raised->Code, kFilterExpressionError);
    EXPECT_EQ(raised->Message, c.Message + " in filter expression");
    EXPECT_EQ(raised->Line, c.Line);
    EXPECT_EQ(raised->Column, c.Column);
  }
}

TEST_F(VerifierFilterTest, ErrorsCarryTheOwnersCodeNamesAndWords) {
  TExpTokenPtr tree = ParseText("Foo = 1");
  TFilterVerifier verifier;
  // Code, names and closing words belong to the verifier and are set before verification, since
  // they are put into the exception when it is raised.
  verifier.SetErrorCode(11949);
  verifier.SetDatabaseName("Sales");
  verifier.SetTableName("Orders");
  verifier.SetContextWords("SQL statement");
  // The exception is caught here directly because the database and table names are read from it
  // along with the code and message.
  try {
    verifier.VerifyExpression(*tree, false, true);
    FAIL() << "accepted";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), 11949);
    EXPECT_EQ(error.ErrorMessage(), "Expected column name but instead found Foo in SQL statement");
    EXPECT_EQ(error.ErrorDatabaseName(), "Sales");
    EXPECT_EQ(error.ErrorTableName(), "Orders");
  }
}

TEST_F(VerifierFilterTest, BareConditionsBecomeComparisonsWithTrue) {
  struct TCase {
    const char* Text;
    bool Wrap;
    const char* Sql;
  };
  // Wrapping reaches the root and goes down through AND, OR and NOT, treating each operand by
  // itself. In "Active OR Qty > 1" the left side becomes a comparison and the right side, already
  // one, stays. Arithmetic below a comparison is left alone, and so is the condition inside IF. An
  // integer such as Qty is wrapped like a boolean. With Wrap false the tree keeps its shape.
  const TCase cases[] = {
      {"Active", true, "Active = TRUE"},
      {"Active AND Qty", true, "Active = TRUE AND Qty = TRUE"},
      {"NOT Active", true, "NOT Active = TRUE"},
      {"Qty + 1 > 2", true, "Qty + 1 > 2"},
      {"Active OR Qty > 1", true, "Active = TRUE OR Qty > 1"},
      {"TRUE", true, "TRUE = TRUE"},
      {"Name = 'a'", true, "Name = 'a'"},
      {"IF(Active, Qty, 0)", true, "IF(Active,Qty,0) = TRUE"},
      {"CAST(Qty AS BOOLEAN)", true, "CAST(Qty,BOOLEAN) = TRUE"},
      {"Flag('a') AND Active", true, "Flag('a') = TRUE AND Active = TRUE"},
      {"Active", false, "Active"},
      {"Active AND Qty = 1", false, "Active AND Qty = 1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TExpTokenPtr tree;
    ASSERT_FALSE(Verify(c.Text, &tree, c.Wrap).has_value());
    // The printed form has its own spelling: arguments are joined without spaces, and the target
    // type of a CAST appears as a last argument.
    EXPECT_EQ(ExpressionToSql(tree.get()), c.Sql);
    EXPECT_EQ(tree->DataType, dtBoolean);
  }
}

TEST_F(VerifierFilterTest, WrappedNodeKeepsItsPlaceAndItsChildren) {
  TExpTokenPtr tree;
  ASSERT_FALSE(Verify("NOT IF(Active, Qty, Big)", &tree).has_value());
  // NOT's operand became "IF(...) = TRUE"; the IF moved below it with its
  // arguments and their links.
  const TExpToken& wrapped = *tree->Left();
  // The node is turned into the comparison in place, so NOT's link to it stays valid, while its
  // former content moves to a new node on the left.
  EXPECT_EQ(wrapped.Kind, nkBinaryOperator);
  EXPECT_EQ(wrapped.Code, ocEqual);
  EXPECT_EQ(wrapped.Text, "=");
  EXPECT_EQ(wrapped.DataType, dtBoolean);
  EXPECT_EQ(wrapped.DataSize(), 2);
  // The three arguments must have gone with the IF; left here as well, they would be walked as
  // part of the comparison.
  EXPECT_EQ(wrapped.ArgumentCount(), 0);
  EXPECT_EQ(wrapped.Owner, nullptr);
  const TExpToken& call = *wrapped.Left();
  EXPECT_EQ(call.Code, fcIf);
  // Qty is an integer and Big a largeint, so the common type of the two results is the wider one.
  EXPECT_EQ(call.DataType, dtLargeInt);
  ASSERT_EQ(call.ArgumentCount(), 3);
  EXPECT_EQ(call.GetArgument(1)->ColumnName, "Qty");
  const TExpToken& constant = *wrapped.Right();
  EXPECT_EQ(constant.Kind, nkConstantValue);
  EXPECT_EQ(constant.Text, "TRUE");
  EXPECT_EQ(constant.DataType, dtBoolean);
  EXPECT_EQ(constant.DataSize(), 2);
  // TRUE is stored as a 16-bit 1, in keeping with the size of 2 checked above.
  EXPECT_EQ(LoadNative<std::uint16_t>(constant.Value()), 1);
  // Errors placed at the end of the wrapped node still find the call.
  EXPECT_EQ(LastPositionedNode(tree->Left()), &call);
}

TEST_F(VerifierFilterTest, WrappedColumnLeavesItsNameAndFieldToTheCopy) {
  TExpTokenPtr tree;
  ASSERT_FALSE(Verify("Active", &tree).has_value());
  EXPECT_EQ(tree->Kind, nkBinaryOperator);
  // The name and the field number must not stay behind, or the comparison would still look like a
  // reference to the column.
  EXPECT_EQ(tree->ColumnName, "");
  EXPECT_EQ(tree->FieldNumber, 0);
  EXPECT_EQ(tree->Left()->ColumnName, "Active");
  // Field numbers start at 1, so the expected value is the column's index in the list plus one.
  // The 0 above is what a node without a field holds.
  EXPECT_EQ(tree->Left()->FieldNumber, FindColumn("Active") - Columns().data() + 1);
}

TEST_F(VerifierFilterTest, CastSizes) {
  struct TCase {
    const char* Text;
    std::uint8_t Type;
    std::uint8_t Subtype;
    std::int32_t Size;
    std::uint8_t Scale;
    const char* Error;  // nullptr: accepted
  };
  // Character sizes include one closing byte: CHAR(10) takes 11. A wide character counts twice, so
  // WIDECHAR(10) takes 2 * 10 + 1 = 21 and 256 is the longest, at 513. BYTES(16) takes 16, with
  // nothing added. DECIMAL takes 34 whatever its precision, and its scale is 0 unless given. The
  // length 4294967297 is 2^32 + 1: cut to 32 bits it would be 1 and pass, so it must be compared
  // in full width.
  const TCase cases[] = {
      {"CAST(Qty AS CHAR(10))", 1, 31, 11, 0, nullptr},
      {"CAST(Qty AS VARCHAR(1))", 1, 0, 2, 0, nullptr},
      {"CAST(Qty AS VARCHAR(512))", 1, 0, 513, 0, nullptr},
      {"CAST(Qty AS VARCHAR(513))", 0, 0, 0, 0, kLength},
      {"CAST(Qty AS CHAR(Qty))", 0, 0, 0, 0, kLength},
      {"CAST(Qty AS CHAR(4294967297))", 0, 0, 0, 0, kLength},
      {"CAST(Qty AS WIDECHAR(10))", 1, 32, 21, 0, nullptr},
      {"CAST(Qty AS WIDECHAR(1))", 1, 32, 3, 0, nullptr},
      {"CAST(Qty AS WIDECHAR(256))", 1, 32, 513, 0, nullptr},
      {"CAST(Qty AS WIDECHAR(257))", 0, 0, 0, 0, kLength},
      {"CAST(Qty AS WIDECHAR(0))", 0, 0, 0, 0, kLength},
      {"CAST(Name AS GUID)", 1, 50, 39, 0, nullptr},
      {"CAST(Name AS DATE)", 2, 0, 4, 0, nullptr},
      {"CAST(Name AS TIME)", 10, 0, 4, 0, nullptr},
      {"CAST(Name AS TIMESTAMP)", 11, 0, 8, 0, nullptr},
      {"CAST(Name AS BOOLEAN)", 4, 0, 2, 0, nullptr},
      {"CAST(Name AS SMALLINT)", 5, 0, 2, 0, nullptr},
      {"CAST(Name AS WORD)", 12, 0, 2, 0, nullptr},
      {"CAST(Name AS INTEGER)", 6, 0, 4, 0, nullptr},
      {"CAST(Name AS AUTOINC)", 6, 29, 4, 0, nullptr},
      {"CAST(Name AS LARGEINT)", 18, 0, 8, 0, nullptr},
      {"CAST(Name AS FLOAT)", 7, 0, 8, 0, nullptr},
      {"CAST(Name AS MONEY)", 7, 21, 8, 0, nullptr},
      {"CAST(Name AS DECIMAL)", 8, 0, 34, 0, nullptr},
      {"CAST(Name AS DECIMAL(10,2))", 8, 0, 34, 2, nullptr},
      {"CAST(Name AS DECIMAL(10,4))", 8, 0, 34, 4, nullptr},
      {"CAST(Name AS DECIMAL(10,0))", 8, 0, 34, 0, nullptr},
      {"CAST(Name AS DECIMAL(10,5))", 0, 0, 0, 0, kScale},
      {"CAST(Name AS BYTES(16))", 9, 0, 16, 0, nullptr},
      {"CAST(Name AS VARBYTES(512))", 15, 0, 512, 0, nullptr},
      {"CAST(Name AS BYTES(513))", 0, 0, 0, 0, kLength},
      {"CAST(Name AS BYTES(0))", 0, 0, 0, 0, kLength},
      {"CAST(Notes AS MEMO)", 3, 22, 8, 0, nullptr},
      {"CAST(NULL AS INTEGER)", 6, 0, 4, 0, nullptr},
      {"CAST(NULL AS DATE)", 2, 0, 4, 0, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TExpTokenPtr tree;
    // Without this false, CAST(Name AS BOOLEAN) would come back wrapped in a comparison, and the
    // checks below would read the wrong node.
    const auto raised = Verify(c.Text, &tree, false);
    if (c.Error != nullptr) {
      ASSERT_TRUE(raised.has_value()) << "accepted";
      EXPECT_EQ(raised->Message, std::string(c.Error) + " in filter expression");
      // A refused row ends here, so the zeros in its type and size columns are placeholders that
      // nothing compares.
      continue;
    }
    ASSERT_FALSE(raised.has_value()) << raised->Message;
    EXPECT_EQ(tree->DataType, c.Type);
    EXPECT_EQ(tree->SubType, c.Subtype);
    EXPECT_EQ(tree->DataSize(), c.Size);
    EXPECT_EQ(tree->Scale, c.Scale);
  }
}

TEST_F(VerifierFilterTest, CommonTypes) {
  struct TCase {
    const char* Text;
    std::uint8_t Type;
    std::uint8_t Subtype;
    std::int32_t Size;
    std::uint8_t Scale;
  };
  // Among numbers the larger size wins: Amount with 34 bytes beats Ratio with 8 in either position
  // of interest and brings its scale of 4. Between Price and Ratio, equal in type and size, the
  // first keeps its subtype, and between Si and Wo the first type stays. NULL adds nothing. For
  // strings the longest counts: the literal has 36 characters and so takes 37, more than the 31 of
  // Name.
  const TCase cases[] = {
      // A float beside a largeint of equal size wins whichever comes first.
      {"IF(Active, Big, 0.5)", 7, 0, 8, 0},
      {"IF(Active, 0.5, Big)", 7, 0, 8, 0},
      {"IF(Active, Qty, Big)", 18, 0, 8, 0},
      {"IF(Active, Big, Qty)", 18, 0, 8, 0},
      {"IF(Active, Qty, Amount)", 8, 0, 34, 4},
      {"IF(Active, Amount, Ratio)", 8, 0, 34, 4},
      {"IF(Active, Price, Ratio)", 7, 21, 8, 0},
      {"IF(Active, Ratio, Price)", 7, 0, 8, 0},
      {"IF(Active, Si, Wo)", 5, 0, 2, 0},
      {"IF(Active, OrderDate, Stamp)", 11, 0, 8, 0},
      {"IF(Active, OrderDate, '2024-01-31')", 2, 0, 4, 0},
      {"IF(Active, NULL, Qty)", 6, 0, 4, 0},
      {"COALESCE(NULL, Qty)", 6, 0, 4, 0},
      {"COALESCE(Name, 'abcdefghijklmnopqrstuvwxyz0123456789')", 1, 0, 37, 0},
      {"COALESCE(Name, Notes)", 1, 0, 31, 0},
      {"IFNULL(Qty, 1, 2)", 6, 0, 4, 0},
      // Both results count, the first as much as the second.
      {"IFNULL(Qty, 0.5, 1)", 7, 0, 8, 0},
      {"IFNULL(Qty, 1, 0.5)", 7, 0, 8, 0},
      {"NULLIF(Qty, 1.5)", 7, 0, 8, 0},
      {"CASE WHEN Active THEN Qty ELSE Big END", 18, 0, 8, 0},
      {"CASE WHEN Active THEN Qty END", 6, 0, 4, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TExpTokenPtr tree;
    const auto raised = Verify(c.Text, &tree, false);
    ASSERT_FALSE(raised.has_value()) << raised->Message;
    EXPECT_EQ(tree->DataType, c.Type);
    EXPECT_EQ(tree->SubType, c.Subtype);
    EXPECT_EQ(tree->DataSize(), c.Size);
    EXPECT_EQ(tree->Scale, c.Scale);
  }
}

TEST_F(VerifierFilterTest, NullIfKeepsABooleanWorkNodeForTheEvaluator) {
  TExpTokenPtr tree;
  ASSERT_FALSE(Verify("NULLIF(Qty, 1) > 0", &tree).has_value());
  const TExpToken& call = *tree->Left();
  // Two arguments are written in the text but the verified call holds three. Code that walks the
  // arguments of NULLIF has to allow for the extra one at index 2, which belongs to the call like
  // the others and has its parent link set.
  ASSERT_EQ(call.ArgumentCount(), 3);
  EXPECT_EQ(call.GetArgument(2)->DataType, dtBoolean);
  EXPECT_EQ(call.GetArgument(2)->DataSize(), 2);
  EXPECT_EQ(call.GetArgument(2)->Parent, &call);
}

// A long IN list costs in proportion to its items: each verified node holds
// a buffer sized to its value (the floor for fixed-size types), not a fixed
// block per node.
TEST_F(VerifierFilterTest, ListItemsHoldBuffersSizedToTheirValues) {
  struct Case {
    const char* column;
    std::string (*item)(int i);
  };
  // The items differ in width so that buffers of different sizes are asked for: 1 gives 7919,
  // while 13 gives 102947 % 100000 = 2947. The nine zeros after Big's items carry them past 32
  // bits from 3000000000 on.
  const Case cases[] = {
      {"Qty", [](int i) { return std::to_string(i * 7919 % 100000); }},
      {"Name", [](int i) { return "'n" + std::to_string(i) + "'"; }},
      {"Big", [](int i) { return std::to_string(i) + "000000000"; }},
      {"Price", [](int i) { return std::to_string(i) + ".25"; }},
  };
  for (const Case& c : cases) {
    std::string text = std::string(c.column) + " IN (";
    for (int i = 0; i < 500; ++i) text += (i == 0 ? "" : ", ") + c.item(i);
    text += ")";
    TExpTokenPtr tree;
    ASSERT_FALSE(Verify(text, &tree).has_value()) << c.column;
    // The walk uses its own stack and visits left, right and arguments, so items are found
    // wherever the tree holds them.
    std::vector<const TExpToken*> pending{tree.get()};
    std::size_t nodes = 0;
    while (!pending.empty()) {
      const TExpToken* node = pending.back();
      pending.pop_back();
      ++nodes;
      // Capacity may be up to twice the size of the value, which leaves room for a buffer that
      // grew. For small values the fixed minimum applies instead.
      EXPECT_LE(node->ValueCapacity(), std::max(kMinValueCapacity, 2 * node->DataSize()))
          << c.column << ": " << node->Text;
      for (const TExpToken* child : {node->Left(), node->Right()}) {
        if (child != nullptr) pending.push_back(child);
      }
      for (int i = 0; i < node->ArgumentCount(); ++i) {
        if (node->GetArgument(i) != nullptr) pending.push_back(node->GetArgument(i));
      }
      // Packed literals hold their bytes alone, no buffer each.
      if (node->List) nodes += node->List->Count();
    }
    // Guards the loop above: if the items were neither nodes nor packed in a list, the capacity
    // checks would pass without having looked at them. The 500 items and the IN node alone exceed
    // 500.
    EXPECT_GT(nodes, 500u) << c.column;
  }
}

// A date is held as a 32-bit count of days. The node must already be a date: the bytes of an
// unconverted string would be read as a number.
std::int32_t DayNumber(const TExpToken& node) {
  return LoadNative<std::int32_t>(node.Value());
}

TEST_F(VerifierFilterTest, DateLiteralsTakeTheTypeOfWhatTheyMeet) {
  // Day 1 is 1 January of year 1.
  constexpr std::int32_t kJan31 = 738916;
  TExpTokenPtr tree;
  // The expected day follows from the calendar: the 2023 full years hold 2023 * 365 + 490 leap
  // days = 738885 days, and 31 more give 738916.
  ASSERT_FALSE(Verify("OrderDate = '2024-01-31'", &tree).has_value());
  EXPECT_EQ(tree->Right()->DataType, dtDate);
  EXPECT_EQ(tree->Right()->DataSize(), 4);
  EXPECT_FALSE(tree->Right()->IsNull);
  EXPECT_EQ(DayNumber(*tree->Right()), kJan31);
  // Conversion changes type, size and value but leaves the text as written, quotes included, so
  // messages and printed SQL still show what the user typed.
  EXPECT_EQ(tree->Right()->Text, "'2024-01-31'");

  // A literal on the left is converted as well, although its type is then taken from the operand
  // that comes after it.
  ASSERT_FALSE(Verify("'2024-01-31' <= OrderDate", &tree).has_value());
  EXPECT_EQ(tree->Left()->DataType, dtDate);
  EXPECT_EQ(DayNumber(*tree->Left()), kJan31);

  // '' is NULL: it takes the date type and stays NULL, so this tests for NULL.
  ASSERT_FALSE(Verify("OrderDate = ''", &tree).has_value());
  EXPECT_EQ(tree->Right()->DataType, dtDate);
  EXPECT_TRUE(tree->Right()->IsNull);
  EXPECT_EQ(tree->DataType, dtBoolean);

  // A time is a count of milliseconds since midnight: 10 * 3600000 + 30 * 60000 = 37800000.
  ASSERT_FALSE(Verify("OrderTime = '10:30'", &tree).has_value());
  EXPECT_EQ(tree->Right()->DataType, dtTime);
  EXPECT_EQ(LoadNative<std::int32_t>(tree->Right()->Value()), 37'800'000);

  ASSERT_FALSE(Verify("Stamp > '2024-01-31 10:30'", &tree).has_value());
  EXPECT_EQ(tree->Right()->DataType, dtTimestamp);
  EXPECT_EQ(tree->Right()->DataSize(), 8);
  // A timestamp is a double holding milliseconds, the day number times 86400000 plus the time of
  // day. The values are whole and far below 2^53, so an exact comparison is sound.
  EXPECT_EQ(LoadNative<double>(tree->Right()->Value()), kJan31 * 86'400'000.0 + 37'800'000.0);

  // Argument 0 is the tested value and 1 and 2 are the bounds; both bounds are converted, not just
  // the first.
  ASSERT_FALSE(Verify("OrderDate BETWEEN '2024-01-01' AND '2024-01-31'", &tree).has_value());
  EXPECT_EQ(tree->GetArgument(1)->DataType, dtDate);
  EXPECT_EQ(DayNumber(*tree->GetArgument(2)), kJan31);

  // The type comes from the result of the whole left side. A date plus a number is still a date,
  // so the literal becomes one.
  ASSERT_FALSE(Verify("OrderDate + 1 > '2024-01-31'", &tree).has_value());
  EXPECT_EQ(tree->Right()->DataType, dtDate);

  // Inside a function the literal takes its type from the argument beside it, and the call as a
  // whole can then be compared with a date.
  ASSERT_FALSE(Verify("COALESCE(OrderDate, '2024-01-31') = OrderDate", &tree).has_value());
  EXPECT_EQ(tree->Left()->GetArgument(1)->DataType, dtDate);

  // A string that is not a literal is not converted.
  const auto raised = Verify("OrderDate = Name");
  ASSERT_TRUE(raised.has_value());
  // Time is missing from this list because a date on the left cannot be compared with a time. A
  // literal that cannot be read, as in "OrderDate = 'x'", gets the list that includes Time.
  EXPECT_EQ(raised->Message,
            "Expected NULL, Date, or Timestamp expression but instead found "
            "Name in filter expression");
}

TEST_F(VerifierFilterTest, ExtractReadsAStringAsDateTimeOrTimestamp) {
  struct TCase {
    const char* Text;
    std::uint8_t ArgumentType;
  };
  // EXTRACT has no second operand to take a type from, so the form of the literal decides: a date
  // alone, a time alone, or both together. A column keeps its own type.
  const TCase cases[] = {
      {"EXTRACT(YEAR FROM '2024-01-31')", dtDate},
      {"EXTRACT(HOUR FROM '10:30')", dtTime},
      {"EXTRACT(HOUR FROM '2024-01-31 10:30')", dtTimestamp},
      {"EXTRACT(YEAR FROM OrderDate)", dtDate},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TExpTokenPtr tree;
    ASSERT_FALSE(Verify(c.Text, &tree, false).has_value());
    EXPECT_EQ(tree->DataType, dtInteger);
    EXPECT_EQ(tree->DataSize(), 4);
    EXPECT_EQ(tree->GetArgument(0)->DataType, c.ArgumentType);
  }
}

TEST_F(VerifierFilterTest, FunctionResultTypes) {
  struct TCase {
    const char* Text;
    std::uint8_t Type;
    std::uint8_t Subtype;
    std::int32_t Size;
    std::uint8_t Scale;
  };
  // String sizes count one closing byte. REPEAT(Name, 3) gives 30 * 3 + 1 = 91 and a count of 0
  // leaves 1, but a count that is no constant, or one as large as 2000000000, keeps the 31 of
  // Name. CONCAT(Name, 'ab') gives 30 + 2 + 1 = 33, and with a memo 30 + 8 = 38. LEFT and
  // SUBSTRING keep the size of their source whatever the length asked for. A date minus a date is
  // an integer, but a timestamp on the left makes the difference a float.
  const TCase cases[] = {
      {"UPPER(Name)", 1, 0, 31, 0},
      {"LOWER(Notes)", 3, 22, 8, 0},
      {"UPPER(G)", 1, 50, 39, 0},
      {"LENGTH(Name)", 6, 0, 4, 0},
      {"SUBSTRING(Name FROM 2 FOR 3)", 1, 0, 31, 0},
      {"SUBSTRING(Notes FROM 2)", 3, 22, 8, 0},
      {"LEFT(Name, 3)", 1, 0, 31, 0},
      {"RIGHT(F, 3)", 1, 31, 11, 0},
      {"REPEAT(Name, 3)", 1, 0, 91, 0},
      {"REPEAT(Name, 0)", 1, 0, 1, 0},
      // A negated count is an expression, not a constant.
      {"REPEAT(Name, -2)", 1, 0, 31, 0},
      {"REPEAT(Name, 2000000000)", 1, 0, 31, 0},
      {"REPEAT(Name, Qty)", 1, 0, 31, 0},
      {"REPLACE('a' WITH 'b' IN Name)", 1, 0, 31, 0},
      {"CONCAT(Name, 'ab')", 1, 0, 33, 0},
      {"CONCAT(Name, Notes)", 3, 22, 38, 0},
      {"Name + Notes", 3, 22, 38, 0},
      {"Name + 'ab'", 1, 0, 33, 0},
      {"POS('a' IN Name)", 6, 0, 4, 0},
      {"OCCURS('a' IN Name)", 6, 0, 4, 0},
      {"TRIM(BOTH ' ' FROM Name)", 1, 0, 31, 0},
      {"LTRIM(Notes)", 3, 22, 8, 0},
      {"ABS(Price)", 7, 21, 8, 0},
      {"ROUND(Amount, 2)", 8, 0, 34, 4},
      {"TRUNC(Ratio)", 7, 0, 8, 0},
      {"MOD(Qty, Big)", 18, 0, 8, 0},
      {"MOD(Qty, 2)", 6, 0, 4, 0},
      {"MOD(Si, Wo)", 6, 0, 4, 0},
      {"CEILING(Ratio)", 18, 0, 8, 0},
      {"FLOOR(Amount)", 18, 0, 8, 0},
      {"SIGN(Qty)", 6, 0, 4, 0},
      {"SQRT(Qty)", 7, 0, 8, 0},
      {"POWER(Qty, 2)", 7, 0, 8, 0},
      {"ATAN2(Qty, 2)", 7, 0, 8, 0},
      {"PI", 7, 0, 8, 0},
      {"RAND(10)", 7, 0, 8, 0},
      {"YEARSFROMMSECS(Big)", 6, 0, 4, 0},
      {"EXTRACT(MONTH FROM Stamp)", 6, 0, 4, 0},
      {"CURRENT_DATE", 2, 0, 4, 0},
      {"LASTAUTOINC('Orders')", 6, 0, 4, 0},
      {"TEXTOCCURS('a' IN Name)", 6, 0, 4, 0},
      {"Triple(Qty)", 6, 0, 4, 0},
      {"Price * Qty", 7, 21, 8, 0},
      {"Amount / 4", 8, 0, 34, 4},
      {"-Price", 7, 21, 8, 0},
      {"OrderDate - OrderDate", 6, 0, 4, 0},
      {"Stamp - OrderDate", 7, 0, 8, 0},
      {"OrderDate - 1", 2, 0, 4, 0},
      {"Stamp - OrderTime", 7, 0, 8, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TExpTokenPtr tree;
    // The root must stay the function itself, so wrapping is off here too.
    const auto raised = Verify(c.Text, &tree, false);
    ASSERT_FALSE(raised.has_value()) << raised->Message;
    EXPECT_EQ(tree->DataType, c.Type);
    EXPECT_EQ(tree->SubType, c.Subtype);
    EXPECT_EQ(tree->DataSize(), c.Size);
    EXPECT_EQ(tree->Scale, c.Scale);
  }
}

TEST_F(VerifierFilterTest, AggregateResultTypes) {
  struct TCase {
    const char* Text;
    std::uint8_t Type;
    std::uint8_t Subtype;
    std::int32_t Size;
    const char* Error;
  };
  // Sums are widened: SmallInt and Word give an integer, and an integer gives a largeint. MIN of
  // the autoinc column AI drops the subtype and returns a plain integer, while Price keeps its 21.
  // An untyped NULL becomes a float, so that the result has a type at all.
  const TCase cases[] = {
      {"SUM(Qty)", 18, 0, 8, nullptr},
      {"SUM(Si)", 6, 0, 4, nullptr},
      {"RUNSUM(Wo)", 6, 0, 4, nullptr},
      {"SUM(AI)", 18, 0, 8, nullptr},
      {"SUM(Price)", 7, 21, 8, nullptr},
      {"SUM(Big)", 18, 0, 8, nullptr},
      {"SUM(NULL)", 7, 0, 8, nullptr},
      {"AVG(OrderDate)", 2, 0, 4, nullptr},
      {"AVG(Qty)", 18, 0, 8, nullptr},
      {"MIN(AI)", 6, 0, 4, nullptr},
      {"MAX(Name)", 1, 0, 31, nullptr},
      {"MAX(NULL)", 7, 0, 8, nullptr},
      {"COUNT(*)", 6, 0, 4, nullptr},
      {"COUNT(Name)", 6, 0, 4, nullptr},
      {"STDDEV(Qty)", 7, 0, 8, nullptr},
      {"SUM(Name)", 0, 0, 0, kNumeric},
      {"AVG(Name)", 0, 0, 0,
       "NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, BCD, Date, Time, or "
       "Timestamp expression"},
      // Booleans order as their keys do (false first).
      {"MIN(Bo)", 4, 0, 2, nullptr},
      {"MAX(Bo)", 4, 0, 2, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TExpTokenPtr tree;
    // These flags take the place of pfFilter, since the texts use aggregate calls and the star of
    // COUNT(*).
    const auto raised = Verify(c.Text, &tree, false, pfAggregates | pfStar);
    if (c.Error != nullptr) {
      ASSERT_TRUE(raised.has_value());
      // The 9 is the length of "Expected " with its space. The comparison stops after the list, so
      // the found text and closing words are not checked.
      EXPECT_EQ(raised->Message.substr(0, 9 + std::strlen(c.Error)),
                "Expected " + std::string(c.Error));
      continue;
    }
    ASSERT_FALSE(raised.has_value()) << raised->Message;
    EXPECT_EQ(tree->DataType, c.Type);
    EXPECT_EQ(tree->SubType, c.Subtype);
    EXPECT_EQ(tree->DataSize(), c.Size);
  }
}

class TRecordingTables : public TFunctionTableBinder {
 public:
  // Stands in for a query block: it notes the requested names in order and returns a fresh owner
  // for each request, without merging repeated names.
  TExpressionOwner* AddFunctionTable(std::string_view tableName) override {
    // The name arrives as a view, so a copy is stored; the test reads it after the call has
    // returned.
    names.emplace_back(tableName);
    // Each owner lives in its own allocation. The returned pointers stay valid when the vector
    // grows, and nodes keep them in Owner for as long as this object lives.
    tables.push_back(std::make_unique<TExpressionOwner>());
    return tables.back().get();
  }
  std::vector<std::string> names;
  std::vector<std::unique_ptr<TExpressionOwner>> tables;
};

TEST_F(VerifierFilterTest, LastAutoIncBindsAFunctionTableOfTheQueryBlock) {
  TRecordingTables block;
  int lookups = 0;
  TExpressionVerifier verifier(nullptr);
  verifier.SetNameResolver(&lookups, &ResolveColumn, &block);
  TExpTokenPtr tree = ParseText("LASTAUTOINC('Orders') + IDENT_CURRENT('Lines') > Qty");
  verifier.VerifyExpression(*tree, true, true);
  // Qty is the one column in the text. The table names are string constants and must not go
  // through the column resolver, which would raise this count.
  EXPECT_EQ(lookups, 1);
  // The order shows that the left call is verified before the right one, and that both spellings
  // of the function bind a table.
  ASSERT_EQ(block.names, (std::vector<std::string>{"Orders", "Lines"}));
  const TExpToken& sum = *tree->Left();
  EXPECT_EQ(sum.Left()->Owner, block.tables[0].get());
  EXPECT_EQ(sum.Right()->Owner, block.tables[1].get());

  // A call already bound stays with its table; a NULL name binds nothing.
  TExpTokenPtr again = ParseText("LASTAUTOINC('Orders') > LASTAUTOINC('')");
  TExpressionOwner earlier;
  // Set by hand before verification, this plays the part of a binding made by an earlier pass.
  // Verifying a tree again must not ask for a second table.
  again->Left()->Owner = &earlier;
  verifier.VerifyExpression(*again, true, true);
  EXPECT_EQ(again->Left()->Owner, &earlier);
  EXPECT_EQ(again->Right()->Owner, nullptr);
  // Still the two names of the first tree: neither the bound call nor the one with the empty name
  // asked the block for a table.
  EXPECT_EQ(block.names.size(), 2u);
}

TEST_F(VerifierFilterTest, WithoutAQueryBlockLastAutoIncStaysUnbound) {
  TExpTokenPtr tree;
  ASSERT_FALSE(Verify("LASTAUTOINC('Orders') > 1", &tree).has_value());
  // The missing binder is no error: the call is accepted and its owner stays null, which later
  // code has to expect.
  EXPECT_EQ(tree->Left()->Owner, nullptr);
}

TEST_F(VerifierFilterTest, WithoutAResolverColumnsKeepWhatTheParserGave) {
  TExpTokenPtr tree = ParseText("Foo = 1");
  // This is the base verifier with no resolver set. The filter verifier refuses the same text with
  // "Expected column name", so the difference lies in the resolver.
  TExpressionVerifier verifier(nullptr);
  verifier.VerifyExpression(*tree, true, true);
  // The column stays untyped and still passes beside an integer, while the comparison gets its
  // Boolean type regardless of its operands.
  EXPECT_EQ(tree->Left()->DataType, 0);
  EXPECT_EQ(tree->DataType, dtBoolean);
}

}  // namespace
}  // namespace korvel
