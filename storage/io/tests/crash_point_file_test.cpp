#include "testing/crash_point_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/error_codes.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/io/engine_file.h"
#include "storage/io/file_registry.h"

namespace korvel {
namespace {

using testing::TCrashAction;
using testing::TCrashDisk;
using testing::TCrashLoss;
using testing::TCrashPointReached;

std::vector<std::uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

std::string AsText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

ErrorCode CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EKORVELEngineError& error) {
    return error.ErrorCode();
  }
  return KORVEL_NONE;
}

// An engine whose in-memory files live on a crash disk.
class CrashPointFileTest : public ::testing::Test {
 protected:
  CrashPointFileTest() { disk_.Mount(engine_); }

  std::unique_ptr<TEngineFile> NewFile(TDataEngine& engine, const std::string& name) {
    auto file = std::make_unique<TEngineFile>(engine);
    file->SetFileName(name);
    file->SetInMemory(true);
    return file;
  }

  void Write(TEngineFile& file, std::int64_t offset, const std::string& text) {
    file.WriteAt(offset, text.data(), static_cast<std::int32_t>(text.size()));
  }

  TCrashDisk disk_;
  TDataEngine engine_;
};

// The script every mode table below runs: points 1..6 over two files.
//  1 create a   2 write a "one"   (flush a)   3 write a "two" at 3
//  4 create b   5 write b "bee"   6 truncate a to 4
void RunScript(const std::function<std::unique_ptr<TEngineFile>(const std::string&)>& open,
               const std::function<void(TEngineFile&, std::int64_t, const std::string&)>& write) {
  auto a = open("a.dat");
  a->CreateFile();
  write(*a, 0, "one");
  a->Flush();
  write(*a, 3, "two");
  auto b = open("b.dat");
  b->CreateFile();
  write(*b, 0, "bee");
  a->TruncateAt(4);
}

TEST_F(CrashPointFileTest, CountsWritesTruncationsCreatesAndDeletesAcrossFiles) {
  RunScript([&](const std::string& name) { return NewFile(engine_, name); },
            [&](TEngineFile& f, std::int64_t o, const std::string& t) { Write(f, o, t); });
  EXPECT_EQ(disk_.Points(), 6);
  const std::vector<testing::TCrashEvent> events = disk_.Events();
  std::string kinds;
  for (const testing::TCrashEvent& event : events) kinds += event.kind;
  EXPECT_EQ(kinds, "cwfwcwt");
  EXPECT_EQ(events[3].point, 3);
  EXPECT_EQ(events[3].offset, 3);
  EXPECT_EQ(events[3].length, 3);
  EXPECT_EQ(events[2].point, 0);  // a flush is no point
  EXPECT_EQ(AsText(disk_.Bytes("a.dat")), "onet");
  EXPECT_EQ(AsText(disk_.DurableBytes("a.dat")), "one");
  EXPECT_FALSE(disk_.Crashed());
  disk_.CheckInvariants();

  // A delete is a point too, and the file is gone at once.
  EXPECT_EQ(GetFileRegistry(engine_, true).DeleteFile("b.dat"), 0);
  EXPECT_EQ(disk_.Points(), 7);
  EXPECT_FALSE(disk_.Exists("b.dat"));
}

TEST_F(CrashPointFileTest, DeleteAndRenameArePoints) {
  auto a = NewFile(engine_, "a.dat");
  a->CreateFile();
  Write(*a, 0, "x");
  a->Close();
  a->RenameFile("c.dat");
  EXPECT_TRUE(disk_.Exists("c.dat"));
  EXPECT_FALSE(disk_.Exists("a.dat"));
  a->DeleteFile();
  EXPECT_FALSE(disk_.Exists("c.dat"));
  EXPECT_EQ(disk_.Points(), 4);
  EXPECT_EQ(disk_.Events().back().kind, 'd');
  EXPECT_FALSE(GetFileRegistry(engine_, true).FileExists("c.dat"));
  disk_.CheckInvariants();
}

// What the disk holds after a crash at each point, in each mode.
TEST_F(CrashPointFileTest, PostCrashImagesOfEveryPointAndLoss) {
  struct Case {
    std::int64_t point;
    TCrashLoss loss;
    bool aExists;
    std::string a;
    bool bExists;
    std::string b;
  };
  const TCrashLoss power = TCrashLoss::kPowerLoss;
  const TCrashLoss killed = TCrashLoss::kProcessKilled;
  const std::vector<Case> cases = {
      {1, power, false, "", false, ""},         {1, killed, false, "", false, ""},
      {2, power, true, "", false, ""},          {2, killed, true, "", false, ""},
      {3, power, true, "one", false, ""},       {3, killed, true, "one", false, ""},
      {4, power, true, "one", false, ""},       {4, killed, true, "onetwo", false, ""},
      {5, power, true, "one", true, ""},        {5, killed, true, "onetwo", true, ""},
      {6, power, true, "one", true, ""},        {6, killed, true, "onetwo", true, "bee"},
      {7, power, true, "one", true, ""},        {7, killed, true, "onet", true, "bee"},
  };
  for (const TCrashAction action : {TCrashAction::kThrow, TCrashAction::kHalt}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("point " + std::to_string(c.point) + (c.loss == power ? " power" : " killed") +
                   (action == TCrashAction::kThrow ? " throw" : " halt"));
      TCrashDisk disk;
      TDataEngine engine;
      disk.Mount(engine);
      disk.CrashAt(c.point, action);
      bool thrown = false;
      try {
        RunScript([&](const std::string& name) { return NewFile(engine, name); },
                  [&](TEngineFile& f, std::int64_t o, const std::string& t) { Write(f, o, t); });
      } catch (const TCrashPointReached& crash) {
        thrown = true;
        EXPECT_EQ(crash.point, c.point);
      }
      const bool reached = c.point <= 6;
      EXPECT_EQ(thrown, reached && action == TCrashAction::kThrow);
      EXPECT_EQ(disk.Crashed(), reached);
      EXPECT_EQ(disk.CrashPoint(), reached ? c.point : 0);
      if (action == TCrashAction::kHalt && reached) {
        // The process ran on and saw all its writes.
        EXPECT_EQ(disk.Points(), 6);
        EXPECT_EQ(AsText(disk.Bytes("a.dat")), "onet");
      }
      disk.CheckInvariants();
      const std::unique_ptr<TCrashDisk> after = disk.AfterCrash(c.loss);
      EXPECT_EQ(after->Exists("a.dat"), c.aExists);
      EXPECT_EQ(AsText(after->Bytes("a.dat")), c.a);
      EXPECT_EQ(AsText(after->DurableBytes("a.dat")), c.a);
      EXPECT_EQ(after->Exists("b.dat"), c.bExists);
      EXPECT_EQ(AsText(after->Bytes("b.dat")), c.b);
      EXPECT_EQ(after->Points(), 0);
      EXPECT_FALSE(after->Crashed());
    }
  }
}

TEST_F(CrashPointFileTest, AFailedPointReportsAndChangesNothing) {
  auto a = NewFile(engine_, "a.dat");
  a->CreateFile();    // 1
  Write(*a, 0, "one");  // 2
  disk_.FailAt(3);
  disk_.FailAt(5);
  EXPECT_EQ(CodeOf([&] { Write(*a, 0, "TWO"); }), KORVEL_WRITEERR);  // 3
  EXPECT_EQ(AsText(disk_.Bytes("a.dat")), "one");
  Write(*a, 3, "two");  // 4
  EXPECT_NE(CodeOf([&] { a->TruncateAt(1); }), KORVEL_NONE);  // 5
  EXPECT_EQ(AsText(disk_.Bytes("a.dat")), "onetwo");
  EXPECT_EQ(disk_.Points(), 5);
  const std::vector<testing::TCrashEvent> events = disk_.Events();
  EXPECT_TRUE(events[2].failed);
  EXPECT_FALSE(events[3].failed);
  EXPECT_TRUE(events[4].failed);
  EXPECT_FALSE(disk_.Crashed());
  disk_.CheckInvariants();
  static_cast<testing::TCrashPointFile*>(a->SharedFile())->CheckInvariants();
}

TEST_F(CrashPointFileTest, AFailedCreateLeavesNoFile) {
  disk_.FailAt(1);
  auto a = NewFile(engine_, "a.dat");
  EXPECT_NE(CodeOf([&] { a->CreateFile(); }), KORVEL_NONE);
  EXPECT_FALSE(disk_.Exists("a.dat"));
  EXPECT_FALSE(a->IsOpen());
}

TEST_F(CrashPointFileTest, ACrashedDiskReopensInAFreshEngine) {
  {
    auto a = NewFile(engine_, "a.dat");
    a->CreateFile();
    Write(*a, 0, "durable");
    a->Flush();
    Write(*a, 0, "lost");
    a->Close();
  }
  for (const TCrashLoss loss : {TCrashLoss::kPowerLoss, TCrashLoss::kProcessKilled}) {
    const std::unique_ptr<TCrashDisk> after = disk_.AfterCrash(loss);
    TDataEngine engine;
    after->Mount(engine);
    auto a = NewFile(engine, "a.dat");
    a->Open();
    char text[7] = {};
    EXPECT_EQ(a->ReadAt(0, text, 7, true), 7);
    EXPECT_EQ(std::string(text, 7), loss == TCrashLoss::kPowerLoss ? "durable" : "lostble");
    // Files the disk never had are not found.
    auto missing = NewFile(engine, "missing.dat");
    EXPECT_EQ(CodeOf([&] { missing->Open(); }), KORVEL_OSENOENT);
    // New files of the fresh engine go to its disk.
    auto b = NewFile(engine, "b.dat");
    b->CreateFile();
    EXPECT_TRUE(after->Exists("b.dat"));
    EXPECT_EQ(after->Points(), 1);
  }
}

// The in-memory registry reserves a unique name by registering an object
// it never creates: that name is no file of the disk, yet it exists for the
// registry and must be let go like any other, or it blocks the name for
// good (a rename onto it fails as "already exists").
TEST_F(CrashPointFileTest, AReservedNameIsLetGoWithoutAPoint) {
  TFileRegistry& registry = GetFileRegistry(engine_, true);
  std::string reserved;
  ASSERT_EQ(registry.MakeUniqueFileName("crash", ".dat", reserved), 0);
  EXPECT_TRUE(registry.FileExists(reserved));
  EXPECT_FALSE(disk_.Exists(reserved));
  EXPECT_EQ(registry.DeleteFile(reserved), 0);
  EXPECT_FALSE(registry.FileExists(reserved));
  EXPECT_EQ(disk_.Points(), 0);

  auto a = NewFile(engine_, "crash/a.dat");
  a->CreateFile();
  a->Close();
  EXPECT_EQ(registry.RenameFile("crash/a.dat", reserved), 0);
  EXPECT_TRUE(disk_.Exists(reserved));
  // A file the disk holds is still deleted through a point.
  EXPECT_EQ(registry.DeleteFile(reserved), 0);
  EXPECT_FALSE(disk_.Exists(reserved));
  EXPECT_EQ(disk_.Events().back().kind, 'd');
  disk_.CheckInvariants();
}

TEST_F(CrashPointFileTest, AStartingStateIsStoredOutsideTheCount) {
  disk_.Store("a.dat", Text("seed"));
  EXPECT_EQ(disk_.Points(), 0);
  EXPECT_EQ(AsText(disk_.AfterCrash(TCrashLoss::kPowerLoss)->Bytes("a.dat")), "seed");
  // A mounted disk registers what it holds.
  TDataEngine engine;
  disk_.Mount(engine);
  EXPECT_TRUE(GetFileRegistry(engine, true).FileExists("a.dat"));
}

TEST(FileRegistryTestHooks, AFactoryMayDeclineAndAnAdoptedNameIsTaken) {
  TDataEngine engine;
  TFileRegistry& registry = GetFileRegistry(engine, true);
  TCrashDisk disk;
  // Only names ending in ".dat" go to the disk; others stay memory files.
  registry.SetFileFactoryForTesting(
      [&disk](TDataEngine& owner, const std::string& name) -> std::unique_ptr<TBaseFile> {
        if (!name.ends_with(".dat")) return nullptr;
        return std::make_unique<testing::TCrashPointFile>(owner, disk, name);
      });
  TBaseFile* file = nullptr;
  ASSERT_GT(registry.CreateFile("a.dat", false, false, file), 0);
  EXPECT_NE(dynamic_cast<testing::TCrashPointFile*>(file), nullptr);
  ASSERT_GT(registry.CreateFile("b.idx", false, false, file), 0);
  EXPECT_NE(dynamic_cast<TMemoryFile*>(file), nullptr);
  EXPECT_TRUE(disk.Exists("a.dat"));
  EXPECT_FALSE(disk.Exists("b.idx"));
  // A name the registry holds cannot be adopted again, in another case
  // neither.
  EXPECT_LT(registry.AdoptFileForTesting(std::make_unique<testing::TCrashPointFile>(engine, disk, "A.DAT")), 0);
  EXPECT_LT(registry.AdoptFileForTesting(nullptr), 0);
  EXPECT_EQ(registry.AdoptFileForTesting(std::make_unique<testing::TCrashPointFile>(engine, disk, "c.dat")), 0);
  EXPECT_TRUE(registry.FileExists("c.dat"));
  // An empty factory restores the memory files.
  registry.SetFileFactoryForTesting({});
  ASSERT_GT(registry.CreateFile("d.dat", false, false, file), 0);
  EXPECT_NE(dynamic_cast<TMemoryFile*>(file), nullptr);
  registry.FreeAllFiles();
}

}  // namespace
}  // namespace korvel
