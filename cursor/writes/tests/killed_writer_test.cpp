// A real writer committing appends, modifies and deletes with memos
// through a cursor, in transactions with forced flushing, killed with
// SIGKILL at random moments: after each kill the table opens without a
// repair, shows exactly the rows of the last commit it published (one the
// writer reported, or the one it was killed in) in natural order and in
// every index, and the next writer goes on from there.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cursor/writes/tests/kill_table.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "testing/engine_test_support.h"
#include "testing/kill_loop.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using testing::PutRow;
using testing::RowOf;
using testing::TKillCommit;
using testing::TKillModel;
using testing::TKillRow;
using testing::TKillSession;

// The writer: slots of the live rows by code, and one commit's work.
class TCursorWriter {
 public:
  explicit TCursorWriter(TDataCursor& cursor) : cursor_(cursor) {
    std::vector<std::uint8_t> record(cursor_.RecordSize());
    cursor_.SetToBegin();
    while (cursor_.GetNextRecord(record.data()) == KORVEL_NONE) {
      std::int32_t code = 0;
      const TKillRow row = RowOf(cursor_, record.data(), code);
      slots_[code] = cursor_.CurrentPhysicalRecord();
      if (code == 0) commit_ = row.Id;
    }
  }
  std::int32_t Commit() const { return commit_; }

  void Apply(const TKillCommit& commit) {
    for (const auto& [code, row] : commit.Appends) {
      std::vector<std::uint8_t> buffer(cursor_.RecordSize(), 0);
      PutRow(cursor_, buffer.data(), code, row);
      cursor_.AppendRecord(buffer.data(), false, false, false, false, true);
      cursor_.FreeAllBlobs(true);
      slots_[code] = TDataCursor::GetRecordLink(cursor_.WorkRecord(1));
    }
    if (commit.Modify) Modify(commit.Modify->first, commit.Modify->second);
    if (commit.Delete) {
      std::vector<std::uint8_t> row = LockRead(*commit.Delete);
      cursor_.DeleteRecord(row.data(), false);
      cursor_.FreeAllBlobs(true);
      slots_.erase(*commit.Delete);
    }
    TKillRow control{commit.Number, "control", {}};
    Modify(0, control);
    commit_ = commit.Number;
  }

 private:
  std::vector<std::uint8_t> LockRead(std::int32_t code) {
    cursor_.GotoPhysicalRecord(slots_.at(code));
    std::vector<std::uint8_t> row(cursor_.RecordSize(), 0);
    if (cursor_.GetCurRecord(row.data(), false) != KORVEL_NONE ||
        cursor_.GetCurRecord(row.data(), true) != KORVEL_NONE) {
      throw std::runtime_error("no record of code " + std::to_string(code));
    }
    return row;
  }

  void Modify(std::int32_t code, const TKillRow& row) {
    std::vector<std::uint8_t> buffer = LockRead(code);
    PutRow(cursor_, buffer.data(), code, row);
    cursor_.ModifyRecord(buffer.data(), true, false, false);
    cursor_.FreeAllBlobs(true);
  }

  TDataCursor& cursor_;
  std::map<std::int32_t, std::int32_t> slots_;
  std::int32_t commit_ = 0;
};

// The writer's side, started by the loop below in a process of its own.
TEST(KilledCursorWriter, CommitsUntilKilled) {
  const auto environment = testing::KillWriterEnvironment();
  if (!environment) GTEST_SKIP() << "runs as the killed writer only";
  TKillSession writer(environment->Folder);
  TDataCursor& cursor = writer.Open();
  TCursorWriter work(cursor);
  TKillModel model = TKillModel::After(work.Commit());
  for (;;) {
    const TKillCommit commit = model.Next();
    writer.directory->StartTransaction(false, {});
    work.Apply(commit);
    writer.directory->CommitTransaction(true, true, false);
    environment->Report(commit.Number);
  }
}

TEST(KilledCursorWriter, EveryKillLeavesExactlyAPublishedCommit) {
  testing::TempDir dir;
  testing::CreateKillTable(dir.path());
  testing::ExpectEveryKillSound(
      testing::OneTableKillLoop(dir.path(), "KilledCursorWriter.CommitsUntilKilled", 12, 65),
      "cursor writes");
}

}  // namespace
}  // namespace korvel
