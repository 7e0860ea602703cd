// LocateRecord where no index serves: through a temporary filter, found or
// not, with the position kept when nothing matches and no filter left.

#include <gtest/gtest.h>

#include "cursor/filters/tests/filter_fixture.h"

namespace korvel {
namespace {

using testing::FilterRow;

class FilterLocateTest : public testing::FilterFixture {
 protected:
  void SetUp() override {
    CreateFilterTable("T");
    cursor_ = OpenWriter("T");
    const FilterRow rows[] = {{5, "alpha", "xa"}, {3, "Beta", "yb"},  {8, "gamma", "XA"},
                              {1, "beta", "xb"},  {9, "delta", {}},   {4, "ALPHA", "xa"},
                              {7, "eps", "zz"},   {2, "beta", "yb"}};
    for (const FilterRow& row : rows) AppendValues(*cursor_, row);
    cursor_->RebuildRangeAndFilters();
  }

  std::vector<std::uint8_t> Probe(const FilterRow& row) {
    std::vector<std::uint8_t> image(cursor_->RecordSize(), 0);
    cursor_->SetFieldValue(1, image.data(), false, false, row.Id ? &*row.Id : nullptr);
    cursor_->SetFieldValue(2, image.data(), false, false, row.Name ? row.Name->c_str() : nullptr);
    cursor_->SetFieldValue(3, image.data(), false, false, row.Code ? row.Code->c_str() : nullptr);
    return image;
  }

  std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(FilterLocateTest, UnindexedFieldsAreFoundThroughATemporaryFilter) {
  struct Case {
    std::uint8_t slot;
    std::vector<std::int16_t> fields;
    FilterRow probe;
    std::uint16_t partial;
    bool noCase;
    std::int32_t foundId;  // 0: not found
  };
  const Case cases[] = {
      // Natural order: the first slot holding the values.
      {kNaturalOrderSlot, {3}, {{}, {}, "xa"}, 0, false, 5},
      {kNaturalOrderSlot, {3}, {{}, {}, "XA"}, 0, false, 8},
      {kNaturalOrderSlot, {3}, {{}, {}, "XA"}, 0, true, 5},
      {kNaturalOrderSlot, {3}, {{}, {}, "xb"}, 1, false, 5},
      {kNaturalOrderSlot, {3}, {{}, {}, "yq"}, 1, false, 3},
      {kNaturalOrderSlot, {3, 2}, {{}, "beta", "yb"}, 0, false, 2},
      {kNaturalOrderSlot, {3, 2}, {{}, "BETA", "yb"}, 0, true, 3},
      {kNaturalOrderSlot, {3}, {{}, {}, {}}, 0, false, 9},
      {kNaturalOrderSlot, {3}, {{}, {}, "qq"}, 0, false, 0},
      // Index order of Id: the lowest Id holding them.
      {testing::filter_slots::kId, {3}, {{}, {}, "xa"}, 0, false, 4},
      {testing::filter_slots::kId, {3}, {{}, {}, "y"}, 1, false, 2},
      {testing::filter_slots::kId, {3}, {{}, {}, "nothing"}, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(&c - cases));
    cursor_->SelectIndexNumber(c.slot);
    cursor_->SetToBegin();
    std::vector<std::uint8_t> buffer(cursor_->RecordSize(), 0);
    ASSERT_EQ(cursor_->GetNextRecord(buffer.data()), KORVEL_NONE);
    ASSERT_EQ(cursor_->GetNextRecord(buffer.data()), KORVEL_NONE);
    const std::int32_t before = CurrentId(*cursor_);
    const std::vector<std::uint8_t> probe = Probe(c.probe);
    std::vector<std::uint8_t> out(cursor_->RecordSize(), 0);
    const bool found =
        cursor_->LocateRecord(static_cast<std::int16_t>(c.fields.size()), c.fields.data(),
                              out.data(), c.partial, c.noCase, probe.data());
    EXPECT_EQ(found, c.foundId != 0);
    EXPECT_TRUE(cursor_->FilterState().Filters.empty());
    EXPECT_FALSE(cursor_->FilterState().Filtered && !cursor_->IsNaturalOrder());
    if (found) {
      EXPECT_EQ(IdOf(*cursor_, out.data()), c.foundId);
      EXPECT_EQ(CurrentId(*cursor_), c.foundId);
    } else {
      EXPECT_EQ(CurrentId(*cursor_), before);
    }
    // Every record is visible again and the cursor moves on from there.
    EXPECT_EQ(cursor_->GetRecordCount(), 8);
    ASSERT_EQ(cursor_->GetCurRecord(buffer.data(), false), KORVEL_NONE);
  }
}

// With a range on another index, the indexed field is located through a
// filter too: only records inside the range count, and a miss keeps the
// position.
TEST_F(FilterLocateTest, ARangeOnAnotherIndexKeepsToTheRange) {
  cursor_->SelectIndexNumber(testing::filter_slots::kId);
  const std::vector<std::uint8_t> low = Probe({3, {}, {}});
  const std::vector<std::uint8_t> high = Probe({7, {}, {}});
  cursor_->SetKeyRange(false, low.data(), 1, high.data(), 1);
  cursor_->SetToBegin();
  std::vector<std::uint8_t> buffer(cursor_->RecordSize(), 0);
  ASSERT_EQ(cursor_->GetNextRecord(buffer.data()), KORVEL_NONE);
  ASSERT_EQ(CurrentId(*cursor_), 3);
  const std::int16_t name[] = {2};
  std::vector<std::uint8_t> out(cursor_->RecordSize(), 0);
  // "beta" is held by Ids 1, 2 (outside) and Beta by 3 (case): none inside.
  EXPECT_FALSE(cursor_->LocateRecord(1, name, out.data(), 0, false, Probe({{}, "beta", {}}).data()));
  EXPECT_EQ(CurrentId(*cursor_), 3);
  EXPECT_TRUE(cursor_->LocateRecord(1, name, out.data(), 0, true, Probe({{}, "BETA", {}}).data()));
  EXPECT_EQ(CurrentId(*cursor_), 3);
  EXPECT_TRUE(cursor_->LocateRecord(1, name, out.data(), 0, true, Probe({{}, "alpha", {}}).data()));
  EXPECT_EQ(CurrentId(*cursor_), 4);
  EXPECT_EQ(IdOf(*cursor_, out.data()), 4);
  EXPECT_TRUE(cursor_->FilterState().Filters.empty());
  EXPECT_TRUE(cursor_->RangeActive());
}

}  // namespace
}  // namespace korvel
