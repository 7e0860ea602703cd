/*
 * Swaps a finished scratch table into the place of a named one and checks what is left under each
 * name. Most tests follow one path: create a target and a scratch table with different
 * descriptions, call SwapTableIn, then reopen by name to see which definition answers. The
 * parameterised tests run against a disk and a memory database through one shared fixture.
 * Failures come from hooks, one on the swap's own moves and one on the platform's rename. Both
 * hooks are global state, so they have to be cleared before other work runs.
 */
#include "storage/session/table_swap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "storage/engine/engine_error.h"
#include "storage/io/file_registry.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/tests/lock_test_support.h"
#include "testing/engine_test_support.h"

namespace korvel {
namespace {

using testing::CodeOf;

// A table definition told apart by its description and, with a BLOB
// field, a BLOB file.
TTableDefinition Definition(const std::string& description, bool withBlob, int extraFields = 0) {
  TTableDefinition definition;
  definition.Description = description;
  FieldDescriptor id;
  id.Number = 1;
  id.Name = "Id";
  id.DataType = field_type::kInteger;
  definition.Fields.push_back(id);
  for (int i = 0; i < extraFields; ++i) {
    FieldDescriptor extra = id;
    // Numbers run from 1 without gaps: Id is 1, so the first extra field sees a size of 1 and gets
    // 2.
    extra.Number = static_cast<std::int16_t>(definition.Fields.size() + 1);
    extra.Name = "X" + std::to_string(i);
    definition.Fields.push_back(extra);
  }
  if (withBlob) {
    FieldDescriptor notes;
    notes.Number = static_cast<std::int16_t>(definition.Fields.size() + 1);
    notes.Name = "Notes";
    notes.DataType = field_type::kBlob;
    notes.SubType = field_subtype::kMemo;
    definition.Fields.push_back(notes);
  }
  RecordLayout layout;
  // Runs after the last field is in place, because the layout covers the whole list. A failure is
  // reported here, yet the definition is still returned.
  EXPECT_EQ(AssignRecordLayout(definition.Fields, layout), KORVEL_NONE);
  return definition;
}

// The bool parameter picks the database: true for memory, false for a directory on disk. The lock
// fixture base supplies engine_ and dir_, and as a base it outlives session_, which refers to the
// engine.
class TableSwapTest : public ::testing::TestWithParam<bool>, protected testing::LockFixtureBase {
 protected:
  TableSwapTest() : session_(std::make_unique<TDataSession>(engine_)) {
    session_->SetLockRetryCount(2);
    session_->SetLockWaitTime(1);
  }
  // Hooks installed by the tests capture their locals by reference. Clearing here also covers a
  // test that ends early on a fatal assertion or does not clear the hook itself.
  ~TableSwapTest() override { SetTableSwapMoveHookForTesting({}); }

  // Opens the directory on first use and returns the same one afterwards. keepTablesOpen therefore
  // counts only in the first call; a test that needs it must pass it before Create, Read or the
  // file checks run.
  TDataDirectory& Dir(std::uint8_t keepTablesOpen = 0) {
    if (directory_ == nullptr) {
      directory_ = MemoryDatabase()
                       ? &session_->OpenDirectory("Memory", "", false, false, keepTablesOpen)
                       : &session_->OpenDirectory("db", dir_.path(), false, false, keepTablesOpen);
    }
    return *directory_;
  }
  bool MemoryDatabase() const { return GetParam(); }

  // The table is closed again at once, since SwapTableIn refuses a table that is still open.
  void Create(const std::string& name, const TTableDefinition& definition) {
    TDataTable& table = Dir().CreateTable(name, false, definition);
    Dir().CloseTable(&table, false, false, false, false);
  }
  // The description and field count of a table opened afresh.
  std::pair<std::string, std::int32_t> Read(const std::string& name) {
    TDataTable& table = Dir().OpenTable(name, {}, false, false, false, false, false, false);
    // Both values are taken into the pair before the close, so nothing is read through the table
    // reference after it.
    std::pair<std::string, std::int32_t> seen{table.GetDescription(), table.GetFieldCount()};
    Dir().CloseTable(&table, false, false, false, false);
    return seen;
  }
  bool Exists(const std::string& fileName) { return Dir().TableExists(fileName, false, false); }
  // Any file of the database by its full name.
  bool FileThere(const std::string& fileName) {
    // Path and name are joined with no separator between them, so Path() has to end in one.
    return GetFileRegistry(engine_, MemoryDatabase()).FileExists(Dir().Path() + fileName);
  }

  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;
};

TEST_P(TableSwapTest, TheNewTableTakesThePlaceAndTheOldOneBecomesTheBackup) {
  // The pass without a BLOB comes first, so no Claim.bbk from an earlier pass can be mistaken for
  // one made by this swap.
  for (const bool withBlob : {false, true}) {
    SCOPED_TRACE(withBlob);
    Create("Claim", Definition("old", withBlob));
    const std::string scratch = Dir().TempResultTableName();
    Create(scratch, Definition("new", withBlob, 2));
    SwapTableIn(Dir(), scratch, "Claim", true);
    // Two extra fields tell the new table apart by count as well: Id plus two makes 3, and the
    // BLOB field makes 4.
    EXPECT_EQ(Read("Claim"), std::make_pair(std::string("new"), withBlob ? 4 : 3));
    EXPECT_FALSE(Exists(scratch));
    EXPECT_TRUE(FileThere("Claim.dbk"));
    EXPECT_TRUE(FileThere("Claim.ibk"));
    EXPECT_EQ(FileThere("Claim.bbk"), withBlob);
    // Nothing else is left over: the three table files, the three backups
    // and (on disk) the lock file.
    std::vector<std::string> tables;
    Dir().GetTableNames(tables, false);
    EXPECT_EQ(tables, std::vector<std::string>{"Claim"});
    Dir().DeleteTable("Claim");
  }
}

TEST_P(TableSwapTest, WithoutBackupTheOldFilesGo) {
  Create("Claim", Definition("old", true));
  // An older backup is not touched by a swap without backup.
  const std::string scratch = Dir().TempResultTableName();
  // The new table has no BLOB file, so none arrives to cover the old one; a Claim.blb found later
  // could only be a leftover.
  Create(scratch, Definition("new", false));
  SwapTableIn(Dir(), scratch, "Claim", false);
  EXPECT_EQ(Read("Claim").first, "new");
  EXPECT_FALSE(FileThere("Claim.dbk"));
  EXPECT_FALSE(FileThere("Claim.ibk"));
  EXPECT_FALSE(FileThere("Claim.bbk"));
  // The old BLOB file went with the old table.
  EXPECT_FALSE(FileThere("Claim.blb"));
  std::vector<std::string> tables;
  Dir().GetTableNames(tables, false);
  EXPECT_EQ(tables, std::vector<std::string>{"Claim"});
}

TEST_P(TableSwapTest, ANewNameIsSimplyTaken) {
  const std::string scratch = Dir().TempResultTableName();
  Create(scratch, Definition("new", true));
  // A backup is asked for, but no table named Fresh exists, so there is nothing to keep and no
  // .dbk may appear.
  SwapTableIn(Dir(), scratch, "Fresh", true);
  EXPECT_EQ(Read("Fresh").first, "new");
  EXPECT_FALSE(FileThere("Fresh.dbk"));
  EXPECT_FALSE(Exists(scratch));
}

TEST_P(TableSwapTest, OlderBackupsAreReplaced) {
  Create("Claim", Definition("first", false));
  std::string replaced;
  for (const char* next : {"second", "third"}) {
    // Read before each swap, so the last value stays: the first pass stores the bytes of "first",
    // the second those of "second". The final .dbk must match the latter.
    if (!MemoryDatabase()) replaced = testing::ReadWholeFile(dir_.file("Claim.dat"));
    const std::string scratch = Dir().TempResultTableName();
    Create(scratch, Definition(next, false, 1));
    SwapTableIn(Dir(), scratch, "Claim", true);
  }
  EXPECT_EQ(Read("Claim").first, "third");
  EXPECT_TRUE(FileThere("Claim.dbk"));
  // The backup holds the table just replaced, not the older one.
  if (!MemoryDatabase()) {
    EXPECT_EQ(testing::ReadWholeFile(dir_.file("Claim.dbk")), replaced);
  }
}

// A failure at any move of the swap puts back what moved: the old table
// opens whole and the new one keeps its own name.
TEST_P(TableSwapTest, AFailureAtEachMoveLeavesTheOldTableWhole) {
  for (const bool withBlob : {false, true}) {
    // Each table has a data and an index file, so two go out and two come in. A BLOB file on both
    // sides makes it three and three.
    const int moves = withBlob ? 6 : 4;
    for (int failAt = 1; failAt <= moves; ++failAt) {
      SCOPED_TRACE(::testing::Message() << "blob " << withBlob << " move " << failAt);
      Create("Claim", Definition("old", withBlob));
      const std::string scratch = Dir().TempResultTableName();
      Create(scratch, Definition("new", withBlob, 1));
      int count = 0;
      std::vector<std::string> seen;
      SetTableSwapMoveHookForTesting([&](const std::string& from, const std::string& to) {
        seen.push_back(from + " -> " + to);
        // The count equals failAt only once, so the moves that undo the earlier ones pass through
        // the same hook without being refused.
        return ++count == failAt ? KORVEL_OSEACCES : KORVEL_NONE;
      });
      EXPECT_EQ(CodeOf([&] { SwapTableIn(Dir(), scratch, "Claim", false); }), KORVEL_OSEACCES);
      // Cleared before count and seen go out of scope at the end of the pass.
      SetTableSwapMoveHookForTesting({});
      // Every move that happened was undone.
      EXPECT_EQ(count, failAt + (failAt - 1));
      EXPECT_EQ(Read("Claim"), std::make_pair(std::string("old"), withBlob ? 2 : 1));
      EXPECT_EQ(Read(scratch), std::make_pair(std::string("new"), withBlob ? 3 : 2));
      EXPECT_EQ(FileThere("Claim.blb"), withBlob);
      std::vector<std::string> tables;
      Dir().GetTableNames(tables, false);
      // Just Claim and the scratch table may be listed; a file set left under an aside name would
      // not belong to either.
      EXPECT_EQ(tables.size(), 2u);
      Dir().DeleteTable("Claim");
      Dir().DeleteTable(scratch);
    }
  }
}

// The moves keep their order: the old data file goes first, the new one
// comes last.
TEST_P(TableSwapTest, TheDataFileLeavesFirstAndArrivesLast) {
  Create("Claim", Definition("old", true));
  const std::string scratch = Dir().TempResultTableName();
  Create(scratch, Definition("new", true));
  std::vector<std::pair<std::string, std::string>> moves;
  SetTableSwapMoveHookForTesting([&](const std::string& from, const std::string& to) {
    moves.emplace_back(from, to);
    return KORVEL_NONE;
  });
  SwapTableIn(Dir(), scratch, "Claim", false);
  // Fatal on a mismatch, because the lines below index up to moves[5].
  ASSERT_EQ(moves.size(), 6u);
  const std::string path = Dir().Path();
  // The first three moves are checked by source and the last three by target, leaving the aside
  // and scratch names open. Between the first and last move no Claim.dat exists, so a half-swapped
  // set never has a data file under that name.
  EXPECT_EQ(moves[0].first, path + "Claim.dat");
  EXPECT_EQ(moves[1].first, path + "Claim.idx");
  EXPECT_EQ(moves[2].first, path + "Claim.blb");
  EXPECT_EQ(moves[3].second, path + "Claim.blb");
  EXPECT_EQ(moves[4].second, path + "Claim.idx");
  EXPECT_EQ(moves[5].second, path + "Claim.dat");
}

TEST_P(TableSwapTest, TablesInUseAreRefusedAndNothingMoves) {
  Create("Claim", Definition("old", false));
  const std::string scratch = Dir().TempResultTableName();
  Create(scratch, Definition("new", false));
  TDataTable& open = Dir().OpenTable("Claim", {}, false, false, false, false, false, false);
  EXPECT_EQ(CodeOf([&] { SwapTableIn(Dir(), scratch, "Claim", true); }), KORVEL_OSEACCES);
  Dir().CloseTable(&open, false, false, false, false);
  TDataTable& other = Dir().OpenTable(scratch, {}, false, false, false, false, false, false);
  // The same refusal applies from the other side: now Claim is closed and the scratch table is the
  // one held open.
  EXPECT_EQ(CodeOf([&] { SwapTableIn(Dir(), scratch, "Claim", true); }), KORVEL_OSEACCES);
  Dir().CloseTable(&other, false, false, false, false);
  EXPECT_EQ(Read("Claim").first, "old");
  EXPECT_EQ(Read(scratch).first, "new");
  // A missing new table raises before anything moves.
  EXPECT_EQ(CodeOf([&] { SwapTableIn(Dir(), "Nothing", "Claim", true); }), KORVEL_OSENOENT);
  EXPECT_EQ(Read("Claim").first, "old");
}

TEST_P(TableSwapTest, IdleTablesKeptOpenAreReleasedFirst) {
  // Has to be the first use of the directory, or the value 1 would be ignored.
  TDataDirectory& directory = Dir(1);
  Create("Claim", Definition("old", false));
  const std::string scratch = directory.TempResultTableName();
  Create(scratch, Definition("new", false));
  // A shared open and close keeps each one listed and open.
  (void)Read("Claim");
  (void)Read(scratch);
  // Proves the precondition: both tables are still listed after their close. Unlike the handles
  // held in the test above, these must not make the swap fail.
  EXPECT_EQ(directory.TableCount(), 2u);
  SwapTableIn(directory, scratch, "Claim", false);
  EXPECT_EQ(Read("Claim").first, "new");
}

// Bool() yields false and then true; the generator turns them into readable suffixes, Disk and
// Memory.
INSTANTIATE_TEST_SUITE_P(DiskAndMemory, TableSwapTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Memory") : std::string("Disk");
                         });

// The real file layer's failure: another file appears at the aside name
// between the checks and the rename of the first move.
std::string* plantedPath = nullptr;
// Works once per arming: a non-null plantedPath enables it, receives the target name and is then
// reset. Later renames, such as those that undo a move, find it null and go ahead undisturbed.
void PlantFile(const std::string& target) {
  if (plantedPath == nullptr) return;
  testing::WriteWholeFile(target, "x");
  *plantedPath = target;
  plantedPath = nullptr;
}

class TableSwapDiskTest : public ::testing::Test, protected testing::LockFixtureBase {};

TEST_F(TableSwapDiskTest, ARenameRefusedByTheFileSystemLeavesTheOldTable) {
  TDataSession session(engine_);
  TDataDirectory& directory = session.OpenDirectory("db", dir_.path(), false, false, 0);
  TDataTable& old = directory.CreateTable("Claim", false, Definition("old", false));
  directory.CloseTable(&old, false, false, false, false);
  const std::string scratch = directory.TempResultTableName();
  TDataTable& fresh = directory.CreateTable(scratch, false, Definition("new", false));
  directory.CloseTable(&fresh, false, false, false, false);
  std::string planted;
  plantedPath = &planted;
  // Armed only after both tables exist, so a rename during their creation cannot use up the single
  // shot.
  platform::SetRenameHookForTesting(&PlantFile);
  // Any error will do here, as the code depends on how the rename is refused.
  EXPECT_NE(CodeOf([&] { SwapTableIn(directory, scratch, "Claim", true); }), KORVEL_NONE);
  platform::SetRenameHookForTesting(nullptr);
  // Shows that the hook really ran; without this, a swap failing for another reason would pass the
  // check above.
  ASSERT_FALSE(planted.empty());
  TDataTable& table = directory.OpenTable("Claim", {}, false, false, false, false, false, false);
  EXPECT_EQ(table.GetDescription(), "old");
  directory.CloseTable(&table, false, false, false, false);
  // The swap asked for a backup but failed before completing one, so no Claim.dbk may remain.
  EXPECT_EQ(platform::GetFileAttributes(dir_.file("Claim.dbk")), platform::kInvalidAttributes);
}

}  // namespace
}  // namespace korvel
