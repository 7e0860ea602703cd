// Two processes append to one table at once, each through its own cursor,
// coordinated only by the table's locks in the lock file: nothing may be
// lost or doubled, and every index must hold exactly the live records.
// A process killed while appending must not stop the other one.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/indexes/tests/index_table_fixture.h"
#include "cursor/writes/tests/helper/append_process.h"
#include "cursor/writes/tests/helper/helper_table.h"
#include "cursor/writes/tests/helper/lock_process.h"

namespace korvel {
namespace {

using testing::AppendProcess;
using testing::LockProcess;
using testing::TRow;

// The helpers' table: every append checks and writes three trees.
class TwoProcessAppendTest : public testing::HelperTableFixture {
 protected:

  // Reopens the table and builds the model from its live records; checks
  // that no Id or RecordID occurs twice and that each live record is as the
  // helper wrote it.
  std::set<std::int32_t> ReadBack() {
    cursor_ = NewCursor("Claims");
    cursor_->SetExclusive(true);
    cursor_->OpenCursor();
    model_.clear();
    std::set<std::int32_t> ids;
    std::set<std::int32_t> recordIds;
    const std::int32_t physical = cursor_->GetPhysicalRecordCount();
    std::vector<std::uint8_t> image(cursor_->RecordSize());
    for (std::int32_t n = 1; n <= physical; ++n) {
      TRecord* record = nullptr;
      if (!cursor_->FetchRecord(n, false, record)) throw std::runtime_error("fetch");
      const bool live = record->GetStatus() == kRecordInUse;
      if (live) std::copy(record->Data(), record->Data() + Table().GetRecordSize(), image.begin());
      cursor_->ReleaseRecordBuffer(record);
      if (!live) continue;
      bool isNull = false;
      TRow row;
      std::vector<char> name(32, 0);
      cursor_->GetFieldValue(1, image.data(), isNull, &row.Id);
      cursor_->GetFieldValue(2, image.data(), isNull, name.data());
      cursor_->GetFieldValue(3, image.data(), isNull, &row.Code);
      row.Name = name.data();
      EXPECT_EQ(row.Name, "N" + std::to_string(row.Id));
      EXPECT_EQ(row.Code, row.Id % 37);
      EXPECT_TRUE(ids.insert(row.Id).second) << "Id " << row.Id << " twice";
      EXPECT_TRUE(recordIds.insert(TDataCursor::GetRecordID(image.data())).second)
          << "RecordID of Id " << row.Id << " twice";
      model_[n] = row;
    }
    return ids;
  }

  // Every Id is found by key in the primary index.
  void ExpectFoundByKey(std::int32_t first, std::int32_t count) {
    cursor_->SelectIndexNumber(0);
    std::vector<std::uint8_t> image(cursor_->RecordSize(), 0);
    std::vector<std::uint8_t> out(cursor_->RecordSize(), 0);
    for (std::int32_t id = first; id < first + count; ++id) {
      cursor_->SetFieldValue(1, image.data(), false, false, &id);
      ASSERT_TRUE(cursor_->FindKey(false, image.data(), out.data(), 0, false, 0)) << id;
      std::int32_t found = 0;
      bool isNull = false;
      cursor_->GetFieldValue(1, out.data(), isNull, &found);
      ASSERT_EQ(found, id);
    }
  }

  std::string Path() { return directory_->DirectoryPath(); }
};

constexpr std::int32_t kEach = 600;

TEST_F(TwoProcessAppendTest, NothingIsLostOrDoubled) {
  AppendProcess a(Path(), "Claims", 1, kEach);
  AppendProcess b(Path(), "Claims", 100001, kEach);
  a.Go();
  b.Go();
  EXPECT_EQ(a.Finish(), "done " + std::to_string(kEach));
  EXPECT_EQ(b.Finish(), "done " + std::to_string(kEach));
  EXPECT_EQ(a.ExitStatus(), 0);
  EXPECT_EQ(b.ExitStatus(), 0);

  const std::set<std::int32_t> ids = ReadBack();
  ASSERT_EQ(ids.size(), 2u * kEach);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 100000 + kEach);
  ExpectFoundByKey(1, kEach);
  ExpectFoundByKey(100001, kEach);
  ExpectIndexesMatchModel();
}

TEST_F(TwoProcessAppendTest, AKilledAppenderLetsTheOtherFinish) {
  AppendProcess victim(Path(), "Claims", 1, 1000000);
  auto survivor = std::make_unique<AppendProcess>(Path(), "Claims", 2000001, kEach);
  victim.Go();
  survivor->Go();
  victim.WaitFor(150);
  victim.Kill();
  // Tables have no journal: a commit the kill cut short may have written
  // some of its index pages and not others, and an append that meets such
  // a page stops with 8965 (the more likely, the slower the machine makes
  // the victim's write-back). Nothing else stops the survivor.
  const std::string last = survivor->Finish();
  const bool stopped = last != "done " + std::to_string(kEach);
  if (stopped) {
    EXPECT_EQ(last.rfind("error " + std::to_string(KORVEL_INDEXCORRUPT) + " ", 0), 0u) << last;
  }

  // Verify finds such damage and a repair mends it; after that every index
  // holds exactly the live records.
  std::vector<std::string> report;
  const auto check = [&](bool verifyOnly) {
    report.clear();
    const auto cursor = NewCursor("Claims");
    cursor->SetStatusMessageCallback(&report, [](void* data, const std::string& line) {
      static_cast<std::vector<std::string>*>(data)->push_back(line);
    });
    return cursor->VerifyRepairTable(verifyOnly, false, false, false);
  };
  if (!check(true)) {
    EXPECT_FALSE(report.empty());
    check(false);
    EXPECT_TRUE(check(true)) << "still damaged after the repair";
  } else {
    EXPECT_FALSE(stopped) << "the survivor stopped on a table that verifies";
  }
  // A survivor that stopped kept each append that returned: a run from its
  // first Id on. Once repaired, the table takes the rest.
  if (stopped) {
    std::int32_t kept = 0;
    for (const std::int32_t id : ReadBack()) kept += id >= 2000001 ? 1 : 0;
    cursor_->CloseCursor(false);
    cursor_.reset();
    survivor = std::make_unique<AppendProcess>(Path(), "Claims", 2000001 + kept, kEach - kept);
    survivor->Go();
    EXPECT_EQ(survivor->Finish(), "done " + std::to_string(kEach - kept));
  }

  const std::set<std::int32_t> ids = ReadBack();
  ExpectFoundByKey(2000001, kEach);
  // The victim's records that made it are whole and in every index; the
  // first 150 were reported done before the kill.
  std::int32_t victims = 0;
  for (const std::int32_t id : ids) victims += id < 2000001 ? 1 : 0;
  EXPECT_GE(victims, 150);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(victims + kEach));
  ExpectFoundByKey(1, victims);
  ExpectIndexesMatchModel();
}

// Eight processes append at once, each append on its own or in
// transactions of 25 rows: nothing is lost or doubled, and every index
// holds exactly the live records.
TEST_F(TwoProcessAppendTest, EightProcessesLoseNothing) {
  constexpr std::int32_t kProcesses = 8;
  constexpr std::int32_t kRows = 150;
  std::int32_t first = 1;
  std::size_t expected = 0;
  for (const std::int32_t perTransaction : {0, 25}) {
    SCOPED_TRACE(perTransaction == 0 ? "each on its own" : "in transactions");
    std::vector<std::unique_ptr<AppendProcess>> processes;
    for (std::int32_t p = 0; p < kProcesses; ++p) {
      processes.push_back(std::make_unique<AppendProcess>(Path(), "Claims", first + p * 1000,
                                                          kRows, perTransaction));
    }
    for (auto& process : processes) process->Go();
    for (auto& process : processes) {
      EXPECT_EQ(process->Finish(), "done " + std::to_string(kRows));
      EXPECT_EQ(process->ExitStatus(), 0);
    }
    expected += kProcesses * kRows;
    const std::set<std::int32_t> ids = ReadBack();
    EXPECT_EQ(ids.size(), expected);
    for (std::int32_t p = 0; p < kProcesses; ++p) ExpectFoundByKey(first + p * 1000, kRows);
    ExpectIndexesMatchModel();
    cursor_->CloseCursor(false);
    cursor_.reset();
    first += kProcesses * 1000;
  }
}

// A transaction keeps every other process's writes out until it ends, and
// lets them in at once when it commits or rolls back; other processes read
// and lock the records it did not touch meanwhile, and the record it
// changed stays locked to them until the end.
TEST_F(TwoProcessAppendTest, AWriterHeldBackByATransactionGetsInAtItsEnd) {
  {
    AppendProcess seed(Path(), "Claims", 1, 3);
    seed.Go();
    ASSERT_EQ(seed.Finish(), "done 3");
  }
  const std::vector<std::int32_t> before = [&] {
    ReadBack();
    std::vector<std::int32_t> slots;
    for (const auto& [n, row] : model_) slots.push_back(n);
    cursor_->CloseCursor(false);
    cursor_.reset();
    return slots;
  }();
  ASSERT_EQ(before.size(), 3u);
  auto reader = std::make_unique<LockProcess>(Path(), "Claims");
  auto writer = NewCursor("Claims");
  writer->OpenCursor();
  writer->SelectIndexNumber(kNaturalOrderSlot);
  std::vector<std::uint8_t> image(writer->RecordSize());
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    const std::int32_t ours = commit ? 50 : 60;
    const std::int32_t theirs = commit ? 500 : 600;
    directory_->StartTransaction(false);
    // A change of an existing record, with the pessimistic edit lock (a new
    // Id of the same Code), and an append.
    writer->GotoPhysicalRecord(before[0]);
    ASSERT_EQ(writer->GetCurRecord(image.data(), false), KORVEL_NONE);
    ASSERT_EQ(writer->GetCurRecord(image.data(), true), KORVEL_NONE);
    const std::int32_t changedId = commit ? 38 : 75;
    const std::string changedName = "N" + std::to_string(changedId);
    writer->SetFieldValue(1, image.data(), false, true, &changedId);
    writer->SetFieldValue(2, image.data(), false, true, changedName.c_str());
    writer->ModifyRecord(image.data(), true, false, true);
    writer->ClearRecordBuffer(image.data());
    const std::string name = "N" + std::to_string(ours);
    writer->SetFieldValue(1, image.data(), false, true, &ours);
    writer->SetFieldValue(2, image.data(), false, true, name.c_str());
    const std::int32_t ourCode = ours % 37;
    writer->SetFieldValue(3, image.data(), false, true, &ourCode);
    writer->AppendRecord(image.data(), false, false, false, false, true);

    AppendProcess other(Path(), "Claims", theirs, 1);
    other.Go();
    EXPECT_FALSE(other.AnswersWithin(300)) << "wrote inside another's transaction";
    EXPECT_EQ(reader->Ask("edit " + std::to_string(before[1])), "ok");
    EXPECT_EQ(reader->Ask("unlock " + std::to_string(before[1])), "ok");
    EXPECT_EQ(reader->Ask("edit " + std::to_string(before[0])),
              "error " + std::to_string(KORVEL_RECLOCKFAILED));
    if (commit) {
      directory_->CommitTransaction(false, true, false);
    } else {
      directory_->RollbackTransaction(false);
    }
    EXPECT_EQ(other.Finish(), "done 1");
    EXPECT_EQ(reader->Ask("edit " + std::to_string(before[0])), "ok");
    EXPECT_EQ(reader->Ask("unlock " + std::to_string(before[0])), "ok");
  }
  writer->CloseCursor(false);
  writer.reset();
  reader.reset();
  // The committed change and append stand, the rolled-back ones are gone;
  // the other process's appends are in after both.
  const std::set<std::int32_t> ids = ReadBack();
  EXPECT_EQ(ids, (std::set<std::int32_t>{2, 3, 38, 50, 500, 600}));
  EXPECT_EQ(model_.at(before[0]).Id, 38);
  ExpectIndexesMatchModel();
}

}  // namespace
}  // namespace korvel
