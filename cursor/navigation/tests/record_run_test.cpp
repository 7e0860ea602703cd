// Scans that read records in runs copied out of the data file must see
// every write as a scan through the cache does: writes of another cursor
// of the process (in and out of transactions, rolled back or committed),
// made between two scans and in the middle of one, and writes of another
// process between two scans.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cursor/filters/filter.h"
#include "cursor/indexes/tests/index_table_fixture.h"
#include "cursor/writes/tests/write_fixture.h"
#include "storage/table/data_table.h"
#include "storage/table/record_run.h"
#include "testing/helper_program.h"
#include "testing/line_process.h"

namespace korvel::testing {
namespace {

std::int32_t StepsFromEnvironment(std::int32_t fallback) {
  const char* text = std::getenv("KORVEL_RECORD_RUN_STEPS");
  return text != nullptr ? std::max(1, std::atoi(text)) : fallback;
}

class RecordRunTest : public WriteFixture, public ::testing::Test {
 protected:
  struct TModel {
    std::map<std::int32_t, TWriteRow> Rows;     // by RecordID
    std::map<std::int32_t, std::int32_t> Slots;  // RecordID -> slot
  };

  void AppendRow(TDataCursor& writer, const TWriteRow& row) {
    const std::int32_t id = Append(writer, row);
    model_.Rows[id] = row;
    model_.Slots[id] = TDataCursor::GetRecordLink(writer.WorkRecord(1));
  }

  // The rows a scan meets, in its order: (RecordID, row). Each record
  // handed out carries its own slot number.
  using TScan = std::vector<std::pair<std::int32_t, TWriteRow>>;

  TScan Scan(TDataCursor& reader, std::uint8_t slot, bool backward) {
    reader.SelectIndexNumber(slot);
    TScan out;
    std::vector<std::uint8_t> buffer(reader.RecordSize());
    auto take = [&] {
      const std::int32_t id = TDataCursor::GetRecordID(buffer.data());
      out.emplace_back(id, RowOf(reader, buffer.data()));
      if (model_.Slots.count(id)) {
        EXPECT_EQ(TDataCursor::GetRecordLink(buffer.data()), model_.Slots.at(id)) << id;
      }
    };
    if (backward) {
      reader.SetToEnd();
      while (reader.GetPriorRecord(buffer.data()) == KORVEL_NONE) take();
      std::reverse(out.begin(), out.end());
    } else {
      reader.SetToBegin();
      while (reader.GetNextRecord(buffer.data()) == KORVEL_NONE) take();
    }
    return out;
  }

  // Natural order: every live row once, whatever the slot order; Code order:
  // exactly the model's rows by Code.
  void ExpectScanMatches(TDataCursor& reader, std::uint8_t slot, bool backward) {
    SCOPED_TRACE(std::string(slot == kNaturalOrderSlot ? "natural" : "by code") +
                 (backward ? " backward" : " forward"));
    const TScan scan = Scan(reader, slot, backward);
    if (slot == kNaturalOrderSlot) {
      std::map<std::int32_t, TWriteRow> seen;
      for (const auto& [id, row] : scan) EXPECT_TRUE(seen.emplace(id, row).second) << id;
      EXPECT_EQ(seen, model_.Rows);
      return;
    }
    std::vector<std::pair<std::int32_t, TWriteRow>> expected(model_.Rows.begin(),
                                                             model_.Rows.end());
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.second.Code < b.second.Code; });
    EXPECT_EQ(scan, TScan(expected.begin(), expected.end()));
  }

  std::int32_t RandomId(std::mt19937& random) {
    auto it = model_.Rows.begin();
    std::advance(it, std::uniform_int_distribution<std::size_t>(0, model_.Rows.size() - 1)(random));
    return it->first;
  }

  // One write through the writer's write path; the model follows.
  void RandomWrite(TDataCursor& writer, std::mt19937& random) {
    const int pick = std::uniform_int_distribution<int>(0, 9)(random);
    if (pick < 4 || model_.Rows.size() < 10) {
      const std::int32_t code = nextCode_++;
      AppendRow(writer, {code, "a" + std::to_string(code % 97), code});
      return;
    }
    const std::int32_t id = RandomId(random);
    writer.GotoPhysicalRecord(model_.Slots.at(id));
    auto image = ReadForEdit(writer);
    if (pick < 8) {
      TWriteRow row = model_.Rows.at(id);
      row.Code = nextCode_++;
      row.Name = "m" + std::to_string(row.Code % 89);
      auto changed = Buffer(writer, row);
      writer.ModifyRecord(changed.data(), true, false, true);
      model_.Rows[id] = row;
    } else {
      writer.DeleteRecord(image.data(), true);
      model_.Rows.erase(id);
      model_.Slots.erase(id);
    }
  }

  TModel model_;
  std::int32_t nextCode_ = 1;
};

TEST_F(RecordRunTest, ScansSeeEveryWriteOfAnotherCursorAsTheModel) {
  CreateWriteTable();
  auto writer = Open();
  auto reader = Open();
  for (int i = 0; i < 300; ++i) {
    const std::int32_t code = nextCode_++;
    AppendRow(*writer, {code, "r" + std::to_string(code % 101), code});
  }
  // The scans do go through runs: far fewer cache requests than records.
  TDataFile& data = reader->Table()->DataFile();
  data.ResetStatistics();
  ExpectScanMatches(*reader, kNaturalOrderSlot, false);
  EXPECT_LT(data.Statistics().Requests, model_.Rows.size() / 4);

  std::mt19937 random(20261214);
  const std::int32_t steps = StepsFromEnvironment(150);
  bool inTransaction = false;
  TModel saved;
  for (std::int32_t step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int what = std::uniform_int_distribution<int>(0, 9)(random);
    if (what == 0 && !inTransaction) {
      directory_->StartTransaction(false);
      saved = model_;
      inTransaction = true;
    } else if (what == 0 && inTransaction) {
      if (std::bernoulli_distribution(0.5)(random)) {
        directory_->CommitTransaction(true, true, false);
      } else {
        directory_->RollbackTransaction(false);
        model_ = saved;
      }
      inTransaction = false;
    } else if (what <= 2) {
      // A write in the middle of a scan: what the scan meets after it is
      // the table as written, never a copy read before.
      reader->SelectIndexNumber(kNaturalOrderSlot);
      const bool backward = std::bernoulli_distribution(0.5)(random);
      std::vector<std::uint8_t> buffer(reader->RecordSize());
      auto next = [&] {
        return backward ? reader->GetPriorRecord(buffer.data()) : reader->GetNextRecord(buffer.data());
      };
      if (backward) reader->SetToEnd(); else reader->SetToBegin();
      const std::size_t before = model_.Rows.size() / 3;
      std::set<std::int32_t> seen;
      for (std::size_t i = 0; i < before && next() == KORVEL_NONE; ++i)
        seen.insert(TDataCursor::GetRecordID(buffer.data()));
      for (int w = 0; w < 3; ++w) RandomWrite(*writer, random);
      while (next() == KORVEL_NONE) {
        const std::int32_t id = TDataCursor::GetRecordID(buffer.data());
        ASSERT_TRUE(model_.Rows.count(id)) << "RecordID " << id << " met after its delete";
        EXPECT_EQ(RowOf(*reader, buffer.data()), model_.Rows.at(id)) << "RecordID " << id;
        EXPECT_TRUE(seen.insert(id).second) << "RecordID " << id << " twice";
      }
    } else {
      RandomWrite(*writer, random);
    }
    const std::uint8_t slot =
        std::bernoulli_distribution(0.5)(random) ? kNaturalOrderSlot : write_slots::kCode;
    ExpectScanMatches(*reader, slot, std::bernoulli_distribution(0.5)(random));
    if (std::bernoulli_distribution(0.3)(random)) {
      // A count of an unindexed column's filter scans every record.
      const std::int32_t limit = std::uniform_int_distribution<std::int32_t>(0, nextCode_)(random);
      TFilter* filter = reader->AddFilter(nullptr, "Id < " + std::to_string(limit), false, false,
                                          true, false, nullptr, false, nullptr);
      reader->ActivateFilter(filter);
      const auto expected = std::count_if(model_.Rows.begin(), model_.Rows.end(),
                                          [&](const auto& row) { return row.second.Id < limit; });
      EXPECT_EQ(reader->FilteredCount(), expected) << "Id < " << limit;
      reader->DropFilter(filter);
    }
    if (::testing::Test::HasFailure()) break;
  }
  if (inTransaction) directory_->CommitTransaction(true, true, false);
  ExpectScanMatches(*reader, kNaturalOrderSlot, false);
  ExpectScanMatches(*reader, write_slots::kCode, true);
  ExpectTableMatches(*reader, model_.Rows);
}

// Inside a transaction every write leaves its record dirty in the cache
// until commit. Walks in both directions and in both orders, some with
// writes in their middle, and filter counts must give the rows as written;
// and a walk over such a file still reads its clean records in runs: the
// file is read a few times per walk, never once per row, and the cache is
// asked for the dirty records only.
TEST_F(RecordRunTest, WalksOverATransactionsDirtyRecordsSeeTheModelAndReadInRuns) {
  CreateWriteTable();
  auto writer = Open();
  auto reader = Open();
  for (int i = 0; i < 400; ++i) {
    const std::int32_t code = nextCode_++;
    AppendRow(*writer, {code, "r" + std::to_string(code % 101), code});
  }
  TDataFile& data = reader->Table()->DataFile();
  std::mt19937 random(36036);
  const std::int32_t steps = StepsFromEnvironment(40);
  directory_->StartTransaction(false);
  TModel saved = model_;
  for (std::int32_t step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int writes = std::uniform_int_distribution<int>(1, 12)(random);
    for (int w = 0; w < writes; ++w) RandomWrite(*writer, random);
    ASSERT_TRUE(data.HasDirtyBuffers());
    const bool backward = std::bernoulli_distribution(0.5)(random);
    const int what = std::uniform_int_distribution<int>(0, 3)(random);
    if (what == 0) {
      // Writes in the middle of a natural-order walk, one every few rows:
      // the rest of the walk meets the rows as written.
      reader->SelectIndexNumber(kNaturalOrderSlot);
      std::vector<std::uint8_t> buffer(reader->RecordSize());
      auto next = [&] {
        return backward ? reader->GetPriorRecord(buffer.data()) : reader->GetNextRecord(buffer.data());
      };
      if (backward) reader->SetToEnd(); else reader->SetToBegin();
      std::set<std::int32_t> seen;
      std::int32_t rows = 0;
      while (next() == KORVEL_NONE) {
        const std::int32_t id = TDataCursor::GetRecordID(buffer.data());
        ASSERT_TRUE(model_.Rows.count(id)) << "RecordID " << id << " met after its delete";
        EXPECT_EQ(RowOf(*reader, buffer.data()), model_.Rows.at(id)) << "RecordID " << id;
        EXPECT_TRUE(seen.insert(id).second) << "RecordID " << id << " twice";
        if (++rows % 7 == 0) RandomWrite(*writer, random);
      }
    } else if (what == 1) {
      // A natural-order walk: the clean records come from runs. (The view
      // is brought up to date first: its sweep reads in batches of its own.)
      reader->SelectIndexNumber(kNaturalOrderSlot);
      reader->SetToBegin();
      const std::uint64_t dirty = data.DirtyCount();
      data.ResetStatistics();
      ExpectScanMatches(*reader, kNaturalOrderSlot, backward);
      const std::uint64_t rows = model_.Rows.size();
      EXPECT_LT(data.Statistics().ReadRuns, rows / 8);
      EXPECT_LE(data.Statistics().Requests, dirty + rows / 8);
    } else if (what == 2) {
      ExpectScanMatches(*reader, write_slots::kCode, backward);
    } else {
      const std::int32_t limit = std::uniform_int_distribution<std::int32_t>(0, nextCode_)(random);
      TFilter* filter = reader->AddFilter(nullptr, "Id < " + std::to_string(limit), false, false,
                                          true, false, nullptr, false, nullptr);
      reader->ActivateFilter(filter);
      const auto expected = std::count_if(model_.Rows.begin(), model_.Rows.end(),
                                          [&](const auto& row) { return row.second.Id < limit; });
      EXPECT_EQ(reader->FilteredCount(), expected) << "Id < " << limit;
      reader->DropFilter(filter);
    }
    if (std::bernoulli_distribution(0.1)(random)) {
      // The transaction ends and the next begins: a rollback throws the
      // dirty records away, and what the file holds counts again.
      if (std::bernoulli_distribution(0.5)(random)) {
        directory_->CommitTransaction(true, true, false);
      } else {
        directory_->RollbackTransaction(false);
        model_ = saved;
      }
      ExpectScanMatches(*reader, kNaturalOrderSlot, std::bernoulli_distribution(0.5)(random));
      directory_->StartTransaction(false);
      saved = model_;
    }
    if (::testing::Test::HasFailure()) break;
  }
  directory_->CommitTransaction(true, true, false);
  ExpectScanMatches(*reader, kNaturalOrderSlot, false);
  ExpectScanMatches(*reader, write_slots::kCode, true);
  ExpectTableMatches(*reader, model_.Rows);
}

// A run is checked record by record: one in use without an id is reported
// as a corrupt file, as a read through the cache reports it, before the
// scan hands it out.
TEST_F(RecordRunTest, ARecordWithoutIdInARunIsReportedCorrupt) {
  CreateWriteTable();
  auto writer = Open();
  for (int i = 1; i <= 50; ++i) AppendRow(*writer, {i, "r", i});
  const std::int32_t size = writer->Table()->GetRecordSize();
  writer.reset();
  // Slot 30's id zeroed on disk, behind the cache's back.
  {
    const std::string path = TablePath("Claims", ".dat");
    FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    const std::int64_t at =
        DataFirstBufferOffset(3) + static_cast<std::int64_t>(size) * 29 + kRecordIdOffset;
    ASSERT_EQ(std::fseek(file, static_cast<long>(at), SEEK_SET), 0);
    const std::uint8_t zero[4] = {};
    EXPECT_EQ(std::fwrite(zero, 1, sizeof zero, file), sizeof zero);
    std::fclose(file);
  }
  std::int32_t read = 0;
  try {
    // The open already walks the records for the visible set.
    auto reader = Open();
    std::vector<std::uint8_t> buffer(reader->RecordSize());
    reader->SetToBegin();
    while (reader->GetNextRecord(buffer.data()) == KORVEL_NONE) ++read;
    ADD_FAILURE() << "a record without an id was read";
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORVEL_FILECORRUPT);
  }
  EXPECT_LT(read, 30);
}

// A ciphered table's file holds no record as it is read: its scans read
// through the cache and see the rows as written.
TEST_F(RecordRunTest, AScanOfACipheredTableSeesItsRows) {
  session_->AddPassword("secret");
  TTableDefinition definition;
  definition.IndexPageSize = 4096;
  definition.Encrypted = true;
  definition.Password = "secret";
  definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                       MakeField(2, "Name", field_type::kString, 40),
                       MakeField(3, "Code", field_type::kInteger)};
  definition.SecondaryIndexes = {MakeFieldIndex(definition.Fields, "ByCode", {3}, {false}, true)};
  CreateTable("Claims", definition);
  auto writer = Open();
  for (int i = 0; i < 120; ++i) {
    const std::int32_t code = nextCode_++;
    AppendRow(*writer, {code, "c" + std::to_string(code), code});
  }
  writer->CloseCursor(false);
  auto reader = Open();
  ASSERT_TRUE(reader->GetEncrypted());
  ExpectScanMatches(*reader, kNaturalOrderSlot, false);
  ExpectScanMatches(*reader, kNaturalOrderSlot, true);
  ExpectScanMatches(*reader, write_slots::kCode, false);
}

// Another process changes every record between two scans of a shared
// cursor, and again in the middle of a scan: with strict change detection
// (each operation looks for changes of other processes) what the scan
// meets after the change is the changed record, never a copy read before.
class RecordRunProcessTest : public IndexTableFixture {
 protected:
  static constexpr std::int32_t kRecords = 120;

  void SetUp() override {
    Create(Definition("", {1}, true), {Definition("ByCode", {3}, false)});
    for (std::int32_t i = 1; i <= kRecords; ++i) Add(TRow{i, "N" + std::to_string(i), 0});
    cursor_->CloseCursor(false);
    cursor_.reset();
  }

  // Field 3 of every record one more, by another process.
  void IncrementAllElsewhere() {
    LineProcess helper(
        {testing::HelperProgram(KORVEL_INCREMENT_HELPER), directory_->DirectoryPath(), "Claims",
         "0", std::to_string(kRecords), std::to_string(kRecords), "0"},
        "ready");
    const std::string answer = helper.Ask("go");
    ASSERT_EQ(answer.substr(0, answer.find(' ', 5)), "done " + std::to_string(kRecords)) << answer;
  }

  static std::vector<std::int32_t> Codes(TDataCursor& reader, bool backward) {
    std::vector<std::int32_t> codes;
    std::vector<std::uint8_t> buffer(reader.RecordSize());
    auto take = [&] {
      std::int32_t code = -1;
      bool isNull = false;
      reader.GetFieldValue(3, buffer.data(), isNull, &code);
      codes.push_back(code);
    };
    if (backward) {
      reader.SetToEnd();
      while (reader.GetPriorRecord(buffer.data()) == KORVEL_NONE) take();
    } else {
      reader.SetToBegin();
      while (reader.GetNextRecord(buffer.data()) == KORVEL_NONE) take();
    }
    return codes;
  }
};

TEST_F(RecordRunProcessTest, AScanAfterAnotherProcessWroteSeesItsWrites) {
  session_->SetStrictChangeDetection(true);
  auto reader = NewCursor("Claims");
  reader->OpenCursor();
  reader->SelectIndexNumber(kNaturalOrderSlot);
  EXPECT_EQ(Codes(*reader, false), std::vector<std::int32_t>(kRecords, 0));
  IncrementAllElsewhere();
  EXPECT_EQ(Codes(*reader, false), std::vector<std::int32_t>(kRecords, 1));
  EXPECT_EQ(Codes(*reader, true), std::vector<std::int32_t>(kRecords, 1));

  // In the middle of a scan.
  std::vector<std::uint8_t> buffer(reader->RecordSize());
  reader->SetToBegin();
  for (std::int32_t i = 0; i < kRecords / 2; ++i)
    ASSERT_EQ(reader->GetNextRecord(buffer.data()), KORVEL_NONE);
  IncrementAllElsewhere();
  std::int32_t rest = 0;
  while (reader->GetNextRecord(buffer.data()) == KORVEL_NONE) {
    std::int32_t code = -1;
    bool isNull = false;
    reader->GetFieldValue(3, buffer.data(), isNull, &code);
    EXPECT_EQ(code, 2) << "record " << TDataCursor::GetRecordID(buffer.data());
    ++rest;
  }
  EXPECT_EQ(rest, kRecords - kRecords / 2);
}

}  // namespace
}  // namespace korvel::testing
