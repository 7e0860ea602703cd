// The filter unit's rules, each broken on a real cursor and named, and the
// key work's counts and marks against a model of the live rows while the
// table changes through the write path.

#include "cursor/filters/cursor_filters.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <span>

#include "cursor/filters/key_range.h"
#include "cursor/filters/tests/filter_fixture.h"
#include "cursor/keys/range_keys.h"
#include "cursor/maintenance/blob_chain_check.h"
#include "cursor/writes/record_writes.h"

namespace korvel {
namespace {

using testing::FilterRow;
namespace slots = testing::filter_slots;

std::string RuleBroken(const TCursorFilters& filters) {
  try {
    filters.CheckInvariants();
  } catch (const std::logic_error& error) {
    return error.what();
  }
  return {};
}

class CursorFiltersTest : public testing::FilterFixture {
 protected:
  void SetUp() override {
    CreateFilterTable("T");
    cursor_ = OpenWriter("T");
  }

  std::unique_ptr<TDataCursor> cursor_;
};

bool PassAll(void*, std::int32_t, const std::uint8_t*, std::int32_t) {
  return true;
}

// One record of 120 visible under a filter, in index order: few enough for
// the key list, which the first walk builds.
TEST_F(CursorFiltersTest, EachBrokenRuleIsNamed) {
  for (std::int32_t i = 1; i <= 120; ++i) AppendValues(*cursor_, FilterRow{i, "n", "c"});
  cursor_->SetIndexNumber(slots::kId);
  TFilter* filter =
      cursor_->AddFilter(nullptr, "Id = 7", false, false, true, false, nullptr, false, nullptr);
  cursor_->ActivateFilter(filter);
  std::vector<std::uint8_t> row(cursor_->RecordSize(), 0);
  cursor_->SetToBegin();
  ASSERT_EQ(cursor_->GetNextRecord(row.data()), KORVEL_NONE);
  TCursorFilters& filters = cursor_->Filters();
  ASSERT_TRUE(filters.KeyListBuilt());
  ASSERT_EQ(cursor_->FilteredCount(), 1);
  const std::int32_t seven = cursor_->CurrentPhysicalRecord();
  EXPECT_EQ(RuleBroken(filters), "");

  auto other = OpenWriter("T");
  struct Case {
    const char* rule;
    std::function<void()> breakIt;
    std::function<void()> mend;
  };
  const std::vector<Case> cases = {
      {"1: a filter of another cursor",
       [&] {
         filters.State().Filters.push_back(
             std::make_unique<TFilter>(*other, &PassAll, nullptr, false, false, false, nullptr));
       },
       [&] { filters.State().Filters.pop_back(); }},
      {"2: Filtered is not", [&] { filters.State().Filtered = false; },
       [&] { filters.State().Filtered = true; }},
      {"3: the combined bitmap is not range AND every active filter",
       [&] { filter->Bitmap->ClearBit(seven); }, [&] { filter->Bitmap->SetBit(seven); }},
      {"3: the combined bitmap is not range AND every active filter",
       [&] { filter->Bitmap->SetBit(seven + 1); }, [&] { filter->Bitmap->ClearBit(seven + 1); }},
      {"4: the key list does not hold one key per visible record",
       [&] { filters.State().KeyList.EraseRecord(seven); }, [&] { filters.BuildKeyList(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    c.breakIt();
    const std::string broken = RuleBroken(filters);
    EXPECT_NE(broken.find(c.rule), std::string::npos) << broken;
    c.mend();
    EXPECT_EQ(RuleBroken(filters), "");
  }
  // The cursor's own check runs the unit's.
  filters.State().Filtered = false;
  EXPECT_THROW(cursor_->CheckInvariants(), std::logic_error);
  filters.State().Filtered = true;
  cursor_->CheckInvariants();
}

// Random inclusive Id ranges on the Id index: the keys counted, the records
// marked and the model agree, while rows come and go between the steps.
TEST_F(CursorFiltersTest, KeyRangeCountsAndMarksFollowTheLiveRows) {
  std::mt19937 random(35);
  std::map<std::int32_t, std::int32_t> ids;  // physical -> Id
  auto append = [&] {
    const auto id = static_cast<std::int32_t>(random() % 40);
    ids[AppendValues(*cursor_, FilterRow{id, "n", "c"})] = id;
  };
  for (int i = 0; i < 60; ++i) append();
  cursor_->SelectIndexForKeys(slots::kId);
  const TIndexKeyLayout layout = cursor_->KeyLayout();
  const TRangeKeys fill(layout);
  const auto kept = static_cast<std::uint32_t>(layout.Segments.front().KeySize + 1);
  auto keyOf = [&](std::int32_t id, bool high) {
    std::vector<std::uint8_t> image(cursor_->RecordSize(), 0);
    cursor_->SetFieldValue(1, image.data(), false, false, &id);
    std::array<std::uint8_t, kKeyBufferSize> key{};
    cursor_->BuildKeyFromRecord(image.data(), key.data());
    if (high) {
      fill.FillHighFrom(std::span<std::uint8_t>(key), kept);
    } else {
      fill.FillLowFrom(std::span<std::uint8_t>(key), kept);
    }
    return key;
  };
  for (int step = 0; step < 120; ++step) {
    if (step % 10 == 9) {
      // A row deleted and two appended through the write path.
      auto it = ids.begin();
      std::advance(it, static_cast<long>(random() % ids.size()));
      DeleteValues(*cursor_, it->first);
      ids.erase(it);
      append();
      append();
      cursor_->SelectIndexForKeys(slots::kId);
    }
    const auto a = static_cast<std::int32_t>(random() % 44) - 2;
    const auto b = static_cast<std::int32_t>(random() % 44) - 2;
    SCOPED_TRACE(std::to_string(a) + ".." + std::to_string(b));
    std::set<std::int32_t> expected;
    for (const auto& [n, id] : ids)
      if (a <= id && id <= b) expected.insert(n);
    const auto low = keyOf(a, false);
    const auto high = keyOf(b, true);
    TFilterKeyRanges keys(*cursor_);
    EXPECT_EQ(keys.CountKeysInRange(low.data(), high.data()),
              static_cast<std::int32_t>(expected.size()));
    TRecordsBitmap bitmap;
    bitmap.SetSize(cursor_->GetPhysicalRecordCount());
    bitmap.SetAll();
    keys.MarkKeyRangeInBitmap(low.data(), high.data(), bitmap);
    EXPECT_EQ(Bits(bitmap), expected);
    keys.CheckInvariants();
    EXPECT_EQ(cursor_->IndexSlot(), slots::kId);
  }
}

// The rule of the units that keep nothing between calls: the cursor they
// work on is open on a local table (the key work only asks for local).
TEST_F(CursorFiltersTest, TheStatelessUnitsNameTheirCursorRule) {
  struct Case {
    const char* unit;
    std::function<void()> check;
    bool needsOpen;
  };
  const std::vector<Case> cases = {
      {"TFilterKeyRanges", [&] { TFilterKeyRanges(*cursor_).CheckInvariants(); }, false},
      {"TRecordWrites", [&] { TRecordWrites(*cursor_).CheckInvariants(); }, true},
      {"TBlobChainCheck", [&] { TBlobChainCheck(*cursor_).CheckInvariants(); }, true},
  };
  for (const bool open : {true, false}) {
    if (!open) cursor_->CloseCursor(true);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.unit) + (open ? " open" : " closed"));
      std::string broken;
      try {
        c.check();
      } catch (const std::logic_error& error) {
        broken = error.what();
      }
      if (open || !c.needsOpen) {
        EXPECT_EQ(broken, "");
      } else {
        EXPECT_EQ(broken.rfind(std::string(c.unit) + ": 1: ", 0), 0u) << broken;
      }
    }
  }
}

}  // namespace
}  // namespace korvel
