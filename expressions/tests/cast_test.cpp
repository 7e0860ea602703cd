// The typed copy: CAST cases, NULLs, BLOBs, booleans, and long texts through
// CAST, IF and COALESCE (under the address sanitizer nothing is read or
// written past a buffer).

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "expressions/cast_and_custom.h"
#include "expressions/tests/eval_fixture.h"

namespace korvel {
namespace {

using eval_test::ContextOf;
using eval_test::TTestRecord;
using eval_test::VerifiedFilter;

// Builds the target of a cast: a node that carries the wanted type, subtype, scale and size but no
// operand. The tests hand the source to EvalCast separately, and also use this helper for typed
// sources such as integers and BLOBs.
TExpTokenPtr Typed(TDataType type, std::int32_t size, std::uint8_t subtype = 0,
                   std::uint8_t scale = 0) {
  auto node = NewExpToken(nkFunctionName, fcCast, "CAST");
  node->DataType = type;
  node->SubType = subtype;
  node->Scale = scale;
  node->SetSize(size);
  return node;
}

TExpTokenPtr Text(const std::string& text) {
  auto node = NewExpToken(nkConstantValue, 0, "'" + text + "'");
  node->SetStringValue(text);
  return node;
}

// Reads up to the first zero but no further than DataSize(), so a value that lacks its terminator
// shows up as a wrong text and not as a read past the value.
std::string TextOf(const TExpToken& node) {
  const auto size = static_cast<std::size_t>(node.DataSize());
  const auto* bytes = reinterpret_cast<const char*>(node.Value());
  return std::string(bytes, strnlen(bytes, size));
}

// Fills a node's value with garbage, so a test sees what a cast leaves.
void Dirty(TExpToken& node) {
  // Covers the whole capacity, not just the current size, so bytes that a cast exposes by changing
  // the size are garbage too unless it wrote them.
  std::memset(node.Value(), 'Z', static_cast<std::size_t>(node.ValueCapacity()));
  node.IsNull = false;
}

TEST(EvalCast, TextCases) {
  struct TCase {
    std::string Source;
    TDataType Type;
    // For a string target the size includes the terminating zero: size 11 keeps ten letters, so
    // the twenty-letter source is cut to "abcdefghij", while size 21 holds it whole.
    std::int32_t Size;
    bool IsNull;
    std::string Text;       // string targets
    std::int64_t Integer;   // integer targets
  };
  const std::string twenty = "abcdefghijklmnopqrst";
  const std::string long600(600, 'q');
  const TCase cases[] = {
      {twenty, dtString, 11, false, "abcdefghij", 0},
      {twenty, dtString, 21, false, twenty, 0},
      {twenty, dtString, 40, false, twenty, 0},
      {"123", dtInteger, 4, false, "", 123},
      {"abc", dtInteger, 4, true, "", 0},
      {" 7 ", dtSmallInt, 2, false, "", 7},
      {long600, dtString, 601, false, long600, 0},
      {long600, dtString, 700, false, long600, 0},
      {long600, dtString, 101, false, long600.substr(0, 100), 0},
      {long600, dtInteger, 4, true, "", 0},
      {std::string(600, '1'), dtFloat, 8, true, "", 0},  // beyond any double
  };
  for (const TCase& c : cases) {
    auto source = Text(c.Source);
    auto target = Typed(c.Type, c.Size);
    // Without this a fresh node's own contents could pass for the cast's result, and the zero
    // checks below would prove little.
    Dirty(*target);
    EvalCast(*target, *source);
    EXPECT_EQ(target->IsNull, c.IsNull) << c.Source.size() << " -> " << int(c.Type);
    if (c.Type == dtString) {
      EXPECT_EQ(TextOf(*target), c.Text);
      // The last byte must be zero even where the text was cut to fill the target.
      EXPECT_EQ(target->Value()[c.Size - 1], 0);
      // Nothing of the garbage stays inside the target's size.
      for (std::int32_t i = static_cast<std::int32_t>(c.Text.size()); i < c.Size; ++i) {
        ASSERT_EQ(target->Value()[i], 0) << i;
      }
    } else if (c.Type == dtInteger) {
      // In the NULL cases the expected integer is 0, so this also demands that a failed conversion
      // leaves a zeroed value behind the NULL flag.
      EXPECT_EQ(LoadNative<std::int32_t>(target->Value()), c.Integer);
    } else if (c.Type == dtSmallInt) {
      EXPECT_EQ(LoadNative<std::int16_t>(target->Value()), c.Integer);
    }
    // A cast to these fixed-size types and strings keeps the target's declared size, even for a
    // shorter text or a NULL.
    EXPECT_EQ(target->DataSize(), c.Size);
  }
}

TEST(EvalCast, NullSourceGivesZeroedNull) {
  for (TDataType type : {dtInteger, dtString, dtFloat, dtBcd, dtDate, dtBlob}) {
    auto source = Typed(dtInteger, 4);
    source->IsNull = true;
    // Strings and BCD values get sizes of their own; the remaining types share 8 bytes, which for
    // an integer is more than its value needs.
    auto target = Typed(type, type == dtString ? 20 : type == dtBcd ? 34 : 8);
    Dirty(*target);
    EvalCast(*target, *source);
    EXPECT_TRUE(target->IsNull) << int(type);
    if (type == dtBlob) {
      // A NULL BLOB shrinks from the 8 bytes given above to a single one, so the loop below checks
      // just that byte.
      EXPECT_EQ(target->DataSize(), 1);
    }
    for (std::int32_t i = 0; i < target->DataSize(); ++i) ASSERT_EQ(target->Value()[i], 0);
  }
  // The untyped NULL literal too.
  auto untyped = NewExpToken(nkConstantValue, 0, "NULL");
  // This source has no type set by the test, unlike the typed NULLs above, yet the integer target
  // must still end up NULL and zero.
  auto target = Typed(dtInteger, 4);
  Dirty(*target);
  EvalCast(*target, *untyped);
  EXPECT_TRUE(target->IsNull);
  EXPECT_EQ(LoadNative<std::int32_t>(target->Value()), 0);
}

TEST(EvalCast, NumbersAndBooleans) {
  auto five = Typed(dtInteger, 4);
  five->SetIntegerValue(5);
  auto text = Typed(dtString, 11);
  EvalCast(*text, *five);
  EXPECT_EQ(TextOf(*text), "5");

  auto largeTarget = Typed(dtLargeInt, 8);
  EvalCast(*largeTarget, *five);
  EXPECT_EQ(LoadNative<std::int64_t>(largeTarget->Value()), 5);

  // A boolean source holding 5 reaches a boolean target as 1.
  auto truthy = Typed(dtBoolean, 2);
  // The raw 5 is stored directly, to get a boolean whose bytes are neither 0 nor 1.
  StoreNative<std::int16_t>(truthy->Value(), 5);
  auto boolean = Typed(dtBoolean, 2);
  EvalCast(*boolean, *truthy);
  EXPECT_FALSE(boolean->IsNull);
  EXPECT_EQ(LoadNative<std::int16_t>(boolean->Value()), 1);

  // A failed conversion to a boolean still leaves 0 or 1.
  auto word = Text("maybe");
  // The target still holds 1 from the cast above. Dirtying it makes sure that the 0 expected below
  // was written by the failed cast.
  Dirty(*boolean);
  EvalCast(*boolean, *word);
  EXPECT_TRUE(boolean->IsNull);
  EXPECT_EQ(LoadNative<std::int16_t>(boolean->Value()), 0);

  auto bcd = Typed(dtBcd, 34, 0, 2);
  auto price = Text("12.34");
  EvalCast(*bcd, *price);
  ASSERT_FALSE(bcd->IsNull);
  std::int64_t currency = 0;
  ASSERT_TRUE(TryBcdToCurrency(LoadBcd(bcd->Value()), currency));
  // A currency counts ten-thousandths, so 12.34 is 123400.
  EXPECT_EQ(currency, 123400);
}

TEST(EvalCast, Blobs) {
  auto memo = Typed(dtBlob, 0, sbtMemo);
  // Twelve bytes are the eleven letters plus the literal's own zero.
  memo->SetValueBytes("hello world", 12);

  // Six bytes hold five letters and the zero, so "hello world" must be cut to "hello".
  auto shortText = Typed(dtString, 6);
  Dirty(*shortText);
  EvalCast(*shortText, *memo);
  EXPECT_EQ(TextOf(*shortText), "hello");
  EXPECT_EQ(shortText->Value()[5], 0);

  auto longText = Typed(dtString, 40);
  Dirty(*longText);
  EvalCast(*longText, *memo);
  EXPECT_EQ(TextOf(*longText), "hello world");
  for (int i = 11; i < 40; ++i) ASSERT_EQ(longText->Value()[i], 0) << i;

  // A binary BLOB without any zero still reads as a terminated text.
  auto binary = Typed(dtBlob, 0, sbtBinary);
  // Six bytes leave out the literal's zero, so the cast has to supply the terminator itself.
  binary->SetValueBytes("abcdef", 6);
  auto cut = Typed(dtString, 10);
  Dirty(*cut);
  EvalCast(*cut, *binary);
  EXPECT_EQ(TextOf(*cut), "abcdef");

  // The BLOB target starts at one byte and must grow to the source's 700 letters plus a zero,
  // unlike the string targets above, which cut the text.
  auto blobTarget = Typed(dtBlob, 1, sbtMemo);
  auto source = Text(std::string(700, 'm'));
  EvalCast(*blobTarget, *source);
  EXPECT_FALSE(blobTarget->IsNull);
  EXPECT_EQ(blobTarget->DataSize(), 701);
  EXPECT_EQ(TextOf(*blobTarget), std::string(700, 'm'));
}

TEST(EvalCast, LongTextsThroughCastIfAndCoalesce) {
  const std::string long600(600, 'L');
  struct TCase {
    std::string Expression;
    std::string Expected;
  };
  const TCase cases[] = {
      {"CAST('" + long600 + "' AS VARCHAR(20))", std::string(20, 'L')},
      {"IF(Qty > 1 THEN '" + long600 + "' ELSE 'b')", long600},
      {"IF(Qty < 1 THEN '" + long600 + "' ELSE 'b')", "b"},
      {"COALESCE(Name, '" + long600 + "')", long600},
      {"COALESCE('" + long600 + "', Name)", long600},
      {"IFNULL(Name THEN '" + long600 + "' ELSE 'x')", long600},
      {"CASE WHEN Qty > 1 THEN '" + long600 + "' ELSE Name END", long600},
  };
  for (const TCase& c : cases) {
    // The comparison with 'b' makes the tested expression the left operand of a filter, so one
    // evaluation yields both its text and a verdict on it.
    auto tree = VerifiedFilter("(" + c.Expression + ") = 'b'");
    ASSERT_TRUE(tree) << c.Expression;
    TTestRecord record;
    // Qty 5 and a NULL Name decide the branches: Qty > 1 takes the long text, Qty < 1 takes 'b',
    // and COALESCE and IFNULL have to pass over Name.
    record.Set<std::int32_t>("Qty", 5);
    record.SetNull("Name");
    EvaluateExpression(*tree, ContextOf(record));
    // Evaluation leaves each operand's value in its own node, so the text can be read from the
    // left child afterwards.
    const TExpToken& value = *tree->Left();
    EXPECT_FALSE(value.IsNull) << c.Expression;
    EXPECT_EQ(TextOf(value), c.Expected) << c.Expression;
    // The comparison must have seen the same text: it holds only for the case that yields "b".
    EXPECT_EQ(LoadNative<std::int16_t>(tree->Value()) != 0, c.Expected == "b") << c.Expression;
  }
}

}  // namespace
}  // namespace korvel
