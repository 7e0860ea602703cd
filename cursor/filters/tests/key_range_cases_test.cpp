// Index choice, which comparisons an index answers, the NULL cases of the
// evaluator on the index path, empty ranges, the restored index, and the
// rating's figures over a cursor.

#include <gtest/gtest.h>

#include "cursor/filters/index_answers.h"
#include "cursor/filters/key_range.h"
#include "cursor/filters/tests/key_range_fixture.h"
#include "cursor/keys/range_keys.h"
#include "foundation/native_value.h"

namespace korvel::testing {
namespace {

using TNode = std::unique_ptr<TExpToken>;

// No parser runs here, so the node gets by hand what a comparison needs: the field number, plus
// the name and type from the cursor's own field definition, which keeps the node in step with the
// table.
TNode ColumnOf(TDataCursor& cursor, std::int16_t number) {
  const FieldDescriptor field = cursor.TableFieldDefByNumber(number);
  auto node = NewExpToken(nkColumnName, 0, field.Name);
  node->FieldNumber = number;
  node->DataType = field.DataType;
  return node;
}

// The constants carry their value through the typed setter; the text given to NewExpToken is only
// the label of the node.
TNode Int(std::int32_t v) {
  auto node = NewExpToken(nkConstantValue, 0, std::to_string(v));
  node->SetIntegerValue(v);
  return node;
}

TNode Text(const std::string& text) {
  auto node = NewExpToken(nkConstantValue, 0, text);
  node->SetStringValue(text);
  return node;
}

// Only the IsNull flag is set, with no type and no value. The case tables also pass a plain
// nullptr where a NULL constant is meant, and expect the same answer for it.
TNode Null() {
  auto node = NewExpToken(nkConstantValue, 0, "NULL");
  node->IsNull = true;
  return node;
}

TNode Float(double v) {
  auto node = NewExpToken(nkConstantValue, 0, "f");
  node->SetFloatValue(v);
  return node;
}

// Takes over both operands, so a column or constant needed twice has to be built twice. The kind
// separates a plain comparison (nkBinaryOperator) from a prefix one (nkCompareOperator); for the
// latter the caller sets CompareLength and CaseInsensitive afterwards.
TNode Compare(TExpNodeKind kind, TExpCode op, TNode left, TNode right) {
  auto node = NewExpToken(kind, op, "op");
  node->SetLeft(std::move(left));
  node->SetRight(std::move(right));
  return node;
}

// Any function code other than fcUpper is labelled LOWER, so pass only fcUpper or fcLower.
TNode CaseOf(TExpCode function, TNode column) {
  auto node = NewExpToken(nkFunctionName, function, function == fcUpper ? "UPPER" : "LOWER");
  node->DataType = dtString;
  node->AddArgument(std::move(column));
  return node;
}

// Slots of the case table.
constexpr std::uint8_t kNameCi = 1;
// The slot numbers are the positions, counted from 1, in the index list that SetUp hands to
// Create. Reordering or inserting an index there means renumbering these constants.
constexpr std::uint8_t kNameCs = 2;
constexpr std::uint8_t kNameId = 3;
constexpr std::uint8_t kId = 4;
constexpr std::uint8_t kIdSmall = 5;
constexpr std::uint8_t kSmallDesc = 6;
constexpr std::uint8_t kRate = 7;

// Holds five live records, one of them with NULL in Id and Name, and one deleted slot. The
// expected answers are written as row indexes 0 to 4 in the order SetUp adds them, and Records
// turns them into physical record numbers.
class KeyRangeCasesTest : public KeyRangeFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    const auto f = Fields();
    // The two Name indexes differ in case handling and in packing, so a test can tell which one
    // was selected. NameId and IdSmall start with the same fields as shorter indexes, which gives
    // the index choice something to reject and checks bounds on only the first field of a longer
    // key.
    Create({MakeFieldIndex(f, "NameCi", {key_fields::kName}, {false}, false, kPackNone, true),
            MakeFieldIndex(f, "NameCs", {key_fields::kName}, {false}, false, kPackFull, false),
            MakeFieldIndex(f, "NameId", {key_fields::kName, key_fields::kId}, {false, false},
                           false),
            MakeFieldIndex(f, "Id", {key_fields::kId}, {false}, false),
            MakeFieldIndex(f, "IdSmall", {key_fields::kId, key_fields::kSmall}, {false, false},
                           false),
            MakeFieldIndex(f, "SmallDesc", {key_fields::kSmall}, {true}, false, kPackLeading),
            MakeFieldIndex(f, "Rate", {key_fields::kRate}, {false}, false)});
    // Id: 1, 2, 3, NULL, 5; Name: "ab", "AB", "", NULL, "b".
    const std::vector<TKeyRow> rows = {
        {1, "ab", 738000, 1, 1, "red fox", 1.0},     {2, "AB", 738001, -1, 2, "the fox", -0.0},
        {3, "", 738002, std::nullopt, 3, "a", 0.0},  {std::nullopt, std::nullopt, {}, 2, {}, "", {}},
        {5, "b", 738003, 0, 4, "Fox RED hen", 2.0}};
    // Rows are added in order, so physical_[i] is the slot of row i; Records relies on this.
    for (const TKeyRow& row : rows) physical_.push_back(Add(row));
    // A deleted slot in the middle.
    const std::int32_t gone = Add({4, "ab", 738009, 4, 9, "fox", 1.0});
    // The deleted record had the Name "ab" and the Id 4, values that many cases below would match.
    // If its key were still counted, or its slot marked by a "<>", the expected sets would no
    // longer fit.
    Remove(gone);
  }

  // Bitmaps are numbered by physical record, so the tests name rows by index and leave the slot
  // numbers to the cursor. The index is not checked: only 0 to 4 are valid.
  std::set<std::int32_t> Records(std::initializer_list<int> rowIndexes) const {
    std::set<std::int32_t> out;
    for (int i : rowIndexes) out.insert(physical_[static_cast<std::size_t>(i)]);
    return out;
  }

  // Runs one comparison on the index in the given slot and returns the records marked. A partial
  // above zero compares only that many leading characters; zero compares the whole value.
  std::set<std::int32_t> Compared(std::uint8_t slot, TExpCode op, std::int16_t field,
                                  const TExpToken* constant, std::int32_t partial = 0) {
    // The guard must exist before the index is selected, as it puts back the selection it found.
    TIndexSelectionGuard guard(*cursor_);
    cursor_->SelectIndexForKeys(slot);
    TRecordsBitmap bitmap;
    bitmap.SetSize(cursor_->GetPhysicalRecordCount());
    const TNode column = ColumnOf(*cursor_, field);
    cursor_->IndexCompareBitmap(bitmap, static_cast<std::uint8_t>(op), *column, partial,
                                constant);
    // Counting and marking have to agree: the count is what the rating works with, the bitmap is
    // what the filter gets. Each case that goes through this helper therefore checks both.
    EXPECT_EQ(cursor_->CountKeysForComparison(static_cast<std::uint8_t>(op), *column, partial,
                                              constant),
              bitmap.CountSetBits());
    return SetOf(bitmap);
  }

  std::vector<std::int32_t> physical_;
};

// The search takes a field, the case flag wanted and a switch that accepts either case. For Id
// both Id and IdSmall qualify and the shorter key wins; for Name in any case NameCi and NameCs
// have equal keys, so slot 1 is taken over slot 2.
TEST_F(KeyRangeCasesTest, FindIndexForFieldTakesTheShortestKeyThenTheLowerSlot) {
  struct Case {
    std::int16_t field;
    bool caseInsensitive;
    bool anyCase;
    int slot;  // -1: none
  };
  const Case cases[] = {
      {key_fields::kName, false, false, kNameCs},  // case flag must match
      {key_fields::kName, true, false, kNameCi},
      {key_fields::kName, false, true, kNameCi},  // equal keys: the lower slot
      {key_fields::kId, false, false, kId},       // shorter than Id, Small
      {key_fields::kId, true, false, kId},        // not a string: any case flag
      {key_fields::kSmall, true, false, kSmallDesc},
      {key_fields::kDay, false, true, -1},  // no index starts with it
      {key_fields::kBig, false, false, -1},
      {0, false, true, -1},
      {99, false, true, -1},
  };
  for (const Case& c : cases) {
    // Every case starts from IdSmall, which is no case's expected find. A failed search must leave
    // it selected, and a successful one must visibly move away from it.
    cursor_->SelectIndexNumber(kIdSmall);
    const bool found = cursor_->FindIndexForField(c.field, c.caseInsensitive, c.anyCase);
    EXPECT_EQ(found, c.slot >= 0) << c.field;
    EXPECT_EQ(cursor_->IndexSlot(), c.slot >= 0 ? c.slot : kIdSmall) << c.field;
  }
}

// NULL equals only NULL here, while a value differs from it. So Id <> 3 keeps the NULL row 3, and
// Id < 3 gives rows 0 and 1 without it.
TEST_F(KeyRangeCasesTest, TheIndexPathFollowsTheEvaluatorsNullRules) {
  // The cases hold raw pointers to these constants, which therefore have to outlive the table.
  const TNode null = Null();
  const TNode three = Int(3);
  const TNode empty = Text("");
  const TNode ab = Text("ab");
  struct Case {
    std::uint8_t slot;
    TExpCode op;
    std::int16_t field;
    const TExpToken* constant;
    std::set<std::int32_t> expected;
  };
  // For texts, ordering and equality part ways. Name <= NULL finds both the empty text (row 2) and
  // NULL (row 3), since they order alike, yet = NULL finds row 3 alone and = '' row 2 alone. Name
  // < 'ab' includes "AB" because capitals sort before small letters in the case-sensitive keys.
  const Case cases[] = {
      // NULL meets NULL: =, >=, <= hold; a value meets NULL: only <>.
      {kId, ocGreaterOrEqual, key_fields::kId, null.get(), Records({3})},
      {kId, ocLessOrEqual, key_fields::kId, null.get(), Records({3})},
      {kId, ocEqual, key_fields::kId, nullptr, Records({3})},
      {kId, ocGreater, key_fields::kId, null.get(), {}},
      {kId, ocLess, key_fields::kId, null.get(), {}},
      {kId, ocNotEqual, key_fields::kId, null.get(), Records({0, 1, 2, 4})},
      {kId, ocNotEqual, key_fields::kId, three.get(), Records({0, 1, 3, 4})},
      {kId, ocLess, key_fields::kId, three.get(), Records({0, 1})},
      {kIdSmall, ocGreaterOrEqual, key_fields::kId, three.get(), Records({2, 4})},
      // Texts order as stored, NULL as the empty text.
      {kNameCs, ocGreaterOrEqual, key_fields::kName, empty.get(), Records({0, 1, 2, 3, 4})},
      {kNameCs, ocLess, key_fields::kName, empty.get(), {}},
      {kNameCs, ocLess, key_fields::kName, null.get(), {}},
      {kNameCs, ocGreater, key_fields::kName, null.get(), Records({0, 1, 4})},
      {kNameCs, ocLessOrEqual, key_fields::kName, null.get(), Records({2, 3})},
      {kNameId, ocLess, key_fields::kName, ab.get(), Records({1, 2, 3})},
      {kNameCs, ocEqual, key_fields::kName, null.get(), Records({3})},
      {kNameCs, ocEqual, key_fields::kName, empty.get(), Records({2})},
      {kNameCs, ocNotEqual, key_fields::kName, ab.get(), Records({1, 2, 3, 4})},
      {kNameCs, ocNotEqual, key_fields::kName, null.get(), Records({0, 1, 2, 4})},
      // Case-insensitive keys meet every case.
      {kNameCi, ocEqual, key_fields::kName, ab.get(), Records({0, 1})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compared(c.slot, c.op, c.field, c.constant), c.expected)
        << int(c.slot) << " op " << int(c.op);
  }
  // A prefix: "a" over one character, and everything else with <>.
  const TNode a = Text("a");
  // Of "ab", "AB", "", NULL and "b" only "ab" starts with a small "a". The "<>" form is the full
  // complement among live records, so the empty text and NULL belong to it, while the
  // case-insensitive index adds "AB" to the match.
  EXPECT_EQ(Compared(kNameCs, ocEqual, key_fields::kName, a.get(), 1), Records({0}));
  EXPECT_EQ(Compared(kNameCs, ocNotEqual, key_fields::kName, a.get(), 1), Records({1, 2, 3, 4}));
  EXPECT_EQ(Compared(kNameCi, ocEqual, key_fields::kName, a.get(), 1), Records({0, 1}));
}

TEST_F(KeyRangeCasesTest, BetweenAndItsNegation) {
  const TNode one = Int(1);
  const TNode three = Int(3);
  const TNode null = Null();
  struct Case {
    std::uint8_t code;
    const TExpToken* low;
    const TExpToken* high;
    std::set<std::int32_t> expected;
  };
  // NOT BETWEEN is the exact complement over the live records. With the bounds 3 and 1 nothing is
  // between, so the negation yields all five. A single NULL bound also leaves nothing between: no
  // value satisfies the NULL side, and the NULL row fails the other side.
  const Case cases[] = {
      {pcBetween, one.get(), three.get(), Records({0, 1, 2})},
      {pcNotBetween, one.get(), three.get(), Records({3, 4})},  // NULL is not between
      {pcBetween, three.get(), one.get(), {}},
      {pcNotBetween, three.get(), one.get(), Records({0, 1, 2, 3, 4})},
      {pcBetween, null.get(), null.get(), Records({3})},
      {pcNotBetween, null.get(), null.get(), Records({0, 1, 2, 4})},
      {pcBetween, null.get(), three.get(), {}},
      {pcNotBetween, one.get(), null.get(), Records({0, 1, 2, 3, 4})},
  };
  for (const Case& c : cases) {
    // The same answers are expected from the key on Id alone and from the one on Id and Small,
    // where a bound on Id has to take in every value of Small behind it.
    for (std::uint8_t slot : {kId, kIdSmall}) {
      TIndexSelectionGuard guard(*cursor_);
      cursor_->SelectIndexForKeys(slot);
      TRecordsBitmap bitmap;
      bitmap.SetSize(cursor_->GetPhysicalRecordCount());
      const TNode column = ColumnOf(*cursor_, key_fields::kId);
      cursor_->IndexBetweenBitmap(bitmap, c.code, *column, c.low, c.high);
      EXPECT_EQ(SetOf(bitmap), c.expected) << int(c.code);
    }
  }
}

// Checks the decision alone: whether the selected index may answer a node, or the evaluator has to
// scan it. No bitmap is built.
TEST_F(KeyRangeCasesTest, WhatAnIndexAnswers) {
  TDataCursor& c = *cursor_;
  struct Case {
    std::uint8_t slot;
    TNode node;
    bool answers;
  };
  std::vector<Case> cases;
  // A Case owns its node and cannot be copied, which a braced list for the vector would require;
  // hence the cases are moved in one at a time.
  const auto add = [&](std::uint8_t slot, TNode node, bool answers) {
    cases.push_back({slot, std::move(node), answers});
  };
  // Builds a new column on every call, because the node it goes into takes ownership.
  const auto name = [&] { return ColumnOf(c, key_fields::kName); };
  add(kId, Compare(nkBinaryOperator, ocGreaterOrEqual, ColumnOf(c, key_fields::kId), Null()),
      true);
  // A constant of another type than the Integer column is refused, be it 1.5 or the text "1", and
  // so is a column that the selected index does not start with.
  add(kId, Compare(nkBinaryOperator, ocEqual, ColumnOf(c, key_fields::kId), Float(1.5)), false);
  add(kId, Compare(nkBinaryOperator, ocEqual, ColumnOf(c, key_fields::kId), Text("1")), false);
  add(kId, Compare(nkBinaryOperator, ocEqual, ColumnOf(c, key_fields::kName), Text("a")), false);
  // A Float column is left to the evaluator even with a Float constant and an index of its own.
  // The rows hold both 0.0 and -0.0, which are equal as numbers but differ in their bits.
  add(kRate, Compare(nkBinaryOperator, ocEqual, ColumnOf(c, key_fields::kRate), Float(0)), false);
  add(kNameCs, Compare(nkBinaryOperator, ocLess, name(), Text("ab")), true);
  // Name holds six characters: a constant of seven is refused, one of exactly six is answered.
  add(kNameCs, Compare(nkBinaryOperator, ocEqual, name(), Text("abcdefg")), false);  // too long
  add(kNameCs, Compare(nkBinaryOperator, ocEqual, name(), Text("abcdef")), true);
  add(kNameCi, Compare(nkBinaryOperator, ocEqual, name(), Text("ab")), false);
  add(kNameCs, Compare(nkBinaryOperator, ocEqual, CaseOf(fcUpper, name()), Text("AB")), false);
  // With UPPER the case-insensitive index answers ranges too, provided the constant is in
  // capitals. UPPER(Name) can never equal or be ordered against "ab" the way a key that ignores
  // case would be.
  add(kNameCi, Compare(nkBinaryOperator, ocLess, CaseOf(fcUpper, name()), Text("AB")), true);
  add(kNameCi, Compare(nkBinaryOperator, ocLess, CaseOf(fcUpper, name()), Text("ab")), false);
  add(kNameCi, Compare(nkBinaryOperator, ocEqual, CaseOf(fcLower, name()), Text("ab")), true);
  add(kNameCi, Compare(nkBinaryOperator, ocEqual, CaseOf(fcLower, name()), Text("AB")), false);
  // LOWER is answered for equality but not for a range. The two foldings order texts differently:
  // "_" sorts after "A" but before "a".
  add(kNameCi, Compare(nkBinaryOperator, ocLess, CaseOf(fcLower, name()), Text("ab")), false);
  {
    auto prefix = Compare(nkCompareOperator, ocEqual, name(), Text("a"));
    prefix->CompareLength = 1;
    prefix->CaseInsensitive = true;
    add(kNameCi, std::move(prefix), true);
  }
  {
    auto prefix = Compare(nkCompareOperator, ocEqual, name(), Text("a"));
    prefix->CompareLength = 1;
    prefix->CaseInsensitive = true;
    add(kNameCs, std::move(prefix), false);
  }
  {
    auto prefix = Compare(nkCompareOperator, ocEqual, name(), Text("a"));
    // A prefix length of 7 exceeds the six characters of Name, even though the constant itself is
    // short.
    prefix->CompareLength = 7;  // past the field
    add(kNameCs, std::move(prefix), false);
  }
  {
    // The first argument is the tested column and the rest are the list; a NULL in the list does
    // not keep the index from answering.
    auto in = NewExpToken(nkExtendedOperator, pcIn, "IN");
    in->AddArgument(ColumnOf(c, key_fields::kId));
    in->AddArgument(Int(1));
    in->AddArgument(Null());
    add(kId, std::move(in), true);
  }
  {
    auto in = NewExpToken(nkExtendedOperator, pcNotIn, "NOT IN");
    in->AddArgument(ColumnOf(c, key_fields::kId));
    in->AddArgument(Int(1));
    // A column among the list values changes from record to record, so there is no fixed key to
    // look up.
    in->AddArgument(ColumnOf(c, key_fields::kSmall));  // not a constant
    add(kId, std::move(in), false);
  }
  {
    // BETWEEN is a range, so over LOWER it is refused just like the "<" above.
    auto between = NewExpToken(nkExtendedOperator, pcBetween, "BETWEEN");
    between->AddArgument(CaseOf(fcLower, name()));
    between->AddArgument(Text("a"));
    between->AddArgument(Text("b"));
    add(kNameCi, std::move(between), false);
  }
  for (const Case& k : cases) {
    TIndexSelectionGuard guard(c);
    c.SelectIndexForKeys(k.slot);
    EXPECT_EQ(IndexAnswersNode(c, *k.node), k.answers) << ExpressionToSql(k.node.get());
  }
  // Natural order and the full-text index answer nothing.
  c.SelectIndexNumber(kNaturalOrderSlot);
  // The first case's node was answered under the Id index, so the refusal here comes from the
  // natural order alone.
  EXPECT_FALSE(IndexAnswersNode(c, *cases.front().node));
}

TEST_F(KeyRangeCasesTest, AnInvertedRangeCountsAndMarksNothing) {
  TDataCursor& c = *cursor_;
  c.SelectIndexNumber(kId);
  const TRangeKeys keys(c.KeyLayout());
  std::array<std::uint8_t, kKeyBufferSize> low{};
  std::array<std::uint8_t, kKeyBufferSize> high{};
  keys.FillLowestKey(low);
  keys.FillHighestKey(high);
  // The lowest and highest possible keys enclose the whole index: five keys, with none left for
  // the deleted record.
  EXPECT_EQ(c.CountKeysInRange(low.data(), high.data()), 5);
  EXPECT_EQ(c.CountKeysInRange(high.data(), low.data()), 0);
  TRecordsBitmap bitmap;
  bitmap.SetSize(c.GetPhysicalRecordCount());
  // Starting from a full bitmap shows that marking replaces the earlier contents, even when the
  // range is empty.
  bitmap.SetAll();
  c.MarkKeyRangeInBitmap(high.data(), low.data(), bitmap);
  EXPECT_EQ(bitmap.CountSetBits(), 0);
  c.MarkKeyRangeInBitmap(low.data(), high.data(), bitmap);
  EXPECT_EQ(SetOf(bitmap), Records({0, 1, 2, 3, 4}));
}

TEST_F(KeyRangeCasesTest, TheIndexIsRestoredOnEveryPath) {
  TDataCursor& c = *cursor_;
  c.SelectIndexNumber(kNaturalOrderSlot);
  // Taken before any index work and compared at the very end, to show that the work left the
  // visible records alone.
  const std::int32_t visible = c.VisibleBitmap().CountSetBits();
  // The exception leaves the scope while NameCs is selected, so only the guard's destructor can
  // bring the natural order back.
  try {
    TIndexSelectionGuard guard(c);
    c.SelectIndexForKeys(kNameCs);
    throw std::runtime_error("midway");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(c.IsNaturalOrder());
  EXPECT_EQ(c.KeyLength(), 0);

  TRecordsBitmap bitmap;
  bitmap.SetSize(c.GetPhysicalRecordCount());
  c.TextSearchBitmap(bitmap, key_fields::kWords, "fox");
  EXPECT_TRUE(c.IsNaturalOrder());
  // A field number the table lacks makes the search throw, and the selection must be intact after
  // that as well.
  EXPECT_THROW(c.TextSearchBitmap(bitmap, 99, "fox"), EKORVELEngineError);
  EXPECT_TRUE(c.IsNaturalOrder());

  c.SelectIndexNumber(kIdSmall);
  // The position counts as well as the slot: the current key has to be the same once the
  // statistics object is gone.
  const auto key = c.CurrentKey();
  {
    TCursorFilterStatistics stats(c);
    ASSERT_TRUE(stats.FindIndexForField(key_fields::kName, true, false));
    EXPECT_EQ(stats.CurrentIndex(), kNameCi);
    stats.SelectIndex(kIdSmall);
    EXPECT_EQ(c.IndexSlot(), kIdSmall);
    // Leaves SmallDesc selected on purpose. Without this line IdSmall, selected just above, would
    // still be in place at the end of the scope and the check after it would prove nothing about
    // the destructor.
    ASSERT_TRUE(stats.FindIndexForField(key_fields::kSmall, false, false));
  }
  EXPECT_EQ(c.IndexSlot(), kIdSmall);
  EXPECT_EQ(c.CurrentKey(), key);
  c.SelectIndexNumber(kNaturalOrderSlot);
  EXPECT_EQ(c.VisibleBitmap().CountSetBits(), visible);
}

// Checks the figures as the rating sees them, through the statistics object rather than the
// cursor, for a case-sensitive, a case-insensitive and an integer index in turn.
TEST_F(KeyRangeCasesTest, TheRatingsFiguresComeFromTheCursor) {
  TDataCursor& c = *cursor_;
  c.SelectIndexNumber(kNaturalOrderSlot);
  TCursorFilterStatistics stats(c);
  EXPECT_EQ(stats.PhysicalRecordCount(), c.GetPhysicalRecordCount());
  EXPECT_EQ(stats.RecordSize(), c.Table()->GetRecordSize());
  EXPECT_TRUE(stats.IsTextIndexField(key_fields::kWords));
  EXPECT_FALSE(stats.IsTextIndexField(key_fields::kName));

  ASSERT_TRUE(stats.FindIndexForField(key_fields::kName, false, false));
  EXPECT_EQ(stats.SelectedKeyLength(), c.GetIndexDef(kNameCs).KeySize);
  EXPECT_TRUE(stats.SelectedIndexCompresses());
  const TNode name = ColumnOf(c, key_fields::kName);
  const TNode ab = Text("ab");
  // One key equals "ab" here; the same question over the case-insensitive index further down
  // counts two, as "AB" joins it.
  EXPECT_EQ(stats.CountKeysForComparison(ocEqual, *name, 0, ab.get()), 1);
  EXPECT_TRUE(stats.IndexAnswers(ocLess, *name, ab.get(), 0));
  EXPECT_TRUE(stats.IndexAnswers(pcIn, *name, ab.get(), 0));

  ASSERT_TRUE(stats.FindIndexForField(key_fields::kName, true, false));
  EXPECT_FALSE(stats.SelectedIndexCompresses());
  // Over a case-insensitive index a plain column is a case-insensitive
  // prefix comparison: = and <> only.
  EXPECT_TRUE(stats.IndexAnswers(ocEqual, *name, ab.get(), 1));
  EXPECT_FALSE(stats.IndexAnswers(ocLess, *name, ab.get(), 0));
  EXPECT_FALSE(stats.IndexAnswers(pcBetween, *name, ab.get(), 0));
  const TNode lower = CaseOf(fcLower, ColumnOf(c, key_fields::kName));
  // NOT IN is made of equality tests and so works with LOWER, whereas BETWEEN needs an order and
  // does not.
  EXPECT_TRUE(stats.IndexAnswers(pcNotIn, *lower, ab.get(), 0));
  EXPECT_FALSE(stats.IndexAnswers(pcBetween, *lower, ab.get(), 0));
  EXPECT_EQ(stats.CountKeysForComparison(ocEqual, *name, 0, ab.get()), 2);

  ASSERT_TRUE(stats.FindIndexForField(key_fields::kId, false, false));
  const TNode id = ColumnOf(c, key_fields::kId);
  const TNode null = Null();
  // Only the NULL row satisfies Id >= NULL, and none satisfies Id > NULL.
  EXPECT_EQ(stats.CountKeysForComparison(ocGreaterOrEqual, *id, 0, null.get()), 1);
  EXPECT_EQ(stats.CountKeysForComparison(ocGreater, *id, 0, null.get()), 0);

  stats.SelectIndex(kNaturalOrderSlot);
  EXPECT_TRUE(c.IsNaturalOrder());
}

}  // namespace
}  // namespace korvel::testing

namespace korvel::testing {
namespace {

// Misuse is reported by an exception rather than an empty answer, for a code that is not a
// comparison as well as for a cursor without a selected index.
TEST_F(KeyRangeCasesTest, KeyWorkNeedsAnIndexAndAComparison) {
  TDataCursor& c = *cursor_;
  const TNode id = ColumnOf(c, key_fields::kId);
  const TNode one = Int(1);
  TRecordsBitmap bitmap;
  c.SelectIndexNumber(kId);
  // Neither number is a comparison code, and marking and counting both have to refuse it.
  for (std::uint8_t op : {std::uint8_t{2}, std::uint8_t{9}}) {
    EXPECT_THROW(c.IndexCompareBitmap(bitmap, op, *id, 0, one.get()), EKORVELEngineError);
    EXPECT_THROW((void)c.CountKeysForComparison(op, *id, 0, one.get()), EKORVELEngineError);
  }
  // pcIn is a valid code for other nodes, but this method accepts only the BETWEEN pair.
  EXPECT_THROW(c.IndexBetweenBitmap(bitmap, pcIn, *id, one.get(), one.get()), EKORVELEngineError);
  // An empty bitmap is sized to the record slots.
  c.IndexCompareBitmap(bitmap, ocEqual, *id, 0, one.get());
  EXPECT_EQ(bitmap.Size(), c.GetPhysicalRecordCount());
  EXPECT_EQ(SetOf(bitmap), Records({0}));
  c.SelectIndexNumber(kNaturalOrderSlot);
  EXPECT_THROW(c.IndexCompareBitmap(bitmap, ocEqual, *id, 0, one.get()), EKORVELEngineError);
  EXPECT_THROW(c.IndexBetweenBitmap(bitmap, pcBetween, *id, one.get(), one.get()),
               EKORVELEngineError);
  EXPECT_TRUE(c.IsNaturalOrder());
}

// Uses the fixture directly instead of the case table, since the locale has to be given when the
// table is created.
class KeyRangeLocaleTest : public KeyRangeFixture, public ::testing::Test {};

// With a locale set, even a plain equality on Name is left to the evaluator although a matching
// index is selected. Integer keys do not depend on the collation and are still answered.
TEST_F(KeyRangeLocaleTest, TextUnderALocaleIsScanned) {
  const auto f = Fields();
  Create({MakeFieldIndex(f, "Name", {key_fields::kName}, {false}, false),
          MakeFieldIndex(f, "Id", {key_fields::kId}, {false}, false)},
         1033);
  Add({1, "ab", {}, {}, {}, "", {}});
  TDataCursor& c = *cursor_;
  const auto compare = [&](std::int16_t field, TNode constant) {
    return Compare(nkBinaryOperator, ocEqual, ColumnOf(c, field), std::move(constant));
  };
  // Slots again follow the list given to Create: 1 is Name, 2 is Id.
  c.SelectIndexNumber(1);
  EXPECT_FALSE(IndexAnswersNode(c, *compare(key_fields::kName, Text("ab"))));
  c.SelectIndexNumber(2);
  EXPECT_TRUE(IndexAnswersNode(c, *compare(key_fields::kId, Int(1))));
}

}  // namespace
}  // namespace korvel::testing
