// An import runs while another process appends to the same table through
// its own cursor, coordinated only by the table's locks: every record of
// both ends up in the table once, and every index holds exactly them.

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
#include "cursor/textfiles/text_job.h"
#include "cursor/writes/tests/helper/append_process.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using testing::AppendProcess;
using testing::Definition;
using testing::TRow;

class ImportTwoProcess : public testing::IndexTableFixture {};

TEST_F(ImportTwoProcess, ImportAndAnotherAppenderLoseNothing) {
  constexpr std::int32_t kEach = 300;
  Create(Definition("", {1}, true),
         {Definition("ByName", {2}, true), Definition("ByCode", {3}, false)});
  // This process writes while the other one does: it waits for the table
  // locks as a user's engine would, not as briefly as the fixture's.
  engine_.SetTableReadLockRetryCount(2000);
  engine_.SetTableReadLockWaitTime(5);
  engine_.SetTableWriteLockRetryCount(2000);
  engine_.SetTableWriteLockWaitTime(5);
  // Shared, like any user, so the other process can open the table too.
  cursor_->CloseCursor(false);
  cursor_ = NewCursor("Claims");
  cursor_->OpenCursor();
  testing::TempDir files;
  std::string text;
  for (std::int32_t id = 1; id <= kEach; ++id) {
    text += std::to_string(id) + ",\"N" + std::to_string(id) + "\"," + std::to_string(id % 37) +
            (id % 2 == 0 ? "\n" : "\r\n");
  }
  testing::WriteWholeFile(files.file("in.txt"), text);
  TTextTransferJob job;
  job.FileName = files.file("in.txt");
  for (const char* name : {"Id", "Name", "Code"})
    job.Fields.push_back(cursor_->FieldDefByName(name).Descriptor);

  AppendProcess other(directory_->DirectoryPath(), "Claims", 100001, kEach);
  other.Go();
  EXPECT_EQ(cursor_->ImportTable(job), kEach);
  EXPECT_EQ(other.Finish(), "done " + std::to_string(kEach));

  // Read back through a fresh cursor: each Id once, as written.
  cursor_->CloseCursor(false);
  cursor_ = NewCursor("Claims");
  cursor_->OpenCursor();
  std::set<std::int32_t> ids;
  std::vector<std::uint8_t> record(cursor_->RecordSize());
  cursor_->SetToBegin();
  while (cursor_->GetNextRecord(record.data()) == KORVEL_NONE) {
    bool isNull = false;
    TRow row;
    std::vector<char> name(32, 0);
    cursor_->GetFieldValue(1, record.data(), isNull, &row.Id);
    cursor_->GetFieldValue(2, record.data(), isNull, name.data());
    cursor_->GetFieldValue(3, record.data(), isNull, &row.Code);
    row.Name = name.data();
    EXPECT_EQ(row.Name, "N" + std::to_string(row.Id));
    EXPECT_EQ(row.Code, row.Id % 37);
    EXPECT_TRUE(ids.insert(row.Id).second) << "Id " << row.Id << " twice";
    model_[cursor_->CurrentPhysicalRecord()] = row;
  }
  ASSERT_EQ(ids.size(), 2u * kEach);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 100000 + kEach);
  ExpectIndexesMatchModel();
}

}  // namespace
}  // namespace korvel
