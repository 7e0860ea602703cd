// Record runs: a record found in a run is byte for byte what the cache
// gives for it at that moment, whatever was written, written back, appended,
// freed or thrown away since the run was read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "storage/table/data_file.h"
#include "storage/table/record_run.h"
#include "storage/table/tests/data_table_support.h"

namespace korvel::data_table_test {
namespace {

class RecordRunTest : public DataTableFixture {
 protected:
  // The record as the cache gives it now.
  static std::vector<std::uint8_t> CachedImage(TDataTable& table, std::int32_t n) {
    TRecord* record = nullptr;
    EXPECT_TRUE(table.GetRecordBuffer(nullptr, n, false, kReadDirectionNone, record));
    std::vector<std::uint8_t> image(record->Data(), record->Data() + table.GetRecordSize());
    table.ReleaseRecordBuffer(record);
    return image;
  }

  // Every record the run gives is the cache's; `expectAll`: the run gives
  // every record it holds.
  static void ExpectRunTrue(TRecordRun& run, TDataTable& table, bool expectAll) {
    ASSERT_NO_THROW(run.CheckInvariants());
    for (std::int32_t n = run.First(); n < run.First() + run.Count(); ++n) {
      const std::uint8_t* image = run.Find(table, n);
      if (image == nullptr) {
        EXPECT_FALSE(expectAll) << "record " << n << " not given";
        continue;
      }
      const std::vector<std::uint8_t> held(image, image + table.GetRecordSize());
      EXPECT_EQ(held, CachedImage(table, n)) << "record " << n;
    }
  }
};

TEST_F(RecordRunTest, ARunNeverGivesARecordOtherThanTheCacheWould) {
  CreateTable("Claims", SampleDefinition());
  auto table = OpenTable("Claims", true);
  for (std::int32_t i = 0; i < 200; ++i) Append(*table, i);
  table->FlushBuffers(false, true, false, false, false);

  std::mt19937 random(36);
  const char* stepsText = std::getenv("KORVEL_RECORD_RUN_STEPS");
  const int steps = stepsText != nullptr ? std::max(1, std::atoi(stepsText)) : 400;
  TRecordRun run;
  std::int32_t value = 1000;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::int32_t count = table->GetPhysicalRecordCount();
    auto slot = [&] { return std::uniform_int_distribution<std::int32_t>(1, count)(random); };
    switch (std::uniform_int_distribution<int>(0, 7)(random)) {
      case 0:
      case 1: {
        // A fresh run reads every record it covers, dirty ones excepted.
        const std::int32_t first = slot();
        const bool backward = std::bernoulli_distribution(0.3)(random);
        ASSERT_TRUE(run.Fill(*table, nullptr, first,
                             std::uniform_int_distribution<std::int32_t>(1, 80)(random), backward));
        ASSERT_GT(run.Count(), 0);
        EXPECT_TRUE(backward ? run.First() + run.Count() - 1 == first : run.First() == first);
        ExpectRunTrue(run, *table, !table->DataFile().HasDirtyBuffers());
        break;
      }
      case 2:
        Update(*table, slot(), value++);
        break;
      case 3:
        Append(*table, value++);
        break;
      case 4: {
        const std::int32_t n = slot();
        if (CachedImage(*table, n)[kRecordStatusOffset] == kRecordInUse) Delete(*table, n);
        break;
      }
      case 5:
        table->FlushBuffers(std::bernoulli_distribution(0.5)(random), true, false, false, false);
        break;
      case 6:
        // Changes not written back are thrown away, as a rollback does.
        table->DiscardBuffers(true, true, false);
        break;
      default:
        break;
    }
    ExpectRunTrue(run, *table, false);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST_F(RecordRunTest, EachKindOfChangeStopsTheRunFromGivingTheOldRecord) {
  CreateTable("Claims", SampleDefinition());
  auto table = OpenTable("Claims", true);
  for (std::int32_t i = 0; i < 40; ++i) Append(*table, i);
  table->FlushBuffers(true, true, false, false, false);
  struct Case {
    const char* name;
    std::function<void(TDataTable&)> change;
    // The run still gives the records the change left alone.
    bool othersStay;
  };
  // Record 10 changed, then records appended until `dirtied` buffers in
  // all turned dirty since the run was read.
  auto changeThenAppend = [](TDataTable& t, std::uint64_t dirtied) {
    const std::uint64_t from = t.DataFile().DirtiedCount();
    Update(t, 10, 81);
    while (t.DataFile().DirtiedCount() - from < dirtied) Append(t, 500);
  };
  const Case cases[] = {
      {"a record changed in the cache", [](TDataTable& t) { Update(t, 10, 77); }, true},
      {"a record freed", [](TDataTable& t) { Delete(t, 10); }, true},
      {"changed and written back",
       [](TDataTable& t) {
         Update(t, 10, 78);
         t.FlushBuffers(false, true, false, false, false);
       },
       true},
      {"changed, written back and the cache freed",
       [](TDataTable& t) {
         Update(t, 10, 78);
         t.FlushBuffers(true, true, false, false, false);
       },
       false},
      {"changed, then another changed and written back as an eviction would",
       [](TDataTable& t) {
         Update(t, 10, 79);
         t.FlushBuffers(false, true, false, false, false);
         Update(t, 12, 80);
         t.DataFile().WriteDirtyBuffers(true);
       },
       true},
      {"changed, then as many records dirtied as the file notes",
       [&](TDataTable& t) { changeThenAppend(t, kDirtiedLogSize); }, true},
      {"changed, then more records dirtied than the file notes",
       [&](TDataTable& t) { changeThenAppend(t, kDirtiedLogSize + 1); }, false},
      {"the cache thrown away", [](TDataTable& t) { t.DiscardBuffers(true, true, false); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRecordRun run;
    ASSERT_TRUE(run.Fill(*table, nullptr, 1, 40, false));
    ASSERT_EQ(run.Count(), 40);
    ASSERT_NE(run.Find(*table, 10), nullptr);
    c.change(*table);
    const std::uint8_t* image = run.Find(*table, 10);
    if (image != nullptr) {
      EXPECT_EQ(std::vector<std::uint8_t>(image, image + table->GetRecordSize()),
                CachedImage(*table, 10));
    }
    EXPECT_EQ(run.Covers(*table, 10), c.othersStay);
    for (const std::int32_t other : {9, 11, 40}) {
      image = run.Find(*table, other);
      EXPECT_EQ(image != nullptr, c.othersStay) << "record " << other;
      if (image != nullptr) {
        EXPECT_EQ(std::vector<std::uint8_t>(image, image + table->GetRecordSize()),
                  CachedImage(*table, other))
            << "record " << other;
      }
    }
    table->FlushBuffers(true, true, false, false, false);
  }
  // A record dirty when the run is read is the cache's, not the run's,
  // also after a write-back; the records either side are the run's.
  Update(*table, 5, 99);
  TRecordRun run;
  ASSERT_TRUE(run.Fill(*table, nullptr, 1, 40, false));
  EXPECT_EQ(run.Find(*table, 5), nullptr);
  EXPECT_TRUE(run.Covers(*table, 5));
  table->FlushBuffers(false, true, false, false, false);
  EXPECT_EQ(run.Find(*table, 5), nullptr);
  EXPECT_NE(run.Find(*table, 4), nullptr);
  EXPECT_NE(run.Find(*table, 6), nullptr);
  // Outside the run and past the table's count: nothing.
  EXPECT_EQ(run.Find(*table, 41), nullptr);
  EXPECT_EQ(run.Find(*table, 0), nullptr);
  const std::int32_t records = table->GetPhysicalRecordCount();
  ASSERT_TRUE(run.Fill(*table, nullptr, records - 5, 40, false));
  EXPECT_EQ(run.Count(), 6);
  run.Drop();
  EXPECT_EQ(run.Find(*table, 36), nullptr);
  EXPECT_NO_THROW(run.CheckInvariants());
}

// The read window doubles while reads walk the table; reading the same
// record again keeps it, a jump starts it small again.
TEST(RecordRunWindow, GrowsAlongAWalkAndStartsAgainOnlyAfterAJump) {
  TRecordRun run;
  EXPECT_FALSE(run.Stepping(100, false));
  EXPECT_EQ(run.NextWindow(), kFirstRecordRunWindow);
  EXPECT_TRUE(run.Stepping(101, false));
  EXPECT_FALSE(run.Stepping(101, false)) << "a second read of one record is no step";
  EXPECT_EQ(run.NextWindow(), 2 * kFirstRecordRunWindow);
  EXPECT_TRUE(run.Stepping(101 + kRecordRunStepGap, false));
  EXPECT_EQ(run.NextWindow(), 4 * kFirstRecordRunWindow);
  EXPECT_TRUE(run.Stepping(110, true));
  EXPECT_FALSE(run.Stepping(110 + kRecordRunStepGap + 1, false));
  EXPECT_EQ(run.NextWindow(), kFirstRecordRunWindow);
}

}  // namespace
}  // namespace korvel::data_table_test
