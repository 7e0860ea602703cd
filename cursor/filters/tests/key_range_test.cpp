// Key ranges against the evaluator: for random tables, indexes and
// comparisons, whenever the index answers a comparison its records are
// exactly the live records for which the evaluator finds it true, and the
// key count equals the number of those records.

#include <gtest/gtest.h>

#include <random>

#include "cursor/filters/index_answers.h"
#include "cursor/filters/key_range.h"
#include "cursor/filters/tests/key_range_fixture.h"
#include "expressions/evaluator.h"
#include "foundation/native_value.h"

namespace korvel::testing {
namespace {

using TNode = std::unique_ptr<TExpToken>;

// Fills in by hand the number, type and subtype that tie the node to the field, because these
// trees are built directly and no parser looks the name up.
TNode Column(const FieldDescriptor& field) {
  auto node = NewExpToken(nkColumnName, 0, field.Name);
  node->ColumnName = field.Name;
  node->FieldNumber = field.Number;
  node->DataType = field.DataType;
  node->SubType = field.SubType;
  return node;
}

TNode CaseOf(TExpCode function, TNode column) {
  auto node = NewExpToken(nkFunctionName, function, function == fcUpper ? "UPPER" : "LOWER");
  node->DataType = dtString;
  node->AddArgument(std::move(column));
  return node;
}

// Type 0 stands for an untyped NULL and gets no value bytes. A typed NULL gets eight bytes
// whatever its type, and IsNull alone marks it as having no value.
TNode NullConstant(TDataType type) {
  auto node = NewExpToken(nkConstantValue, 0, "NULL");
  node->DataType = type;
  node->IsNull = true;
  node->SetSize(type == 0 ? 0 : 8);
  return node;
}

// The type picks the width of the stored value: two bytes for a small integer, the 64-bit setter
// for a large one, four bytes for the rest. Dates share the four-byte branch, so the type is
// assigned after the value and tells a date from an integer.
TNode IntConstant(TDataType type, std::int64_t v) {
  auto node = NewExpToken(nkConstantValue, 0, std::to_string(v));
  switch (type) {
    case dtSmallInt: {
      const auto s = static_cast<std::int16_t>(v);
      node->SetValueBytes(&s, 2);
      break;
    }
    case dtLargeInt:
      node->SetLargeIntValue(v);
      break;
    default: {
      const auto i = static_cast<std::int32_t>(v);
      node->SetValueBytes(&i, 4);
    }
  }
  node->DataType = type;
  node->IsNull = false;
  return node;
}

TNode TextConstant(const std::string& text) {
  auto node = NewExpToken(nkConstantValue, 0, text);
  node->SetStringValue(text);
  return node;
}

// Takes ownership of both operands. Serves plain comparisons and prefix comparisons alike; the
// kind tells them apart.
TNode Binary(TExpNodeKind kind, TExpCode op, TNode left, TNode right) {
  auto node = NewExpToken(kind, op, "op");
  node->SetLeft(std::move(left));
  node->SetRight(std::move(right));
  return node;
}

// Each parameter is a seed for one random table with its indexes and conditions. Expected
// evaluates a condition on every image the fixture holds, IndexPath answers the same condition
// through the selected index, and the test compares the two sets of record numbers.
class KeyRangeModelTest : public KeyRangeFixture, public ::testing::TestWithParam<int> {
 protected:
  std::mt19937 rng_{static_cast<std::uint32_t>(GetParam())};

  // Gives 0 to n - 1, so n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }

  // Three letters in both cases, an underscore and a length that may be zero make duplicates,
  // shared prefixes and texts differing only in case frequent. Pick(6) stops short of the array's
  // closing zero.
  std::string RandomText(int maxLength) {
    static const char kAlphabet[] = "aAbB_z";
    std::string s;
    const int length = Pick(maxLength + 1);
    for (int i = 0; i < length; ++i) s += kAlphabet[Pick(6)];
    return s;
  }

  // Each field is left unset now and then, and the values come from narrow ranges so that many
  // records share a key.
  TKeyRow RandomRow() {
    TKeyRow row;
    if (!Chance(12)) row.Id = Pick(20) - 5;
    if (!Chance(15)) row.Name = RandomText(Chance(10) ? 6 : 3);
    if (!Chance(12)) row.Day = 738000 + Pick(12);
    if (!Chance(12)) row.Small = static_cast<std::int16_t>(Pick(9) - 4);
    // Multiples of 2^33 from -3 to 3, so the low 32 bits are always zero. A comparison that
    // dropped the high half would take 8589934592 and 0 for equal.
    if (!Chance(12)) row.Big = (static_cast<std::int64_t>(Pick(7)) - 3) << 33;
    if (!Chance(12)) row.Rate = Pick(5) - 2.0;
    return row;
  }

  // A second key is drawn 40 times in 100 but dropped when it repeats the first, so about one
  // index in three has two keys. Each key gets its own direction.
  IndexDescriptor RandomIndex(int i) {
    static const std::int16_t kKeyable[] = {key_fields::kId, key_fields::kName, key_fields::kDay,
                                            key_fields::kSmall, key_fields::kBig,
                                            key_fields::kRate};
    std::vector<std::int16_t> keys{kKeyable[Pick(6)]};
    if (Chance(40)) {
      const std::int16_t second = kKeyable[Pick(6)];
      if (second != keys[0]) keys.push_back(second);
    }
    std::vector<bool> descending;
    for (std::size_t k = 0; k < keys.size(); ++k) descending.push_back(Chance(35));
    return MakeFieldIndex(Fields(), "I" + std::to_string(i), keys, descending, false,
                          static_cast<std::uint8_t>(Pick(4)), Chance(50));
  }

  // A constant for a comparison with the field: mostly of its own type,
  // sometimes NULL (typed or not) or of another type.
  TNode RandomConstant(const FieldDescriptor& field) {
    if (Chance(12)) return NullConstant(Chance(50) ? 0 : field.DataType);
    if (field.DataType == field_type::kString) {
      if (Chance(5)) return IntConstant(dtInteger, 1);
      // Seven letters is longer than any text RandomRow stores, which has at most six.
      return TextConstant(Chance(5) ? std::string(7, 'a') : RandomText(Chance(10) ? 6 : 3));
    }
    if (Chance(5)) return TextConstant("1");
    // The whole-number ranges reach one step past the stored values on both sides. Ids run from -5
    // to 14 and their constants from -6 to 15, so some comparisons match no stored value and
    // others match them all.
    switch (field.DataType) {
      case field_type::kInteger:
        return IntConstant(Chance(10) ? dtSmallInt : dtInteger, Pick(22) - 6);
      case field_type::kDate:
        return IntConstant(dtDate, 737999 + Pick(14));
      case field_type::kSmallInt:
        return IntConstant(dtSmallInt, Pick(11) - 5);
      case field_type::kLargeInt:
        return IntConstant(dtLargeInt, (static_cast<std::int64_t>(Pick(9)) - 4) << 33);
      default: {
        auto node = NewExpToken(nkConstantValue, 0, "1.0");
        node->SetFloatValue(Pick(5) - 2.0);
        return node;
      }
    }
  }

  // The live records for which the evaluator finds the condition true.
  std::set<std::int32_t> Expected(TExpToken& condition) {
    std::set<std::int32_t> out;
    for (auto& [n, image] : images_) {
      TEvaluationContext context;
      context.Record = image.data();
      context.Owner = cursor_.get();
      context.ColumnReader = &TDataCursor::ComputedFieldValue;
      context.Locale = static_cast<std::uint32_t>(cursor_->GetTableLocale());
      EvaluateExpression(condition, context);
      if (ConditionHolds(condition)) out.insert(n);
    }
    return out;
  }

  // The size comes first, since SetAll can only fill bits that exist.
  TRecordsBitmap Sized() {
    TRecordsBitmap bitmap;
    bitmap.SetSize(cursor_->GetPhysicalRecordCount());
    // Stale bits must not survive: the result replaces them.
    bitmap.SetAll();
    return bitmap;
  }

  // The index path of BuildBitmap for the node, as the filter runs it.
  std::set<std::int32_t> IndexPath(const TExpToken& node) {
    TRecordsBitmap bitmap = Sized();
    if (node.Kind == nkExtendedOperator) {
      const TExpToken& value = *node.GetArgument(0);
      TExpCode caseFunction = 0;
      const TExpToken& column = *ComparisonColumn(&value, caseFunction);
      if (node.Code == pcBetween || node.Code == pcNotBetween) {
        cursor_->IndexBetweenBitmap(bitmap, static_cast<std::uint8_t>(node.Code), column,
                                    node.GetArgument(1), node.GetArgument(2));
        return SetOf(bitmap);
      }
      const bool in = node.Code == pcIn;
      if (in) {
        std::vector<const TExpToken*> values;
        for (int i = 1; i < node.ArgumentCount(); ++i) values.push_back(node.GetArgument(i));
        // No column is passed here: the list is looked up in whichever index the caller selected.
        TFilterKeyRanges(*cursor_).IndexInListBitmap(bitmap, values);
        return SetOf(bitmap);
      }
      // NOT IN is answered as one <> per item, joined by intersection. For values 1, 2 and 3 and
      // the list (1, 2), <> 1 leaves 2 and 3, <> 2 leaves 1 and 3, and only 3 is in both.
      for (int i = 1; i < node.ArgumentCount(); ++i) {
        TRecordsBitmap part = Sized();
        cursor_->IndexCompareBitmap(part, in ? ocEqual : ocNotEqual, column, 0,
                                    node.GetArgument(i));
        if (i == 1) {
          bitmap.Assign(part);
        } else if (in) {
          bitmap.UnionWith(part);
        } else {
          bitmap.IntersectWith(part);
        }
      }
      return SetOf(bitmap);
    }
    TExpCode caseFunction = 0;
    const TExpToken& column = *ComparisonColumn(node.Left(), caseFunction);
    // Only a prefix comparison carries a length; 0 asks for the whole value to be compared.
    const std::int32_t partial = node.Kind == nkCompareOperator ? node.CompareLength : 0;
    cursor_->IndexCompareBitmap(bitmap, static_cast<std::uint8_t>(node.Code), column, partial,
                                node.Right());
    const std::int32_t count = cursor_->CountKeysForComparison(
        static_cast<std::uint8_t>(node.Code), column, partial, node.Right());
    // The key count is checked for plain and prefix comparisons only, as the list and BETWEEN
    // forms have returned above.
    EXPECT_EQ(count, bitmap.CountSetBits()) << ExpressionToSql(&node);
    return SetOf(bitmap);
  }

  // Of ten shapes, a field that is not text gets five plain comparisons, three lists and two
  // BETWEENs. A text field gives up shapes 0, 1 and 5 to prefix comparisons, leaving three plain
  // ones and two lists.
  TNode RandomCondition(const FieldDescriptor& field, bool caseInsensitiveIndex) {
    const bool isString = field.DataType == field_type::kString;
    const auto side = [&]() -> TNode {
      // UPPER and LOWER are tried only when the index ignores case.
      if (isString && caseInsensitiveIndex && Chance(50))
        return CaseOf(Chance(50) ? fcUpper : fcLower, Column(field));
      return Column(field);
    };
    const int shape = Pick(10);
    if (shape < 5 && !(isString && shape < 2)) {
      // Relies on the six comparison codes being consecutive from ocEqual.
      const auto op = static_cast<TExpCode>(ocEqual + Pick(6));
      return Binary(nkBinaryOperator, op, side(), RandomConstant(field));
    }
    if ((shape == 5 || shape < 2) && isString) {
      // A prefix comparison, case-insensitive or not.
      auto node = Binary(nkCompareOperator, Chance(50) ? ocEqual : ocNotEqual, side(),
                         Chance(10) ? NullConstant(dtString) : TextConstant(RandomText(3)));
      // The length runs from 1 to 4 and the text from 0 to 3 letters, so the prefix may be longer
      // than the constant.
      node->CompareLength = 1 + Pick(4);
      node->CaseInsensitive = Chance(50);
      return node;
    }
    if (shape <= 7) {
      auto node = NewExpToken(nkExtendedOperator, Chance(50) ? pcIn : pcNotIn, "IN");
      node->AddArgument(side());
      const int items = 1 + Pick(5);
      for (int i = 0; i < items; ++i) node->AddArgument(RandomConstant(field));
      return node;
    }
    auto node = NewExpToken(nkExtendedOperator, Chance(50) ? pcBetween : pcNotBetween, "BETWEEN");
    node->AddArgument(side());
    // The bounds are drawn independently, so the lower may exceed the upper and either may be
    // NULL.
    node->AddArgument(RandomConstant(field));
    node->AddArgument(RandomConstant(field));
    return node;
  }
};

TEST_P(KeyRangeModelTest, IndexAnswersEqualTheEvaluator) {
  std::vector<IndexDescriptor> indexes;
  const int indexCount = 3 + Pick(3);
  for (int i = 0; i < indexCount; ++i) indexes.push_back(RandomIndex(i));
  Create(indexes);
  const int rows = 60 + Pick(120);
  for (int i = 0; i < rows; ++i) {
    Add(RandomRow());
    // Deletes are mixed in with the adds, so the index keys shrink as well as grow while the table
    // is built.
    if (Chance(20) && !images_.empty()) {
      auto it = images_.begin();
      std::advance(it, Pick(static_cast<int>(images_.size())));
      Remove(it->first);
    }
  }
  const std::uint8_t before = cursor_->IndexSlot();
  for (std::uint8_t slot = 1; slot <= cursor_->GetSecondaryIndexCount(); ++slot) {
    const IndexDescriptor& index = cursor_->GetIndexDef(slot);
    // Conditions always test the leading key field; a second key only changes how equal leading
    // keys are ordered.
    const FieldDescriptor field = cursor_->TableFieldDefByNumber(index.FieldNumbers[0]);
    for (int round = 0; round < 60; ++round) {
      TNode node = RandomCondition(field, index.CaseInsensitive);
      // The guard must exist before the index is selected, so that it can put back the earlier one
      // at the end of the round, also when the round is skipped.
      TIndexSelectionGuard guard(*cursor_);
      cursor_->SelectIndexForKeys(slot);
      // A refusal is no failure: only conditions the index agrees to answer are compared.
      if (!IndexAnswersNode(*cursor_, *node)) continue;
      const std::set<std::int32_t> expected = Expected(*node);
      EXPECT_EQ(IndexPath(*node), expected)
          << "slot " << int(slot) << " descending " << int(index.FieldDescending[0]) << " ci "
          << index.CaseInsensitive << ": " << ExpressionToSql(node.get());
    }
  }
  // Every round must have restored the index that was current before the loop.
  EXPECT_EQ(cursor_->IndexSlot(), before);
}

// The end of the range is excluded, so the seeds are 1 to 12.
INSTANTIATE_TEST_SUITE_P(Seeds, KeyRangeModelTest, ::testing::Range(1, 13));

}  // namespace
}  // namespace korvel::testing
