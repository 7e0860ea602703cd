// A structure change on a disk that fails or stops at any point: every
// write, create, rename and delete of the change (the copy, the swap and
// the removal of the old files) is made to fail, or the machine stops
// there, in turn. Each time the Claim table that then opens is whole: the
// old one or the new one, all records, BLOBs, keys and words as the model
// holds them, never a mix of the two.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cursor/alter/tests/alter_table_fixture.h"
#include "storage/table/commit_journal.h"
#include "testing/crash_point_file.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::TCrashAction;
using testing::TCrashDisk;
using testing::TCrashLoss;
using testing::TCrashPointReached;

// The index page size tells the two tables apart.
constexpr std::int32_t kOldPageSize = 4096;
constexpr std::int32_t kNewPageSize = 8192;

class AlterCrashTest : public testing::AlterTableFixture {
 protected:
  // An engine whose in-memory database lives on a crash disk.
  struct TRun {
    explicit TRun(TCrashDisk& disk) : session(std::make_unique<TDataSession>(engine)) {
      engine.StartEngine("korvel.lck");
      disk.Mount(engine);
      directory = &session->OpenDirectory("Memory", "crash", false, false, 0);
    }
    ~TRun() {
      try {
        session->CloseDirectory(directory, true);
      } catch (...) {
        // A disk that failed may refuse the last flush; the files count.
      }
    }
    TDataEngine engine;
    std::unique_ptr<TDataSession> session;
    TDataDirectory* directory = nullptr;
  };

  // The Claim table of Fill() on a disk of its own, closed.
  std::unique_ptr<TCrashDisk> StartingDisk() {
    TCrashDisk disk;
    {
      TRun run(disk);
      TDataDirectory* onDisk = directory_;
      directory_ = run.directory;
      Fill(30);
      directory_ = onDisk;
    }
    return disk.AfterCrash(TCrashLoss::kProcessKilled);
  }

  static TAlterTableInput NewPageSize() {
    TAlterTableInput input = Unchanged();
    input.Table.IndexPageSize = kNewPageSize;
    return input;
  }

  // The table found on `disk`: its index page size, or 0 when it does not
  // open; the model checks run on the table that opens.
  std::int32_t CheckTable(TCrashDisk& disk) {
    TRun run(disk);
    TDataDirectory* onDisk = directory_;
    directory_ = run.directory;
    std::int32_t pageSize = 0;
    {
      auto cursor = Cursor();
      const ErrorCode code = CodeOf([&] { cursor->OpenCursor(); });
      if (code == KORVEL_NONE) {
        pageSize = cursor->GetIndexPageSize();
        cursor->CloseCursor();
        ExpectTable(model_);
      }
    }
    directory_ = onDisk;
    return pageSize;
  }
};

// The points of one undisturbed change on `base`, and the point at which
// the new data file takes the table's name (0: none does).
struct TChangePoints {
  std::int64_t Total = 0;
  std::int64_t NewInPlace = 0;
  // Where a write-back's undo journal is emptied or removed after its data
  // header: no part of the change, so a failure there passes.
  std::set<std::int64_t> JournalRemovals;
};

TEST_F(AlterCrashTest, AFailureAtAnyPointLeavesOneWholeTable) {
  const std::unique_ptr<TCrashDisk> base = StartingDisk();
  TChangePoints points;
  {
    const std::unique_ptr<TCrashDisk> disk = base->AfterCrash(TCrashLoss::kProcessKilled);
    {
      TRun run(*disk);
      TDataDirectory* onDisk = directory_;
      directory_ = run.directory;
      Cursor()->AlterTable(NewPageSize());
      directory_ = onDisk;
    }
    points.Total = disk->Points();
    for (const testing::TCrashEvent& event : disk->Events()) {
      const std::string& name = event.name;
      if (event.kind == 'r' && name.size() > 15 &&
          name.compare(name.size() - 15, 15, "crash/Claim.dat") == 0 &&
          name.find("Claim.dat ->") == std::string::npos) {
        points.NewInPlace = event.point;
      }
      if ((event.kind == 'd' || event.kind == 't') && name.ends_with(kCommitJournalSuffix)) {
        points.JournalRemovals.insert(event.point);
      }
    }
    EXPECT_EQ(CheckTable(*disk), kNewPageSize);
  }
  // The copy, the swap's moves and the removal of the old files.
  ASSERT_GT(points.NewInPlace, 6);
  ASSERT_GT(points.Total, points.NewInPlace);
  for (std::int64_t k = 1; k <= points.Total; ++k) {
    SCOPED_TRACE("failure at point " + std::to_string(k) + " of " + std::to_string(points.Total));
    const std::unique_ptr<TCrashDisk> disk = base->AfterCrash(TCrashLoss::kProcessKilled);
    disk->FailAt(k);
    ErrorCode code = KORVEL_NONE;
    std::vector<std::string> tables;
    {
      TRun run(*disk);
      TDataDirectory* onDisk = directory_;
      directory_ = run.directory;
      code = CodeOf([&] { Cursor()->AlterTable(NewPageSize()); });
      run.directory->GetTableNames(tables, false);
      directory_ = onDisk;
    }
    if (points.JournalRemovals.contains(k)) {
      EXPECT_EQ(code, KORVEL_NONE);
      EXPECT_EQ(CheckTable(*disk), kNewPageSize);
      continue;
    }
    // Every failure is reported; the old table stays until the new data
    // file has its name.
    EXPECT_NE(code, KORVEL_NONE);
    EXPECT_EQ(CheckTable(*disk), k <= points.NewInPlace ? kOldPageSize : kNewPageSize);
    // Before the swap nothing is left behind; a failure removing the old
    // files may leave them under their aside name, whole.
    if (k <= points.NewInPlace) {
      EXPECT_EQ(tables, std::vector<std::string>{"Claim"});
    }
    disk->CheckInvariants();
  }
}

// The machine stops at each point, the process killed (every write kept)
// or the power lost (only what was flushed). What the disk then holds opens
// as the old or the new table, whole. While the swap's moves are under way
// the name opens as no table at all, never as a mix, and each old file is
// on the disk unchanged, under the table's name or its aside name.
TEST_F(AlterCrashTest, AStopAtAnyPointLeavesOneWholeTableOrTheOldFilesUnchanged) {
  const std::unique_ptr<TCrashDisk> base = StartingDisk();
  std::int64_t total = 0;
  {
    const std::unique_ptr<TCrashDisk> disk = base->AfterCrash(TCrashLoss::kProcessKilled);
    {
      TRun run(*disk);
      TDataDirectory* onDisk = directory_;
      directory_ = run.directory;
      Cursor()->AlterTable(NewPageSize());
      directory_ = onDisk;
    }
    total = disk->Points();
  }
  const std::vector<std::string> extensions = {".dat", ".idx", ".blb"};
  for (std::int64_t k = 1; k <= total; ++k) {
    for (const TCrashLoss loss : {TCrashLoss::kProcessKilled, TCrashLoss::kPowerLoss}) {
      SCOPED_TRACE("stop at point " + std::to_string(k) + " of " + std::to_string(total) +
                   (loss == TCrashLoss::kPowerLoss ? ", power lost" : ", process killed"));
      const std::unique_ptr<TCrashDisk> disk = base->AfterCrash(TCrashLoss::kProcessKilled);
      disk->CrashAt(k, TCrashAction::kThrow);
      bool stopped = false;
      {
        TRun run(*disk);
        TDataDirectory* onDisk = directory_;
        directory_ = run.directory;
        try {
          Cursor()->AlterTable(NewPageSize());
        } catch (const TCrashPointReached&) {
          stopped = true;
        }
        directory_ = onDisk;
      }
      EXPECT_TRUE(stopped);
      const std::unique_ptr<TCrashDisk> after = disk->AfterCrash(loss);
      if (CheckTable(*after) != 0) continue;
      EXPECT_FALSE(after->Exists("crash/Claim.dat")) << "a data file that does not open";
      for (const std::string& extension : extensions) {
        const std::vector<std::uint8_t> old = base->Bytes("crash/Claim" + extension);
        bool kept = false;
        for (const std::string& name : after->Names()) {
          if (name.size() > extension.size() &&
              name.compare(name.size() - extension.size(), extension.size(), extension) == 0 &&
              after->Bytes(name) == old) {
            kept = true;
          }
        }
        EXPECT_TRUE(kept) << "the old " << extension << " file is gone";
      }
    }
  }
}

// An index rebuild that adds a unique index over repeated values, and so
// removes records, with a failure at each of its points: the index copy,
// the rebuilt pages, the removals, the headers. The table that opens is
// the old one with every record, or the new one with the first record of
// each amount, whole either way.
TEST_F(AlterCrashTest, AFailureAtAnyPointOfARebuildLeavesOneWholeTable) {
  const std::unique_ptr<TCrashDisk> base = StartingDisk();
  TAlterTableInput input = Unchanged();
  input.Table.SecondaryCount = 2;
  input.Table.Indexes[2].Name = "OneOfEach";
  input.Table.Indexes[2].FieldNumbers[0] = testing::kClaimAmount;
  input.Table.Indexes[2].Unique = true;
  const std::map<std::int32_t, testing::TClaimRow> old = model_;
  std::map<std::int32_t, testing::TClaimRow> kept;
  {
    std::set<std::int32_t> seen;
    for (const auto& [id, row] : old) {
      if (seen.insert(row.Amount).second) kept[id] = row;
    }
  }
  // The secondary index count of the table on `disk`, checked whole.
  auto check = [&](TCrashDisk& disk) {
    TRun run(disk);
    TDataDirectory* onDisk = directory_;
    directory_ = run.directory;
    std::int32_t count = -1;
    {
      auto cursor = Cursor();
      cursor->OpenCursor();
      count = cursor->GetSecondaryIndexCount();
      cursor->CloseCursor();
    }
    ExpectTable(count == 2 ? kept : old);
    directory_ = onDisk;
    return count;
  };
  std::int64_t total = 0;
  {
    const std::unique_ptr<TCrashDisk> disk = base->AfterCrash(TCrashLoss::kProcessKilled);
    {
      TRun run(*disk);
      TDataDirectory* onDisk = directory_;
      directory_ = run.directory;
      Cursor()->AlterTable(input);
      directory_ = onDisk;
    }
    total = disk->Points();
    EXPECT_EQ(check(*disk), 2);
  }
  ASSERT_GT(total, 3);
  for (std::int64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("failure at point " + std::to_string(k) + " of " + std::to_string(total));
    const std::unique_ptr<TCrashDisk> disk = base->AfterCrash(TCrashLoss::kProcessKilled);
    disk->FailAt(k);
    ErrorCode code = KORVEL_NONE;
    {
      TRun run(*disk);
      TDataDirectory* onDisk = directory_;
      directory_ = run.directory;
      code = CodeOf([&] { Cursor()->AlterTable(input); });
      directory_ = onDisk;
    }
    const std::int32_t count = check(*disk);
    EXPECT_TRUE(count == 1 || count == 2) << count;
    // A table left as it was reports the failure.
    if (count == 1) {
      EXPECT_NE(code, KORVEL_NONE);
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace korvel
