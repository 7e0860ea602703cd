// Two processes append to one table at once, each through its own cursor,
// coordinated only by the table's locks in the lock file: nothing may be
// lost or doubled, and every index must hold exactly the live records.
// A process killed while appending must not stop the other one.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/indexes/tests/index_table_fixture.h"
#include "cursor/writes/tests/helper/append_process.h"

namespace korvel {
namespace {

using testing::AppendProcess;
using testing::Definition;
using testing::TRow;

class TwoProcessAppendTest : public testing::IndexTableFixture {
 protected:
  void SetUp() override {
    // A unique primary on Id, a unique index on Name and a non-unique one
    // on Code: every append checks and writes three trees.
    Create(Definition("", {1}, true),
           {Definition("ByName", {2}, true), Definition("ByCode", {3}, false)});
    // The helpers open the table shared; this process reads it afterwards.
    cursor_->CloseCursor(false);
    cursor_.reset();
  }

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
  AppendProcess survivor(Path(), "Claims", 2000001, kEach);
  victim.Go();
  survivor.Go();
  victim.WaitFor(150);
  victim.Kill();
  EXPECT_EQ(survivor.Finish(), "done " + std::to_string(kEach));

  // Tables have no journal: a commit the kill cut short may have written
  // some of its index pages and not others. Verify finds that and a repair
  // mends it; after that every index holds exactly the live records.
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

}  // namespace
}  // namespace korvel
