/*
 * Runs TEngineFile handles through creating, opening, sharing, positioned and positional
 * transfers, locking, renaming, deleting and compressed copying. The parameterised tests run once
 * against files in a temporary directory and once against in-memory files, so both kinds must
 * behave alike. They set up a closed file through the fixture, open one or more handles on it, and
 * check results, raised codes and the file name left in the engine's error context. The plain
 * tests at the end need no real storage: they use a handle that was never opened, or attach one to
 * a FaultyFile whose failures are switched on by flags.
 */
#include "storage/io/engine_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "storage/io/base_file.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/io/tests/buffered_file_test_support.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using testing::FaultyFile;
using testing::RaisedCode;

// The bool parameter picks the storage: true for memory, false for disk. GoogleTest builds a new
// fixture for each test, so engine and directory are not shared between tests.
class EngineFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { engine_.StartEngine("korvel.lck"); }

  bool Memory() const { return GetParam(); }
  // Tests that name a file directly, as in renames and copies, must go through this too, or the
  // name would miss the storage under test.
  std::string Name(const std::string& name) const {
    return Memory() ? "Memory\\" + name : dir_.file(name);
  }
  // Only configures the handle. Nothing is opened or created here, so a test can still set
  // exclusive or read-only mode before Open.
  void Prepare(TEngineFile& file, const std::string& name) {
    file.SetInMemory(Memory());
    file.SetFileName(Name(name));
  }
  // Creates a file holding `text` and closes it.
  void MakeFile(const std::string& name, const std::string& text) {
    TEngineFile file(engine_);
    Prepare(file, name);
    file.CreateFile();
    file.Write(text.data(), static_cast<std::int32_t>(text.size()));
    file.Close();
  }
  // Independent of the current position, which ends up at the end of the file. Short reads are not
  // allowed, so a file that yields fewer bytes than its size raises instead of returning padded
  // text.
  std::string ReadAll(TEngineFile& file) {
    const std::int64_t size = file.GetSize();
    std::string text(static_cast<std::size_t>(size), '\0');
    file.Seek(0, kSeekOriginBegin);
    file.Read(text.data(), static_cast<std::int32_t>(size), false);
    return text;
  }

  TDataEngine engine_;
  korvel::testing::TempDir dir_;
};

TEST_P(EngineFileTest, CreateWriteSeekReadAndSize) {
  TEngineFile file(engine_);
  Prepare(file, "a.dat");
  file.CreateFile();
  EXPECT_TRUE(file.IsOpen());
  EXPECT_GT(file.OpenerId(), 0);
  file.Write("hello world", 11);
  EXPECT_EQ(file.Seek(0, kSeekOriginBegin), 0);
  char text[8] = {};
  EXPECT_EQ(file.Read(text, 5, false), 5);
  EXPECT_EQ(std::string(text, 5), "hello");
  // GetSize keeps the position.
  EXPECT_EQ(file.GetSize(), 11);
  // The position is still 5 after GetSize, so this reads bytes 5 to 7 and moves on to 8, leaving
  // three bytes for the next read.
  EXPECT_EQ(file.Read(text, 3, false), 3);
  EXPECT_EQ(std::string(text, 3), " wo");
  // Short reads: counted when allowed, 9217 with the file name otherwise.
  EXPECT_EQ(file.Read(text, 8, true), 3);
  // From the end at 11, two back is 9. Only "ld" remains, so the 8-byte read that follows has to
  // fall short.
  EXPECT_EQ(file.Seek(-2, kSeekOriginCurrent), 9);
  EXPECT_EQ(RaisedCode([&] { file.Read(text, 8, false); }), KORVEL_READERR);
  EXPECT_EQ(engine_.ErrorContext().TableName, file.FileName());
  // Positional transfers leave the position alone.
  file.WriteAt(0, "J", 1);
  EXPECT_EQ(file.ReadAt(0, text, 5, false), 5);
  EXPECT_EQ(std::string(text, 5), "Jello");
  EXPECT_EQ(file.Seek(0, kSeekOriginCurrent), 11);  // the failed read moved it on
  // A write of 0 bytes cuts the file at the position.
  file.Seek(5, kSeekOriginBegin);
  file.Write(nullptr, 0);
  EXPECT_EQ(file.GetSize(), 5);
  file.TruncateAt(2);
  EXPECT_EQ(file.GetSize(), 2);
  file.Flush();
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.SharedFile(), nullptr);
  EXPECT_EQ(file.OpenerId(), 0);
}

TEST_P(EngineFileTest, OpenFindsTheContentsAndRefusesMissingFiles) {
  MakeFile("b.dat", "contents");
  TEngineFile file(engine_);
  Prepare(file, "b.dat");
  EXPECT_TRUE(file.FileExists());
  file.Open();
  EXPECT_EQ(ReadAll(file), "contents");
  file.Close();

  TEngineFile missing(engine_);
  Prepare(missing, "missing.dat");
  EXPECT_FALSE(missing.FileExists());
  EXPECT_EQ(RaisedCode([&] { missing.Open(); }), KORVEL_OSENOENT);
  EXPECT_EQ(engine_.ErrorContext().TableName, missing.FileName());
  EXPECT_FALSE(missing.IsOpen());
}

TEST_P(EngineFileTest, ShareModes) {
  MakeFile("c.dat", "x");
  TEngineFile first(engine_);
  TEngineFile second(engine_);
  Prepare(first, "c.dat");
  Prepare(second, "c.dat");
  // The share mode is set while the handle is closed and takes effect at Open, which is why the
  // switch to shared mode below closes the file first.
  first.SetExclusive(true);
  first.Open();
  EXPECT_EQ(RaisedCode([&] { second.Open(); }), KORVEL_OSEACCES);
  first.Close();
  first.SetExclusive(false);
  first.Open();
  second.Open();
  // Both handles work on one shared file object but hold separate opener ids.
  EXPECT_EQ(first.SharedFile(), second.SharedFile());
  EXPECT_NE(first.OpenerId(), second.OpenerId());
  // Each opener has its own position.
  first.Seek(1, kSeekOriginBegin);
  EXPECT_EQ(second.Seek(0, kSeekOriginCurrent), 0);
}

TEST_P(EngineFileTest, OpeningAnOpenFileTakesNoSecondOpener) {
  MakeFile("d.dat", "x");
  TEngineFile file(engine_);
  Prepare(file, "d.dat");
  file.SetExclusive(true);
  file.Open();
  file.Open();
  // The file is held exclusively, so a second opener would have been refused; the repeated Open
  // keeps the existing one.
  EXPECT_EQ(file.SharedFile()->OpenCount(), 1);
  file.CreateFile();  // closes first, then creates
  EXPECT_EQ(file.SharedFile()->OpenCount(), 1);
  // Creating over an existing name empties it: the one byte from MakeFile is gone.
  EXPECT_EQ(file.GetSize(), 0);
  file.Close();
  // Nothing is held any more: an exclusive open succeeds.
  TEngineFile other(engine_);
  Prepare(other, "d.dat");
  other.SetExclusive(true);
  other.Open();
}

// The first handle is exclusive, so an opener left behind by its destructor would make the second
// exclusive Open raise.
TEST_P(EngineFileTest, DestroyingAnOpenFileClosesIt) {
  MakeFile("e.dat", "x");
  {
    TEngineFile file(engine_);
    Prepare(file, "e.dat");
    file.SetExclusive(true);
    file.Open();
  }
  TEngineFile again(engine_);
  Prepare(again, "e.dat");
  again.SetExclusive(true);
  again.Open();
  EXPECT_TRUE(again.IsOpen());
}

TEST_P(EngineFileTest, RenameAndDelete) {
  MakeFile("f.dat", "one");
  MakeFile("g.dat", "two");
  TEngineFile file(engine_);
  Prepare(file, "f.dat");
  // Never over an existing file.
  EXPECT_EQ(RaisedCode([&] { file.RenameFile(Name("g.dat")); }), KORVEL_OSEACCES);
  file.RenameFile(Name("h.dat"));
  // A successful rename also moves the handle to the new name, so the Open below needs no new
  // SetFileName.
  EXPECT_EQ(file.FileName(), Name("h.dat"));
  file.Open();
  EXPECT_EQ(ReadAll(file), "one");
  // Not while open.
  EXPECT_EQ(RaisedCode([&] { file.DeleteFile(); }), KORVEL_OSEACCES);
  file.Close();
  file.DeleteFile();
  EXPECT_FALSE(file.FileExists());
  EXPECT_EQ(RaisedCode([&] { file.Open(); }), KORVEL_OSENOENT);
}

TEST_P(EngineFileTest, ReadOnlyOpenersCannotWrite) {
  MakeFile("r.dat", "data");
  TEngineFile file(engine_);
  Prepare(file, "r.dat");
  file.SetReadOnly(true);
  file.Open();
  EXPECT_TRUE(file.ReadOnly());
  EXPECT_EQ(RaisedCode([&] { file.Write("x", 1); }), KORVEL_WRITEERR);
  EXPECT_EQ(RaisedCode([&] { file.WriteAt(0, "x", 1); }), KORVEL_WRITEERR);
  // The refused writes must also have left the contents untouched.
  EXPECT_EQ(ReadAll(file), "data");
}

TEST_P(EngineFileTest, LockRegions) {
  MakeFile("l.dat", "x");
  TEngineFile a(engine_);
  TEngineFile b(engine_);
  Prepare(a, "l.dat");
  Prepare(b, "l.dat");
  EXPECT_FALSE(a.LockRegion(true, 100, 10));  // not open
  a.Open();
  b.Open();
  // Beyond the signed 32-bit maximum of 2,147,483,647, so offsets must be kept in 64 bits.
  const std::int64_t high = 4'000'000'000LL;
  EXPECT_TRUE(a.LockRegion(true, high, 100));
  // The first lock covers high to high + 99. A range from high + 50 overlaps it, while one from
  // high + 100 only touches its end and is granted.
  EXPECT_FALSE(b.LockRegion(true, high + 50, 100));
  EXPECT_TRUE(b.LockRegion(true, high + 100, 10));
  // False as the first argument releases the range, after which its middle is free for the other
  // opener.
  EXPECT_TRUE(a.LockRegion(false, high, 100));
  EXPECT_TRUE(b.LockRegion(true, high + 50, 10));
}

TEST_P(EngineFileTest, CompressedCopies) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += static_cast<char>('a' + i % 23);
  MakeFile("src.dat", text);
  TEngineFile source(engine_);
  Prepare(source, "src.dat");
  source.Open();
  source.CopyToFile(10, {}, nullptr, 6, Name("copy.cmp"));

  TEngineFile target(engine_);
  Prepare(target, "dst.dat");
  target.CreateFile();
  target.CopyFromFile(10, {}, nullptr, Name("copy.cmp"));
  EXPECT_EQ(ReadAll(target), text);

  // Copies inside another file: two in a row, the first skipped.
  TEngineFile backup(engine_);
  Prepare(backup, "backup.bak");
  backup.CreateFile();
  // Each copy is written at the backup's current position, so the second lands right behind the
  // first. Skipping takes the uncompressed size and leaves the position where the load must start.
  source.SaveToEngineFile(10, {}, nullptr, 6, backup);
  source.SaveToEngineFile(10, {}, nullptr, 0, backup);
  backup.Seek(0, kSeekOriginBegin);
  target.SkipEngineFileCopy(backup, static_cast<std::int64_t>(text.size()));
  target.LoadFromEngineFile(10, {}, nullptr, backup, static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(ReadAll(target), text);

  // A copy from a file that is not a copy of that size raises.
  backup.Seek(0, kSeekOriginBegin);
  // The first copy holds 100000 bytes, so asking for 5 does not match.
  EXPECT_NE(RaisedCode([&] { target.LoadFromEngineFile(10, {}, nullptr, backup, 5); }), 0);

  TEngineFile closed(engine_);
  Prepare(closed, "closed.dat");
  EXPECT_EQ(RaisedCode([&] { closed.CopyToFile(10, {}, nullptr, 6, Name("x.cmp")); }),
            KORVEL_READERR);
  // A closed target gives the read error code as well, although it is the side being written.
  EXPECT_EQ(RaisedCode([&] { source.SaveToEngineFile(10, {}, nullptr, 6, closed); }),
            KORVEL_READERR);
}

INSTANTIATE_TEST_SUITE_P(DiskAndMemory, EngineFileTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Memory") : std::string("Disk");
                         });

TEST(EngineFile, AClosedFileReadsAndWritesNothing) {
  TDataEngine engine;
  TEngineFile file(engine);
  file.SetFileName("nowhere.dat");
  char byte = 0;
  // Raises even though short reads are allowed: a closed file is not treated as one with no bytes
  // left.
  EXPECT_EQ(RaisedCode([&] { file.Read(&byte, 1, true); }), KORVEL_READERR);
  EXPECT_EQ(RaisedCode([&] { file.Write(&byte, 1); }), KORVEL_WRITEERR);
  EXPECT_EQ(RaisedCode([&] { file.ReadAt(0, &byte, 1, true); }), KORVEL_READERR);
  EXPECT_EQ(file.Seek(10, kSeekOriginBegin), 0);
  EXPECT_EQ(file.GetSize(), 0);
  file.Flush();
  file.EnterFileSection();
  file.LeaveFileSection();
  file.Close();
}

TEST(EngineFile, TransferAndFlushFailuresRaise) {
  TDataEngine engine;
  FaultyFile shared(engine, "faulty.dat");
  TEngineFile file(engine);
  // Attaches the handle to an existing file object instead of opening by name; the handle takes
  // its file name from that object.
  file.OpenShared(shared, false);
  EXPECT_EQ(file.FileName(), "faulty.dat");
  file.Write("abcdef", 6);
  file.Flush();
  EXPECT_EQ(shared.flushes, 1);

  struct Case {
    const char* name;
    bool failWrites, shortWrites, failReads, failFlush;
    ErrorCode expected;
    std::function<void(TEngineFile&)> action;
  };
  char buffer[6] = {};
  // The read case allows short reads, so its error shows that a failed read is not passed off as a
  // short count.
  const Case cases[] = {
      {"failed write", true, false, false, false, KORVEL_WRITEERR,
       [](TEngineFile& f) { f.Write("xy", 2); }},
      {"short write", false, true, false, false, KORVEL_WRITEERR,
       [](TEngineFile& f) { f.WriteAt(0, "xy", 2); }},
      {"failed read", false, false, true, false, KORVEL_READERR,
       [&](TEngineFile& f) { f.ReadAt(0, buffer, 2, true); }},
      // A flush that does not reach the disk must not pass for one.
      {"failed flush", false, false, false, true, KORVEL_WRITEERR,
       [](TEngineFile& f) { f.Flush(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All four flags are set each round, so no failure carries over from the case before.
    shared.failWrites = c.failWrites;
    shared.shortWrites = c.shortWrites;
    shared.failReads = c.failReads;
    shared.failFlush = c.failFlush;
    EXPECT_EQ(RaisedCode([&] { c.action(file); }), c.expected);
    EXPECT_EQ(engine.ErrorContext().TableName, "faulty.dat");
  }
  file.Close();
  EXPECT_EQ(shared.OpenCount(), 0);
}

TEST(EngineFile, TheSectionGuardLeavesWhatItEntered) {
  TDataEngine engine;
  FaultyFile shared(engine, "guarded.dat");
  TEngineFile file(engine);
  file.OpenShared(shared, false);
  {
    TFileSectionGuard guard(file);
    // Close drops the handle's link to the shared file, so the guard cannot look it up through the
    // handle when it goes out of scope.
    file.Close();  // the guard still leaves the shared file's section
  }
  // Held by nobody now: another thread can take it.
  bool entered = false;
  // If the section were still held, this thread would block and the test would hang in join rather
  // than fail an expectation. The join also makes reading the plain bool afterwards well defined.
  std::thread other([&] {
    shared.EnterFileLock();
    entered = true;
    shared.LeaveFileLock();
  });
  other.join();
  EXPECT_TRUE(entered);
}

}  // namespace
}  // namespace korvel
