/*
 * Runs a file registry through creating, opening, closing, renaming, deleting, listing and
 * uniquely naming files, both for files on disk and for files held in memory. Tests take the
 * registry by reference from a TDataEngine, get back an id with a TBaseFile pointer, and hand both
 * to CloseFile. A positive id is a granted opener, and a refusal is a negated engine error code.
 * One conflict table is walked within a process and again across fork. Later tests add threads,
 * child processes and section guards to check that names stay distinct and that an object in use
 * is not freed.
 */
#include "storage/io/file_registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error_codes.h"
#include "foundation/os_files.h"
#include "platform/file.h"
#include "storage/engine/data_engine.h"
#include "storage/io/engine_file.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

// Registry calls return ids and errors through one signed number, so the engine code is negated
// here to compare directly with a result. Above zero is an id, and 0 is success for close, rename
// and delete.
constexpr std::int32_t kNotFound = -static_cast<std::int32_t>(KORVEL_OSENOENT);
constexpr std::int32_t kAccessDenied = -static_cast<std::int32_t>(KORVEL_OSEACCES);

// ---------------------------------------------------------------------------
// Create / open conflicts

enum class Mode { kCreate, kExclusive, kShared, kReadOnly };

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kCreate:
      return "create";
    case Mode::kExclusive:
      return "exclusive";
    case Mode::kShared:
      return "shared";
    case Mode::kReadOnly:
      return "read-only";
  }
  // Reached only by a value outside the enumerators, since each of them returns inside the switch.
  return "?";
}

// The outcome of one attempt to open. Nothing closes it on destruction: a test that gets a
// positive id must pass both file and id to CloseFile. After a refusal file is still null.
struct Opened {
  std::int32_t id = 0;
  TBaseFile* file = nullptr;
  bool readOnly = false;
};

// Turns a Mode into the matching registry call, so that the in-process and the two-process tests
// ask in exactly the same way. The caller owns the opener that comes back.
Opened Open(TFileRegistry& registry, const std::string& name, Mode mode) {
  Opened result;
  if (mode == Mode::kCreate) {
    result.id = registry.CreateFile(name, false, false, result.file);
    return result;
  }
  // This goes in as the request and comes back as what was granted, which is why it is copied into
  // the result only after the call.
  bool readOnly = mode == Mode::kReadOnly;
  bool fileIsReadOnly = false;
  result.id = registry.OpenFile(name, false, false, mode == Mode::kExclusive, readOnly,
                                fileIsReadOnly, result.file);
  result.readOnly = readOnly;
  return result;
}

// The first opener stays open while the second one asks. A conflict means that the second gets
// kAccessDenied, whatever the first was allowed to do.
struct ConflictCase {
  Mode first;
  Mode second;
  bool conflict;
};

// Only shared and read-only openers get along, in either order. Creating counts as exclusive in
// both roles: it refuses later openers and is itself refused while the file is open.
const ConflictCase kConflicts[] = {
    {Mode::kExclusive, Mode::kExclusive, true}, {Mode::kExclusive, Mode::kShared, true},
    {Mode::kExclusive, Mode::kReadOnly, true},  {Mode::kShared, Mode::kExclusive, true},
    {Mode::kShared, Mode::kShared, false},      {Mode::kShared, Mode::kReadOnly, false},
    {Mode::kReadOnly, Mode::kShared, false},    {Mode::kReadOnly, Mode::kReadOnly, false},
    {Mode::kReadOnly, Mode::kExclusive, true},  {Mode::kCreate, Mode::kShared, true},
    {Mode::kCreate, Mode::kReadOnly, true},     {Mode::kShared, Mode::kCreate, true},
    {Mode::kReadOnly, Mode::kCreate, true},
};

// Two openers of one process: for both registries, a conflict is -11013 and
// leaves the first opener as it was; a granted second opener writes unless
// it asked to read only.
TEST(RegistryConflicts, BetweenTwoOpenersOfOneProcess) {
  for (bool memory : {false, true}) {
    for (const ConflictCase& c : kConflicts) {
      SCOPED_TRACE(std::string(memory ? "memory " : "disk ") + ModeName(c.first) + " then " +
                   ModeName(c.second));
      // A new engine and directory for each case keep openers and files of an earlier pair from
      // deciding this one.
      TDataEngine engine;
      testing::TempDir dir;
      TFileRegistry& registry = GetFileRegistry(engine, memory);
      const std::string name = memory ? "Memory\\t.dat" : dir.file("t.dat");
      TBaseFile* made = nullptr;
      const std::int32_t maker = registry.CreateFile(name, false, false, made);
      ASSERT_GT(maker, 0);
      // The three bytes make truncation visible: a granted create leaves size 0, anything else
      // must leave 3.
      ASSERT_EQ(made->WriteFile(maker, "abc", 3), 3);
      // The maker has to go first. As a creator it would refuse the openers under test, and the
      // first one would never be granted.
      ASSERT_EQ(registry.CloseFile(made, maker), 0);

      const Opened first = Open(registry, name, c.first);
      ASSERT_GT(first.id, 0);
      const Opened second = Open(registry, name, c.second);
      if (c.conflict) {
        EXPECT_EQ(second.id, kAccessDenied);
        EXPECT_EQ(second.file, nullptr);
      } else {
        ASSERT_GT(second.id, 0);
        // Both openers share one object and differ only by id. The right to write therefore hangs
        // on the id, and a read-only id is refused even though the same object also serves a
        // writer.
        EXPECT_EQ(second.file, first.file);
        EXPECT_EQ(second.readOnly, c.second == Mode::kReadOnly);
        // One byte at offset 0 overwrites the "a" of "abc", so the size check below still expects
        // 3 after a granted write.
        const std::int32_t wrote = second.file->WriteFileAt(second.id, 0, "x", 1);
        EXPECT_EQ(wrote, c.second == Mode::kReadOnly ? kAccessDenied : 1);
        EXPECT_EQ(registry.CloseFile(second.file, second.id), 0);
      }
      // Also proves that a refused second create did not empty the file: for shared then create
      // the size must still be 3.
      EXPECT_EQ(first.file->GetSize(), c.first == Mode::kCreate ? 0 : 3);
      EXPECT_EQ(registry.CloseFile(first.file, first.id), 0);
    }
  }
}

// The same table between two processes: the parent holds the first
// opener, a forked child with an engine of its own asks for the second.
TEST(RegistryConflicts, BetweenTwoProcesses) {
  for (const ConflictCase& c : kConflicts) {
    SCOPED_TRACE(std::string(ModeName(c.first)) + " then " + ModeName(c.second));
    TDataEngine engine;
    testing::TempDir dir;
    TFileRegistry& registry = GetFileRegistry(engine, false);
    const std::string name = dir.file("t.dat");
    testing::WriteWholeFile(name, "abc");
    const Opened first = Open(registry, name, c.first);
    ASSERT_GT(first.id, 0);

    // The child inherits a copy of the parent's memory, engine included. It builds an engine of
    // its own instead, so the answer has to come from the file as another process sees it and not
    // from the parent's list of openers.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      int status = 3;
      {
        // The inner block destroys this engine before _exit, which runs no destructors. The exit
        // status carries the verdict: 0 for granted, 1 for access denied, 2 for another error.
        TDataEngine own;
        const Opened second = Open(GetFileRegistry(own, false), name, c.second);
        if (second.id > 0) {
          status = 0;
        } else if (second.id == kAccessDenied) {
          status = 1;
        } else {
          status = 2;
        }
      }
      ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status to read, so this must hold before WEXITSTATUS
    // means anything.
    ASSERT_TRUE(WIFEXITED(status));
    // Requiring 1 and not just a nonzero status keeps an unrelated error, reported as 2, from
    // passing for a conflict.
    EXPECT_EQ(WEXITSTATUS(status), c.conflict ? 1 : 0);
    EXPECT_EQ(first.file->GetSize(), c.first == Mode::kCreate ? 0 : 3);
    EXPECT_EQ(registry.CloseFile(first.file, first.id), 0);
  }
}

// ---------------------------------------------------------------------------
// Names and the memory registry

TEST(FileRegistry, NamesAreTrimmedAndCaseInsensitive) {
  TDataEngine engine;
  TFileRegistry& registry = GetFileRegistry(engine, true);
  TBaseFile* file = nullptr;
  const std::int32_t id = registry.CreateFile("Memory\\Claim.DAT", false, false, file);
  ASSERT_GT(id, 0);
  // Starts at a value the lookup cannot give with one file registered, so the 0 below shows that
  // FindFile wrote it.
  std::size_t index = 99;
  // The lookup ignores outer blanks and letter case, and takes a forward slash for a backslash.
  EXPECT_TRUE(registry.FindFile("  memory/claim.dat ", index));
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(registry.FileExists("MEMORY\\CLAIM.dat"));
  TBaseFile* created = nullptr;
  // The variant spelling leads to the entry that is still open, so the create is refused. Had it
  // been taken for a new name, the count below would be 2.
  EXPECT_EQ(registry.CreateFile(" memory\\claim.dat", false, false, created), kAccessDenied);
  EXPECT_EQ(registry.Count(), 1u);
  EXPECT_EQ(registry.CloseFile(file, id), 0);
}

TEST(FileRegistry, KeepsNamesSorted) {
  TDataEngine engine;
  TFileRegistry& registry = GetFileRegistry(engine, true);
  // Created out of order and in mixed case. Plain byte order would put B and C before a, so the
  // expected list holds only if sorting ignores case.
  for (const char* name : {"m\\d.dat", "m\\B.dat", "m\\a.dat", "m\\C.dat"}) {
    TBaseFile* file = nullptr;
    const std::int32_t id = registry.CreateFile(name, false, false, file);
    ASSERT_GT(id, 0);
    // Closing leaves a memory file registered, and the rename further down needs a file without
    // openers.
    registry.CloseFile(file, id);
  }
  EXPECT_EQ(registry.RegisteredNames(),
            (std::vector<std::string>{"m\\a.dat", "m\\B.dat", "m\\C.dat", "m\\d.dat"}));
  std::size_t index = 0;
  // On a miss the index is the place where the name would be inserted: among a, B, C, d the name
  // bb falls after B and before C, giving 2.
  EXPECT_FALSE(registry.FindFile("m\\bb.dat", index));
  EXPECT_EQ(index, 2u);
  // The entry has to move as well as change its text: from the front as a to the end as z. Left in
  // place, it would break the order that the lookup depends on.
  ASSERT_EQ(registry.RenameFile("m\\a.dat", "m\\z.dat"), 0);
  EXPECT_EQ(registry.RegisteredNames(),
            (std::vector<std::string>{"m\\B.dat", "m\\C.dat", "m\\d.dat", "m\\z.dat"}));
}

TEST(FileRegistry, MemoryFilesOutliveTheirOpenersUnlessTemporary) {
  TDataEngine engine;
  TFileRegistry& registry = GetFileRegistry(engine, true);
  TBaseFile* keep = nullptr;
  TBaseFile* scratch = nullptr;
  const std::int32_t keepId = registry.CreateFile("Memory\\keep.dat", false, false, keep);
  // The second flag makes the file temporary, which is the only difference between the two files
  // and decides what the closes below leave behind.
  const std::int32_t scratchId = registry.CreateFile("Memory\\scratch.dat", false, true, scratch);
  ASSERT_GT(keepId, 0);
  ASSERT_GT(scratchId, 0);
  ASSERT_EQ(keep->WriteFile(keepId, "hello", 5), 5);
  std::vector<std::string> names;
  // The last argument tells whether extensions are kept. The directory part is dropped either way.
  registry.ListFileNames("Memory\\*.dat", names, true);
  EXPECT_EQ(names, (std::vector<std::string>{"keep.dat", "scratch.dat"}));

  EXPECT_EQ(registry.CloseFile(keep, keepId), 0);
  EXPECT_EQ(registry.CloseFile(scratch, scratchId), 0);
  // The pattern matches without regard to case, and the list is replaced, not added to: the two
  // names from the first call are gone.
  registry.ListFileNames("memory\\*.DAT", names, false);
  EXPECT_EQ(names, (std::vector<std::string>{"keep"}));
  EXPECT_FALSE(registry.FileExists("Memory\\scratch.dat"));

  bool readOnly = false;
  bool onDisk = false;
  TBaseFile* again = nullptr;
  const std::int32_t againId =
      registry.OpenFile("Memory\\keep.dat", false, false, false, readOnly, onDisk, again);
  ASSERT_GT(againId, 0);
  // The same address as before the close: the object stayed in the registry with its contents
  // while it had no opener.
  EXPECT_EQ(again, keep);
  // The new opener reads from the start of the file, although the first opener had written up to
  // offset 5.
  char got[5];
  EXPECT_EQ(again->ReadFile(againId, got, 5), 5);
  EXPECT_EQ(std::string(got, 5), "hello");
  // Closing twice, or a stranger's file, is refused.
  EXPECT_EQ(registry.CloseFile(again, againId), 0);
  // The object still exists, but this id no longer belongs to an opener of it.
  EXPECT_EQ(registry.CloseFile(again, againId), kNotFound);
  EXPECT_EQ(registry.CloseFile(nullptr, 1), kNotFound);
  EXPECT_EQ(registry.CloseFile(scratch, scratchId), kNotFound);  // freed: found by address only
}

TEST(FileRegistry, MemoryRenameAndDeleteRules) {
  TDataEngine engine;
  TFileRegistry& registry = GetFileRegistry(engine, true);
  TBaseFile* a = nullptr;
  TBaseFile* b = nullptr;
  const std::int32_t aId = registry.CreateFile("M\\a.dat", false, false, a);
  const std::int32_t bId = registry.CreateFile("M\\b.dat", false, false, b);
  // From here b has no opener while a still has one, which gives the calls below one file that may
  // be renamed or deleted and one that may not.
  registry.CloseFile(b, bId);
  EXPECT_EQ(registry.RenameFile("M\\b.dat", "M\\A.DAT"), kAccessDenied);  // name taken
  EXPECT_EQ(registry.RenameFile("M\\nothing.dat", "M\\c.dat"), kNotFound);
  EXPECT_EQ(registry.RenameFile("M\\a.dat", "M\\c.dat"), kAccessDenied);  // open
  EXPECT_EQ(registry.DeleteFile("M\\a.dat"), kAccessDenied);
  EXPECT_EQ(registry.DeleteFile("M\\nothing.dat"), kNotFound);
  bool readOnly = false;
  bool onDisk = false;
  TBaseFile* file = nullptr;
  // Opening never creates: a missing memory file is reported as not found.
  EXPECT_EQ(registry.OpenFile("M\\nothing.dat", false, false, false, readOnly, onDisk, file),
            kNotFound);
  EXPECT_EQ(registry.DeleteFile("M\\b.dat"), 0);
  EXPECT_FALSE(registry.FileExists("M\\b.dat"));
  registry.CloseFile(a, aId);
  // Works now for two reasons: a has lost its last opener, and deleting b has freed the name that
  // was taken before.
  EXPECT_EQ(registry.RenameFile("M\\a.dat", "M\\b.dat"), 0);
  EXPECT_TRUE(registry.FileExists("M\\b.dat"));
  EXPECT_FALSE(registry.FileExists("M\\a.dat"));
}

// A name of exactly the longest length is a name like any other, for the old
// and the new name alike; one character more is refused before any lookup.
TEST(FileRegistry, RenameAcceptsNamesUpToTheLongestLength) {
  constexpr std::size_t kMax = kMaxOsFileNameLength;
  // The expected refusal is built by mapping the platform's error for an over-long name to an
  // engine code and negating it, as for the other errors.
  const std::int32_t tooLong =
      -static_cast<std::int32_t>(OsErrorToEngineError(platform::kErrorFilenameExcedRange));
  // The prefix is two characters, M and one backslash, so the fill is length - 2 characters and
  // the whole name has exactly the wanted length.
  const auto nameOf = [](char fill, std::size_t length) {
    return "M\\" + std::string(length - 2, fill);
  };
  struct RenameCase {
    std::size_t oldLength;
    std::size_t newLength;
  };
  // Each name is tried one below, at and one above the limit, in every pairing, so a limit applied
  // to only one of the names, or off by one, fails some row.
  const RenameCase kCases[] = {
      {kMax - 1, kMax - 1}, {kMax - 1, kMax}, {kMax - 1, kMax + 1},
      {kMax, kMax - 1},     {kMax, kMax},     {kMax, kMax + 1},
      {kMax + 1, kMax - 1}, {kMax + 1, kMax}, {kMax + 1, kMax + 1},
  };
  for (const RenameCase& c : kCases) {
    SCOPED_TRACE("old " + std::to_string(c.oldLength) + ", new " + std::to_string(c.newLength));
    TDataEngine engine;
    TFileRegistry& registry = GetFileRegistry(engine, true);
    const std::string oldName = nameOf('o', c.oldLength);
    const std::string newName = nameOf('n', c.newLength);
    ASSERT_EQ(oldName.size(), c.oldLength);
    ASSERT_EQ(newName.size(), c.newLength);
    TBaseFile* file = nullptr;
    const std::int32_t id = registry.CreateFile(oldName, false, false, file);
    const bool oldFits = c.oldLength <= kMax;
    const bool fits = oldFits && c.newLength <= kMax;
    if (oldFits) {
      ASSERT_GT(id, 0);
      ASSERT_EQ(registry.CloseFile(file, id), 0);
    } else {
      // No file exists under the old name in this case. The rename below must still answer with
      // the length error and not with kNotFound, which shows that lengths are checked first.
      EXPECT_EQ(id, tooLong);
    }
    EXPECT_EQ(registry.RenameFile(oldName, newName), fits ? 0 : tooLong);
    EXPECT_EQ(registry.FileExists(newName), fits);
    // A refused rename leaves the old file alone: with lengths kMax and kMax + 1 the old name fits
    // but the rename does not, so the old name must still be there.
    EXPECT_EQ(registry.FileExists(oldName), oldFits && !fits);
  }
}

// ---------------------------------------------------------------------------
// The disk registry

TEST(FileRegistry, DiskObjectsGoWithTheirLastOpener) {
  TDataEngine engine;
  testing::TempDir dir;
  TFileRegistry& registry = GetFileRegistry(engine, false);
  TBaseFile* file = nullptr;
  const std::int32_t id = registry.CreateFile(dir.file("t.dat"), false, false, file);
  ASSERT_GT(id, 0);
  EXPECT_EQ(registry.Count(), 1u);
  registry.CloseFile(file, id);
  // On disk the registry lists only open files. The last close drops the entry while the file
  // itself stays, so the existence check below has to be answered from the disk.
  EXPECT_EQ(registry.Count(), 0u);
  EXPECT_TRUE(registry.FileExists(dir.file("T.DAT")));  // on disk, any case

  TBaseFile* temp = nullptr;
  const std::int32_t tempId = registry.CreateFile(dir.file("scratch.dat"), false, true, temp);
  ASSERT_GT(tempId, 0);
  // Asked without the registry, to show that a temporary file really is on the disk while open and
  // is deleted by its last close.
  EXPECT_TRUE(FileExistsOf(dir.file("scratch.dat")));
  registry.CloseFile(temp, tempId);
  EXPECT_FALSE(FileExistsOf(dir.file("scratch.dat")));
}

TEST(FileRegistry, DiskOpenReportsReadOnlyFlags) {
  TDataEngine engine;
  testing::TempDir dir;
  TFileRegistry& registry = GetFileRegistry(engine, false);
  const std::string path = dir.file("ro.dat");
  testing::WriteWholeFile(path, "data");
  ASSERT_TRUE(platform::SetFileReadOnly(path, true));
  bool readOnly = false;
  bool onDisk = false;
  TBaseFile* file = nullptr;
  const std::int32_t id = registry.OpenFile(path, false, false, false, readOnly, onDisk, file);
  ASSERT_GT(id, 0);
  // The open asked to write, yet it is granted with the flag turned to true: a write-protected
  // file gives a read-only opener, not an error.
  EXPECT_TRUE(readOnly);
  EXPECT_TRUE(onDisk);
  registry.CloseFile(file, id);
  EXPECT_TRUE(platform::SetFileReadOnly(path, false));

  // Asking to read only makes no difference for a missing file, which is still kNotFound.
  readOnly = true;
  EXPECT_EQ(registry.OpenFile(dir.file("none.dat"), false, false, false, readOnly, onDisk, file),
            kNotFound);
}

TEST(FileRegistry, DiskRenameNeverReplacesAndDeleteNeedsNoOpeners) {
  TDataEngine engine;
  testing::TempDir dir;
  TFileRegistry& registry = GetFileRegistry(engine, false);
  testing::WriteWholeFile(dir.file("a.dat"), "aaa");
  testing::WriteWholeFile(dir.file("b.dat"), "bbb");
  // A plain POSIX rename would silently replace the target, so the registry has to refuse this
  // itself. The contents of b.dat are read back to prove it.
  EXPECT_EQ(registry.RenameFile(dir.file("a.dat"), dir.file("b.dat")), kAccessDenied);
  EXPECT_EQ(testing::ReadWholeFile(dir.file("b.dat")), "bbb");
  EXPECT_EQ(registry.RenameFile(dir.file("a.dat"), dir.file("c.dat")), 0);
  EXPECT_EQ(testing::ReadWholeFile(dir.file("c.dat")), "aaa");
  EXPECT_EQ(registry.RenameFile(dir.file("a.dat"), dir.file("d.dat")), kNotFound);

  bool readOnly = false;
  bool onDisk = false;
  TBaseFile* file = nullptr;
  const std::int32_t id =
      registry.OpenFile(dir.file("c.dat"), false, false, false, readOnly, onDisk, file);
  ASSERT_GT(id, 0);
  // The open file is found under another letter case too. Otherwise a different spelling would get
  // round the rule that an open file cannot be deleted.
  EXPECT_EQ(registry.DeleteFile(dir.file("C.dat")), kAccessDenied);
  EXPECT_EQ(registry.RenameFile(dir.file("c.dat"), dir.file("e.dat")), kAccessDenied);
  registry.CloseFile(file, id);
  EXPECT_EQ(registry.DeleteFile(dir.file("c.dat")), 0);
  EXPECT_FALSE(registry.FileExists(dir.file("c.dat")));
  EXPECT_EQ(registry.DeleteFile(dir.file("c.dat")), kNotFound);
}

TEST(FileRegistry, ListsDiskFiles) {
  TDataEngine engine;
  testing::TempDir dir;
  TFileRegistry& registry = GetFileRegistry(engine, false);
  testing::WriteWholeFile(dir.file("one.dat"), "");
  testing::WriteWholeFile(dir.file("two.dat"), "");
  testing::WriteWholeFile(dir.file("two.idx"), "");
  // The old element shows that the call clears the list before filling it.
  std::vector<std::string> names = {"stale"};
  registry.ListFileNames(dir.file("*.dat"), names, false);
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  registry.ListFileNames(dir.file("two.*"), names, true);
  EXPECT_EQ(names, (std::vector<std::string>{"two.dat", "two.idx"}));
}

// ---------------------------------------------------------------------------
// Unique names

std::string ThreadDigits() {
  // The id is cut to 32 signed bits and widened again before the sign is dropped. In 64 bits even
  // the lowest value can be negated: -2147483648 becomes 2147483648.
  const std::int64_t id = static_cast<std::int32_t>(CurrentThreadId());
  return std::to_string(id < 0 ? -id : id) + "_";
}

// Threads reserving names at once each get names of their own, all of them
// told apart by the whole thread id.
TEST(UniqueFileNameThreads, ThreadsNeverShareANamePrefix) {
  TDataEngine engine;
  TFileRegistry& registry = GetFileRegistry(engine, true);
  constexpr int kThreads = 4;
  constexpr int kNames = 40;
  // Sized before any thread starts and never resized while they run. Each thread touches only its
  // own element t, so no lock is needed.
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::string> prefixes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Has to run inside the thread, because the digits come from the id of the calling thread.
      prefixes[t] = "Memory\\" + ThreadDigits();
      for (int i = 0; i < kNames; ++i) {
        std::string name;
        // A failed call is only left out here; the size check after the join turns it into a test
        // failure.
        if (registry.MakeUniqueFileName("Memory", ".tmp", name) == 0) names[t].push_back(name);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(names[t].size(), static_cast<std::size_t>(kNames));
    for (const std::string& name : names[t]) {
      EXPECT_EQ(name.rfind(prefixes[t], 0), 0u) << name;
      all.insert(name);
    }
  }
  // 4 threads with 40 names each must leave 160 entries in the set, and a name given out twice
  // would make it smaller.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kNames));
  // Reserving a name creates a file without an opener, so each delete must succeed.
  for (const std::string& name : all) EXPECT_EQ(registry.DeleteFile(name), 0);
}

TEST(UniqueFileName, CountsUpAndReservesEachName) {
  for (bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "memory" : "disk");
    TDataEngine engine;
    testing::TempDir dir;
    TFileRegistry& registry = GetFileRegistry(engine, memory);
    const std::string directory = memory ? "Memory" : dir.path();
    std::string first;
    std::string second;
    ASSERT_EQ(registry.MakeUniqueFileName(directory, ".dat", first), 0);
    ASSERT_EQ(registry.MakeUniqueFileName(directory, ".dat", second), 0);
    EXPECT_EQ(first, directory + "\\" + ThreadDigits() + "0.dat");
    // The counter reaches 1 because the first call left a file under 0; had it only returned the
    // name, both calls could give the same one.
    EXPECT_EQ(second, directory + "\\" + ThreadDigits() + "1.dat");
    EXPECT_TRUE(registry.FileExists(first));
    // The reserved name is the caller's to create over.
    TBaseFile* file = nullptr;
    // Creating over the reservation is allowed because nobody has it open. The file is temporary,
    // so the close also removes the name.
    const std::int32_t id = registry.CreateFile(first, false, true, file);
    ASSERT_GT(id, 0);
    EXPECT_EQ(registry.CloseFile(file, id), 0);
  }
}

// A file already there under the first candidate is skipped, not emptied.
TEST(UniqueFileName, NeverTouchesAnExistingFile) {
  TDataEngine engine;
  testing::TempDir dir;
  TFileRegistry& registry = GetFileRegistry(engine, false);
  // The extension is in capitals while the search asks for ".tmp", so the candidate with 0 counts
  // as taken only if the check ignores case.
  const std::string taken = dir.file(ThreadDigits() + "0.TMP");
  testing::WriteWholeFile(taken, "precious");
  std::string name;
  ASSERT_EQ(registry.MakeUniqueFileName(dir.path(), ".tmp", name), 0);
  EXPECT_EQ(name, dir.path() + "\\" + ThreadDigits() + "1.tmp");
  EXPECT_EQ(testing::ReadWholeFile(taken), "precious");
}

TEST(UniqueFileName, AMissingDirectoryStopsTheSearch) {
  TDataEngine engine;
  testing::TempDir dir;
  // Filled beforehand so that the last check proves the call empties it on failure.
  std::string name = "x";
  // With no directory every next number would fail the same way, so the search has to return the
  // error instead of counting on.
  EXPECT_EQ(GetFileRegistry(engine, false).MakeUniqueFileName(dir.file("none"), ".tmp", name),
            kNotFound);
  EXPECT_TRUE(name.empty());
}

// Processes sharing one directory (the engine's "Temp") never get the same
// name, even when their thread ids share the five digits of the prefix.
TEST(UniqueFileName, ProcessesSharingADirectoryGetDistinctNames) {
  testing::TempDir dir;
  constexpr int kChildren = 4;
  constexpr int kNamesEach = 40;
  // One pipe serves all children, since a set in the parent's memory could not see names made in
  // another process.
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      ::close(pipes[0]);
      int status = 0;
      {
        // Built after the fork, so each child counts with a registry of its own and only the files
        // on disk can keep the names apart.
        TDataEngine own;
        TFileRegistry& registry = GetFileRegistry(own, false);
        for (int i = 0; i < kNamesEach && status == 0; ++i) {
          std::string name;
          if (registry.MakeUniqueFileName(dir.path(), ".tmp", name) != 0) {
            status = 1;
            break;
          }
          // Only the file name: one line per name.
          const std::string line = name.substr(name.find_last_of('\\') + 1) + "\n";
          // Short writes to a pipe are atomic under POSIX, so lines from different children do not
          // mix. Status 2 marks a failed write, status 1 a failed reservation.
          if (::write(pipes[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            status = 2;
          }
        }
      }
      ::_exit(status);
    }
    children.push_back(child);
  }
  ::close(pipes[1]);
  // The parent's write end has to be closed before this point: read reports the end only when no
  // process holds one, and would otherwise wait for ever.
  std::string all;
  char buffer[4096];
  // The pipe is drained before the children are waited for, so none can hang on a full pipe while
  // the parent sits in waitpid.
  ssize_t n = 0;
  while ((n = ::read(pipes[0], buffer, sizeof buffer)) > 0) all.append(buffer, n);
  ::close(pipes[0]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::set<std::string> names;
  std::size_t lines = 0;
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = all.find('\n', start);
    names.insert(all.substr(start, end - start));
    ++lines;
    start = end + 1;
  }
  // Counting lines apart from distinct names separates two failures: a lost line shows here, with
  // 160 expected, and a repeated name shows in the next check.
  EXPECT_EQ(lines, static_cast<std::size_t>(kChildren * kNamesEach));
  EXPECT_EQ(names.size(), lines);
  std::vector<std::string> onDisk;
  ListFiles(onDisk, dir.file("*.tmp"), true);
  // Each reservation also has to be a file on disk, so the directory must hold as many files as
  // there were lines.
  EXPECT_EQ(onDisk.size(), lines);
}

// Threads opening, writing and closing shared and own memory files at once:
// the registry and the objects stay consistent.
TEST(FileRegistry, ThreadsShareFilesSafely) {
  TDataEngine engine;
  TFileRegistry& registry = GetFileRegistry(engine, true);
  TBaseFile* shared = nullptr;
  const std::int32_t keeper = registry.CreateFile("Memory\\shared.dat", false, false, shared);
  ASSERT_GT(keeper, 0);
  // The creator must leave first, because its opener would conflict with the shared opens of the
  // threads.
  registry.CloseFile(shared, keeper);
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  // Counted by several threads at once, hence atomic; the checks themselves wait until after the
  // join.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "Memory\\own" + std::to_string(t) + ".dat";
      for (int round = 0; round < kRounds; ++round) {
        bool readOnly = false;
        bool onDisk = false;
        TBaseFile* file = nullptr;
        const std::int32_t id =
            registry.OpenFile("Memory\\shared.dat", false, false, false, readOnly, onDisk, file);
        if (id <= 0) {
          ++failures;
          continue;
        }
        const std::uint8_t byte = static_cast<std::uint8_t>(t);
        // Each thread writes its own offset, 0 to 3, so the order does not matter and the file
        // must end up 4 bytes long.
        if (file->WriteFileAt(id, t, &byte, 1) != 1) ++failures;
        if (registry.CloseFile(file, id) != 0) ++failures;
        TBaseFile* mine = nullptr;
        // Even rounds make the file temporary, so their close removes it, along with what the odd
        // round before had left. Odd rounds leave it registered.
        const std::int32_t mineId = registry.CreateFile(own, false, round % 2 == 0, mine);
        if (mineId <= 0 || registry.CloseFile(mine, mineId) != 0) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Odd rounds made the own files permanent: the last round (199) kept them.
  EXPECT_EQ(registry.Count(), static_cast<std::size_t>(1 + kThreads));
  bool readOnly = false;
  bool onDisk = false;
  TBaseFile* file = nullptr;
  // Opened exclusively, which is granted only if no opener of any thread was left behind.
  const std::int32_t id =
      registry.OpenFile("Memory\\shared.dat", false, false, true, readOnly, onDisk, file);
  ASSERT_GT(id, 0);
  EXPECT_EQ(file->GetSize(), kThreads);
  registry.CloseFile(file, id);
}

TEST(FileRegistry, EngineStopFreesEveryFile) {
  TDataEngine engine;
  TFileRegistry& registry = GetFileRegistry(engine, true);
  TBaseFile* file = nullptr;
  // Left open on purpose: the stop has to remove a file that still has an opener.
  ASSERT_GT(registry.CreateFile("Memory\\x.dat", false, false, file), 0);
  engine.StopEngine();
  EXPECT_EQ(registry.Count(), 0u);
  // Stopping empties the registry but does not replace it, so a reference taken earlier still
  // names the engine's registry.
  EXPECT_EQ(&GetFileRegistry(engine, true), &registry);
}

// Closing the last opener while its section is held (a guard taken before
// the close) must neither free the object under the holder nor end the
// process: it is freed once the section is left.
TEST(FileRegistry, ClosingUnderAHeldSectionFreesTheObjectOnlyAfterwards) {
  korvel::testing::TempDir dir;
  struct Case {
    const char* name;
    bool memory;
    bool temporary;
    bool deleteAfter;  // memory files: a delete is what removes them
  };
  // The rows are the ways an object can leave the registry: the last close of a disk file, of a
  // temporary file of either kind, and the delete of a permanent memory file.
  const Case cases[] = {
      {"disk file", false, false, false},
      {"temporary disk file", false, true, false},
      {"temporary memory file", true, true, false},
      {"deleted memory file", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDataEngine engine;
    engine.StartEngine("korvel.lck");
    TFileRegistry& registry = GetFileRegistry(engine, c.memory);
    TEngineFile file(engine);
    file.SetInMemory(c.memory);
    file.SetTemporary(c.temporary);
    file.SetFileName(c.memory ? "Memory\\held.dat" : dir.file("held.dat"));
    file.CreateFile();
    {
      // Taken before the close and held to the end of the block, so the checks inside see the
      // object while it is still in use.
      TFileSectionGuard section(file);
      file.Close();
      // A permanent memory file stays registered after its last close, so only the delete takes it
      // out.
      if (c.deleteAfter) {
        ASSERT_EQ(registry.DeleteFile(file.FileName()), 0);
      }
      // The object has left the list of files, yet it waits among the retired ones until its
      // section is free.
      EXPECT_EQ(registry.Count(), 0u);
      EXPECT_EQ(registry.RetiredCount(), 1u);
      EXPECT_FALSE(registry.FileExists(file.FileName()) && c.temporary);
    }
    // Left: the next registry operation frees it.
    EXPECT_EQ(registry.RetiredCount(), 0u);
  }
}

TEST(FileRegistry, EngineStopLeavesAnObjectWhoseSectionIsHeld) {
  korvel::testing::TempDir dir;
  TDataEngine engine;
  engine.StartEngine("korvel.lck");
  TEngineFile file(engine);
  file.SetFileName(dir.file("held.dat"));
  file.CreateFile();
  // Declared after the engine and the file, so it is destroyed first and the section is left
  // before either of them goes.
  TFileSectionGuard section(file);
  engine.StopEngine();  // must not free the object under the guard
  // The list is emptied even though the object itself has to stay for the guard.
  EXPECT_EQ(GetFileRegistry(engine, false).Count(), 0u);
}

}  // namespace
}  // namespace korvel
