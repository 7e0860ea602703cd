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
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using testing::Definition;
using testing::TRow;

// The append helper (writes/tests/helper) started with fork and exec:
// record i gets Id i, Name "N<i>", Code i % 37.
class TAppendProcess {
 public:
  TAppendProcess(const std::string& path, std::int32_t first, std::int32_t count) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    const std::string from = std::to_string(first);
    const std::string many = std::to_string(count);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      execl(KORVEL_APPEND_HELPER, KORVEL_APPEND_HELPER, path.c_str(), "Claims", from.c_str(),
            many.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    if (ReadLine() != "ready") throw std::runtime_error("append helper did not start");
  }
  ~TAppendProcess() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  TAppendProcess(const TAppendProcess&) = delete;
  TAppendProcess& operator=(const TAppendProcess&) = delete;

  void Go() {
    if (write(in_, "go\n", 3) != 3) throw std::runtime_error("write to append helper");
  }
  std::string ReadLine() {
    std::string line;
    for (;;) {
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, 60000) <= 0) throw std::runtime_error("append helper did not answer");
      char c = 0;
      if (read(out_, &c, 1) != 1) throw std::runtime_error("append helper ended: " + line);
      if (c == '\n') return line;
      line += c;
    }
  }
  // "done <n>" or "error ...", after the "at <k>" lines.
  std::string Finish() {
    std::string line;
    do {
      line = ReadLine();
    } while (line.rfind("at ", 0) == 0);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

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

  TAppendProcess other(directory_->DirectoryPath(), 100001, kEach);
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
