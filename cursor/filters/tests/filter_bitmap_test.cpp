// A filter's record bitmap for every node kind, answered by indexes or by
// scans, against the evaluator run on every live record; and the edge cases
// of constant conditions, NOT, prefixes and NULL.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "cursor/filters/tests/filter_fixture.h"

namespace korvel {
namespace {

using testing::FilterRow;

// Activates filters over a small table and compares the records their bitmaps hold with a verdict
// reached another way: the evaluator run on each stored record, or a predicate over the mirrored
// rows. SetUp opens one writing cursor on a new table, the rows go in through it, and
// RebuildRangeAndFilters is called before the first filter is added. The sets compared hold
// physical record numbers, not Ids. Filters belong to the cursor's list, so a TFilter pointer is
// good only until DropFilter.
class FilterBitmapTest : public testing::FilterFixture {
 protected:
  // Random rows (NULL and empty texts, duplicates), some deleted again.
  void Fill(std::mt19937& random, int count) {
    // The case variants tell the case-sensitive Name index from the case-insensitive one, "bet" is
    // a prefix of "beta" for the partial comparisons, and the empty text stands beside NULL.
    const char* names[] = {"alpha", "Alpha", "ALPHA", "beta", "bet", "gamma", "", "zeta", "Beta"};
    const char* codes[] = {"x", "y", "", "xy"};
    std::vector<std::int32_t> written;
    for (int i = 0; i < count; ++i) {
      FilterRow row;
      // One Id in eight or so stays NULL; the others run from 0 - 5 = -5 to 29 - 5 = 24, so a fill
      // of 120 rows is sure to repeat values.
      if (random() % 8 != 0) row.Id = static_cast<std::int32_t>(random() % 30) - 5;
      if (random() % 8 != 0) row.Name = names[random() % std::size(names)];
      if (random() % 6 != 0) row.Code = codes[random() % std::size(codes)];
      written.push_back(AppendValues(*cursor_, row));
    }
    // Deletion waits until all rows are written, so about one number in five is missing among the
    // live ones, and a bitmap that still holds such a number fails the comparison.
    for (std::int32_t n : written)
      if (random() % 5 == 0) DeleteValues(*cursor_, n);
    cursor_->RebuildRangeAndFilters();
  }

  // The filter's bitmap after activation and the visible set, both against
  // the evaluator. Returns the filter's level.
  int ExpectMatchesEvaluator(const std::string& text, std::uint8_t slot) {
    SCOPED_TRACE(text + " in slot " + std::to_string(slot));
    // The slot is chosen before the filter is added. Activation must find the same records in any
    // order and leave the slot as it was, which is checked below.
    cursor_->SelectIndexNumber(slot);
    TFilter* filter = cursor_->AddFilter(nullptr, text, false, false, true, false, nullptr,
                                         false, nullptr);
    cursor_->ActivateFilter(filter);
    // The filter's own compiled tree is evaluated for each live row, so the comparison judges how
    // the bitmap is built, not how the text is parsed.
    const std::set<std::int32_t> expected = EvaluatorSet(*cursor_, *filter->Expression);
    EXPECT_EQ(Bits(*filter->Bitmap), expected) << "level " << int(filter->OptimizeLevel);
    EXPECT_EQ(cursor_->FilteredCount(), static_cast<std::int32_t>(expected.size()));
    EXPECT_EQ(cursor_->IndexSlot(), slot);
    filter->CheckInvariants();
    cursor_->CheckFilterInvariants();
    // Read before the drop, which frees the filter.
    const int level = filter->OptimizeLevel;
    cursor_->DropFilter(filter);
    return level;
  }

  void SetUp() override {
    CreateFilterTable("T");
    cursor_ = OpenWriter("T");
  }

  std::unique_ptr<TDataCursor> cursor_;
};

// Every node kind the bitmap building knows, with constants drawn at random.
TEST_F(FilterBitmapTest, EveryNodeKindGivesTheEvaluatorsRecords) {
  std::mt19937 random(11);
  Fill(random, 120);
  const char* words[] = {"'alpha'", "'Alpha'", "'ALPHA'", "'bet'", "'beta'", "''", "'zz'", "NULL"};
  // Both lambdas draw anew at each call, so one maker gives different texts from round to round.
  auto word = [&] { return std::string(words[random() % std::size(words)]); };
  auto number = [&] {
    // One constant in seven or so is NULL; the rest cover -5 to 24, the range Fill gives the Ids,
    // so that equalities often find rows.
    return random() % 7 == 0 ? std::string("NULL") : std::to_string(int(random() % 30) - 5);
  };
  const char* comparisons[] = {"=", "<>", ">", "<", ">=", "<="};
  auto comparison = [&] { return std::string(comparisons[random() % std::size(comparisons)]); };
  const std::vector<std::function<std::string()>> makers = {
      [&] { return "Id " + comparison() + " " + number(); },
      [&] { return "Name " + comparison() + " " + word(); },
      [&] { return "Code " + comparison() + " " + word(); },
      [&] { return "UPPER(Name) " + comparison() + " UPPER(" + word() + ")"; },
      [&] { return "LOWER(Name) = LOWER(" + word() + ")"; },
      [&] { return "Name = 'bet*'"; },
      [&] { return "Name <> 'al*'"; },
      [&] { return "Name LIKE 'b%'"; },
      [&] { return "Name NOT LIKE '%a'"; },
      [&] { return "NOT (Id " + comparison() + " " + number() + ")"; },
      [&] { return "-Id > " + number(); },
      [&] { return "Id IN (" + number() + ", " + number() + ", " + number() + ")"; },
      [&] { return "Id NOT IN (" + number() + ", " + number() + ")"; },
      [&] { return "Name IN (" + word() + ", " + word() + ")"; },
      [&] { return "Id BETWEEN " + number() + " AND " + number(); },
      [&] { return "Id NOT BETWEEN " + number() + " AND " + number(); },
      [&] { return "Name BETWEEN " + word() + " AND " + word(); },
      [&] {
        return "Id " + comparison() + " " + number() + " AND Name " + comparison() + " " + word();
      },
      [&] { return "Id " + comparison() + " " + number() + " OR Id = " + number(); },
      [&] { return "(Id > " + number() + " OR Code = " + word() + ") AND NOT Name = " + word(); },
      [&] { return "NOT (Id > " + number() + " AND Id < " + number() + ")"; },
      [&] { return number() + " < Id"; },
      [&] { return "1 = 1"; },
      [&] { return "1 = 2"; },
      [&] { return "Id IS NULL"; },
      [&] { return "Name IS NOT NULL"; },
  };
  // Natural order and two index orders: which records a filter passes must not depend on the slot.
  const std::uint8_t slots[] = {kNaturalOrderSlot, testing::filter_slots::kId,
                                testing::filter_slots::kName};
  std::map<std::string, int> levels;
  for (int round = 0; round < 3; ++round) {
    for (const auto& make : makers) {
      const std::string text = make();
      // The map is keyed by text, so a text drawn twice keeps the level of its last run.
      levels[text] = ExpectMatchesEvaluator(text, slots[random() % 3]);
    }
  }
  // Both paths ran: indexes answer plain comparisons, NOT only in part.
  for (const char* text : {"Id = 3", "Id BETWEEN 1 AND 4", "Id IN (1, 2)", "Name = 'beta'",
                           "NOT (Id = 3)", "Id > 2 AND Name = 'Alpha'", "Id > 2 OR Id < 0"}) {
    levels[text] = ExpectMatchesEvaluator(text, kNaturalOrderSlot);
  }
  // Level 2 is expected where indexes answer the whole condition, also for AND and OR over indexed
  // columns; level 1 where they answer only part of it.
  EXPECT_EQ(levels["Id = 3"], 2);
  EXPECT_EQ(levels["Id BETWEEN 1 AND 4"], 2);
  EXPECT_EQ(levels["Id IN (1, 2)"], 2);
  EXPECT_EQ(levels["Name = 'beta'"], 2);
  EXPECT_EQ(levels["NOT (Id = 3)"], 1);
  EXPECT_EQ(levels["Id > 2 AND Name = 'Alpha'"], 2);
  EXPECT_EQ(levels["Id > 2 OR Id < 0"], 2);
  // This text has no random part, so its entry was filled in the rounds above; the level must be 2
  // whichever slot the last round drew.
  EXPECT_EQ(levels["Name LIKE 'b%'"], 2);
  EXPECT_EQ(levels["Code = 'x'"], 0);
}

// The expected records come from a predicate written by hand for each text and applied to rows_,
// so a mistake shared by the bitmap building and the evaluator would show here.
TEST_F(FilterBitmapTest, EdgeCasesOfThePart) {
  std::mt19937 random(5);
  Fill(random, 60);
  struct Case {
    const char* text;
    std::function<bool(const FilterRow&)> holds;
  };
  // For "Name <> 'al*'" the row "alpha" is dropped, while "Alpha", the empty text and NULL stay,
  // as the prefix test minds case. "Name = NULL" takes NULL and empty texts alike; "Id = NULL"
  // takes only rows whose Id was left out.
  const Case cases[] = {
      {"1 = 1", [](const FilterRow&) { return true; }},
      {"'a' > 'b'", [](const FilterRow&) { return false; }},
      // NOT of an indexed equality: every live record but the equal ones.
      {"NOT (Id = 3)", [](const FilterRow& r) { return !(r.Id && *r.Id == 3); }},
      // A partial <> drops exactly the records with that prefix.
      {"Name <> 'al*'",
       [](const FilterRow& r) { return !(r.Name && r.Name->rfind("al", 0) == 0); }},
      // NULL: "<" on a string is empty, "=" finds the NULL values.
      {"Name < NULL", [](const FilterRow&) { return false; }},
      {"Name = NULL", [](const FilterRow& r) { return !r.Name || r.Name->empty(); }},
      {"Id = NULL", [](const FilterRow& r) { return !r.Id; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (std::uint8_t slot : {kNaturalOrderSlot, testing::filter_slots::kId}) {
      cursor_->SelectIndexNumber(slot);
      TFilter* filter = cursor_->AddFilter(nullptr, c.text, false, false, true, false, nullptr,
                                           false, nullptr);
      cursor_->ActivateFilter(filter);
      std::set<std::int32_t> expected;
      for (const auto& [n, row] : rows_)
        if (c.holds(row)) expected.insert(n);
      EXPECT_EQ(Bits(*filter->Bitmap), expected);
      // With one filter and no key range the visible set equals that filter's bitmap; the drop
      // below keeps this true for the next case.
      EXPECT_EQ(Bits(cursor_->VisibleBitmap()), expected);
      cursor_->DropFilter(filter);
    }
  }
}

// The second filter is added with the flag that narrows it by the filters ahead of it, and the
// null activation turns both on. A row with Id 3 and Name 'gamma' passes the second condition but
// not "Id > 4", so it must be missing from the result.
TEST_F(FilterBitmapTest, NarrowedEvaluationKeepsToItsCandidates) {
  std::mt19937 random(3);
  Fill(random, 80);
  TFilter* first = cursor_->AddFilter(nullptr, "Id > 4", false, false, true, false, nullptr,
                                      false, nullptr);
  TFilter* second = cursor_->AddFilter(nullptr, "NOT (Name = 'beta') OR Code LIKE 'x%'", false,
                                       false, true, true, nullptr, false, nullptr);
  cursor_->ActivateFilter(nullptr);
  const std::set<std::int32_t> a = EvaluatorSet(*cursor_, *first->Expression);
  const std::set<std::int32_t> b = EvaluatorSet(*cursor_, *second->Expression);
  std::set<std::int32_t> both;
  for (std::int32_t n : a)
    if (b.count(n) != 0) both.insert(n);
  EXPECT_EQ(Bits(cursor_->VisibleBitmap()), both);
  // At level 2 the second filter's own bitmap may hold records that the first one hides, so only
  // the combined set is checked then. Below that level the narrowing must show in its own bitmap
  // too.
  if (second->OptimizeLevel != 2) {
    EXPECT_EQ(Bits(*second->Bitmap), both);
  }
}

// A record seen by TestRecord / UpdateRecord / RemoveRecord: its bit
// follows the filter's verdict.
TEST_F(FilterBitmapTest, SingleRecordTestsFollowTheVerdict) {
  const std::int32_t low = AppendValues(*cursor_, {2, "a", "x"});
  const std::int32_t high = AppendValues(*cursor_, {9, "b", "y"});
  cursor_->RebuildRangeAndFilters();
  TFilter* filter = cursor_->AddFilter(nullptr, "Id > 5", false, false, true, false, nullptr,
                                       false, nullptr);
  // Only Id is put into this image, which is all that "Id > 5" reads. The filter is never
  // activated here; the single-record calls alone set and clear its bits.
  std::vector<std::uint8_t> image(cursor_->RecordSize(), 0);
  std::int32_t id = 2;
  cursor_->SetFieldValue(1, image.data(), false, false, &id);
  EXPECT_FALSE(filter->TestRecord(low, image.data()));
  EXPECT_FALSE(filter->Bitmap->GetBit(low));
  id = 9;
  cursor_->SetFieldValue(1, image.data(), false, false, &id);
  EXPECT_TRUE(filter->TestRecord(high, image.data()));
  EXPECT_TRUE(filter->Bitmap->GetBit(high));
  id = 1;
  cursor_->SetFieldValue(1, image.data(), false, false, &id);
  // The stored record still has Id 9. The verdict comes from the image passed in, now with Id 1,
  // so the bit must go.
  filter->UpdateRecord(high, image.data());
  EXPECT_FALSE(filter->Bitmap->GetBit(high));
  // The bit of this record was left clear by its failed test; it is set by hand so that
  // RemoveRecord has something to clear.
  filter->Bitmap->SetBit(low);
  filter->RemoveRecord(low);
  EXPECT_FALSE(filter->Bitmap->GetBit(low));
  EXPECT_GE(filter->Bitmap->Size(), high);
}

// A constant taken from another row takes that row's value again.
TEST_F(FilterBitmapTest, BoundValuesAreRefreshedFromTheRow) {
  for (std::int32_t i = 1; i <= 10; ++i) AppendValues(*cursor_, {i, "n", "c"});
  cursor_->RebuildRangeAndFilters();
  TFilter* filter = cursor_->AddFilter(nullptr, "Id > 100", false, false, true, false, nullptr,
                                       false, nullptr);
  cursor_->ActivateFilter(filter);
  EXPECT_EQ(cursor_->FilteredCount(), 0);
  // The constant of "Id > 100" now comes from column Id of another row.
  TExpToken* constant = filter->Expression->Right();
  ASSERT_NE(constant, nullptr);
  TExpToken source(nkColumnName, 0, "Id");
  source.ColumnName = "Id";
  ASSERT_TRUE(TDataCursor::ResolveFilterColumn(cursor_.get(), source));
  constant->SourceColumn = &source;
  std::vector<std::uint8_t> row(cursor_->RecordSize(), 0);
  std::int32_t id = 7;
  cursor_->SetFieldValue(1, row.data(), false, false, &id);
  // The row image carries Id 7, so the condition becomes "Id > 7" and passes 8, 9 and 10. The
  // count must follow without another ActivateFilter.
  cursor_->UpdateFilterValues(*filter, row.data(), cursor_.get(),
                              &TDataCursor::LoadColumnValueForFilter);
  EXPECT_EQ(cursor_->FilteredCount(), 3);
  // The filter outlives this test body inside cursor_, while the source token is a local, so the
  // pointer to it is taken back before it dangles.
  constant->SourceColumn = nullptr;
}

}  // namespace
}  // namespace korvel
