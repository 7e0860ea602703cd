// The fill pass alone, over a real table, with an index access that fails
// on chosen records: other errors go to the data-loss callback with cause
// 0, and nothing is removed while the pass runs.

#include "cursor/indexes/index_fill.h"

#include <gtest/gtest.h>

#include <random>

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

// The cursor's indexes with key building failing on chosen records, built
// in bulk or key by key.
class TFailingBuild final : public IIndexKeyAccess {
 public:
  TFailingBuild(TDataCursor& cursor, std::set<std::int32_t> failOn, bool bulk)
      : keys_(cursor), failOn_(std::move(failOn)), bulk_(bulk) {}
  void BuildKey(std::uint8_t slot, const std::uint8_t* record, std::uint8_t* key) override {
    if (failOn_.count(TDataCursor::GetRecordLink(record)) != 0 ||
        failOn_.count(RecordIdOf(record)) != 0) {
      GetDataEngine().RaiseDataEngineError(KORVEL_TABLEFULL);
    }
    keys_.BuildKey(slot, record, key);
  }
  bool KeyExists(std::uint8_t slot, const std::uint8_t* key) override {
    return keys_.KeyExists(slot, key);
  }
  void InsertKey(std::uint8_t slot, const std::uint8_t* key, std::int32_t record) override {
    keys_.InsertKey(slot, key, record);
  }
  void DeleteKey(std::uint8_t slot, const std::uint8_t* key) override {
    keys_.DeleteKey(slot, key);
  }
  bool CanBuildInBulk(std::uint8_t slot) override { return bulk_ && keys_.CanBuildInBulk(slot); }
  std::size_t KeyLength(std::uint8_t slot) override { return keys_.KeyLength(slot); }
  int CompareKeys(std::uint8_t slot, const std::uint8_t* a, const std::uint8_t* b) override {
    return keys_.CompareKeys(slot, a, b);
  }
  void BuildInBulk(std::uint8_t slot, std::span<const std::uint8_t* const> keys,
                   std::span<const std::int32_t> records) override {
    keys_.BuildInBulk(slot, keys, records);
  }

 private:
  static std::int32_t RecordIdOf(const std::uint8_t* record) {
    return TDataCursor::GetRecordID(record);
  }
  TCursorIndexKeys keys_;
  std::set<std::int32_t> failOn_;
  bool bulk_;
};

// Bulk and key by key agree on everything the caller sees: the questions
// put to the data-loss callback (in physical order, failures and
// duplicates interleaved), the answers' effect, the records noted and the
// keys taken; a stopped bulk pass writes no page.
TEST_F(IndexFillTest, BulkAndKeyByKeyPassesAskAndNoteTheSame) {
  struct TRun {
    std::vector<std::pair<std::int32_t, std::string>> Calls;
    TIndexFillResult Result;
    std::vector<std::pair<std::vector<std::uint8_t>, std::int32_t>> Leaves;
  };
  struct TCase {
    const char* what;
    std::vector<TLossScript::TAnswer> answers;
    bool purgeDuplicates;
  };
  const std::vector<TCase> cases = {
      {"ask every time", {{true, false}}, false},
      {"stop asking at the third", {{true, false}, {true, false}, {true, true}}, false},
      {"purge silently", {{true, false}}, true},
      {"stop at the fourth", {{true, false}, {true, false}, {true, false}, {false, false}}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TRun> runs;
    for (const bool bulk : {false, true}) {
      TLossScript script;
      script.Answers = c.answers;
      cursor_->SetDataLossCallback(&script, &TLossScript::Routine);
      TFailingBuild keys(*cursor_, {4, 25}, bulk);
      TIndexFillPass pass(*cursor_, keys);
      TRun run;
      run.Result = pass.Run(slot_, true, c.purgeDuplicates, "ByCode");
      run.Calls = script.Calls;
      run.Leaves = Leaves(slot_);
      if (run.Result.Completed) {
        EXPECT_NO_THROW(TCursorIndexKeys(*cursor_).Tree(slot_).CheckInvariants());
      } else if (bulk) {
        EXPECT_TRUE(run.Leaves.empty()) << "a stopped bulk pass wrote keys";
      }
      if (Table().GetIndexRootPage(slot_) != 0) TCursorIndexKeys(*cursor_).FreeAllPages(slot_);
      runs.push_back(std::move(run));
    }
    EXPECT_EQ(runs[1].Calls, runs[0].Calls);
    EXPECT_EQ(runs[1].Result.Completed, runs[0].Result.Completed);
    if (!runs[0].Result.Completed) continue;
    EXPECT_EQ(runs[1].Result.ToPurge, runs[0].Result.ToPurge);
    EXPECT_EQ(runs[1].Result.KeysInserted, runs[0].Result.KeysInserted);
    EXPECT_EQ(runs[1].Leaves, runs[0].Leaves);
  }
  // The first case, spelled out: record 4 fails (cause 0), 14 then holds
  // code 4; 25 fails at its place among the duplicates (cause 1).
  TLossScript script;
  cursor_->SetDataLossCallback(&script, &TLossScript::Routine);
  TFailingBuild keys(*cursor_, {4, 25}, true);
  TIndexFillPass pass(*cursor_, keys);
  const TIndexFillResult result = pass.Run(slot_, true, false, "ByCode");
  ASSERT_TRUE(result.Completed);
  std::vector<std::int32_t> causes;
  for (const auto& call : script.Calls) causes.push_back(call.first);
  std::vector<std::int32_t> expectedCauses = {0};
  std::vector<std::int32_t> expectedPurge = {4};
  for (std::int32_t n = 11; n <= 40; ++n) {
    if (n == 14) continue;
    expectedCauses.push_back(n == 25 ? 0 : 1);
    expectedPurge.push_back(n);
  }
  EXPECT_EQ(causes, expectedCauses);
  EXPECT_EQ(result.ToPurge, expectedPurge);
  EXPECT_EQ(result.KeysInserted, 10);
}

// The bulk pass sorts the gathered keys (by their bytes when the layout
// allows it, not at all when they came in order); whatever the layout and
// the order the records lie in, it leaves the very leaves that inserting
// key by key leaves.
class IndexFillOrderTest : public IndexTableFixture {};

TEST_F(IndexFillOrderTest, BulkLeavesEqualKeyByKeyLeavesForEveryLayoutAndOrder) {
  Create(std::nullopt, {});
  std::mt19937 random(3601);
  // Rows in slot order: Id ascending (keys in order), Name and Code random
  // with many repeats; a few deleted slots between.
  for (int i = 1; i <= 300; ++i) {
    const std::string name = "n" + std::to_string(random() % 40);
    (void)Add({i, name, static_cast<std::int32_t>(random() % 25) - 12});
  }
  for (const std::int32_t n : {3, 50, 51, 299}) Remove(n);
  struct TCase {
    const char* what;
    std::vector<std::int16_t> fields;
    bool unique;
    bool descending;
  };
  const TCase cases[] = {
      {"Id ascending, keys already in order", {1}, true, false},
      {"Code with repeats, suffix decides", {3}, false, false},
      {"Name then Code", {2, 3}, false, false},
      {"Code descending (not byte order)", {3}, false, true},
      {"Id descending (reverse order)", {1}, true, true},
  };
  cursor_->BeginWriteLock();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    IndexDescriptor index = Definition("ByCase", c.fields, c.unique);
    index.Descending = c.descending;
    for (std::size_t f = 0; f < c.fields.size(); ++f) index.FieldDescending[f] = c.descending;
    std::string bad;
    ASSERT_EQ(CompleteAddedIndex(index, false, Table().GetTableFields(), 1024, bad), KORVEL_NONE);
    const auto slot = static_cast<std::uint8_t>(Table().AddIndexDescriptor(index));
    std::vector<std::vector<std::pair<std::vector<std::uint8_t>, std::int32_t>>> leaves;
    for (const bool bulk : {false, true}) {
      TFailingBuild keys(*cursor_, {}, bulk);
      TIndexFillPass pass(*cursor_, keys);
      const TIndexFillResult result = pass.Run(slot, c.unique, false, "ByCase");
      ASSERT_TRUE(result.Completed);
      EXPECT_TRUE(result.ToPurge.empty());
      EXPECT_EQ(result.KeysInserted, 296);
      EXPECT_NO_THROW(TCursorIndexKeys(*cursor_).Tree(slot).CheckInvariants());
      leaves.push_back(Leaves(slot));
      TCursorIndexKeys(*cursor_).FreeAllPages(slot);
    }
    EXPECT_EQ(leaves[1], leaves[0]);
    EXPECT_EQ(leaves[0].size(), 296u);
    Table().DeleteIndexDescriptor(slot, true);
  }
  cursor_->EndWriteLock();
}

}  // namespace
}  // namespace korvel::testing
