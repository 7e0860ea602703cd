/*
 * Takes a file replacement from begin through writes to a commit, a discard or plain destruction,
 * then checks the target's bytes, its mode and the directory listing. The table test can make one
 * chosen step fail through a hook, while the later tests cover a read-only target, calls without a
 * successful begin, and a path of the greatest length. Each test works in its own temporary
 * directory, so a listing shows exactly what the replacement left behind.
 */
#include "platform/replacement_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/last_error.h"
#include "testing/temp_dir.h"

namespace korvel::platform {
namespace {

using korvel::testing::DirectoryNames;
using korvel::testing::ReadWholeFile;
using korvel::testing::TempDir;
using korvel::testing::WriteWholeFile;

enum class Ending { kCommit, kDropped, kDiscard };

struct ReplacementCase {
  const char* name;
  bool targetExists;
  Ending ending;
  // With no value nothing is made to fail; with one, the begin, write and commit chain is expected
  // to return false.
  std::optional<ReplacementStep> failing;
  bool replaced;  // the target holds the new bytes afterwards
};

// Whatever happens, the target holds the old bytes or the new ones and the
// directory holds nothing else.
TEST(ReplacementFile, TargetIsOldOrNewAndNothingRemains) {
  using enum ReplacementStep;
  const std::vector<ReplacementCase> cases = {
      {"commit over a file", true, Ending::kCommit, std::nullopt, true},
      {"commit makes a file", false, Ending::kCommit, std::nullopt, true},
      {"dropped unfinished", true, Ending::kDropped, std::nullopt, false},
      {"discarded", true, Ending::kDiscard, std::nullopt, false},
      {"discarded, no target", false, Ending::kDiscard, std::nullopt, false},
      {"create fails", true, Ending::kCommit, kCreate, false},
      {"write fails", true, Ending::kCommit, kWrite, false},
      {"flush fails", true, Ending::kCommit, kFlush, false},
      {"replace fails", true, Ending::kCommit, kReplace, false},
      {"replace fails, no target", false, Ending::kCommit, kReplace, false},
  };
  for (const ReplacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir.file("target.txt");
    if (c.targetExists) {
      WriteWholeFile(target, "old bytes");
      // A new file often gets 0644 or 0600, so finding 0640 at the end shows that the mode was
      // carried over to the replacement.
      ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    }
    if (c.failing) {
      const ReplacementStep failing = *c.failing;
      // The step is captured by value, so the hook holds no reference into this block. It is
      // installed before Begin so that creation can fail too.
      SetReplacementFaultHookForTesting([failing](ReplacementStep step) { return step == failing; });
    }
    bool ok = true;
    {
      // The object dies at the end of this inner scope, before the files are examined, so a
      // kDropped case relies on the destructor for its cleanup.
      ReplacementFile file;
      ok = file.Begin(target) && file.Write("new ") && file.Write(std::string("bytes"));
      file.CheckInvariants();
      // Without a commit, ok keeps the result of the writes, so the dropped and discarded cases
      // still expect true.
      if (ok && c.ending == Ending::kCommit) ok = file.Commit();
      if (c.ending == Ending::kDiscard) file.Discard();
      file.CheckInvariants();
    }
    // The hook outlives the object; left in place, it would make the next case fail too.
    SetReplacementFaultHookForTesting(nullptr);
    EXPECT_EQ(ok, !c.failing.has_value());
    if (c.failing) {
      // This is read after the destructor has run, so cleanup must not reset the error of the step
      // that failed.
      EXPECT_NE(GetLastOsError(), kErrorSuccess);
    }
    if (c.replaced) {
      EXPECT_EQ(ReadWholeFile(target), "new bytes");
    } else if (c.targetExists) {
      EXPECT_EQ(ReadWholeFile(target), "old bytes");
    }
    // With a failed replace and no earlier target both flags are false, and the directory must be
    // empty.
    const bool present = c.replaced || c.targetExists;
    EXPECT_EQ(DirectoryNames(dir.path()), present ? std::vector<std::string>{"target.txt"} : std::vector<std::string>{});
    if (present && c.targetExists) {
      struct stat info;
      ASSERT_EQ(::stat(target.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0640u);
    }
  }
}

TEST(ReplacementFile, ReadOnlyTargetIsRefusedAndKept) {
  TempDir dir;
  const std::string target = dir.file("target.txt");
  WriteWholeFile(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
  ReplacementFile file;
  ASSERT_TRUE(file.Begin(target));
  ASSERT_TRUE(file.Write("new"));
  // On POSIX a rename needs write permission on the directory, not on the file it replaces, so a
  // rename alone would not give this refusal.
  EXPECT_FALSE(file.Commit());
  EXPECT_EQ(GetLastOsError(), kErrorAccessDenied);
  EXPECT_EQ(ReadWholeFile(target), "old");
  // The object is still alive here, so the failed commit itself must have removed the temporary
  // file.
  EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{"target.txt"});
}

// Writing or committing with nothing begun, or beginning where no file can
// be made, fails with the reason and makes nothing.
TEST(ReplacementFile, MisuseAndImpossibleTargetsFail) {
  TempDir dir;
  ReplacementFile idle;
  EXPECT_FALSE(idle.Write("x"));
  EXPECT_EQ(GetLastOsError(), kErrorInvalidHandle);
  EXPECT_FALSE(idle.Commit());
  EXPECT_EQ(GetLastOsError(), kErrorInvalidHandle);

  ReplacementFile nowhere;
  EXPECT_FALSE(nowhere.Begin(dir.file("missing/target.txt")));
  // A failed Begin leaves nothing begun, so the write is refused as well.
  EXPECT_FALSE(nowhere.Write("x"));
  EXPECT_TRUE(DirectoryNames(dir.path()).empty());
}

// A target whose name leaves no room for a suffix gets a short temporary
// name of its own beside it; the commit still replaces the target.
TEST(ReplacementFile, LongestTargetNameIsReplaced) {
  TempDir dir;
  const std::string prefix = dir.path() + "/";
  // The name fills whatever the directory leaves of the limit: a prefix of 20 characters gets
  // kMaxPathLength - 20 letters.
  const std::string target = prefix + std::string(kMaxPathLength - prefix.size(), 'n');
  ASSERT_EQ(target.size(), kMaxPathLength);
  WriteWholeFile(target, "old");
  ReplacementFile file;
  ASSERT_TRUE(file.Begin(target));
  EXPECT_EQ(DirectoryNames(dir.path()).size(), 2u);
  ASSERT_TRUE(file.Write("new"));
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(ReadWholeFile(target), "new");
  EXPECT_EQ(DirectoryNames(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace korvel::platform
