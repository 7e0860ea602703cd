// Filters over every fixed-size field type, texts and NULLs, activated on a
// real table: the records they keep must be exactly those a plain loop over
// the rows keeps, before and after a restructure moves every field; and a
// long scan that gives the table's read access up between batches keeps
// reading its records in runs.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cursor/alter/alter_table.h"
#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter.h"
#include "foundation/locale_collation.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_session.h"
#include "storage/table/data_table.h"
#include "testing/engine_test_support.h"
#include "testing/temp_dir.h"

namespace korvel::testing {
namespace {

// 2024-01-02 as a day number (day 1: 1 January of year 1).
constexpr std::int32_t kBaseDay = 738887;
// Timestamps count milliseconds, so a day number is scaled by the 86400000 ms of one day. The
// product is about 6.4e13, far below 2^53, so a double holds it and the whole milliseconds added
// to it exactly, and equality tests on stamps are reliable.
constexpr double kBaseStamp = kBaseDay * 86400000.0;

// The test's own copy of a record, against which the engine's counts are checked. An empty
// optional stands for NULL, which is distinct from 0 and from an empty Name.
struct TPlanRow {
  std::optional<std::int16_t> Si;
  std::optional<std::uint16_t> Wo;
  std::optional<std::int32_t> Qty;
  std::optional<std::int64_t> Big;
  std::optional<double> Ratio;
  std::optional<std::int32_t> Day;
  std::optional<std::int32_t> Clock;
  std::optional<double> Stamp;
  std::optional<std::string> Name;
};

// Field numbers as first created.
enum : std::int16_t { kSi = 1, kWo, kQty, kBig, kRatio, kDay, kClock, kStamp, kName };

class FilterPlanTest : public ::testing::Test {
 protected:
  // The session is built on engine_, which is declared before it and therefore constructed first
  // and destroyed last. The engine is started before the directory is opened.
  FilterPlanTest() : session_(std::make_unique<TDataSession>(engine_)) {
    engine_.StartEngine("korvel.lck");
    directory_ = &session_->OpenDirectory("db", dir_.path(), false, false, 0);
  }
  // The directory belongs to the session, so it is closed here, while session_ and engine_ are
  // still alive; the members go only after this body.
  ~FilterPlanTest() override { session_->CloseDirectory(directory_, true); }

  // Returns a cursor that is set up but not yet open. Creating and altering the table use an
  // exclusive one, filling and scanning a shared one.
  std::unique_ptr<TDataCursor> Cursor(bool exclusive) {
    auto cursor = std::make_unique<TDataCursor>(*directory_);
    cursor->SetTableName("Plan");
    cursor->SetExclusive(exclusive);
    return cursor;
  }

  static TCreateTableInput Definition() {
    TCreateTableInput input;
    input.Fields = {MakeField(kSi, "Si", field_type::kSmallInt),
                    MakeField(kWo, "Wo", field_type::kWord),
                    MakeField(kQty, "Qty", field_type::kInteger),
                    MakeField(kBig, "Big", field_type::kLargeInt),
                    MakeField(kRatio, "Ratio", field_type::kFloat),
                    MakeField(kDay, "Day", field_type::kDate),
                    MakeField(kClock, "Clock", field_type::kTime),
                    MakeField(kStamp, "Stamp", field_type::kTimestamp),
                    MakeField(kName, "Name", field_type::kString, 12)};
    return input;
  }

  // Draws values close to the constants that TConditions compares with, so that equality and both
  // sides of each boundary occur often. Expected counts are computed from the rows drawn, so no
  // particular random sequence is relied on.
  TPlanRow RandomRow(std::mt19937& random) {
    const auto pick = [&](int low, int high) {
      return std::uniform_int_distribution<int>(low, high)(random);
    };
    TPlanRow row;
    // About half the values lie near the small constants, the rest spread over the whole 16-bit
    // range and so reach the limits of the type.
    row.Si = static_cast<std::int16_t>(pick(0, 1) ? pick(-3, 3) : pick(-32768, 32767));
    row.Wo = static_cast<std::uint16_t>(pick(0, 1) ? pick(0, 3) : pick(0, 65535));
    row.Qty = pick(-5, 5);
    // The large factor gives values beyond 32 bits: 4 * 1000000000000 equals the constant
    // 4000000000000 exactly.
    row.Big = pick(-5, 5) * (pick(0, 1) ? 1LL : 1000000000000LL);
    // Quarter steps from -2.5 to 2.5 are exact in binary, so "= -2.5" and "= 0.25" can really
    // match.
    row.Ratio = pick(-10, 10) / 4.0;
    row.Day = kBaseDay + pick(-2, 2);
    // 37800000 ms is 10:30:00 (37800 seconds), the constant of the Clock conditions; at least half
    // the non-NULL clocks equal it.
    row.Clock = pick(0, 1) ? 37800000 : pick(0, 86399999);
    // Midnight or 10:30 on one of three neighbouring days, so about one stamp in six equals the
    // constant 2024-01-02 10:30.
    row.Stamp = kBaseStamp + pick(-1, 1) * 86400000.0 + (pick(0, 1) ? 0 : 37800000);
    static const char* const kTexts[] = {"", "a", "ab", "abc", "Ab", "b", "abcdefghijkl"};
    // The list includes the empty string, which must stay apart from NULL, a capital for case, and
    // a text of 12 characters that fills the field completely.
    row.Name = kTexts[pick(0, 6)];
    // Each field becomes NULL on its own with a chance of one in five, after its value was drawn.
    if (pick(0, 4) == 0) row.Si.reset();
    if (pick(0, 4) == 0) row.Wo.reset();
    if (pick(0, 4) == 0) row.Qty.reset();
    if (pick(0, 4) == 0) row.Big.reset();
    if (pick(0, 4) == 0) row.Ratio.reset();
    if (pick(0, 4) == 0) row.Day.reset();
    if (pick(0, 4) == 0) row.Clock.reset();
    if (pick(0, 4) == 0) row.Stamp.reset();
    if (pick(0, 4) == 0) row.Name.reset();
    return row;
  }

  // Finds the field by name at the time of the call, because the restructure rearranges the
  // fields. An empty optional is passed as a null pointer, which stores NULL. T must be the
  // field's storage type, since only its address is handed over.
  template <class T>
  static void Put(TDataCursor& cursor, const char* name, std::uint8_t* record,
                  const std::optional<T>& value) {
    const std::int16_t n = cursor.FieldDefByName(name).Descriptor.Number;
    cursor.SetFieldValue(n, record, false, false, value ? &*value : nullptr);
  }

  // Creates the table and appends the rows, adding each to rows_ as well. The exclusive cursor is
  // a temporary that is gone at the end of its statement, before the shared one opens.
  void Fill(std::int32_t count, std::uint32_t seed) {
    const TTextCharSet none{};
    TCreateTableInput definition = Definition();
    Cursor(true)->CreateTable(definition, true, nullptr, none, none);
    auto cursor = Cursor(false);
    cursor->OpenCursor();
    std::mt19937 random(seed);
    std::vector<std::uint8_t> record(cursor->RecordSize());
    for (std::int32_t i = 0; i < count; ++i) {
      const TPlanRow row = RandomRow(random);
      // One buffer serves all rows, so it is cleared before the next row's values go in.
      cursor->ClearRecordBuffer(record.data());
      Put(*cursor, "Si", record.data(), row.Si);
      Put(*cursor, "Wo", record.data(), row.Wo);
      Put(*cursor, "Qty", record.data(), row.Qty);
      Put(*cursor, "Big", record.data(), row.Big);
      Put(*cursor, "Ratio", record.data(), row.Ratio);
      Put(*cursor, "Day", record.data(), row.Day);
      Put(*cursor, "Clock", record.data(), row.Clock);
      Put(*cursor, "Stamp", record.data(), row.Stamp);
      // Name does not go through Put: that would pass the address of the std::string object, while
      // the field needs its characters.
      const std::int16_t name = cursor->FieldDefByName("Name").Descriptor.Number;
      cursor->SetFieldValue(name, record.data(), false, false,
                            row.Name ? row.Name->c_str() : nullptr);
      cursor->AppendRecord(record.data(), false, false, false, false, true);
      rows_.push_back(row);
    }
    cursor->CloseCursor();
  }

  // Every field moves: a new one goes first, and the list is reversed.
  void Restructure() {
    // Si goes from the first place to the last and Pad takes the front, so the offsets change. The
    // old fields keep the numbers from Definition(), and 40 is used by none of them. The
    // alteration runs on an exclusive cursor, so callers close their own first.
    TAlterTableInput input;
    input.Table = Definition();
    input.Table.LastAutoInc = -1;
    std::reverse(input.Table.Fields.begin(), input.Table.Fields.end());
    input.Table.Fields.insert(input.Table.Fields.begin(),
                              MakeField(40, "Pad", field_type::kString, 7));
    Cursor(true)->AlterTable(input);
  }

  // The records a filter keeps, by the cursor.
  static std::int32_t CountWith(TDataCursor& cursor, const std::string& text) {
    // The filter is dropped again before returning, so successive calls on one cursor do not
    // narrow each other's counts.
    TFilter* filter =
        cursor.AddFilter(nullptr, text, true, false, false, false, nullptr, false, nullptr);
    cursor.ActivateFilter(filter);
    const std::int32_t count = cursor.FilteredCount();
    cursor.DropFilter(filter);
    return count;
  }

  TDataEngine engine_;
  TempDir dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;
  std::vector<TPlanRow> rows_;
};

// NULL against a constant satisfies only <>; against NULL =, >= and <=.
bool Compare(const std::string& op, bool null, bool constantNull, long double a, long double b) {
  // NULL is settled before the values are looked at, so the placeholder 0 of a NULL never takes
  // part: NULL < 2 is false although 0 < 2 would be true.
  if (null || constantNull) {
    if (null && constantNull) return op == "=" || op == ">=" || op == "<=";
    return op == "<>";
  }
  if (op == "=") return a == b;
  if (op == "<>") return a != b;
  if (op == "<") return a < b;
  if (op == ">") return a > b;
  if (op == "<=") return a <= b;
  return a >= b;
}

// One condition in two forms: the text the engine parses and a predicate over the model row. Both
// must mean the same, or the counts differ without an engine error.
struct TCondition {
  std::string Text;
  std::function<bool(const TPlanRow&)> Holds;
};

// Brings the column types to one common type for Compare. NULL gives 0, which Compare ignores
// because it gets the null flag separately.
template <class T>
long double Of(const std::optional<T>& v) {
  return v ? static_cast<long double>(*v) : 0;
}

// Builds random condition trees, with the filter text and its predicate growing side by side.
class TConditions {
 public:
  explicit TConditions(std::uint32_t seed) : random_(seed) {}

  TCondition Condition(int depth) {
    // At depth 0 only the leaves 0 to 2 can be drawn, which ends the recursion. Above that, half
    // the draws are leaves and half connectives; Condition(2) thus nests at most two connectives
    // and holds at most four leaves.
    switch (depth <= 0 ? Pick(0, 2) : Pick(0, 5)) {
      case 0:
      case 1:
        return Comparison();
      case 2:
        return Text();
      case 3: {
        TCondition a = Condition(depth - 1);
        TCondition b = Condition(depth - 1);
        // The parentheses fix the grouping, so the text nests as the predicate does whatever the
        // operator precedence. The parts are captured by value because a and b end with this
        // block.
        return {"(" + a.Text + " AND " + b.Text + ")",
                [a, b](const TPlanRow& r) { return a.Holds(r) && b.Holds(r); }};
      }
      case 4: {
        TCondition a = Condition(depth - 1);
        TCondition b = Condition(depth - 1);
        return {"(" + a.Text + " OR " + b.Text + ")",
                [a, b](const TPlanRow& r) { return a.Holds(r) || b.Holds(r); }};
      }
      default: {
        TCondition a = Condition(depth - 1);
        // Negation is plain two-valued: for a NULL Qty, "Qty > 2" is false, so "NOT (Qty > 2)"
        // keeps the record.
        return {"NOT (" + a.Text + ")", [a](const TPlanRow& r) { return !a.Holds(r); }};
      }
    }
  }

 private:
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  std::string Op() {
    static const char* const kOps[] = {"=", "<>", "<", ">", "<=", ">="};
    return kOps[Pick(0, 5)];
  }

  TCondition Comparison() {
    const std::string op = Op();
    struct TConstant {
      const char* Text;
      long double Value;
      bool Null;
    };
    // Several constants do not fit the column they meet: 40000 exceeds a small integer,
    // 4000000000000 exceeds 32 bits, -1 lies below any word, and the fractions fall between
    // integers. The comparison must still go by value, so a Wo of 0 is greater than -1.
    static const TConstant kConstants[] = {{"0", 0, false},      {"2", 2, false},
                                           {"-2.5", -2.5L, false}, {"40000", 40000, false},
                                           {"-1", -1, false},    {"NULL", 0, true},
                                           {"0.25", 0.25L, false}, {"4000000000000", 4e12L, false}};
    // Drawn before the column is chosen; the Day, Clock and Stamp cases leave it unused and
    // compare with their own typed constant.
    const TConstant k = kConstants[Pick(0, 7)];
    // Joins a column name and its getter into a condition. The getter returns the null flag and
    // the value; the predicate copies op, k and get, as it outlives this call.
    const auto number = [&](const char* column,
                            std::function<std::pair<bool, long double>(const TPlanRow&)> get) {
      return TCondition{std::string(column) + " " + op + " " + k.Text,
                        [op, k, get](const TPlanRow& r) {
                          const auto [null, value] = get(r);
                          return Compare(op, null, k.Null, value, k.Value);
                        }};
    };
    switch (Pick(0, 7)) {
      case 0:
        return number("Si", [](const TPlanRow& r) { return std::pair{!r.Si, Of(r.Si)}; });
      case 1:
        return number("Wo", [](const TPlanRow& r) { return std::pair{!r.Wo, Of(r.Wo)}; });
      case 2:
        return number("Qty", [](const TPlanRow& r) { return std::pair{!r.Qty, Of(r.Qty)}; });
      case 3:
        return number("Big", [](const TPlanRow& r) { return std::pair{!r.Big, Of(r.Big)}; });
      case 4:
        return number("Ratio", [](const TPlanRow& r) { return std::pair{!r.Ratio, Of(r.Ratio)}; });
      case 5:
        // kBaseDay is 2 January, so the constant is one day later; the rows reach from two days
        // before kBaseDay to two days after it.
        return {"Day " + op + " CAST('2024-01-03' AS DATE)", [op](const TPlanRow& r) {
                  return Compare(op, !r.Day, false, Of(r.Day), kBaseDay + 1);
                }};
      case 6:
        return {"Clock " + op + " CAST('10:30:00' AS TIME)", [op](const TPlanRow& r) {
                  return Compare(op, !r.Clock, false, Of(r.Clock), 37800000);
                }};
      default:
        return {"Stamp " + op + " CAST('2024-01-02 10:30:00' AS TIMESTAMP)",
                [op](const TPlanRow& r) {
                  return Compare(op, !r.Stamp, false, Of(r.Stamp), kBaseStamp + 37800000.0L);
                }};
    }
  }

  TCondition Text() {
    static const char* const kWords[] = {"a", "ab", "abc", "b", "A"};
    const std::string word = kWords[Pick(0, 4)];
    switch (Pick(0, 3)) {
      case 0:
        // rfind with position 0 can match only at the start, which makes it a prefix test. It is
        // case-sensitive: "Ab" does not pass 'a%'. NULL never passes.
        return {"Name LIKE '" + word + "%'", [word](const TPlanRow& r) {
                  return r.Name && r.Name->rfind(word, 0) == 0;
                }};
      case 1:
        return {"Name = '" + word + "'",
                [word](const TPlanRow& r) { return r.Name && *r.Name == word; }};
      // NULL differs from any word and is kept, in line with Compare.
      case 2:
        return {"Name <> '" + word + "'",
                [word](const TPlanRow& r) { return !r.Name || *r.Name != word; }};
      default:
        // Here a NULL name is taken as the empty string and so sorts below the word and is kept,
        // unlike the numeric columns, where NULL < constant is false.
        return {"Name < '" + word + "'", [word](const TPlanRow& r) {
                  return LocaleCompareText(0, r.Name ? *r.Name : std::string(), word, false) < 0;
                }};
    }
  }

  std::mt19937 random_;
};

// The 120 conditions are generated once and run on both layouts, so the second round repeats the
// same texts after the fields have moved.
TEST_F(FilterPlanTest, RandomFiltersKeepWhatAPlainLoopKeepsBeforeAndAfterARestructure) {
  Fill(300, 20261214);
  TConditions conditions(4711);
  std::vector<TCondition> filters;
  for (int i = 0; i < 120; ++i) filters.push_back(conditions.Condition(2));
  std::uint32_t offsetBefore = 0;
  for (const bool restructured : {false, true}) {
    SCOPED_TRACE(restructured ? "after the restructure" : "as created");
    if (restructured) Restructure();
    auto cursor = Cursor(false);
    cursor->OpenCursor();
    const std::uint32_t offset = cursor->FieldDefByName("Si").Descriptor.Offset;
    if (restructured) {
      // The fields really moved.
      EXPECT_NE(offset, offsetBefore);
      EXPECT_TRUE(cursor->FieldExists("Pad"));
    }
    offsetBefore = offset;
    cursor->SelectIndexNumber(kNaturalOrderSlot);
    // Also shows that the restructure lost no record: the second round expects 302, the 300 first
    // filled plus the two appended in the first round.
    ASSERT_EQ(cursor->VisibleRecordCount(), static_cast<std::int32_t>(rows_.size()));
    for (const TCondition& condition : filters) {
      std::int32_t expected = 0;
      for (const TPlanRow& row : rows_) expected += condition.Holds(row) ? 1 : 0;
      ASSERT_EQ(CountWith(*cursor, condition.Text), expected) << condition.Text;
    }
    // A filter kept active follows writes through its plan.
    TFilter* filter = cursor->AddFilter(nullptr, "Qty > 0 AND Name LIKE 'a%'", true, false, false,
                                        false, nullptr, false, nullptr);
    cursor->ActivateFilter(filter);
    std::int32_t expected = 0;
    // The whole conjunction is evaluated first and adds 0 or 1.
    for (const TPlanRow& row : rows_) expected += row.Qty && *row.Qty > 0 && row.Name && row.Name->rfind("a", 0) == 0;
    EXPECT_EQ(cursor->FilteredCount(), expected);
    std::vector<std::uint8_t> record(cursor->RecordSize());
    cursor->ClearRecordBuffer(record.data());
    const std::int32_t qty = 3;
    Put(*cursor, "Qty", record.data(), std::optional<std::int32_t>(qty));
    cursor->SetFieldValue(cursor->FieldDefByName("Name").Descriptor.Number, record.data(), false,
                          false, "abz");
    // Qty 3 and "abz" meet both parts of the active filter, so the count must rise by one without
    // activating it again.
    cursor->AppendRecord(record.data(), false, false, false, false, true);
    EXPECT_EQ(cursor->FilteredCount(), expected + 1);
    cursor->ClearRecordBuffer(record.data());
    // Qty -3 with no name fails the filter, so this append must leave the count where it was.
    Put(*cursor, "Qty", record.data(), std::optional<std::int32_t>(-qty));
    cursor->AppendRecord(record.data(), false, false, false, false, true);
    EXPECT_EQ(cursor->FilteredCount(), expected + 1);
    cursor->DropFilter(filter);
    // The model takes the two rows.
    TPlanRow passing;
    // rows_ has to mirror the table, because the next round computes its expected counts from it.
    passing.Qty = qty;
    passing.Name = "abz";
    rows_.push_back(passing);
    TPlanRow failing;
    failing.Qty = -qty;
    rows_.push_back(failing);
    // Closed before the next round, whose Restructure() needs the table exclusively.
    cursor->CloseCursor();
  }
}

// Read calls of this process so far (the kernel's count).
std::uint64_t ReadCalls() {
  // The file holds lines of a key and a number, such as "syscr: 1234", and the extraction takes
  // them in pairs. Without the file or the key the result is 0. Reading it costs read calls too,
  // so a difference of two results includes a little of its own.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return 0;
}

// A scan that gives the read lock up every few records goes on in the run
// it read while nothing changed the table: a few read calls for the whole
// table, not one or more per break.
TEST_F(FilterPlanTest, AScanKeepsItsRecordRunAcrossLockBreaks) {
  // With a break every 15 records, 3000 records give 200 breaks, far more than the runs needed to
  // read the table.
  constexpr std::int32_t kRecords = 3000;
  Fill(kRecords, 99);
  // A break every 15 records.
  engine_.SetTableMaxReadLockCount(200);
  auto cursor = Cursor(false);
  cursor->OpenCursor();
  std::int32_t expected = 0;
  for (const TPlanRow& row : rows_) expected += row.Qty && *row.Qty > 1;
  // This first count takes the reads that happen only once, so they stay out of the measured one.
  ASSERT_EQ(CountWith(*cursor, "Qty > 1"), expected);  // warm
  const std::uint64_t before = ReadCalls();
  ASSERT_EQ(CountWith(*cursor, "Qty > 1"), expected);
  // The limit of 60 leaves room above the roughly 10 runs, yet even one extra read per break would
  // give 200 and fail.
  const std::uint64_t reads = ReadCalls() - before;
  // 200 breaks; the table is about 10 runs of records.
  EXPECT_LT(reads, 60u);
  cursor->CloseCursor();
}

}  // namespace
}  // namespace korvel::testing
