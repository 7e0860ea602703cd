// The fill pass alone, over a real table, with an index access that fails
// on chosen records: other errors go to the data-loss callback with cause
// 0, and nothing is removed while the pass runs.

#include "cursor/indexes/index_fill.h"

#include <gtest/gtest.h>

#include "cursor/indexes/tests/index_table_fixture.h"

namespace korvel::testing {
namespace {

// The cursor's indexes, with an engine error on inserting the keys of the
// listed records.
class TFailingKeys final : public IIndexKeyAccess {
 public:
  TFailingKeys(TDataCursor& cursor, std::set<std::int32_t> failOn)
      : keys_(cursor), failOn_(std::move(failOn)) {}
  void BuildKey(std::uint8_t slot, const std::uint8_t* record, std::uint8_t* key) override {
    keys_.BuildKey(slot, record, key);
  }
  bool KeyExists(std::uint8_t slot, const std::uint8_t* key) override {
    return keys_.KeyExists(slot, key);
  }
  void InsertKey(std::uint8_t slot, const std::uint8_t* key, std::int32_t record) override {
    if (failOn_.count(record)) GetDataEngine().RaiseDataEngineError(KORVEL_TABLEFULL);
    keys_.InsertKey(slot, key, record);
  }
  void DeleteKey(std::uint8_t slot, const std::uint8_t* key) override {
    keys_.DeleteKey(slot, key);
  }

 private:
  TCursorIndexKeys keys_;
  std::set<std::int32_t> failOn_;
};

class IndexFillTest : public IndexTableFixture {
 protected:
  // Slot 1 a unique index on Code, left empty for the pass to fill.
  void SetUp() override {
    Create(std::nullopt, {});
    for (int i = 1; i <= 40; ++i) (void)Add({i, "n" + std::to_string(i), i % 10});
    cursor_->BeginWriteLock();
    IndexDescriptor index = Definition("ByCode", {3}, true);
    std::string bad;
    ASSERT_EQ(CompleteAddedIndex(index, false, Table().GetTableFields(), 1024, bad), KORVEL_NONE);
    slot_ = static_cast<std::uint8_t>(Table().AddIndexDescriptor(index));
  }
  void TearDown() override { cursor_->EndWriteLock(); }

  std::vector<std::uint8_t> OtherSlots() const { return {0}; }

  std::uint8_t slot_ = 0;
};

TEST_F(IndexFillTest, OtherErrorsAskWithCauseZero) {
  struct TCase {
    const char* what;
    bool continueOn;
    bool completes;
    std::size_t calls;
  };
  // The stopped pass first: the completed one removes records.
  for (const TCase& c : std::vector<TCase>{{"stop", false, false, 1},
                                           {"continue", true, true, 1 + 29}}) {
    SCOPED_TRACE(c.what);
    TLossScript script;
    script.Answers = {{c.continueOn, false}};
    cursor_->SetDataLossCallback(&script, &TLossScript::Routine);
    const std::int32_t count = cursor_->GetRecordCount();
    TFailingKeys keys(*cursor_, {4});
    TIndexFillPass pass(*cursor_, keys);
    const TIndexFillResult result = pass.Run(slot_, true, false, "ByCode");
    ASSERT_EQ(script.Calls.size(), c.calls);
    EXPECT_EQ(script.Calls[0], std::make_pair(0, std::string()));
    EXPECT_EQ(result.Completed, c.completes);
    // Nothing leaves the table while the pass runs.
    EXPECT_EQ(cursor_->GetRecordCount(), count);
    if (c.completes) {
      // Record 4 could not be indexed, so record 14 holds code 4; the other
      // records 11..40 are duplicates: all noted, none removed yet.
      std::vector<std::int32_t> expected = {4};
      for (int n = 11; n <= 40; ++n) {
        if (n != 14) expected.push_back(n);
      }
      EXPECT_EQ(result.ToPurge, expected);
      EXPECT_EQ(result.KeysInserted, 10);
      pass.Purge(result.ToPurge, OtherSlots());
      for (const std::int32_t n : expected) model_.erase(n);
      EXPECT_EQ(cursor_->GetRecordCount(), 10);
      ExpectIndexesMatchModel();
      return;
    }
    EXPECT_LE(result.KeysInserted, 3);
    // The test puts the new index's tree away before the next case.
    TCursorIndexKeys(*cursor_).FreeAllPages(slot_);
  }
}

TEST_F(IndexFillTest, PurgeSkipsFreedSlotsAndMissingKeys) {
  TCursorIndexKeys keys(*cursor_);
  TIndexFillPass pass(*cursor_, keys);
  const TIndexFillResult result = pass.Run(slot_, true, true, "ByCode");
  ASSERT_TRUE(result.Completed);
  ASSERT_EQ(result.ToPurge.size(), 30u);
  // A record listed twice is removed once.
  std::vector<std::int32_t> twice = result.ToPurge;
  twice.push_back(result.ToPurge.front());
  pass.Purge(twice, OtherSlots());
  for (const std::int32_t n : result.ToPurge) model_.erase(n);
  EXPECT_EQ(cursor_->GetRecordCount(), 10);
  ExpectIndexesMatchModel();
}

}  // namespace
}  // namespace korvel::testing
