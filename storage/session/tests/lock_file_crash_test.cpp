// Crash points of the lock file's writers. The appender must leave the old
// file whole at every write and flush it issues, and the creator must never
// put its file over one that a racing creator put in place first.
//
// Faults are injected where the engine meets the OS: this test executable
// defines pwrite and fdatasync itself, so every write and flush the
// platform layer issues passes through here (and on to the C library's).
// They change nothing unless a test arms them for one file.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/file.h"
#include "storage/engine/engine_error.h"
#include "storage/session/lock_file.h"
#include "storage/session/tests/lock_test_support.h"

namespace korvel::testing {
namespace {

// What happens at the chosen write or flush of the armed file.
enum class TCrashKind {
  // It fails, and so does everything after it (the process is gone); what
  // was written before stays, as the OS keeps it in its cache.
  kFail,
  // The same, and the machine goes down with it: everything written since
  // the last flush that succeeded is lost.
  kDrop,
};

struct TCrashPoint {
  std::atomic<bool> armed{false};
  std::string path;  // canonical
  int crashAt = 0;   // 1-based number of the write or flush that fails
  int operations = 0;
  bool crashed = false;
  // The file as it was at the last flush that reached the disk.
  std::string durable;
};

TCrashPoint& Point() {
  static TCrashPoint point;
  return point;
}

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

bool IsArmedFile(int fd) {
  if (!Point().armed.load()) return false;
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  return n > 0 && std::string(link, static_cast<std::size_t>(n)) == Point().path;
}

// Counts one write or flush of the armed file: true when it must fail.
bool Crashes() {
  TCrashPoint& point = Point();
  if (point.crashed) return true;
  if (++point.operations < point.crashAt) return false;
  point.crashed = true;
  return true;
}

void Arm(const std::string& path, int crashAt) {
  TCrashPoint& point = Point();
  point.path = Canonical(path);
  point.crashAt = crashAt;
  point.operations = 0;
  point.crashed = false;
  point.durable = ReadWholeFile(path);
  point.armed.store(true);
}

void Disarm() { Point().armed.store(false); }

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace
}  // namespace korvel::testing

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  using Real = ssize_t (*)(int, const void*, size_t, off_t);
  static const Real real = korvel::testing::Next<Real>("pwrite");
  if (korvel::testing::IsArmedFile(fd) && korvel::testing::Crashes()) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, count, offset);
}

extern "C" int fdatasync(int fd) {
  using Real = int (*)(int);
  static const Real real = korvel::testing::Next<Real>("fdatasync");
  if (korvel::testing::IsArmedFile(fd)) {
    if (korvel::testing::Crashes()) {
      errno = EIO;
      return -1;
    }
    const int result = real(fd);
    if (result == 0) {
      korvel::testing::Point().durable = korvel::testing::ReadWholeFile(korvel::testing::Point().path);
    }
    return result;
  }
  return real(fd);
}

namespace korvel {
namespace {

using testing::TCrashKind;

class LockFileCrashTest : public ::testing::Test, protected testing::LockFixtureBase {
 protected:
  std::vector<std::string> Slots(TDataDirectory& directory) {
    std::vector<std::string> names;
    TDataDirectoryLocks& locks = *directory.Locks();
    for (std::size_t i = 0; i < locks.SlotCount(); ++i) names.push_back(locks.SlotAt(i).TableName());
    return names;
  }
};

// Adds a table's slot with the crash at each write and flush in turn, then
// opens the directory afresh: it holds the old slots or the new list, and
// the next append works on whatever was left.
TEST_F(LockFileCrashTest, AppendLeavesTheOldSlotsOrTheNewAtEveryCrashPoint) {
  const std::vector<std::string> before{"a", "b"};
  const std::vector<std::string> after{"a", "b", "zz"};
  for (const TCrashKind kind : {TCrashKind::kFail, TCrashKind::kDrop}) {
    bool completed = false;
    for (int crashAt = 1; !completed; ++crashAt) {
      ASSERT_LE(crashAt, 20) << "the append never completed";
      SCOPED_TRACE((kind == TCrashKind::kFail ? "fail at " : "drop at ") +
                   std::to_string(crashAt));
      // Old bytes past the end, as an earlier torn append leaves them, must
      // not turn into slots either.
      const std::string old = [&] {
        const auto bytes = BuildLockFile(5, before);
        return std::string(bytes.begin(), bytes.end()) + std::string("\x05zzzzz", 6);
      }();
      testing::WriteWholeFile(LockFilePath(), old);
      {
        TDataSession session(engine_);
        TDataDirectory& directory = session.OpenDirectory("db", dir_.path(), false, false, 0);
        ASSERT_EQ(Slots(directory), before);
        testing::Arm(LockFilePath(), crashAt);
        bool raised = false;
        try {
          (void)directory.Locks()->GetTableLocks("zz");
        } catch (const EKORVELEngineError&) {
          raised = true;
        }
        testing::Disarm();
        completed = !testing::Point().crashed;
        // Entries, header and their flushes: a vacuous pass would mean the
        // writes never came through here.
        if (completed) {
          EXPECT_GE(crashAt, 4) << "too few writes and flushes of the lock file were seen";
        }
        EXPECT_EQ(raised, !completed);
        if (!completed) {
          EXPECT_EQ(Slots(directory), before);
        }
        directory.Locks()->CheckInvariants();
      }
      if (kind == TCrashKind::kDrop && !completed) {
        testing::WriteWholeFile(LockFilePath(), testing::Point().durable);
      }

      TDataSession fresh(engine_);
      std::vector<std::string> found;
      TDataDirectory* directory = nullptr;
      try {
        directory = &fresh.OpenDirectory("db", dir_.path(), false, false, 0);
        found = Slots(*directory);
      } catch (const EKORVELEngineError& error) {
        ADD_FAILURE() << "the lock file is unreadable: " << error.what();
        continue;
      }
      EXPECT_TRUE(found == before || found == after) << ::testing::PrintToString(found);
      if (completed) {
        EXPECT_EQ(found, after);
      }
      // Whatever the crash left, the file takes the next append.
      EXPECT_EQ(directory->Locks()->GetTableLocks("next").Slot(),
                static_cast<std::int32_t>(found.size()) + 1);
      directory->Locks()->CheckInvariants();
    }
  }
}

// A creator that loses the race at the rename (another process put its lock
// file in place after this one wrote its own) opens the winner's file: its
// slots, its bytes untouched, and no temporary file left behind.
std::string raceTarget;
std::string winnerBytes;
void CreateWinner(const std::string& target) {
  if (!raceTarget.empty() && target == raceTarget) {
    testing::WriteWholeFile(target, winnerBytes);
    raceTarget.clear();
  }
}

TEST_F(LockFileCrashTest, CreatorThatLosesTheRenameOpensTheWinnersFile) {
  MakeTables({"a", "b"});
  // The winner listed the tables in another order, so the slot lists differ.
  const auto winner = BuildLockFile(9, {"b", "a", "w"});
  winnerBytes.assign(winner.begin(), winner.end());
  raceTarget = LockFilePath();
  platform::SetRenameHookForTesting(&CreateWinner);
  std::vector<std::string> slots;
  {
    TDataSession session(engine_);
    TDataDirectory& directory = session.OpenDirectory("db", dir_.path(), false, false, 0);
    platform::SetRenameHookForTesting(nullptr);
    EXPECT_TRUE(raceTarget.empty()) << "the creator never renamed";
    EXPECT_FALSE(directory.Locks()->NoLocking());
    slots = Slots(directory);
    EXPECT_EQ(directory.Locks()->Counter(), 9);
    directory.Locks()->CheckInvariants();
  }
  platform::SetRenameHookForTesting(nullptr);
  EXPECT_EQ(slots, (std::vector<std::string>{"b", "a", "w"}));
  EXPECT_EQ(testing::ReadWholeFile(LockFilePath()), winnerBytes);
  std::vector<platform::FindData> found;
  ASSERT_TRUE(platform::FindFiles(dir_.path() + "/*", &found));
  std::vector<std::string> names;
  for (const auto& entry : found) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.dat", "b.dat", "korvel.lck"}));
}

}  // namespace
}  // namespace korvel
