/*
 * Checks the lock file that gives a directory's tables their lock slots, by opening directories
 * through TDataSession and comparing the slots in memory with the stored bytes. The layout is an
 * int32 counter, an int32 L that counts its own four bytes plus the entries, then a length byte
 * and the name for each entry. A name's position in that list fixes its slot, so new names go to
 * the end and old ones stay put. Tests prepare table files or a hand-built lock file, open the
 * directory, ask GetTableLocks for names and read the file back.
 */
#include "storage/session/lock_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "storage/engine/engine_error.h"
#include "storage/format/little_endian.h"
#include "storage/io/file_registry.h"
#include "storage/session/tests/lock_test_support.h"

namespace korvel {
namespace {

std::string Bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Stores both fields little-endian and unchecked, so the corrupt cases can pair a false L with
// whatever entries follow.
std::string Header(std::int32_t counter, std::int32_t length) {
  std::string h(8, '\0');
  le::Store32(reinterpret_cast<std::uint8_t*>(h.data()), static_cast<std::uint32_t>(counter));
  le::Store32(reinterpret_cast<std::uint8_t*>(h.data()) + 4, static_cast<std::uint32_t>(length));
  return h;
}

class LockFileTest : public ::testing::Test, protected testing::LockFixtureBase {
 protected:
  // Lists names by zero-based position; the Slot() of the same table is one higher.
  std::vector<std::string> Slots(TDataDirectory& directory) {
    std::vector<std::string> names;
    TDataDirectoryLocks& locks = *directory.Locks();
    for (std::size_t i = 0; i < locks.SlotCount(); ++i) names.push_back(locks.SlotAt(i).TableName());
    return names;
  }
  // The file's counter, L and names, read independently of the engine.
  struct Image {
    std::int32_t counter;
    std::int32_t length;
    std::vector<std::string> names;
  };
  // Parses L - 4 bytes after the eight-byte header, since L includes its own field: a file of 23
  // bytes has L 19 and 15 bytes of entries.
  Image ReadImage() {
    const std::string bytes = testing::ReadWholeFile(LockFilePath());
    Image image{};
    EXPECT_GE(bytes.size(), 8u);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    image.counter = le::LoadI32(p);
    image.length = le::LoadI32(p + 4);
    EXPECT_TRUE(ValidLockFileLength(image.length, static_cast<std::int64_t>(bytes.size())));
    EXPECT_TRUE(ParseLockFileEntries(
        std::span<const std::uint8_t>(p + 8, static_cast<std::size_t>(image.length - 4)),
        image.names));
    return image;
  }
  ErrorCode OpenFails(TDataSession& session) {
    try {
      session.OpenDirectory("db", dir_.path(), false, false, 0);
    } catch (const EKORVELEngineError& error) {
      return error.ErrorCode();
    }
    return 0;
  }
};

TEST_F(LockFileTest, NewFileHoldsTheTablesInNameOrderWithCounterOne) {
  // Created out of order and in mixed case, so the expected order cannot come from the order of
  // creation.
  MakeTables({"gamma", "Alpha", "be"});
  TDataSession session(engine_);
  TDataDirectory& directory = session.OpenDirectory("db", dir_.path(), false, false, 0);
  const std::vector<std::string> expected{"Alpha", "be", "gamma"};
  EXPECT_EQ(Slots(directory), expected);
  // Alpha takes 6 bytes with its length byte, be 3 and gamma 6, which makes 23 with the header. L
  // leaves out the counter and is therefore 19.
  EXPECT_EQ(testing::ReadWholeFile(LockFilePath()).size(), 8u + 6 + 3 + 6);
  const Image image = ReadImage();
  EXPECT_EQ(image.counter, 1);
  EXPECT_EQ(image.length, 4 + 6 + 3 + 6);
  EXPECT_EQ(image.names, expected);
  EXPECT_FALSE(directory.ReadOnly());
  directory.Locks()->CheckInvariants();
}

TEST_F(LockFileTest, NewTableAppendsAndDeletedTableKeepsItsSlot) {
  MakeTables({"a", "b"});
  {
    TDataSession session(engine_);
    TDataDirectory& directory = session.OpenDirectory("db", dir_.path(), false, false, 0);
    const std::string before = testing::ReadWholeFile(LockFilePath());
    // a and b hold slots 1 and 2, so c is appended as 3. Names match without regard to case, so B
    // finds slot 2 and adds nothing.
    EXPECT_EQ(directory.Locks()->GetTableLocks("c").Slot(), 3);
    EXPECT_EQ(directory.Locks()->GetTableLocks("B").Slot(), 2);
    const std::string after = testing::ReadWholeFile(LockFilePath());
    // Old entries untouched; the new one after them; counter moved.
    EXPECT_EQ(after.substr(8, before.size() - 8), before.substr(8));
    // before is 8 + 2 + 2 = 12 bytes long, so the new entry starts at offset 12 and ends the file.
    EXPECT_EQ(after.substr(before.size()), std::string("\x01" "c", 2));
    EXPECT_EQ(ReadImage().counter, 2);
    directory.Locks()->CheckInvariants();
  }
  // The tables now differ from the stored list, and the list wins: a keeps its slot without a
  // table, and 0first is not inserted although it sorts first.
  ASSERT_TRUE(platform::DeleteFile(dir_.file("a.dat")));
  MakeTables({"0first"});
  TDataSession session(engine_);
  TDataDirectory& directory = session.OpenDirectory("db", dir_.path(), false, false, 0);
  EXPECT_EQ(Slots(directory), (std::vector<std::string>{"a", "b", "c"}));
  // FindTableSlot counts from 0, unlike Slot(), so a is 0 here.
  EXPECT_EQ(directory.Locks()->FindTableSlot("A"), 0);
  EXPECT_EQ(directory.Locks()->GetTableLocks("0first").Slot(), 4);
}

TEST_F(LockFileTest, FullFileRefusesANewNameAndResolvesAnExistingOne) {
  std::vector<std::string> names;
  for (int i = 0; i < 4096; ++i) names.push_back(std::string("t").append(std::to_string(i)));
  // The 4096 names stand in the lock file alone, with no table files behind them, which is enough
  // to fill the slots.
  testing::WriteWholeFile(LockFilePath(), Bytes(BuildLockFile(7, names)));
  TDataSession session(engine_);
  TDataDirectory& directory = session.OpenDirectory("db", dir_.path(), false, false, 0);
  EXPECT_EQ(directory.Locks()->SlotCount(), 4096u);
  try {
    (void)directory.Locks()->GetTableLocks("new");
    FAIL() << "no error";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_DATABASEFULL);
    EXPECT_EQ(error.Context().DatabaseName, directory.GetLocation());
  }
  // The names start at t0, so t100 is the 101st entry. The refused name must leave no trace, hence
  // the unchanged count below.
  EXPECT_EQ(directory.Locks()->GetTableLocks("T100").Slot(), 101);
  EXPECT_EQ(directory.Locks()->SlotCount(), 4096u);
  directory.Locks()->CheckInvariants();
}

struct CorruptCase {
  const char* name;
  std::string bytes;
};

// Builds a well-formed list whose sole defect is its count: 4097 entries take 23472 bytes, so L is
// 23476, far below the length limit of 4 + 4096 * 256.
std::string ManyEntries(int count) {
  std::string entries;
  for (int i = 0; i < count; ++i) {
    const std::string name = std::string("t").append(std::to_string(i));
    entries += static_cast<char>(name.size());
    entries += name;
  }
  return Header(1, static_cast<std::int32_t>(4 + entries.size())) + entries;
}

TEST_F(LockFileTest, CorruptFilesRaiseNamingTheLockFile) {
  // Strings with zero bytes get an explicit size, as the constructor would otherwise stop at the
  // first zero. "L past the end" claims a file of 104 bytes but has 10, "entry past L" announces
  // five name bytes where two remain, and "duplicate names" differ in case alone.
  const std::vector<CorruptCase> cases = {
      {"short header", std::string("\x01\x00\x00", 3)},
      {"L below 4", Header(1, 3)},
      {"L negative", Header(1, -8)},
      {"L past the end", Header(1, 100) + std::string("\x01" "a", 2)},
      {"L past the limit", Header(1, 4 + 4096 * 256 + 1)},
      {"entry past L", Header(1, 4 + 3) + std::string("\x05" "ab", 3)},
      {"empty name", Header(1, 4 + 1) + std::string("\x00", 1)},
      {"duplicate names", Header(1, 4 + 4) + std::string("\x01" "a" "\x01" "A", 4)},
      {"4097 entries", ManyEntries(4097)},
  };
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteWholeFile(LockFilePath(), c.bytes);
    TDataSession session(engine_);
    try {
      session.OpenDirectory("db", dir_.path(), false, false, 0);
      FAIL() << "opened";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_HEADERCORRUPT);
      EXPECT_NE(error.Context().TableName.find("korvel.lck"), std::string::npos);
      // The database is named by where it lies.
      EXPECT_EQ(error.Context().DatabaseName, dir_.path());
    }
    // A failed open must not leave its directory in the session.
    EXPECT_EQ(session.DirectoryCount(), 0u);
  }
}

// A crash after the new entry's bytes, before the header that publishes
// them: the old slots, and the next append writes over the leftovers.
TEST_F(LockFileTest, TornAppendLeavesTheOldSlots) {
  const std::string old = Bytes(BuildLockFile(5, {"a", "b"}));
  // The first tail is a complete entry, the second announces nine bytes and has two; L covers
  // neither, so both are ignored alike.
  for (const std::string& tail : {std::string("\x01" "c", 2), std::string("\x09" "xy", 3)}) {
    testing::WriteWholeFile(LockFilePath(), old + tail);
    TDataSession session(engine_);
    TDataDirectory& directory = session.OpenDirectory("db", dir_.path(), false, false, 0);
    EXPECT_EQ(Slots(directory), (std::vector<std::string>{"a", "b"}));
    // zz takes the position after b, and its three bytes cover either tail.
    EXPECT_EQ(directory.Locks()->GetTableLocks("zz").Slot(), 3);
    const Image image = ReadImage();
    EXPECT_EQ(image.counter, 6);
    EXPECT_EQ(image.names, (std::vector<std::string>{"a", "b", "zz"}));
    session.CloseDirectory(&directory, true);
  }
}

TEST_F(LockFileTest, ReadOnlyLockFileGivesNoLockingAndAReadOnlyDirectory) {
  MakeTables({"a"});
  {
    // This open creates the lock file while it can still be written.
    TDataSession session(engine_);
    session.OpenDirectory("db", dir_.path(), false, false, 0);
  }
  ASSERT_TRUE(platform::SetFileReadOnly(LockFilePath(), true));
  TDataSession first(engine_);
  TDataSession second(engine_);
  TDataDirectory& one = first.OpenDirectory("db", dir_.path(), false, false, 0);
  TDataDirectory& two = second.OpenDirectory("db", dir_.path(), false, false, 0);
  EXPECT_TRUE(one.Locks()->NoLocking());
  EXPECT_TRUE(one.ReadOnly());
  // Every lock succeeds at once, without locking anything.
  EXPECT_FALSE(one.Locks()->GetTableLocks("a").TableWriteLock(false));
  EXPECT_TRUE(two.Locks()->GetTableLocks("a").TableReadLock());
  one.Locks()->DatabaseWriteLock();
  two.Locks()->DatabaseTransLock();
  EXPECT_EQ(one.Locks()->HeldRangeCount(), 0u);
  one.Locks()->CheckInvariants();
  two.Locks()->CheckInvariants();
  // An unlisted name still gets its locks, but nothing may be appended to the read-only file.
  const std::string before = testing::ReadWholeFile(LockFilePath());
  (void)one.Locks()->GetTableLocks("new");
  EXPECT_EQ(testing::ReadWholeFile(LockFilePath()), before);
  ASSERT_TRUE(platform::SetFileReadOnly(LockFilePath(), false));
}

TEST_F(LockFileTest, MemoryDirectoryKeepsItsLockFileInTheMemoryRegistry) {
  TDataSession first(engine_);
  TDataSession second(engine_);
  // The names differ in case and the path is empty, yet both sessions must meet in one lock file:
  // t has slot 1 in both, and a read lock of one refuses the write lock of the other.
  TDataDirectory& one = first.OpenDirectory("Memory", "", false, false, 0);
  TDataDirectory& two = second.OpenDirectory("memory", "", false, false, 0);
  EXPECT_TRUE(one.IsMemory());
  EXPECT_FALSE(one.ReadOnly());
  EXPECT_TRUE(GetFileRegistry(engine_, true).FileExists("korvel.lck"));
  // Attributes equal to kInvalidAttributes mean that no such file lies on disk.
  EXPECT_FALSE(platform::GetFileAttributes(LockFilePath()) != platform::kInvalidAttributes);
  EXPECT_EQ(one.Locks()->GetTableLocks("t").Slot(), 1);
  EXPECT_EQ(two.Locks()->GetTableLocks("T").Slot(), 1);
  EXPECT_TRUE(one.Locks()->GetTableLocks("t").TableReadLock());
  try {
    (void)two.Locks()->GetTableLocks("t").TableWriteLock(true);
    FAIL() << "write lock under a read lock";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_WRITELOCK);
  }
  one.Locks()->CheckInvariants();
  two.Locks()->CheckInvariants();
}

TEST(LockFileFormatTest, ParsingIsBounded) {
  std::vector<std::string> names;
  // Names are cut to 255 bytes, the most one length byte can state, so the entries take 2 + 256
  // bytes.
  const std::vector<std::uint8_t> entries = EncodeLockFileEntries({"x", std::string(300, 'y')});
  EXPECT_EQ(entries.size(), 2u + 256u);
  EXPECT_TRUE(ParseLockFileEntries(entries, names));
  EXPECT_EQ(names[1].size(), 255u);
  // L may not be below 4, its own size, and L + 4 may not exceed the file size: 4 fits in 8 bytes,
  // 5 would need 9.
  EXPECT_FALSE(ValidLockFileLength(3, 100));
  EXPECT_TRUE(ValidLockFileLength(4, 8));
  EXPECT_FALSE(ValidLockFileLength(5, 8));
  // The file size is far above the limit here, so kMaxLockFileLength alone decides.
  EXPECT_TRUE(ValidLockFileLength(kMaxLockFileLength, 1LL << 30));
  EXPECT_FALSE(ValidLockFileLength(kMaxLockFileLength + 1, 1LL << 30));
}

}  // namespace
}  // namespace korvel
