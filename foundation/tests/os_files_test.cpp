/*
 * Runs the engine's file wrappers and system queries against real files in a fresh temporary
 * directory, so the host's file system, time zone and kernel take part. A failure is checked in
 * two steps: the wrapper returns its failure value, then the last OS error is read and mapped to
 * an engine code. That error is shared state, so it has to be checked before another call can
 * replace it. Names are given with either slash and in differing letter case and must still reach
 * the same file. Date checks build their input and expected value with local helpers, apart from
 * the code under test.
 */
#include "foundation/os_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/system_info.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using korvel::testing::ReadWholeFile;
using korvel::testing::TempDir;
using korvel::testing::WriteWholeFile;

// Nanoseconds since 1970 of a local wall-clock time.
std::int64_t LocalTimeNs(int year, int month, int day, int hour, int minute, int second) {
  // mktime counts years from 1900 and months from zero, hence the two subtractions below.
  struct tm parts = {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // A negative flag lets mktime work out whether daylight saving applies on that date, so the hour
  // stays a wall-clock hour in whatever zone the test runs. Dates well before 1970 come out
  // negative.
  parts.tm_isdst = -1;
  return static_cast<std::int64_t>(::mktime(&parts)) * 1000000000;
}

// Packs a date and time the DOS way: the date in the high 16 bits (year since 1980, month, day),
// the time in the low 16 (hour, minute, two-second units). Midnight on 1980-01-01 gives a date of
// 1 << 5 | 1 = 0x21 and so 0x00210000. From 2044 on the year part reaches 64, which sets the top
// bit and makes the signed result negative.
std::int32_t DosValue(int year, int month, int day, int hour, int minute, int second) {
  std::uint32_t date = (static_cast<std::uint32_t>(year - 1980) << 9) |
                       (static_cast<std::uint32_t>(month) << 5) | static_cast<std::uint32_t>(day);
  std::uint32_t time = (static_cast<std::uint32_t>(hour) << 11) |
                       (static_cast<std::uint32_t>(minute) << 5) |
                       static_cast<std::uint32_t>(second / 2);
  return static_cast<std::int32_t>((date << 16) | time);
}

// The time is set through a handle, so the file is opened read/write and must already exist. A
// failed ASSERT leaves only this helper; the calling test carries on.
void SetModified(const std::string& path, std::int64_t ns) {
  OsFileHandle h = OpenOsFile(path, false, false, false, false);
  ASSERT_NE(h, kInvalidOsFileHandle);
  ASSERT_TRUE(platform::SetFileTime(h, ns));
  ASSERT_TRUE(CloseOsFile(h));
}

// Each number is tried twice, passed as an argument and stored as the last OS error, because the
// overload without arguments reads the stored one.
TEST(OsErrorToEngineError, MapsEveryListedNumber) {
  struct Case {
    std::uint32_t os_error;
    ErrorCode expected;
  };
  // The last case holds 32 in its low bits, a number that maps to KORVEL_OSEACCES by itself. The
  // full value must still be unknown, so the mapping may not mask or shorten its input.
  const Case cases[] = {
      {2, KORVEL_OSENOENT},    {3, KORVEL_OSENOENT},    {4, KORVEL_OSEMFILE},
      {5, KORVEL_OSEACCES},    {32, KORVEL_OSEACCES},   {65, KORVEL_OSEACCES},
      {183, KORVEL_OSEACCES},  {6, KORVEL_OSEBADF},     {8, KORVEL_OSENOMEM},
      {14, KORVEL_OSENOMEM},   {15, KORVEL_OSENODEV},   {17, KORVEL_OSENOTSAM},
      {1, KORVEL_OSUNKNOWN},   {33, KORVEL_OSUNKNOWN},  {80, KORVEL_OSUNKNOWN},
      {112, KORVEL_OSUNKNOWN}, {206, KORVEL_OSUNKNOWN}, {0x20000020, KORVEL_OSUNKNOWN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OsErrorToEngineError(c.os_error), c.expected) << c.os_error;
    platform::SetLastOsError(c.os_error);
    EXPECT_EQ(LastOsError(), c.os_error);
    EXPECT_EQ(OsErrorToEngineError(), c.expected) << c.os_error;
  }
}

// Follows one file through its life. The steps depend on each other, since every read, write and
// seek moves the position that the next step starts from.
TEST(OsFiles, HandleWrappersEndToEnd) {
  TempDir dir;
  const std::string name = dir.path() + "\\t.dat";  // engine form
  OsFileHandle h = CreateOsFile(name, false, false);
  ASSERT_NE(h, kInvalidOsFileHandle);
  EXPECT_EQ(WriteOsFile(h, "hello world", 11), 11);
  EXPECT_EQ(SeekOsFile(h, kSeekFromBeginning, 6), 6);
  // Of the 11 bytes written, 5 lie behind offset 6, so a request for 16 returns 5. The next read
  // starts at the end and returns 0, which is not a failure.
  char buffer[16] = {};
  EXPECT_EQ(ReadOsFile(h, buffer, 16), 5);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_EQ(ReadOsFile(h, buffer, 16), 0);
  EXPECT_EQ(SeekOsFile(h, kSeekFromEnd, 0), 11);
  // Six back from the end at 11 is offset 5. Truncation cuts at the current position, so the file
  // keeps "hello" and the end moves to 5.
  EXPECT_EQ(SeekOsFile(h, kSeekFromCurrent, -6), 5);
  EXPECT_TRUE(TruncateOsFile(h));
  EXPECT_TRUE(FlushOsFile(h));
  EXPECT_EQ(SeekOsFile(h, kSeekFromEnd, 0), 5);

  // Refusals leave -1 / false and a last error the caller maps.
  EXPECT_EQ(SeekOsFile(h, kSeekFromBeginning, -1), -1);
  // An origin other than the three named ones is refused as an invalid parameter, just like the
  // negative length below.
  EXPECT_EQ(SeekOsFile(h, 3, 0), -1);
  EXPECT_EQ(LastOsError(), platform::kErrorInvalidParameter);
  EXPECT_EQ(ReadOsFile(h, buffer, -1), -1);
  EXPECT_EQ(LastOsError(), platform::kErrorInvalidParameter);
  EXPECT_EQ(WriteOsFile(h, buffer, -5), -1);
  EXPECT_TRUE(CloseOsFile(h));
  // The handle value is stale from here on. A second close and a read through it must both fail
  // with the bad-handle code.
  EXPECT_FALSE(CloseOsFile(h));
  EXPECT_EQ(OsErrorToEngineError(), KORVEL_OSEBADF);
  EXPECT_EQ(ReadOsFile(h, buffer, 1), -1);
  EXPECT_EQ(OsErrorToEngineError(), KORVEL_OSEBADF);
  // None of the refused calls changed the file: it still holds the five bytes left by the
  // truncation.
  EXPECT_EQ(ReadWholeFile(dir.file("t.dat")), "hello");

  // The first flag asks for read-only access, so the open succeeds and only the write is refused.
  OsFileHandle reader = OpenOsFile(name, true, false, false, false);
  ASSERT_NE(reader, kInvalidOsFileHandle);
  EXPECT_EQ(WriteOsFile(reader, "x", 1), -1);
  EXPECT_EQ(OsErrorToEngineError(), KORVEL_OSEACCES);
  EXPECT_TRUE(CloseOsFile(reader));
}

// Engine files are mostly read in runs (scans, BLOB chains, copies), so the
// opens must leave the OS read-ahead on: after a cold read of the first
// page, pages behind it are already in the page cache.
TEST(OsFiles, OpensLeaveTheOsReadAheadOn) {
  TempDir dir;
  const std::string name = dir.file("scan.dat");
  constexpr std::size_t kSize = 1u << 20;
  WriteWholeFile(name, std::string(kSize, 's'));
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t pages = kSize / static_cast<std::size_t>(page);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The mapping serves only as an address range to ask mincore about. Reading through it would
  // load pages and spoil the measurement.
  void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  // Counts the cached pages behind the first one; bit 0 of each mincore byte marks a resident
  // page. The count starts at index 1 because the test's own read brings in page 0, so what is
  // left comes from read-ahead.
  auto resident = [&] {
    std::vector<unsigned char> vec(pages);
    EXPECT_EQ(::mincore(map, kSize, vec.data()), 0);
    std::size_t count = 0;
    for (std::size_t i = 1; i < pages; ++i) count += vec[i] & 1;
    return count;
  };
  for (bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "read-only" : "read/write");
    // The advice to drop cached pages passes over dirty ones, so the written data goes to disk
    // first.
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    // Without an empty cache there is no cold read to observe, and pages that were there all along
    // would look like read-ahead. The test skips rather than pass on them.
    if (resident() != 0) GTEST_SKIP() << "the page cache keeps this file (tmpfs?)";
    const OsFileHandle h = OpenOsFile(name, readOnly, false, false, false);
    ASSERT_NE(h, kInvalidOsFileHandle);
    char buffer[4096];
    EXPECT_EQ(ReadOsFile(h, buffer, sizeof buffer), 4096);
    EXPECT_GT(resident(), 0u);
    EXPECT_TRUE(CloseOsFile(h));
  }
  ::munmap(map, kSize);
  ::close(fd);
}

// The third argument asks for exclusive use. The test shows it working both ways: an exclusive
// handle blocks later opens, and handles that are already open block an exclusive open.
TEST(OsFiles, ShareModesThroughTheWrappers) {
  TempDir dir;
  const std::string name = dir.file("t.dat");
  WriteWholeFile(name, "content");
  OsFileHandle exclusive = OpenOsFile(name, false, true, false, false);
  ASSERT_NE(exclusive, kInvalidOsFileHandle);
  EXPECT_EQ(OpenOsFile(name, true, false, false, false), kInvalidOsFileHandle);
  EXPECT_EQ(LastOsError(), platform::kErrorSharingViolation);
  EXPECT_EQ(OsErrorToEngineError(), KORVEL_OSEACCES);
  // A refused create must leave the existing file as it was, which the content check on the next
  // line confirms.
  EXPECT_EQ(CreateOsFile(name, false, false), kInvalidOsFileHandle);
  EXPECT_EQ(ReadWholeFile(name), "content");
  ASSERT_TRUE(CloseOsFile(exclusive));

  OsFileHandle a = OpenOsFile(name, false, false, true, true);
  OsFileHandle b = OpenOsFile(name, true, false, false, false);
  EXPECT_NE(a, kInvalidOsFileHandle);
  EXPECT_NE(b, kInvalidOsFileHandle);
  // Even a read-only open fails here when it asks for exclusive use, because a and b still hold
  // the file.
  EXPECT_EQ(OpenOsFile(name, true, true, false, false), kInvalidOsFileHandle);
  EXPECT_TRUE(CloseOsFile(a));
  EXPECT_TRUE(CloseOsFile(b));
}

// Locks belong to a handle and may not overlap, whoever asks. Swapping the two numeric arguments
// would still compile, so the offsets and lengths here are chosen to give different answers when
// exchanged.
TEST(OsFiles, RangeLocksTakeLengthThenOffset) {
  TempDir dir;
  const std::string name = dir.file("t.dat");
  OsFileHandle a = CreateOsFile(name, false, false);
  ASSERT_NE(a, kInvalidOsFileHandle);
  ASSERT_TRUE(CloseOsFile(a));
  a = OpenOsFile(name, false, false, false, false);
  OsFileHandle b = OpenOsFile(name, false, false, false, false);
  ASSERT_NE(a, kInvalidOsFileHandle);
  ASSERT_NE(b, kInvalidOsFileHandle);

  ASSERT_TRUE(LockOsFileRange(a, 10, 5000));  // bytes 5000..5009, past the end
  EXPECT_FALSE(LockOsFileRange(b, 1, 5009));
  EXPECT_FALSE(LockOsFileRange(a, 1, 5005));  // the same handle too
  // Free ranges can be locked next to a held one: 5010 is the first byte behind a's range, so
  // touching it is no overlap.
  EXPECT_TRUE(LockOsFileRange(b, 1, 20));
  EXPECT_TRUE(LockOsFileRange(b, 1, 5010));
  // One byte at this offset ends exactly at INT64_MAX, the highest end that a signed 64-bit offset
  // can express.
  const std::int64_t top = INT64_MAX - 1;  // 2^63 - 2
  EXPECT_TRUE(LockOsFileRange(a, 1, top));
  // This range runs from top - 65534 to top, so it meets a's lock in its last byte only.
  EXPECT_FALSE(LockOsFileRange(b, 65535, top - 65534));
  // Two bytes from top would end at 2^63, one more than the type holds. The range also overlaps
  // the lock a already has there.
  EXPECT_FALSE(LockOsFileRange(a, 2, top));
  EXPECT_FALSE(LockOsFileRange(a, -1, 0));
  EXPECT_FALSE(LockOsFileRange(a, 1, -1));
  EXPECT_EQ(LastOsError(), platform::kErrorInvalidParameter);

  // An unlock has to name the same range as the lock. Releasing 5 of the 10 bytes fails and leaves
  // the lock whole, so the full release after it still succeeds.
  EXPECT_FALSE(UnlockOsFileRange(a, 5, 5000));
  EXPECT_TRUE(UnlockOsFileRange(a, 10, 5000));
  EXPECT_TRUE(LockOsFileRange(b, 1, 5009));
  ASSERT_TRUE(CloseOsFile(b));
  EXPECT_TRUE(LockOsFileRange(a, 1, 5009));  // released with b's handle
  EXPECT_TRUE(UnlockOsFileRange(a, 1, top));
  ASSERT_TRUE(CloseOsFile(a));
}

// Names match without regard to case, so "B.dat" stands for the existing b.dat, and the rename
// must fail instead of replacing it.
TEST(OsFiles, DeleteAndRename) {
  TempDir dir;
  WriteWholeFile(dir.file("a.dat"), "A");
  WriteWholeFile(dir.file("b.dat"), "B");
  EXPECT_FALSE(RenameOsFile(dir.file("a.dat"), dir.file("B.dat")));
  EXPECT_EQ(LastOsError(), platform::kErrorAlreadyExists);
  EXPECT_EQ(OsErrorToEngineError(), KORVEL_OSEACCES);
  EXPECT_EQ(ReadWholeFile(dir.file("b.dat")), "B");
  // Backslashes and capitals in the old name still find a.dat. The new name is free, so this
  // rename goes through.
  EXPECT_TRUE(RenameOsFile(dir.path() + "\\A.DAT", dir.path() + "\\c.dat"));
  EXPECT_EQ(ReadWholeFile(dir.file("c.dat")), "A");
  EXPECT_TRUE(DeleteOsFile(dir.file("C.dat")));
  EXPECT_FALSE(FileExistsOf(dir.file("c.dat")));
  // The file is already gone, so a second delete reports it as not found.
  EXPECT_FALSE(DeleteOsFile(dir.file("c.dat")));
  EXPECT_EQ(OsErrorToEngineError(), KORVEL_OSENOENT);
}

TEST(FileReadOnlyState, StatesAndTheMissingFileError) {
  TempDir dir;
  const std::string name = dir.file("t.dat");
  WriteWholeFile(name, "");
  EXPECT_EQ(FileReadOnlyState(name), kFileWritable);
  ASSERT_TRUE(platform::SetFileReadOnly(name, true));
  // Asked for in capitals, the state still comes from the file made read-only above.
  EXPECT_EQ(FileReadOnlyState(dir.file("T.DAT")), kFileReadOnly);
  ASSERT_TRUE(platform::SetFileReadOnly(name, false));

  // Clearing the last error first proves that the not-found number seen below was set by this call
  // and is no leftover.
  platform::SetLastOsError(0);
  EXPECT_EQ(FileReadOnlyState(dir.file("missing.dat")), kFileMissing);
  EXPECT_EQ(LastOsError(), platform::kErrorFileNotFound);
  EXPECT_EQ(OsErrorToEngineError(), KORVEL_OSENOENT);
  // A missing directory ends in the same engine code as a missing file.
  EXPECT_EQ(FileReadOnlyState(dir.file("missing/t.dat")), kFileMissing);
  EXPECT_EQ(OsErrorToEngineError(), KORVEL_OSENOENT);
}

// A date that DOS format cannot hold makes the age -1 although the file is there. Code that took
// an age of -1 for "no such file" could overwrite an existing table, so existence needs its own
// question.
TEST(FileExistsOf, AsksTheFileSystemNotTheDate) {
  TempDir dir;
  WriteWholeFile(dir.file("now.dat"), "");
  WriteWholeFile(dir.file("old.dat"), "table");
  // DOS years run from 1980 to 2107. This date and the one in 2150 fall on either side of that
  // range.
  SetModified(dir.file("old.dat"), LocalTimeNs(1975, 6, 1, 12, 0, 0));
  WriteWholeFile(dir.file("late.dat"), "");
  SetModified(dir.file("late.dat"), LocalTimeNs(2150, 1, 1, 0, 0, 0));
  ASSERT_TRUE(platform::CreateDirectory(dir.file("sub.dat")));

  struct Case {
    std::string name;
    bool exists;
    bool has_age;
  };
  // The directory sub.dat counts as neither existing nor having an age, although its name is
  // taken: both questions are about plain files.
  const Case cases[] = {
      {dir.file("now.dat"), true, true},
      {dir.file("NOW.DAT"), true, true},
      {dir.path() + "\\now.dat", true, true},
      {dir.file("old.dat"), true, false},  // before 1980: no DOS age, still there
      {dir.file("late.dat"), true, false},
      {dir.file("sub.dat"), false, false},
      {dir.file("missing.dat"), false, false},
      {dir.file("missing/now.dat"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileExistsOf(c.name), c.exists) << c.name;
    EXPECT_EQ(FileAgeOf(c.name) != -1, c.has_age) << c.name;
  }
  // What the wrong existence test would have allowed: the old table is kept.
  EXPECT_EQ(ReadWholeFile(dir.file("old.dat")), "table");
}

TEST(FileAgeOf, DosDateTimeInLocalTime) {
  TempDir dir;
  const std::string name = dir.file("t.dat");
  WriteWholeFile(name, "");
  // Seven seconds are stored as 7 / 2 = 3 units and come back as 6, so an odd second loses one.
  SetModified(name, LocalTimeNs(2001, 2, 3, 4, 5, 7));
  EXPECT_EQ(FileAgeOf(name), DosValue(2001, 2, 3, 4, 5, 6));

  struct Case {
    int year, month, day, hour, minute, second;
    bool valid;
  };
  // The cases sit on both edges of the range: seven bits of year reach 1980 + 127 = 2107. The 2044
  // case has a negative but valid result, so callers must compare with -1 and not test for less
  // than zero.
  const Case cases[] = {
      {1980, 1, 1, 0, 0, 0, true},      {1979, 12, 31, 23, 59, 59, false},
      {2107, 12, 31, 23, 59, 58, true}, {2108, 1, 1, 0, 0, 0, false},
      {2044, 6, 15, 12, 30, 44, true},  {1969, 7, 20, 20, 17, 0, false},
  };
  for (const Case& c : cases) {
    std::int32_t expected =
        c.valid ? DosValue(c.year, c.month, c.day, c.hour, c.minute, c.second) : -1;
    EXPECT_EQ(DosDateTimeOf(LocalTimeNs(c.year, c.month, c.day, c.hour, c.minute, c.second)),
              expected)
        << c.year;
  }
  // A literal catches a packing mistake that DosValue and the tested function might share.
  EXPECT_EQ(DosDateTimeOf(LocalTimeNs(1980, 1, 1, 0, 0, 0)), 0x00210000);
}

TEST(OsFiles, OverLongNamesAreRefusedNotCut) {
  TempDir dir;
  std::string prefix = dir.path() + "/";
  // The name the over-long one would be cut to names this file.
  const std::string cut = prefix + std::string(kMaxOsFileNameLength - prefix.size(), 'n');
  // A name of exactly the limit must still work; only longer ones are refused.
  ASSERT_EQ(cut.size(), kMaxOsFileNameLength);
  WriteWholeFile(cut, "the table");
  const std::string longer = cut + ".dat";
  WriteWholeFile(dir.file("other.dat"), "other");

  // Reads the last error, so it has to run straight after the refused call.
  auto expectRefused = [](const char* what) {
    EXPECT_EQ(LastOsError(), platform::kErrorFilenameExcedRange) << what;
    EXPECT_EQ(OsErrorToEngineError(), KORVEL_OSUNKNOWN) << what;
  };
  EXPECT_EQ(CreateOsFile(longer, false, false), kInvalidOsFileHandle);
  expectRefused("create");
  EXPECT_EQ(OpenOsFile(longer, false, true, false, false), kInvalidOsFileHandle);
  expectRefused("open");
  EXPECT_FALSE(DeleteOsFile(longer));
  expectRefused("delete");
  EXPECT_FALSE(RenameOsFile(dir.file("other.dat"), longer));
  expectRefused("rename to");
  EXPECT_FALSE(RenameOsFile(longer, dir.file("new.dat")));
  expectRefused("rename from");
  EXPECT_FALSE(FileExistsOf(longer));
  expectRefused("exists");
  EXPECT_EQ(FileAgeOf(longer), -1);
  expectRefused("age");
  EXPECT_EQ(FileReadOnlyState(longer), kFileMissing);
  expectRefused("read-only state");
  // The list starts with an entry to show that a refused listing still empties it, so a caller
  // cannot mistake old names for results.
  std::vector<std::string> list = {"stale"};
  ListFiles(list, longer, true);
  EXPECT_TRUE(list.empty());
  expectRefused("list");

  // Had a name been cut, one of the calls above could have emptied, deleted or replaced this file.
  EXPECT_EQ(ReadWholeFile(cut), "the table");
  EXPECT_EQ(ReadWholeFile(dir.file("other.dat")), "other");
  EXPECT_TRUE(FileExistsOf(cut));
}

TEST(ListFiles, PlainFilesWithOrWithoutExtension) {
  TempDir dir;
  // Created out of order and in mixed case. The expected lists below are in name order, without
  // the dot-led .h.dat and without the directory d.dat, even though both fit the pattern.
  for (const char* name : {"b.dat", "A.DAT", "c.idx", ".h.dat", "e.x.dat", "noext"}) {
    WriteWholeFile(dir.file(name), "");
  }
  ASSERT_TRUE(platform::CreateDirectory(dir.file("d.dat")));
  std::vector<std::string> list = {"stale"};
  ListFiles(list, dir.path() + "\\*.dat", true);
  EXPECT_EQ(list, (std::vector<std::string>{"A.DAT", "b.dat", "e.x.dat"}));
  // The mask ignores case as well. With false only the last extension goes, so e.x.dat becomes
  // e.x. Each call replaces the former contents of the list.
  ListFiles(list, dir.path() + "\\*.DAT", false);
  EXPECT_EQ(list, (std::vector<std::string>{"A", "b", "e.x"}));
  ListFiles(list, dir.path() + "\\*", false);
  EXPECT_EQ(list, (std::vector<std::string>{"A", "b", "c", "e.x", "noext"}));
  ListFiles(list, dir.path() + "\\missing\\*", true);
  EXPECT_TRUE(list.empty());
}

// The difference is taken modulo 2^32: from 0xFFFFFFFA it is 6 ticks to zero and 5 more, which
// makes 11. A counter that wrapped more than once cannot be told from one that wrapped once.
TEST(SystemFacts, TicksBetweenWrapsOnce) {
  struct Case {
    std::uint32_t earlier, later, expected;
  };
  const Case cases[] = {
      {0xFFFFFFFAu, 5, 11},
      {5, 10, 5},
      {10, 10, 0},
      {0, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(TicksBetween(c.earlier, c.later), c.expected);
  std::uint32_t first = TickCount();
  // The bound is loose to allow for a slow machine. A clock that stepped back would still fail,
  // because the unsigned difference would be huge.
  EXPECT_LT(TicksBetween(first, TickCount()), 60000u);
}

TEST(SystemFacts, Identities) {
  EXPECT_EQ(CurrentProcessId(), static_cast<std::uint32_t>(::getpid()));
  std::uint32_t other = 0;
  // The join makes the other thread's write visible before the comparison.
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, CurrentThreadId());
  EXPECT_FALSE(ComputerName().empty());
  EXPECT_LE(ComputerName().size(), 15u);

  // A set drops duplicates, so 50 entries at the end mean 50 different values.
  std::set<std::string> guids;
  for (int i = 0; i < 50; ++i) {
    std::string guid = NewGuidText();
    // The 36 characters of the GUID text plus two braces make 38.
    EXPECT_EQ(guid.size(), 38u);
    EXPECT_EQ(guid.front(), '{');
    EXPECT_EQ(guid.back(), '}');
    // Comparing the text with its own upper-case copy proves that it holds no lower-case hex
    // digits.
    EXPECT_EQ(guid, [&] {
      std::string upper = guid;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return upper;
    }());
    guids.insert(guid);
  }
  EXPECT_EQ(guids.size(), 50u);
}

TEST(SystemFacts, VersionAndPlatform) {
  EXPECT_EQ(OsPlatformId(), 2u);
  struct utsname name;
  ASSERT_EQ(::uname(&name), 0);
  // The release read as the text "major.minor" in currency form.
  std::string release = name.release;
  std::size_t firstDot = release.find('.');
  ASSERT_NE(firstDot, std::string::npos);
  // When only digits follow the dot the search returns npos. The length computed from it is then
  // very large, and substr cuts it to the end of the text.
  std::size_t minorEnd = release.find_first_not_of("0123456789", firstDot + 1);
  std::string minor = release.substr(firstDot + 1, minorEnd - firstDot - 1);
  std::int64_t expected = std::stoll(release.substr(0, firstDot)) * 10000;
  // The minor digits are decimals, so they are padded on the right: release 6.18 gives 6 * 10000 +
  // 1800 = 61800, and a minor of 1 adds 1000.
  if (!minor.empty() && minor.size() <= 4) {
    expected += std::stoll(minor + std::string(4 - minor.size(), '0'));
  }
  EXPECT_EQ(OsVersionNumber(), expected) << release;
}

TEST(SystemFacts, VersionNumberOfReleases) {
  // "major.minor" read as a currency value with four decimals.
  struct Case {
    std::uint32_t major, minor;
    std::int64_t expected;
  };
  // Because the minor number is read as decimals, 5.1 and 5.10 both give 51000, and 5.9 with 59000
  // ranks above 5.10. In the last case the digits 42949 round to 4295, which gives 14295 with no
  // overflow.
  const Case cases[] = {
      {0, 0, 0},
      {6, 18, 61800},
      {5, 1, 51000},
      {5, 10, 51000},
      {5, 9, 59000},
      {10, 0, 100000},
      {6, 99, 69900},
      {6, 100, 61000},
      {6, 123, 61230},
      {6, 999, 69990},
      {6, 1000, 61000},
      {6, 1234, 61234},
      {6, 9999, 69999},
      {6, 10000, 61000},
      {6, 12344, 61234},
      {6, 12345, 61235},   // more than four decimals round half up
      {5, 99994, 59999},
      {5, 99999, 60000},   // and may carry into the major number
      {6, 123456, 61235},
      {1, 4294967295u, 14295},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OsVersionNumberOf(c.major, c.minor), c.expected) << c.major << "." << c.minor;
  }
  // Ties the live value to the same conversion that the table checks.
  const platform::OsVersionInfo info = platform::GetVersionInfo();
  EXPECT_EQ(OsVersionNumber(), OsVersionNumberOf(info.major, info.minor));
}

TEST(SystemFacts, DirectoriesInEngineForm) {
  std::string temp = TempDirectory();
  ASSERT_FALSE(temp.empty());
  // The temporary directory ends in a separator, so a file name can be appended directly. The
  // current directory below is expected just as getcwd gives it, apart from the slashes.
  EXPECT_EQ(temp.back(), '\\');
  EXPECT_EQ(temp.find('/'), std::string::npos);

  char buffer[4096];
  ASSERT_NE(::getcwd(buffer, sizeof(buffer)), nullptr);
  std::string expected = buffer;
  std::replace(expected.begin(), expected.end(), '/', '\\');
  EXPECT_EQ(CurrentDirectory(), expected);

  // The engine form reaches the same files.
  TempDir dir;
  // The file is written under its native name and looked up with backslashes and a capital letter.
  std::string engineDir = dir.path();
  std::replace(engineDir.begin(), engineDir.end(), '/', '\\');
  WriteWholeFile(dir.file("x.dat"), "x");
  EXPECT_TRUE(FileExistsOf(engineDir + "\\X.dat"));
}

}  // namespace
}  // namespace korvel
