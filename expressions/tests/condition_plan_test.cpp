// TConditionPlan against the tree it was built from and against a plain
// loop: random filters over every fixed-size column type, texts, NULLs,
// AND / OR / NOT, on records laid out as a cursor holds them (a has-value
// byte, then the stored bytes), before and after the fields move.

#include "expressions/condition_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "expressions/prepare.h"
#include "expressions/tests/eval_fixture.h"
#include "foundation/locale_collation.h"
#include "foundation/native_value.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using verifier_test::Columns;
using verifier_test::FindColumn;

// Bytes ahead of the first column. They belong to no field and keep the stale fill that Record()
// writes.
constexpr std::int32_t kPrefix = 25;
// 2024-01-02 as a day number; the same day in milliseconds.
constexpr std::int32_t kBaseDay = 738887;
// Adding 37800000 to this gives 10:30 on the same day, since 10.5 hours of 3600000 milliseconds
// make 37800000.
constexpr double kBaseStamp = kBaseDay * 86400000.0;

// Where each column of Columns() lies in a record buffer.
struct TLayout {
  // Indexed by the column's place in Columns(), whatever the order in the record. Each offset
  // points at the has-value byte; the stored bytes begin one further on.
  std::vector<std::int32_t> Offsets;
  std::int32_t RecordSize = 0;

  // Columns in the given order (indexes into Columns()), with `gap` unused
  // bytes before each.
  static TLayout Of(const std::vector<std::size_t>& order, std::int32_t gap) {
    TLayout layout;
    layout.Offsets.assign(Columns().size(), 0);
    std::int32_t at = kPrefix;
    for (const std::size_t i : order) {
      // With a gap of 3 the first column's has-value byte lands at 28 and its value at 29. The
      // next column then follows after 1 + Size bytes and another gap.
      at += gap;
      layout.Offsets[i] = at;
      at += 1 + Columns()[i].Size;
    }
    // Rounds the end up to a multiple of 8: an end at 41 gives a record of 48 bytes, and an end at
    // 48 stays.
    layout.RecordSize = (at + 7) / 8 * 8;
    return layout;
  }
};

// The layout the reader and the locator see now (a restructure replaces it).
const TLayout* gLayout = nullptr;

bool IsBlob(const verifier_test::TColumnSpec& shape) { return shape.Type == dtBlob; }

// The cursor's reader over a record buffer: a text up to its first zero
// (NULL: empty), any other field its stored bytes (NULL: zeros).
void ReadColumn(TExpressionOwner* /*owner*/, void* record, TExpToken& column) {
  // Field numbers count from 1, the layout's indexes from 0. The lookup through at() below throws
  // on a number outside the columns.
  const auto index = static_cast<std::size_t>(column.FieldNumber - 1);
  const auto& shape = Columns().at(index);
  const auto* field = static_cast<const std::uint8_t*>(record) + gLayout->Offsets[index];
  column.IsNull = field[0] == 0;
  const auto size = static_cast<std::size_t>(shape.Size);
  if (shape.Type == dtString) {
    // A text may fill its field with no zero after it, so the search for its end stops at the
    // field's size.
    const std::size_t length =
        column.IsNull ? 0 : strnlen(reinterpret_cast<const char*>(field + 1), size);
    // The size is set before the copy because the value needs room for the text and the zero added
    // after it.
    column.SetSize(static_cast<std::int32_t>(length) + 1);
    std::memcpy(column.Value(), field + 1, length);
    column.Value()[length] = 0;
    return;
  }
  column.SetSize(shape.Size);
  if (column.IsNull) {
    std::memset(column.Value(), 0, size);
  } else {
    std::memcpy(column.Value(), field + 1, size);
  }
}

// Tells a plan where a column lies. False for an unknown field number or a BLOB means there is no
// place to read, and the comparison stays with the tree. Booleans are located like other columns,
// so leaving them to the tree is the plan's own choice.
bool LocateColumn(const void* data, const TExpToken& column, TColumnPlace& place) {
  // The layout comes from the data pointer and not from gLayout, so Matches() can be asked about a
  // layout other than the one used to build the plan.
  const auto* layout = static_cast<const TLayout*>(data);
  if (column.FieldNumber < 1 || static_cast<std::size_t>(column.FieldNumber) > Columns().size())
    return false;
  const auto index = static_cast<std::size_t>(column.FieldNumber - 1);
  const auto& shape = Columns()[index];
  if (IsBlob(shape)) return false;
  place.Offset = layout->Offsets[index];
  place.StoredSize = shape.Size;
  place.Text = shape.Type == dtString;
  return true;
}

// One record's values, kept apart from any layout.
struct TValues {
  std::vector<std::vector<std::uint8_t>> Bytes;
  std::vector<bool> Null;

  // Every column starts NULL with zeroed bytes of its full size, so a test sets just the columns
  // it needs and the rest read as NULL.
  TValues() : Bytes(Columns().size()), Null(Columns().size(), true) {
    for (std::size_t i = 0; i < Columns().size(); ++i)
      Bytes[i].assign(static_cast<std::size_t>(Columns()[i].Size), 0);
  }
  // The index is the distance from the start of Columns(), so the name has to be one of its
  // columns; a miss is not caught here.
  std::size_t Index(const char* name) const {
    return static_cast<std::size_t>(FindColumn(name) - Columns().data());
  }
  template <class T>
  void Set(const char* name, T value) {
    // T has to be the column's stored type, for instance std::int16_t for Si. Nothing checks it,
    // and a wider type would write past the column's bytes.
    const std::size_t i = Index(name);
    StoreNative(Bytes[i].data(), value);
    Null[i] = false;
  }
  void SetText(const char* name, const std::string& text) {
    const std::size_t i = Index(name);
    // Clearing first keeps the tail of a longer earlier text from showing behind a shorter new
    // one. The text must fit the column, as the copy is not bounded.
    std::fill(Bytes[i].begin(), Bytes[i].end(), 0);
    std::memcpy(Bytes[i].data(), text.data(), text.size());
    Null[i] = false;
  }
  void SetNull(const char* name) {
    const std::size_t i = Index(name);
    // The bytes go to zero together with the flag, so Number() gives 0 and Text() an empty string
    // for a NULL column.
    std::fill(Bytes[i].begin(), Bytes[i].end(), 0);
    Null[i] = true;
  }
  std::vector<std::uint8_t> Record(const TLayout& layout) const {
    // Stale bytes around the fields: nothing may read them.
    std::vector<std::uint8_t> record(static_cast<std::size_t>(layout.RecordSize), 0xA5);
    for (std::size_t i = 0; i < Columns().size(); ++i) {
      std::uint8_t* field = record.data() + layout.Offsets[i];
      // The has-value byte is 0 for NULL and 1 otherwise, which is what ReadColumn tests.
      field[0] = Null[i] ? 0 : 1;
      std::memcpy(field + 1, Bytes[i].data(), Bytes[i].size());
    }
    return record;
  }
  // The value of a numeric column, exact for every int64 and double.
  long double Number(const char* name) const {
    const std::size_t i = Index(name);
    const std::uint8_t* v = Bytes[i].data();
    switch (Columns()[i].Type) {
      case dtSmallInt:
      case dtBoolean:
        return LoadNative<std::int16_t>(v);
      case dtWord:
        return LoadNative<std::uint16_t>(v);
      case dtLargeInt:
        return static_cast<long double>(LoadNative<std::int64_t>(v));
      case dtFloat:
      case dtTimestamp:
        return LoadNative<double>(v);
      default:
        // Dates, times and plain integers share this four-byte read. Text and BLOB columns must
        // not be asked for a number.
        return LoadNative<std::int32_t>(v);
    }
  }
  std::string Text(const char* name) const {
    const std::size_t i = Index(name);
    return std::string(reinterpret_cast<const char*>(Bytes[i].data()),
                       strnlen(reinterpret_cast<const char*>(Bytes[i].data()), Bytes[i].size()));
  }
  bool IsNull(const char* name) const { return Null[Index(name)]; }
};

using TReference = std::function<bool(const TValues&)>;

// The engine's comparison of a value with a constant: NULL against NULL
// satisfies =, >= and <=; NULL against a value only <>.
bool Compare(const std::string& op, bool leftNull, bool rightNull, long double a, long double b) {
  // NULLs are settled before the numbers are looked at, so the value passed along with a NULL does
  // not matter.
  if (leftNull || rightNull) {
    if (leftNull && rightNull) return op == "=" || op == ">=" || op == "<=";
    return op == "<>";
  }
  if (op == "=") return a == b;
  // A NaN in Ratio equals nothing, so <> holds for it while the five other operators fail.
  if (op == "<>") return !(a == b);
  if (op == "<") return a < b;
  if (op == ">") return a > b;
  if (op == "<=") return a <= b;
  return a >= b;
}

// A filter's SQL text paired with a plain function that gives the same verdict straight from the
// values. The tests treat Holds as the expected answer for the tree and the plan.
struct TCondition {
  std::string Text;
  TReference Holds;
};

// Builds random filters and the records to try them on. Both draw from one engine, so an added or
// removed draw changes the filters and records that follow it for the same seed.
class TGenerator {
 public:
  explicit TGenerator(std::uint32_t seed) : random_(seed) {}

  TCondition Condition(int depth) {
    // Depth 0 allows only the four comparison choices; above that, half of the eight choices
    // combine conditions. Starting at depth 3, a filter has at most 2 x 2 x 2 = 8 comparisons.
    switch (depth <= 0 ? Pick(0, 3) : Pick(0, 7)) {
      case 0:
      case 1:
        return NumberComparison();
      case 2:
        return MomentComparison();
      case 3:
        return Pick(0, 2) == 0 ? BooleanTest() : TextComparison();
      case 4: {
        TCondition a = Condition(depth - 1);
        TCondition b = Condition(depth - 1);
        // The parentheses give the SQL the same grouping as the function. The parts are captured
        // by value because a and b end with this block.
        return {"(" + a.Text + " AND " + b.Text + ")",
                [a, b](const TValues& v) { return a.Holds(v) && b.Holds(v); }};
      }
      case 5:
      case 6: {
        TCondition a = Condition(depth - 1);
        TCondition b = Condition(depth - 1);
        return {"(" + a.Text + " OR " + b.Text + ")",
                [a, b](const TValues& v) { return a.Holds(v) || b.Holds(v); }};
      }
      default: {
        TCondition a = Condition(depth - 1);
        // NOT flips a plain true or false. There is no third, unknown outcome: a comparison that
        // fails because of a NULL holds under NOT.
        return {"NOT (" + a.Text + ")", [a](const TValues& v) { return !a.Holds(v); }};
      }
    }
  }

  void Fill(TValues& v) {
    // Half the draws stay near zero, where they often equal a constant; the other half span the
    // type's whole range, up to its ends.
    v.Set<std::int16_t>("Si", static_cast<std::int16_t>(Pick(0, 1) ? Pick(-3, 3) : Pick(-32768, 32767)));
    v.Set<std::uint16_t>("Wo", static_cast<std::uint16_t>(Pick(0, 1) ? Pick(0, 3) : Pick(0, 65535)));
    v.Set<std::int32_t>("Qty", Pick(-5, 5));
    // The large factor takes values beyond 32 bits; 4 x 1000000000000 meets the constant
    // 4000000000000 exactly.
    v.Set<std::int64_t>("Big", Pick(-5, 5) * (Pick(0, 1) ? 1 : 1000000000000LL));
    // Quarters are exact in binary, so equality with 0.25, 2.5 and -2.5 really occurs. One draw in
    // ten is a NaN.
    v.Set<double>("Ratio", Pick(0, 9) == 0 ? std::nan("") : Pick(-10, 10) / 4.0);
    v.Set<double>("Price", Pick(-10, 10) / 2.0);
    v.Set<std::int32_t>("OrderDate", kBaseDay + Pick(-2, 2));
    v.Set<std::int32_t>("OrderTime", Pick(0, 1) ? 37800000 : Pick(0, 86399999));
    // Three days, each at midnight or at 10:30, so about one stamp in six equals the constant of
    // MomentComparison before NULLs are drawn.
    v.Set<double>("Stamp", kBaseStamp + Pick(-1, 1) * 86400000.0 + (Pick(0, 1) ? 0 : 37800000));
    v.Set<std::int16_t>("Active", static_cast<std::int16_t>(Pick(0, 1)));
    // Chosen around the words of TextComparison: the empty text, prefixes of each other, another
    // letter case and a trailing space.
    static const char* const kTexts[] = {"", "a", "ab", "abc", "Ab", "b", "ab ", "abcdefghij"};
    v.SetText("Name", kTexts[Pick(0, 7)]);
    for (const char* name : {"Si", "Wo", "Qty", "Big", "Ratio", "Price", "OrderDate", "OrderTime",
                             "Stamp", "Active", "Name"}) {
      // NULLs come last, since each Set above marks its column as having a value. One column in
      // five becomes NULL; columns not listed here stay NULL from the start.
      if (Pick(0, 4) == 0) v.SetNull(name);
    }
  }

 private:
  // Both ends are included, so Pick(0, 3) has four outcomes and an array index must stop at the
  // size less one.
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  template <std::size_t N>
  const char* OneOf(const char* const (&items)[N]) {
    return items[Pick(0, static_cast<int>(N) - 1)];
  }
  std::string Operator() { return OneOf({"=", "<>", "<", ">", "<=", ">="}); }
  // The operator that keeps the meaning when the sides change places: Qty > 1 is 1 < Qty. Equality
  // and inequality stay as they are.
  static std::string Mirror(const std::string& op) {
    if (op == "<") return ">";
    if (op == ">") return "<";
    if (op == "<=") return ">=";
    if (op == ">=") return "<=";
    return op;
  }

  TCondition NumberComparison() {
    struct TConstant {
      const char* Text;
      long double Value;
      bool Null;
    };
    // Besides ordinary values these include constants that a column's type cannot hold, such as
    // 70000 for the 16-bit columns or 2.5 for the integer ones, and also a NULL and a sum still to
    // be computed.
    static const TConstant kConstants[] = {
        {"0", 0, false},          {"1", 1, false},          {"2", 2, false},
        {"2.5", 2.5L, false},     {"-2.5", -2.5L, false},   {"40000", 40000, false},
        {"-40000", -40000, false}, {"70000", 70000, false}, {"65535", 65535, false},
        {"-1", -1, false},        {"NULL", 0, true},        {"4000000000000", 4000000000000.0L, false},
        {"0.25", 0.25L, false},   {"1 + 2", 3, false},      {"-3", -3, false}};
    const char* column = OneOf({"Si", "Wo", "Qty", "Big", "Ratio", "Price"});
    const TConstant& k = kConstants[Pick(0, static_cast<int>(std::size(kConstants)) - 1)];
    const std::string op = Operator();
    const std::string name = column;
    // One filter in four puts the constant first. Only its text uses the mirrored operator; the
    // function always compares column to constant with op itself.
    const bool constantLeft = Pick(0, 3) == 0;
    const std::string text = constantLeft ? std::string(k.Text) + " " + Mirror(op) + " " + name
                                          : name + " " + op + " " + k.Text;
    return {text, [name, op, k](const TValues& v) {
              return Compare(op, v.IsNull(name.c_str()), k.Null, v.Number(name.c_str()), k.Value);
            }};
  }

  TCondition MomentComparison() {
    const std::string op = Operator();
    switch (Pick(0, 2)) {
      case 0: {
        const int day = Pick(-1, 1);
        // The day runs from -1 to 1, giving 2024-01-01 to 2024-01-03, so a single digit after the
        // 0 is enough.
        const std::string text = "OrderDate " + op + " CAST('2024-01-0" + std::to_string(2 + day) +
                                 "' AS DATE)";
        return {text, [op, day](const TValues& v) {
                  return Compare(op, v.IsNull("OrderDate"), false, v.Number("OrderDate"),
                                 kBaseDay + day);
                }};
      }
      case 1:
        return {"OrderTime " + op + " CAST('10:30:00' AS TIME)", [op](const TValues& v) {
                  return Compare(op, v.IsNull("OrderTime"), false, v.Number("OrderTime"), 37800000);
                }};
      default:
        return {"Stamp " + op + " CAST('2024-01-02 10:30:00' AS TIMESTAMP)",
                [op](const TValues& v) {
                  return Compare(op, v.IsNull("Stamp"), false, v.Number("Stamp"),
                                 kBaseStamp + 37800000.0L);
                }};
    }
  }

  // A boolean column: the plan leaves it to the tree.
  TCondition BooleanTest() {
    const bool wanted = Pick(0, 1) == 1;
    return {std::string("Active = ") + (wanted ? "TRUE" : "FALSE"), [wanted](const TValues& v) {
              // A NULL boolean equals neither TRUE nor FALSE, so both tests fail for it.
              if (v.IsNull("Active")) return false;
              return (v.Number("Active") != 0) == wanted;
            }};
  }

  TCondition TextComparison() {
    static const char* const kWords[] = {"a", "ab", "abc", "b", "A", "abcdefghij"};
    const std::string word = kWords[Pick(0, 5)];
    switch (Pick(0, 4)) {
      case 0:
        return {"Name LIKE '" + word + "%'", [word](const TValues& v) {
                  // Searching backward from position 0 can match only at the start, which makes
                  // this a prefix test. A NULL name fails LIKE and, below, passes NOT LIKE.
                  return !v.IsNull("Name") && v.Text("Name").rfind(word, 0) == 0;
                }};
      case 1:
        return {"Name NOT LIKE '" + word + "%'", [word](const TValues& v) {
                  return v.IsNull("Name") || v.Text("Name").rfind(word, 0) != 0;
                }};
      case 2:
        return {"Name = '" + word + "'", [word](const TValues& v) {
                  // Equality is by exact bytes, so "Ab" and "ab " both differ from "ab".
                  return !v.IsNull("Name") && v.Text("Name") == word;
                }};
      case 3:
        return {"Name <> '" + word + "'", [word](const TValues& v) {
                  return v.IsNull("Name") || v.Text("Name") != word;
                }};
      default: {
        // An order of texts under the locale's collation; a NULL column
        // reads as the empty text.
        const std::string op = OneOf({"<", ">", "<=", ">="});
        return {"Name " + op + " '" + word + "'", [word, op](const TValues& v) {
                  const std::string text = v.IsNull("Name") ? std::string() : v.Text("Name");
                  // The collation's sign is compared with 0, so Compare applies the operator to
                  // the order of the texts: a negative sign satisfies < and <=.
                  const int sign = LocaleCompareText(0, text, word, false);
                  return Compare(op, false, false, sign, 0);
                }};
      }
    }
  }

  std::mt19937 random_;
};

// The verdict of evaluating the whole tree; a NULL result counts as not holding. ReadColumn finds
// the fields through gLayout, which therefore has to be the layout the record was made with.
bool TreeVerdict(TExpToken& tree, std::vector<std::uint8_t>& record) {
  TEvaluationContext context;
  context.Record = record.data();
  context.ColumnReader = &ReadColumn;
  EvaluateExpression(tree, context);
  return !tree.IsNull && ConditionHolds(tree);
}

bool PlanVerdict(const TConditionPlan& plan, std::vector<std::uint8_t>& record) {
  // The plan gets the same reader as the tree, because the steps it leaves to the tree still fetch
  // their columns through it.
  TEvaluationContext context;
  context.Record = record.data();
  context.ColumnReader = &ReadColumn;
  return plan.Holds(context);
}

std::vector<std::size_t> Order(bool reversed) {
  std::vector<std::size_t> order(Columns().size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = reversed ? order.size() - 1 - i : i;
  return order;
}

TEST(ConditionPlan, RandomFiltersAgreeWithTheTreeAndAPlainLoop) {
  const TLayout before = TLayout::Of(Order(false), 0);
  // A restructure: every field elsewhere, in the other order.
  const TLayout after = TLayout::Of(Order(true), 3);
  // A fixed seed repeats the same filters and records from run to run, so a failure can be
  // reproduced.
  TGenerator generator(20261214);
  int direct = 0;
  int compared = 0;
  for (int round = 0; round < 600; ++round) {
    const TCondition condition = generator.Condition(3);
    TExpTokenPtr tree = eval_test::VerifiedFilter(condition.Text);
    ASSERT_TRUE(tree) << condition.Text;
    TEvaluationContext folding;
    // The context has a reader but is given no record, as preparation happens before there is a
    // row to test.
    folding.ColumnReader = &ReadColumn;
    TExpTokenPtr prepared = PrepareExpression(tree.get(), folding, {.NoPartialCompare = true});
    ASSERT_TRUE(prepared) << condition.Text;

    // Set before any verdict: the reader goes by gLayout, while Build and Matches are handed the
    // layout on their own.
    gLayout = &before;
    TConditionPlan planned;
    planned.Build(*prepared, &LocateColumn, &before);
    // A second plan over the unprepared tree shows that the verdict does not depend on
    // preparation.
    TConditionPlan unpreparedPlan;
    unpreparedPlan.Build(*tree, &LocateColumn, &before);
    ASSERT_NO_THROW(planned.CheckInvariants()) << condition.Text;
    ASSERT_NO_THROW(unpreparedPlan.CheckInvariants()) << condition.Text;
    ASSERT_TRUE(planned.Matches(&LocateColumn, &before));
    // Counted once per filter, on the first layout only; the rebuilt plans add nothing.
    direct += planned.DirectSteps();

    for (const TLayout* layout : {&before, &after}) {
      gLayout = layout;
      if (layout == &after) {
        // The fields moved: the plans say so, and are built again.
        if (planned.DirectSteps() > 0) {
          // Asked only of plans with direct steps, for those depend on where the fields lie. A
          // plan left wholly to the tree has no such places to go stale.
          EXPECT_FALSE(planned.Matches(&LocateColumn, &after)) << condition.Text;
        }
        // Building again on the same object must replace the old places, which the Matches check
        // and the verdicts below confirm.
        planned.Build(*prepared, &LocateColumn, &after);
        unpreparedPlan.Build(*tree, &LocateColumn, &after);
        ASSERT_TRUE(planned.Matches(&LocateColumn, &after));
      }
      for (int r = 0; r < 12; ++r) {
        TValues values;
        generator.Fill(values);
        std::vector<std::uint8_t> record = values.Record(*layout);
        // Worked out from the values alone, without the record or its layout, so a wrong offset in
        // a plan cannot hide in the expected answer.
        const bool expected = condition.Holds(values);
        // Tree, prepared tree and both plans are held to the same answer in turn, so the first
        // failing line tells which of them went astray.
        ASSERT_EQ(TreeVerdict(*tree, record), expected) << condition.Text;
        ASSERT_EQ(TreeVerdict(*prepared, record), expected) << condition.Text;
        ASSERT_EQ(PlanVerdict(planned, record), expected)
            << condition.Text << "\nprepared: " << ExpressionToSql(prepared.get());
        ASSERT_EQ(PlanVerdict(unpreparedPlan, record), expected) << condition.Text;
        ++compared;
      }
    }
  }
  gLayout = nullptr;
  // Most comparisons read the record in place.
  EXPECT_GT(direct, 1000);
  // A complete run makes 600 filters x 2 layouts x 12 records = 14400 comparisons.
  EXPECT_GT(compared, 10000);
}

// What each kind of node becomes; a plan over a single comparison or
// logic node and its verdicts at the edges of each type.
TEST(ConditionPlan, DirectStepsByNodeKind) {
  // The gap of one byte puts the first column's has-value byte at 26.
  const TLayout layout = TLayout::Of(Order(false), 1);
  gLayout = &layout;
  struct TCase {
    const char* Text;
    // The number of comparisons read straight from the record. AND, OR and NOT do not count
    // themselves: the last case joins three comparisons and expects 3.
    int DirectSteps;
  };
  const TCase cases[] = {
      {"Qty > 1", 1},
      {"1 < Qty", 1},
      {"Ratio >= 2.5", 1},
      {"Si = 70000", 1},
      {"Big <> 2.5", 1},
      {"Wo <= 65535", 1},
      {"OrderDate = CAST('2024-01-02' AS DATE)", 1},
      {"Stamp < CAST('2024-01-02 10:30:00' AS TIMESTAMP)", 1},
      {"Name LIKE 'ab%'", 1},
      {"Name = 'ab'", 1},
      {"Qty = NULL", 1},
      // Left to the tree: booleans, BCD, functions of a column, blobs,
      // a text constant on the left, a column against a column.
      {"Active = TRUE", 0},
      {"Amount > 1", 0},
      {"Qty + 1 > 2", 0},
      {"UPPER(Name) = 'AB'", 0},
      {"Name > 'a'", 1},
      {"Name <= 'ab'", 1},
      {"'a' < Name", 0},
      {"Qty = Si", 0},
      {"Notes = 'a'", 0},
      {"Name LIKE '%b'", 0},
      {"(Qty > 1 AND Name LIKE 'a%') OR NOT (Ratio < 0)", 3},
  };
  for (const TCase& c : cases) {
    TExpTokenPtr tree = eval_test::VerifiedFilter(c.Text);
    ASSERT_TRUE(tree) << c.Text;
    TEvaluationContext folding;
    folding.ColumnReader = &ReadColumn;
    TExpTokenPtr prepared = PrepareExpression(tree.get(), folding, {.NoPartialCompare = true});
    TConditionPlan plan;
    // Built from the prepared tree, so the counts below are those of a filter after preparation,
    // where the CAST constants of dates and stamps still give a direct step.
    plan.Build(*prepared, &LocateColumn, &layout);
    EXPECT_EQ(plan.DirectSteps(), c.DirectSteps) << c.Text;
    EXPECT_NO_THROW(plan.CheckInvariants()) << c.Text;
    // The plan refers to the very tree it was given and not to a copy, so that tree has to outlive
    // it.
    EXPECT_EQ(plan.Root(), prepared.get());
  }
  gLayout = nullptr;
}

// A constant bound to another row's column changes between records: the
// plan reads it at each test and follows a change of its type too.
TEST(ConditionPlan, BoundConstantsAreReadAtEachTest) {
  const TLayout layout = TLayout::Of(Order(false), 0);
  gLayout = &layout;
  for (const char* text : {"Qty > 2", "Name = 'ab'"}) {
    TExpTokenPtr tree = eval_test::VerifiedFilter(text);
    ASSERT_TRUE(tree);
    TExpToken& constant = *tree->Right();
    TExpToken source(nkColumnName, 0, "Other");
    // The link to a source column marks the constant as bound, which tells the plan that its value
    // may change after Build.
    constant.SourceColumn = &source;
    TConditionPlan plan;
    // Built on the tree itself, so that the changes made to the constant below reach the node the
    // plan reads.
    plan.Build(*tree, &LocateColumn, &layout);
    ASSERT_EQ(plan.DirectSteps(), 1) << text;
    const bool isText = std::string(text).find("Name") == 0;
    TValues values;
    // The starting values make both filters hold: 3 > 2, and "ab" equals 'ab'.
    if (isText) {
      values.SetText("Name", "ab");
    } else {
      values.Set<std::int32_t>("Qty", 3);
    }
    std::vector<std::uint8_t> record = values.Record(layout);
    EXPECT_TRUE(PlanVerdict(plan, record)) << text;
    // A new bound value.
    if (isText) {
      // Three bytes are two letters and the zero. The plan is not built again, so the new text can
      // take effect only if the plan reads the node at each test.
      constant.SetSize(3);
      std::memcpy(constant.Value(), "ac", 3);
    } else {
      // Now 3 > 5 fails; a plan that had kept the old 2 would still say true.
      constant.SetIntegerValue(5);
    }
    EXPECT_FALSE(PlanVerdict(plan, record)) << text;
    EXPECT_EQ(PlanVerdict(plan, record), TreeVerdict(*tree, record)) << text;
    // A NULL bound value: only <> holds.
    constant.IsNull = true;
    EXPECT_EQ(PlanVerdict(plan, record), TreeVerdict(*tree, record)) << text;
    EXPECT_FALSE(PlanVerdict(plan, record)) << text;
    // The flag is lifted again so that the type change below is tested with a real value.
    constant.IsNull = false;
    if (!isText) {
      // Another type: the comparison goes back to the tree.
      constant.SetLargeIntValue(2);
      // Makes sure the type really changed; otherwise the verdicts below would only repeat the
      // integer case.
      ASSERT_NE(constant.DataType, dtInteger);
      EXPECT_EQ(PlanVerdict(plan, record), TreeVerdict(*tree, record)) << text;
      EXPECT_TRUE(PlanVerdict(plan, record)) << text;
    }
    // The source is declared after the tree and so is destroyed first; the link is cut before
    // that.
    constant.SourceColumn = nullptr;
  }
  gLayout = nullptr;
}

// Errors of the tree steps are the tree's, and an unbuilt plan refuses.
TEST(ConditionPlan, TreeStepsRaiseAsTheTreeDoes) {
  const TLayout layout = TLayout::Of(Order(false), 0);
  gLayout = &layout;
  // The first operand can be read in place, while the division is an expression over a column and
  // stays with the tree. That makes one direct step.
  TExpTokenPtr tree = eval_test::VerifiedFilter("Qty > 0 AND 10 / Qty > 1");
  ASSERT_TRUE(tree);
  TConditionPlan plan;
  plan.Build(*tree, &LocateColumn, &layout);
  EXPECT_EQ(plan.DirectSteps(), 1);
  TValues values;
  // Zero fails the first operand and would be the divisor in the second, so a plan that tested
  // both would run into the division.
  values.Set<std::int32_t>("Qty", 0);
  std::vector<std::uint8_t> record = values.Record(layout);
  // Short-circuit: the division is not evaluated.
  EXPECT_FALSE(PlanVerdict(plan, record));
  // With 5 both operands count: 5 > 0, and 10 / 5 = 2 is above 1.
  values.Set<std::int32_t>("Qty", 5);
  // Record() returns a fresh copy of the values, so the buffer has to be made again after a
  // change.
  record = values.Record(layout);
  EXPECT_TRUE(PlanVerdict(plan, record));
  EXPECT_EQ(PlanVerdict(plan, record), TreeVerdict(*tree, record));

  TConditionPlan empty;
  EXPECT_FALSE(empty.Built());
  EXPECT_NO_THROW(empty.CheckInvariants());
  // An unbuilt plan passes its invariant check but throws when asked for a verdict, so a forgotten
  // Build cannot pass for a filter that rejects rows.
  EXPECT_THROW((void)PlanVerdict(empty, record), std::logic_error);
  // Clear takes a built plan back to the unbuilt state, with no direct steps left.
  plan.Clear();
  EXPECT_FALSE(plan.Built());
  EXPECT_EQ(plan.DirectSteps(), 0);
  gLayout = nullptr;
}

}  // namespace
}  // namespace korvel
