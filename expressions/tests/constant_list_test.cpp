// Lists of literals in IN are packed into one store: the tree passes its
// check and renders its text as the item nodes would, and verification,
// preparation, evaluation and the stream give the answers of the same list
// written so that every item stays a node ("(1)" is no literal item).

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "expressions/constant_list.h"
#include "expressions/prepare.h"
#include "expressions/tests/eval_fixture.h"
#include "expressions/tree_check.h"
#include "expressions/tree_stream.h"
#include "foundation/native_value.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using eval_test::ContextOf;
using eval_test::Evaluate;
using eval_test::TOutcome;
using eval_test::TTestRecord;
using eval_test::VerifiedFilter;

TEST(ConstantListTest, ListsOfLiteralsArePackedAndOtherListsStayNodes) {
  const struct {
    const char* Text;
    std::size_t Packed;  // items in the packed list (0: none)
    int Arguments;       // argument nodes of the IN node
  } cases[] = {
      {"Qty IN (1, 2.5, -3, +4, 4000000000000, '5', #65)", 7, 1},
      {"Qty NOT IN (7)", 1, 1},
      {"Name IN ('a', 'b')", 2, 1},
      // The first item that is no literal turns the list back into nodes.
      {"Qty IN (1, 2, Qty + 1, 3)", 0, 5},
      {"Qty IN (1, NULL)", 0, 3},
      {"Name IN ('a', '')", 0, 3},  // '' is NULL
      {"Qty IN (1, -Qty)", 0, 3},
      {"Qty IN (1, -(2))", 2, 1},  // a sign before a number in parentheses is still one
      {"Qty IN ((1), 2)", 0, 3},
      {"Qty IN (1, 2 * 3)", 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const TExpTokenPtr tree = verifier_test::ParseText(c.Text);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->List ? tree->List->Count() : 0u, c.Packed);
    EXPECT_EQ(tree->ArgumentCount(), c.Arguments);
    EXPECT_EQ(CheckExpressionTree(tree.get()), "");
    EXPECT_EQ(ExpressionToSql(tree.get()), ExpressionToSql(ExpandConstantLists(tree.get()).get()));
  }
  // The items keep their order and text when the list goes back to nodes.
  EXPECT_EQ(ExpressionToSql(verifier_test::ParseText("Qty IN (1, -2, Qty + 1, 3)").get()),
            "Qty IN (1 , -2 , Qty + 1 , 3)");
  EXPECT_EQ(ExpressionToSql(verifier_test::ParseText("Qty IN (1, -2, +3)").get()),
            "Qty IN (1 , -2 , +3)");
}

TEST(ConstantListTest, AVerifiedItemIsCheckedAndConvertedWhereItStands) {
  // A text read as a date becomes a date in a list of its own: the parsed
  // list, which copies may share, is left as it was.
  TExpTokenPtr parsed = verifier_test::ParseText("OrderDate IN ('2024-01-01', '2024-01-03')");
  ASSERT_NE(parsed->List, nullptr);
  const std::shared_ptr<const TConstantList> before = parsed->List;
  TExpTokenPtr copy = CopyExpression(parsed.get());
  EXPECT_EQ(copy->List.get(), before.get());
  verifier_test::TFilterVerifier verifier;
  verifier.VerifyExpression(*copy, true, true);
  ASSERT_NE(copy->List, nullptr);
  EXPECT_NE(copy->List.get(), before.get());
  TExpToken item;
  copy->List->Load(1, item);
  EXPECT_EQ(item.DataType, dtDate);
  before->Load(1, item);
  EXPECT_EQ(item.DataType, dtString);
  // A bad item is reported at its own place.
  try {
    (void)VerifiedFilter("OrderDate IN ('2024-01-01', 'x')");
    ADD_FAILURE() << "verified";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorColumn(), 29);
  }
}

class TListTexts {
 public:
  explicit TListTexts(std::uint32_t seed) : random_(seed) {}

  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // Column and items of a random list; each item a literal.
  void Make(std::string& column, std::vector<std::string>& items) {
    static const char* const kColumns[] = {"Si", "Qty", "Big", "Ratio", "Wo", "Name", "OrderDate"};
    static const char* const kNumbers[] = {"0",     "1",     "-1",            "2",   "2.5",
                                           "-2.5",  "40000", "-40000",        "70000",
                                           "65535", "65536", "4000000000000", "0.25", "+3", "2.0"};
    static const char* const kTexts[] = {"'a'", "'ab'", "'Ab'", "'b'", "'ab '", "'1'"};
    static const char* const kDates[] = {"'2024-01-01'", "'2024-01-02'", "'2024-01-04'"};
    column = kColumns[Pick(0, 6)];
    items.clear();
    const int count = Pick(0, 3) == 0 ? Pick(30, 300) : Pick(1, 8);
    for (int i = 0; i < count; ++i) {
      if (column == "Name") {
        items.emplace_back(kTexts[Pick(0, 5)]);
      } else if (column == "OrderDate") {
        items.emplace_back(kDates[Pick(0, 2)]);
      } else {
        items.emplace_back(kNumbers[Pick(0, 14)]);
      }
    }
  }

  void Fill(TTestRecord& record) {
    record.Set<std::int16_t>("Si", static_cast<std::int16_t>(Pick(-3, 3)));
    record.Set<std::int32_t>("Qty", Pick(0, 1) ? Pick(-3, 3) : 40000 * Pick(-1, 1));
    record.Set<std::int64_t>("Big", Pick(-3, 3) * (Pick(0, 1) ? 1 : 1000000000000LL));
    record.Set<double>("Ratio", Pick(-10, 10) / 4.0);
    record.Set<std::uint16_t>("Wo", static_cast<std::uint16_t>(Pick(0, 1) ? Pick(0, 3) : 65535));
    record.Set<std::int32_t>("OrderDate", 738887 + Pick(-2, 2));  // 2024-01-02 and around
    static const char* const kTexts[] = {"a", "ab", "Ab", "b", "ab ", "1", ""};
    record.SetText("Name", kTexts[Pick(0, 6)]);
    for (const char* name : {"Si", "Qty", "Big", "Ratio", "Wo", "OrderDate", "Name"}) {
      if (Pick(0, 6) == 0) record.SetNull(name);
    }
  }

 private:
  std::mt19937 random_;
};

std::string Joined(const std::vector<std::string>& items, bool parenthesised) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ", ";
    text += parenthesised ? "(" + item + ")" : item;
  }
  return text;
}

TEST(ConstantListTest, PackedListsAnswerAsTheirItemNodesDo) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  TListTexts texts(seed);
  std::string column;
  std::vector<std::string> items;
  for (int round = 0; round < 300; ++round) {
    texts.Make(column, items);
    const std::string in = column + (texts.Pick(0, 1) ? " NOT IN (" : " IN (");
    const std::string packedText = in + Joined(items, false) + ")";
    SCOPED_TRACE(packedText.substr(0, 200));
    const TExpTokenPtr packed = VerifiedFilter(packedText);
    const TExpTokenPtr nodes = VerifiedFilter(in + Joined(items, true) + ")");
    ASSERT_NE(packed->List, nullptr);
    ASSERT_EQ(nodes->List, nullptr);
    ASSERT_EQ(packed->List->Count(), items.size());
    EXPECT_EQ(CheckExpressionTree(packed.get()), "");
    // The stream carries the items as nodes; read back, they answer alike.
    std::vector<std::uint8_t> bytes;
    (void)SaveExpressionTree(packed.get(), bytes);
    std::vector<std::uint8_t> expandedBytes;
    (void)SaveExpressionTree(ExpandConstantLists(packed.get()).get(), expandedBytes);
    EXPECT_EQ(bytes, expandedBytes);
    TExpTokenPtr received;
    (void)LoadExpressionTree(bytes, received, TKindNumbering::knCurrent);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(CheckExpressionTree(received.get(), TTreeCheckMode::tcReceived), "");
    for (int record = 0; record < 8; ++record) {
      TTestRecord values;
      texts.Fill(values);
      const TOutcome expected = Evaluate(*nodes, values);
      EXPECT_EQ(Evaluate(*packed, values), expected);
      EXPECT_EQ(Evaluate(*received, values), expected);
      const TExpTokenPtr prepared = PrepareExpression(packed.get(), ContextOf(values), {});
      EXPECT_EQ(CheckExpressionTree(prepared.get()), "");
      EXPECT_EQ(Evaluate(*prepared, values), expected);
      // Preparing again gives an equal tree.
      EXPECT_TRUE(SameExpression(PrepareExpression(prepared.get(), ContextOf(values), {}).get(),
                                 prepared.get()));
    }
  }
}

}  // namespace
}  // namespace korvel
