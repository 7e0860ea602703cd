/*
 * Runs the Windows-style file layer against real files in temporary directories and compares its
 * results, last errors and effects on disk with what callers rely on. Tests mostly open through
 * two short helpers, let a guard object close the handle, and read contents back outside the
 * layer. Where a second process matters, a forked child and its parent take turns by single bytes
 * over two pipes, or a lock probe runs as a process of its own. Scripted write failures and rename
 * races work through hooks that read file-wide variables, so a test fills those before it installs
 * the hook and removes the hook afterwards. The last error has to be read before another call of
 * the layer can change it.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_counts.h"
#include "platform/last_error.h"
#include "testing/lock_probe.h"
#include "testing/temp_dir.h"

namespace korvel::platform {
namespace {

using korvel::testing::ReadWholeFile;
using korvel::testing::TempDir;
using korvel::testing::WriteWholeFile;

// Opens an existing file and never creates or empties one. The raw handle belongs to the caller,
// who wraps it in Handle or closes it; tests that expect a refusal compare the result directly
// with kInvalidFileHandle.
FileHandle Open(const std::string& path, FileShare share,
                FileAccess access = FileAccess::kReadWrite) {
  return CreateFile(path, access, share, FileDisposition::kOpenExisting, kFlagRandomAccess);
}

// Makes a missing file and empties an existing one. The default share mode is exclusive, so a test
// that wants a second handle on the same file has to pass kReadWrite.
FileHandle Create(const std::string& path, FileShare share = FileShare::kNone) {
  return CreateFile(path, FileAccess::kReadWrite, share, FileDisposition::kCreateAlways, 0);
}

// Closes a handle when the test leaves, whatever happens.
class Handle {
 public:
  // Takes over the handle. An invalid one is accepted and later ignored, so a test can wrap the
  // result of an open first and ask valid() afterwards.
  explicit Handle(FileHandle h = kInvalidFileHandle) : h_(h) {}
  ~Handle() {
    if (h_ != kInvalidFileHandle) {
      // A failing close fails the test as well. EXPECT is used because the fatal ASSERT form
      // returns from the function, which Google Test does not support in a destructor.
      EXPECT_TRUE(CloseHandle(h_));
    }
  }
  // A copy would close the same handle a second time, and the layer refuses a closed handle.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  FileHandle get() const { return h_; }
  bool valid() const { return h_ != kInvalidFileHandle; }
  // Closes early, for tests that go on to check what closing gives free. Clearing h_ afterwards
  // keeps the destructor from closing the handle again.
  void close() {
    ASSERT_TRUE(CloseHandle(h_));
    h_ = kInvalidFileHandle;
  }

 private:
  FileHandle h_;
};

// A forked child that runs `body`, which reports one byte through `report`
// and may then wait for the parent's word. The child never returns into the
// test framework: it leaves with _exit.
class Child {
 public:
  using Body = std::function<int(Child&)>;

  // Both pipes exist before the fork, so parent and child share them. Each side then closes the
  // two ends it does not use; without that, the parent would hold the write end of the child's
  // pipe itself and Receive would never see the end of file when the child dies.
  explicit Child(const Body& body) {
    if (::pipe(toParent_) != 0 || ::pipe(toChild_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(toParent_[0]);
      ::close(toChild_[1]);
      // The body runs on the child's own copy of this object. Its result becomes the exit status,
      // of which the system keeps eight bits, so bodies return small codes or sets of bits.
      int code = body(*this);
      ::_exit(code);
    }
    ::close(toParent_[1]);
    ::close(toChild_[0]);
  }
  // Cleans up after a test that left early through a failed assertion: a child not yet waited for
  // is killed and collected, even one that would otherwise sleep for ever.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pid_ > 0) {
      ::close(toParent_[0]);
      ::close(toChild_[1]);
    }
  }
  // Two objects for one child would wait for it and close its pipes twice.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // In the child.
  void Report(char byte) {
    // Codes 90 and 91 mark a broken pipe in the child, so that the parent can tell it from a
    // result of the body.
    if (::write(toParent_[1], &byte, 1) != 1) ::_exit(90);
  }
  void WaitForParent() {
    char byte;
    // A result of 0 means that the parent closed its end, and counts as a release: the child goes
    // on to its end instead of waiting for a parent that is gone.
    if (::read(toChild_[0], &byte, 1) < 0) ::_exit(91);
  }

  // In the parent: the child's report, or '?' when it died without one.
  char Receive() {
    char byte = '?';
    // Blocks until the child reports. When the child has exited, its end of the pipe is closed and
    // read gives 0, so a child that dies early shows up as '?' rather than hanging the test.
    if (::read(toParent_[0], &byte, 1) != 1) return '?';
    return byte;
  }
  // Sends one byte, which satisfies one WaitForParent. The byte stays in the pipe if the child has
  // not got that far yet, so the order of the two calls does not matter, but their numbers have to
  // match.
  void Release() {
    char byte = 'g';
    if (::write(toChild_[1], &byte, 1) != 1) std::abort();
  }
  // Exit code, or 1000 + signal number when killed.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // From here on the process id may be given to another process, so the destructor must neither
    // signal it nor wait for it.
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL, signal 9, gives 1009, which no exit code from 0 to 255 can equal.
    return 1000 + WTERMSIG(status);
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    // Waiting here means the child is entirely gone when Kill returns, its descriptors closed and
    // their locks released. A test may look for the freed lock straight away.
    Wait();
  }

 private:
  // Greater than 0 in the parent and 0 in the child after the fork, which is what keeps the
  // destructor's clean-up to the parent.
  pid_t pid_ = -1;
  // Set by Wait, and then the destructor leaves the process id alone.
  bool reaped_ = false;
  // In each pair, [0] is the end to read from and [1] the end to write to.
  int toParent_[2] = {-1, -1};
  int toChild_[2] = {-1, -1};
};

// Whether some open file description holds a lock on the byte, asked of the
// OS directly through a descriptor of our own.
bool OsSeesLock(const std::string& path, std::uint64_t offset) {
  // Open file description locks belong to the open, not to the process. A fresh descriptor
  // therefore meets the locks of this process's own handles just as it meets those of others.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) std::abort();
  // Zeroing matters beyond tidiness: the F_OFD commands demand that l_pid is 0.
  struct flock probe = {};
  // A write lock conflicts with read locks and write locks alike, so asking for one finds either
  // kind.
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = static_cast<off_t>(offset);
  probe.l_len = 1;
  // F_OFD_GETLK takes no lock. It changes l_type to F_UNLCK when the lock could have been placed,
  // and otherwise describes a lock that stands in the way.
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) std::abort();
  ::close(fd);
  return probe.l_type != F_UNLCK;
}

// ---------------------------------------------------------------------------
// Share modes

struct ShareCase {
  // The first open is the holder and has to succeed in each case; second_opens says whether the
  // second may join while the first is still there.
  FileShare first;
  FileAccess first_access;
  FileShare second;
  FileAccess second_access;
  bool second_opens;
};

// The rule behind the table: the second open succeeds when both sides share kReadWrite and fails
// as soon as either side asks for kNone. The access wanted makes no difference, so even two
// readers keep each other out if one of them is exclusive.
const ShareCase kShareCases[] = {
    {FileShare::kNone, FileAccess::kReadWrite, FileShare::kNone, FileAccess::kReadWrite, false},
    {FileShare::kNone, FileAccess::kReadWrite, FileShare::kReadWrite, FileAccess::kRead, false},
    {FileShare::kReadWrite, FileAccess::kReadWrite, FileShare::kNone, FileAccess::kReadWrite,
     false},
    {FileShare::kReadWrite, FileAccess::kRead, FileShare::kNone, FileAccess::kRead, false},
    {FileShare::kReadWrite, FileAccess::kReadWrite, FileShare::kReadWrite, FileAccess::kReadWrite,
     true},
    {FileShare::kReadWrite, FileAccess::kRead, FileShare::kReadWrite, FileAccess::kReadWrite, true},
    {FileShare::kNone, FileAccess::kRead, FileShare::kReadWrite, FileAccess::kRead, false},
};

TEST(FileShareModes, TwoHandlesOfThisProcess) {
  TempDir dir;
  const std::string path = dir.file("t.dat");
  WriteWholeFile(path, "data");
  // Both handles are closed at the end of a round, the second before the first, so the next case
  // starts with a file nobody holds.
  for (const ShareCase& c : kShareCases) {
    SCOPED_TRACE(::testing::Message() << "first " << static_cast<int>(c.first) << " second "
                                      << static_cast<int>(c.second));
    Handle first(Open(path, c.first, c.first_access));
    ASSERT_TRUE(first.valid());
    // Clears what an earlier round left behind; otherwise an old sharing violation could pass for
    // the one expected now.
    SetLastOsError(0);
    Handle second(Open(path, c.second, c.second_access));
    EXPECT_EQ(second.valid(), c.second_opens);
    if (!c.second_opens) {
      EXPECT_EQ(GetLastOsError(), kErrorSharingViolation);
    }
  }
  // Once the holder is gone, an exclusive open succeeds.
  Handle again(Open(path, FileShare::kNone));
  EXPECT_TRUE(again.valid());
}

TEST(FileShareModes, TwoProcesses) {
  TempDir dir;
  const std::string path = dir.file("t.dat");
  WriteWholeFile(path, "data");
  for (const ShareCase& c : kShareCases) {
    SCOPED_TRACE(::testing::Message() << "child " << static_cast<int>(c.first) << " parent "
                                      << static_cast<int>(c.second));
    // The child plays the first opener of the same table. It does not close its handle: the
    // process exit does that, and Wait below makes sure it has happened before the next round
    // opens the file.
    Child child([&](Child& self) {
      FileHandle h = Open(path, c.first, c.first_access);
      self.Report(h == kInvalidFileHandle ? 'x' : 'r');
      self.WaitForParent();
      return 0;
    });
    // Waiting for the report puts the opens in order. An 'x' here means the child could not open
    // the file, and then the second open would prove nothing.
    ASSERT_EQ(child.Receive(), 'r');
    SetLastOsError(0);
    Handle second(Open(path, c.second, c.second_access));
    EXPECT_EQ(second.valid(), c.second_opens);
    if (!c.second_opens) {
      EXPECT_EQ(GetLastOsError(), kErrorSharingViolation);
    }
    child.Release();
    EXPECT_EQ(child.Wait(), 0);
  }
}

// The last error set in the child lives in the child's memory, so the exit status has to carry it
// across. A 0 would mean that the open went through although the parent holds the file
// exclusively.
TEST(FileShareModes, ChildReportsSharingViolationThroughExitCode) {
  TempDir dir;
  const std::string path = dir.file("t.dat");
  Handle held(Create(path));
  ASSERT_TRUE(held.valid());
  Child child([&](Child&) {
    FileHandle h = Open(path, FileShare::kReadWrite, FileAccess::kRead);
    return h == kInvalidFileHandle ? static_cast<int>(GetLastOsError()) : 0;
  });
  EXPECT_EQ(child.Wait(), static_cast<int>(kErrorSharingViolation));
}

TEST(FileShareModes, ExclusiveOpenReleasedWhenHolderIsKilled) {
  TempDir dir;
  const std::string path = dir.file("t.dat");
  WriteWholeFile(path, "x");
  Child child([&](Child& self) {
    FileHandle h = Open(path, FileShare::kNone);
    self.Report(h == kInvalidFileHandle ? 'x' : 'r');
    // The child never gives the file back by itself, so its death is the one thing that can
    // release it. The return after the loop is not reached; it gives the lambda the int result
    // that Body needs.
    for (;;) ::pause();
    return 0;
  });
  ASSERT_EQ(child.Receive(), 'r');
  // Even an opener that shares everything is refused while the exclusive holder lives. Without
  // this check the open after the kill would succeed for the wrong reason.
  EXPECT_EQ(Open(path, FileShare::kReadWrite), kInvalidFileHandle);
  EXPECT_EQ(GetLastOsError(), kErrorSharingViolation);
  child.Kill();
  Handle after(Open(path, FileShare::kNone));
  EXPECT_TRUE(after.valid());
}

// A user who may only read the file gets a read-only descriptor, on which
// the OS grants only read locks: its share lock must still keep out writers
// and exclusive openers, and its byte-range locks are refused outright (two
// readers would otherwise both "hold" one range).
TEST(FileShareModes, ReaderWithoutWritePermission) {
  // Changing to another user needs root. Any other account skips the test rather than failing it.
  if (::getuid() != 0) GTEST_SKIP() << "needs to switch to another user";
  TempDir dir;
  // The other user has to reach the file through the directory, and 0644 below lets it read the
  // file but not write it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.file("t.dat");
  WriteWholeFile(path, "data");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Handle shared(Open(path, FileShare::kReadWrite));
  ASSERT_TRUE(shared.valid());
  ASSERT_TRUE(LockFile(shared.get(), 0, 10));

  Child child([&](Child& self) {
    // The group goes first: after setuid the process no longer has the right to change it. Code
    // 100 lies outside the bit set, which reaches 15 at most.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
    // One bit for each expectation: 1 for the refused exclusive open, 2 for the shared open that
    // works, 4 for the refused range lock and 8 for the refused read-write open. The parent wants
    // 1 + 2 + 4 + 8 = 15, and a smaller sum tells which one failed.
    int bits = 0;
    // Exclusive while another process has it open: refused.
    if (Open(path, FileShare::kNone, FileAccess::kRead) == kInvalidFileHandle &&
        GetLastOsError() == kErrorSharingViolation) {
      bits |= 1;
    }
    FileHandle h = Open(path, FileShare::kReadWrite, FileAccess::kRead);
    if (h != kInvalidFileHandle) bits |= 2;
    // Bytes 20 to 24 are clear of the parent's range 0 to 9, so this refusal comes from the
    // missing permission and not from a conflict. The parent takes the same bytes further down,
    // which shows that the child was left holding nothing.
    if (!LockFile(h, 20, 5) && GetLastOsError() == kErrorAccessDenied) bits |= 4;
    if (Open(path, FileShare::kReadWrite, FileAccess::kReadWrite) == kInvalidFileHandle &&
        GetLastOsError() == kErrorAccessDenied) {
      bits |= 8;
    }
    self.Report('r');
    self.WaitForParent();
    return bits;
  });
  ASSERT_EQ(child.Receive(), 'r');
  // The child's shared open keeps an exclusive opener out; it took no range.
  EXPECT_EQ(Open(path, FileShare::kNone), kInvalidFileHandle);
  EXPECT_EQ(GetLastOsError(), kErrorSharingViolation);
  EXPECT_TRUE(LockFile(shared.get(), 20, 5));
  child.Release();
  EXPECT_EQ(child.Wait(), 15);
  EXPECT_EQ(ReadWholeFile(path), "data");
}

// Two processes that may only read one file ask for the same range through
// processes of their own (exec'd, so only the OS can refuse them): never
// both get it.
TEST(FileLocks, TwoReadersWithoutWritePermissionNeverShareARange) {
  if (::getuid() != 0) GTEST_SKIP() << "needs to switch to another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.file("t.dat");
  WriteWholeFile(path, "data");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  using namespace korvel::testing;
  // The reader asks for bytes 100 to 109 and the second one for byte 105, which lies inside. The
  // first probe stays alive while the second asks, so the two requests really compete.
  const ProbeRequest reader{path, 100, 10, true, true};
  HeldLockProbe first(reader);
  const bool firstHolds = first.Held();
  const int second = RunLockProbe(ProbeRequest{path, 105, 1, true, true});
  // The rule that must hold however the layer deals with readers. The two checks after it are
  // stricter and expect that neither reader gets the range.
  EXPECT_FALSE(firstHolds && second == kProbeLocked) << "two readers hold one range";
  EXPECT_EQ(first.Release(), kProbeDenied);
  EXPECT_EQ(second, kProbeDenied);
  // A process that may write gets the range, whatever access it asked for;
  // the readers then cannot take it either.
  HeldLockProbe writer(ProbeRequest{path, 100, 10, true, false});
  ASSERT_TRUE(writer.Held());
  // The first check meets the writer's lock and reports a conflict. The second is refused as
  // before, for want of permission, so a reader gets the same answer whether or not the range is
  // taken.
  EXPECT_EQ(RunLockProbe(ProbeRequest{path, 105, 1, true, false}), kProbeConflict);
  EXPECT_EQ(RunLockProbe(reader), kProbeDenied);
  EXPECT_EQ(writer.Release(), kProbeLocked);
}

TEST(FileCreate, DoesNotTruncateAFileAnotherHandleHolds) {
  TempDir dir;
  const std::string path = dir.file("t.dat");
  WriteWholeFile(path, "precious");
  // Create asks for exclusive use, so it must fail against a holder that shares as well as against
  // one that does not.
  for (FileShare holderShare : {FileShare::kNone, FileShare::kReadWrite}) {
    Handle holder(Open(path, holderShare));
    ASSERT_TRUE(holder.valid());
    EXPECT_EQ(Create(path), kInvalidFileHandle);
    EXPECT_EQ(GetLastOsError(), kErrorSharingViolation);
    // The contents matter as much as the error. Truncating as part of the open would have emptied
    // the file before the conflict was found, so the share check has to come first.
    EXPECT_EQ(ReadWholeFile(path), "precious");
  }
  // The same from another process.
  Child child([&](Child& self) {
    FileHandle h = Open(path, FileShare::kNone);
    self.Report(h == kInvalidFileHandle ? 'x' : 'r');
    self.WaitForParent();
    return 0;
  });
  ASSERT_EQ(child.Receive(), 'r');
  EXPECT_EQ(Create(path), kInvalidFileHandle);
  EXPECT_EQ(GetLastOsError(), kErrorSharingViolation);
  EXPECT_EQ(ReadWholeFile(path), "precious");
  child.Release();
  // Collects the child, so its handle is gone before the file is created for real.
  child.Wait();
  // Nobody holds it now: create empties it.
  Handle created(Create(path));
  ASSERT_TRUE(created.valid());
  // Starts at -1, so an output that was never written cannot pass for the size 0 expected.
  std::int64_t size = -1;
  ASSERT_TRUE(GetFileSize(created.get(), &size));
  EXPECT_EQ(size, 0);
}

TEST(FileCreate, RefusesAReadOnlyFileAndADirectory) {
  TempDir dir;
  const std::string path = dir.file("ro.dat");
  WriteWholeFile(path, "keep");
  // The read-only mark has to stop both ways of getting at the contents: emptying the file through
  // create and opening it for writing. Reading is still allowed, as the block below shows.
  ASSERT_TRUE(SetFileReadOnly(path, true));
  EXPECT_EQ(Create(path), kInvalidFileHandle);
  EXPECT_EQ(GetLastOsError(), kErrorAccessDenied);
  EXPECT_EQ(Open(path, FileShare::kReadWrite, FileAccess::kReadWrite), kInvalidFileHandle);
  EXPECT_EQ(GetLastOsError(), kErrorAccessDenied);
  EXPECT_EQ(ReadWholeFile(path), "keep");
  {
    Handle reader(Open(path, FileShare::kReadWrite, FileAccess::kRead));
    ASSERT_TRUE(reader.valid());
    // Starts at 1 to show that a refused write sets the count to 0 instead of leaving it alone.
    std::size_t written = 1;
    EXPECT_FALSE(WriteFile(reader.get(), "zz", 2, &written));
    EXPECT_EQ(GetLastOsError(), kErrorAccessDenied);
    EXPECT_EQ(written, 0u);
  }
  ASSERT_TRUE(SetFileReadOnly(path, false));
  Handle writer(Open(path, FileShare::kNone));
  EXPECT_TRUE(writer.valid());

  // A directory is refused as access denied by both helpers. It does exist, so "not found" would
  // mislead the caller.
  ASSERT_TRUE(CreateDirectory(dir.file("sub")));
  EXPECT_EQ(Open(dir.file("sub"), FileShare::kNone), kInvalidFileHandle);
  EXPECT_EQ(GetLastOsError(), kErrorAccessDenied);
  EXPECT_EQ(Create(dir.file("sub")), kInvalidFileHandle);
  EXPECT_EQ(GetLastOsError(), kErrorAccessDenied);
}

// Two errors are kept apart: a last component that is missing gives file not found, while a
// missing directory before it gives path not found. An empty name counts as the second kind.
TEST(FileOpen, MissingFileAndMissingPath) {
  TempDir dir;
  EXPECT_EQ(Open(dir.file("none.dat"), FileShare::kNone), kInvalidFileHandle);
  EXPECT_EQ(GetLastOsError(), kErrorFileNotFound);
  EXPECT_EQ(Open(dir.file("nodir/none.dat"), FileShare::kNone), kInvalidFileHandle);
  EXPECT_EQ(GetLastOsError(), kErrorPathNotFound);
  EXPECT_EQ(Create(dir.file("nodir/new.dat")), kInvalidFileHandle);
  EXPECT_EQ(GetLastOsError(), kErrorPathNotFound);
  EXPECT_EQ(Open("", FileShare::kNone), kInvalidFileHandle);
  EXPECT_EQ(GetLastOsError(), kErrorPathNotFound);
}

TEST(FileOpen, FifoIsRefusedWithoutHanging) {
  TempDir dir;
  const std::string path = dir.file("pipe");
  // Opening a FIFO for reading normally blocks until a writer turns up, and here none ever does. A
  // plain open would hang the whole run, so finishing at all is part of the test.
  ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
  EXPECT_EQ(Open(path, FileShare::kReadWrite, FileAccess::kRead), kInvalidFileHandle);
  EXPECT_EQ(GetLastOsError(), kErrorAccessDenied);
}

// ---------------------------------------------------------------------------
// Names

TEST(FileNames, OpenFindsAnExistingFileInAnyLetterCase) {
  TempDir dir;
  ASSERT_TRUE(CreateDirectory(dir.file("Data")));
  const std::string real = dir.file("Data/Claim.DAT");
  WriteWholeFile(real, "claims");
  // Folding has to work for the directory part as well as for the file name, and the last spelling
  // also uses a backslash as separator.
  for (const char* name :
       {"Data/Claim.DAT", "data/claim.dat", "DATA/CLAIM.dat", "dAtA\\cLaIm.DaT"}) {
    SCOPED_TRACE(name);
    Handle h(Open(dir.file(name), FileShare::kReadWrite, FileAccess::kRead));
    ASSERT_TRUE(h.valid());
    std::string onDisk;
    ASSERT_TRUE(GetHandlePath(h.get(), &onDisk));
    // The handle reports the spelling on disk and not the one it was opened with.
    EXPECT_EQ(onDisk, real);
    char buffer[16] = {};
    std::size_t got = 0;
    // Sixteen bytes are asked of a file of six: the short read is a success, and got says how much
    // arrived.
    ASSERT_TRUE(ReadFile(h.get(), buffer, sizeof(buffer), &got));
    EXPECT_EQ(std::string(buffer, got), "claims");
  }
}

// The path on disk of a name in any letter case, and the exact look-up that
// takes no other spelling.
TEST(FileNames, PathOnDiskAndTheExactLookUp) {
  TempDir dir;
  ASSERT_TRUE(CreateDirectory(dir.file("Data")));
  const std::string real = dir.file("Data/Claim.DAT");
  WriteWholeFile(real, "claims");
  for (const char* name : {"Data/Claim.DAT", "data/claim.dat", "DATA/CLAIM.dat", "dAtA\\cLaIm.DaT"}) {
    SCOPED_TRACE(name);
    std::string onDisk;
    ASSERT_TRUE(GetPathOnDisk(dir.file(name), &onDisk));
    EXPECT_EQ(onDisk, real);
    // The exact look-up accepts the first spelling in the list and none of the other three,
    // although all four lead to the same file above.
    EXPECT_EQ(ExistsAsSpelled(dir.file(name)), std::string(name) == "Data/Claim.DAT");
  }
  // The marker text shows that a failed look-up leaves the caller's string as it was.
  std::string onDisk = "unchanged";
  EXPECT_FALSE(GetPathOnDisk(dir.file("Data/Missing.DAT"), &onDisk));
  EXPECT_EQ(GetLastOsError(), kErrorFileNotFound);
  EXPECT_EQ(onDisk, "unchanged");
  EXPECT_FALSE(GetPathOnDisk(dir.file("Nowhere/Claim.DAT"), &onDisk));
  EXPECT_EQ(GetLastOsError(), kErrorPathNotFound);
  EXPECT_FALSE(ExistsAsSpelled(dir.file("Data/Missing.DAT")));
  EXPECT_FALSE(ExistsAsSpelled(std::string("Data/Claim") + '\0' + ".DAT"));
}

// One rule for every comparison of names: ASCII letters fold, nothing else
// does, and the order is a total one (the registry keeps a sorted list).
TEST(FileNames, OneFoldingRuleForLookupAndComparison) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // "[" and "{" differ by 0x20, as do "@" and the backquote, just like a capital and its small
  // letter. They sit directly beside the letter ranges, so folding that flips this bit without
  // checking the range would be caught. The accented pairs catch folding by the rules of a code
  // page.
  const Case cases[] = {
      {"claim.dat", "CLAIM.DAT", true},   {"a\\b", "A\\B", true},
      {"\xE9t\xE9", "\xC9T\xC9", false}, {"\xC9t\xC9", "\xC9T\xC9", true},
      {"a", "ab", false},                 {"[", "{", false},
      {"@", "`", false},                  {"\xFF", "\x9F", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(SameFileName(c.a, c.b), c.same);
    const int ab = CompareFileNames(c.a, c.b);
    const int ba = CompareFileNames(c.b, c.a);
    // Look-up and ordering have to agree: a comparison gives 0 exactly for names that count as the
    // same. Swapping the arguments has to turn the sign round, or a sorted list could not be
    // searched.
    EXPECT_EQ(ab == 0, c.same);
    EXPECT_EQ(ab < 0, ba > 0);
  }

  // On disk the same rule: an accented name in another case is another file.
  TempDir dir;
  WriteWholeFile(dir.file("\xC9T\xC9.dat"), "upper");
  EXPECT_EQ(Open(dir.file("\xE9t\xE9.dat"), FileShare::kReadWrite), kInvalidFileHandle);
  EXPECT_EQ(GetLastOsError(), kErrorFileNotFound);
  // Here just the ASCII letters differ from the name on disk, the accented bytes being equal, so
  // this spelling does find the file.
  Handle h(Open(dir.file("\xC9t\xC9.DAT"), FileShare::kReadWrite));
  EXPECT_TRUE(h.valid());
}

TEST(FileNames, CreateKeepsTheGivenNameAndReusesAnExistingOne) {
  TempDir dir;
  {
    // The handle is exclusive, so the inner block closes it before the same file is created again.
    Handle h(Create(dir.file("MixedCase.Dat")));
    ASSERT_TRUE(h.valid());
  }
  std::vector<FindData> found;
  ASSERT_TRUE(FindFiles(dir.file("*"), &found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "MixedCase.Dat");
  // Creating under another letter case empties the same file, no second one.
  WriteWholeFile(dir.file("MixedCase.Dat"), "old");
  {
    Handle h(Create(dir.file("MIXEDCASE.DAT")));
    ASSERT_TRUE(h.valid());
  }
  ASSERT_TRUE(FindFiles(dir.file("*"), &found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "MixedCase.Dat");
  // Size 0 shows that the other spelling really emptied the existing file. One entry under its
  // first name shows that no second file was made and nothing was renamed.
  EXPECT_EQ(found[0].size, 0);
}

TEST(FileNames, LimitsAreRefusedNotCut) {
  TempDir dir;
  // A name cut at the limit would name this file.
  std::string base = dir.path() + "/";
  // Fills the path with "a" up to exactly kMaxPathLength characters, the longest that is accepted.
  // Adding "b" then makes a path one character too long whose first kMaxPathLength characters name
  // the file just written.
  std::string cut = base + std::string(kMaxPathLength - base.size(), 'a');
  ASSERT_EQ(cut.size(), kMaxPathLength);
  WriteWholeFile(cut, "keep");
  std::string longer = cut + "b";
  EXPECT_EQ(Create(longer), kInvalidFileHandle);
  EXPECT_EQ(GetLastOsError(), kErrorFilenameExcedRange);
  // Delete is tried as well, since there a shortened name would destroy the wrong file.
  EXPECT_FALSE(DeleteFile(longer));
  EXPECT_EQ(GetLastOsError(), kErrorFilenameExcedRange);
  EXPECT_EQ(ReadWholeFile(cut), "keep");
  Handle atLimit(Open(cut, FileShare::kNone));
  EXPECT_TRUE(atLimit.valid());

  // A NUL would cut the name as well.
  std::string withNul = dir.file("a.dat");
  // The NUL is appended as a single character, because a string built from a literal would end
  // there and the test would pass an ordinary name.
  withNul += '\0';
  withNul += "tail";
  WriteWholeFile(dir.file("a.dat"), "keep");
  EXPECT_EQ(Create(withNul), kInvalidFileHandle);
  EXPECT_EQ(GetLastOsError(), kErrorInvalidName);
  EXPECT_EQ(ReadWholeFile(dir.file("a.dat")), "keep");
}

TEST(FileNames, MaskMatching) {
  struct Case {
    const char* name;
    const char* mask;
    bool matches;
  };
  // Some rows are less obvious than they look. "*.*" and "claim.*" also match a name without a
  // dot, as on Windows. "?" stands for one character, so "c?im.dat" cannot cover the two letters
  // "la". An empty mask does not match "claim.dat". The long run of "a" against many stars never
  // matches, and a matcher that tried every way to split it would take far too long.
  const Case cases[] = {
      {"claim.dat", "*.dat", true},
      {"CLAIM.DAT", "*.dat", true},
      {"claim.idx", "*.dat", false},
      {"claim.dat", "*", true},
      {"claim", "*.*", true},
      {"claim.dat", "*.*", true},
      {"claim", "claim.*", true},
      {"claim.dat", "c?aim.d*", true},
      {"claim.dat", "c?im.dat", false},
      {"claim.dat", "claim.dat", true},
      {"claim.dat", "CLAIM.DAT", true},
      {"claim.dat", "", false},
      {"", "*", true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*a*a*a*b", false},
      {"a.b.c", "*.c", true},
      {"abc", "a*c*", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesFileMask(c.name, c.mask), c.matches) << c.name << " ~ " << c.mask;
  }
}

TEST(FileNames, FindFilesListsAndDescribes) {
  TempDir dir;
  WriteWholeFile(dir.file("b.dat"), "12345");
  WriteWholeFile(dir.file("A.DAT"), "");
  WriteWholeFile(dir.file("c.idx"), "");
  WriteWholeFile(dir.file(".hidden.dat"), "");
  ASSERT_TRUE(CreateDirectory(dir.file("d.dat")));
  std::vector<FindData> found;
  ASSERT_TRUE(FindFiles(dir.path() + "\\*.dat", &found));
  std::vector<std::string> names;
  for (const FindData& f : found) names.push_back(f.name);
  // The checks below index into this order, so it is part of the contract: sorted by name, with
  // the dot before the letters. The hidden file and the directory are listed like the others, and
  // "c.idx" does not fit the mask.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden.dat", "A.DAT", "b.dat", "d.dat"}));
  EXPECT_NE(found[0].attributes & kAttributeHidden, 0u);
  EXPECT_EQ(found[1].attributes, kAttributeNormal);
  EXPECT_EQ(found[2].size, 5);
  EXPECT_NE(found[3].attributes & kAttributeDirectory, 0u);

  // A directory that does not exist is an error, while a mask that fits nothing is a success with
  // an empty list. The list still holds the earlier results at this point, so the second call also
  // has to clear it.
  EXPECT_FALSE(FindFiles(dir.file("missing/*.dat"), &found));
  EXPECT_EQ(GetLastOsError(), kErrorPathNotFound);
  ASSERT_TRUE(FindFiles(dir.file("*.none"), &found));
  EXPECT_TRUE(found.empty());
}

// ---------------------------------------------------------------------------
// Reading, writing, positions

TEST(FileIo, EachHandleKeepsItsOwnPosition) {
  TempDir dir;
  const std::string path = dir.file("t.dat");
  Handle a(Create(path, FileShare::kReadWrite));
  ASSERT_TRUE(a.valid());
  // Works because the first handle was created with sharing. Both refer to the same file, and each
  // has to move its pointer alone.
  Handle b(Open(path, FileShare::kReadWrite));
  ASSERT_TRUE(b.valid());
  std::size_t n = 0;
  ASSERT_TRUE(WriteFile(a.get(), "0123456789", 10, &n));
  EXPECT_EQ(n, 10u);
  char buffer[8] = {};
  // The second handle reads from 0 although the first has just moved to 10 by writing. Reading
  // then goes on from 4 and returns the six bytes left of the eight asked for.
  ASSERT_TRUE(ReadFile(b.get(), buffer, 4, &n));
  EXPECT_EQ(std::string(buffer, n), "0123");
  std::int64_t position = -1;
  ASSERT_TRUE(SetFilePointer(a.get(), 0, SeekOrigin::kCurrent, &position));
  EXPECT_EQ(position, 10);
  ASSERT_TRUE(ReadFile(b.get(), buffer, 8, &n));
  EXPECT_EQ(std::string(buffer, n), "456789");
  ASSERT_TRUE(ReadFile(b.get(), buffer, 8, &n));  // at the end: success, nothing
  EXPECT_EQ(n, 0u);

  // The end is at 10, so -3 leads to 7. Going back 8 from there would give -1, which is refused
  // and must leave the pointer at 7.
  ASSERT_TRUE(SetFilePointer(b.get(), -3, SeekOrigin::kEnd, &position));
  EXPECT_EQ(position, 7);
  EXPECT_FALSE(SetFilePointer(b.get(), -8, SeekOrigin::kCurrent, &position));
  EXPECT_EQ(GetLastOsError(), kErrorNegativeSeek);
  ASSERT_TRUE(SetFilePointer(b.get(), 0, SeekOrigin::kCurrent, &position));
  EXPECT_EQ(position, 7);  // unchanged by the failed seek
  // 7 + INT64_MAX does not fit a signed 64-bit number. The layer has to notice this before it
  // adds, and reports a bad parameter rather than a negative seek.
  EXPECT_FALSE(SetFilePointer(b.get(), INT64_MAX, SeekOrigin::kCurrent, &position));
  EXPECT_EQ(GetLastOsError(), kErrorInvalidParameter);

  ASSERT_TRUE(ReadFileAt(a.get(), 2, buffer, 3, &n));
  EXPECT_EQ(std::string(buffer, n), "234");
  // One byte at offset 20 makes the file 21 bytes long, and the other handle sees the new size at
  // once.
  ASSERT_TRUE(WriteFileAt(a.get(), 20, "z", 1, &n));
  std::int64_t size = 0;
  ASSERT_TRUE(GetFileSize(b.get(), &size));
  EXPECT_EQ(size, 21);
  ASSERT_TRUE(SetFilePointer(a.get(), 0, SeekOrigin::kCurrent, &position));
  EXPECT_EQ(position, 10);  // explicit offsets leave the pointer alone

  ASSERT_TRUE(SetFilePointer(a.get(), 5, SeekOrigin::kBegin, nullptr));
  // Cuts the file at the pointer, which the line before has put at 5, so of the ten digits "01234"
  // remain.
  ASSERT_TRUE(SetEndOfFile(a.get()));
  ASSERT_TRUE(GetFileSize(b.get(), &size));
  EXPECT_EQ(size, 5);
  ASSERT_TRUE(FlushFileBuffers(a.get()));
  EXPECT_EQ(ReadWholeFile(path), "01234");
}

// Each open and each forced flush is counted once, and reads, writes and
// size changes count nothing: the counts say what work paid for its files.
TEST(FileIo, OpensAndFlushesAreCountedOnceEach) {
  TempDir dir;
  // The counters run on and are not reset, so the test remembers where they stood and compares
  // differences. Another thread using the layer at the same time would upset it.
  const std::uint64_t opens = FileOpenCount();
  const std::uint64_t syncs = SyncCallCount();
  Handle a(Create(dir.file("counted.dat")));
  ASSERT_TRUE(a.valid());
  EXPECT_EQ(FileOpenCount(), opens + 1);
  std::size_t n = 0;
  ASSERT_TRUE(WriteFileAt(a.get(), 0, "abc", 3, &n));
  char buffer[4] = {};
  ASSERT_TRUE(ReadFileAt(a.get(), 0, buffer, 3, &n));
  ASSERT_TRUE(SetFilePointer(a.get(), 2, SeekOrigin::kBegin, nullptr));
  ASSERT_TRUE(SetEndOfFile(a.get()));
  EXPECT_EQ(SyncCallCount(), syncs);
  ASSERT_TRUE(FlushFileBuffers(a.get()));
  EXPECT_EQ(SyncCallCount(), syncs + 1);
  const std::uint64_t locks = LockCallCount();
  ASSERT_TRUE(LockFile(a.get(), 10, 1));
  EXPECT_FALSE(LockFile(a.get(), 10, 1));  // refused, and counted all the same
  EXPECT_EQ(LockCallCount(), locks + 2);
  // ReplaceFile refuses a target that somebody has open, so the handle has to go first.
  a.close();
  // A crash-safe replace flushes the new file and the directory.
  WriteWholeFile(dir.file("new.dat"), "new");
  ASSERT_TRUE(ReplaceFile(dir.file("new.dat"), dir.file("counted.dat")));
  // One flush was counted above, and the replace has to add at least two. The lower bound leaves
  // room for an implementation that flushes more often.
  EXPECT_GE(SyncCallCount(), syncs + 3);
  // The opens counted are those made through CreateFile. What the replace and the test helper do
  // for themselves does not add to them.
  EXPECT_EQ(FileOpenCount(), opens + 1);
}

TEST(FileIo, AClosedHandleIsRefusedAndNeverReachesALaterFile) {
  TempDir dir;
  Handle first(Create(dir.file("one.dat")));
  ASSERT_TRUE(first.valid());
  FileHandle stale = first.get();
  first.close();
  Handle second(Create(dir.file("two.dat")));
  ASSERT_TRUE(second.valid());
  // The new handle must not get the value of the one just closed. If values were handed out again
  // at once, a forgotten copy would quietly act on the second file.
  EXPECT_NE(second.get(), stale);
  std::size_t n = 0;
  EXPECT_FALSE(WriteFile(stale, "x", 1, &n));
  EXPECT_EQ(GetLastOsError(), kErrorInvalidHandle);
  EXPECT_FALSE(CloseHandle(stale));
  EXPECT_EQ(GetLastOsError(), kErrorInvalidHandle);
  EXPECT_FALSE(LockFile(stale, 0, 1));
  // Empty contents show that the write through the old handle did not land in the new file.
  EXPECT_EQ(ReadWholeFile(dir.file("two.dat")), "");
}

TEST(FileIo, FileTimesRoundTrip) {
  TempDir dir;
  Handle h(Create(dir.file("t.dat")));
  ASSERT_TRUE(h.valid());
  // Before 1970 and with a fraction of a second.
  const std::int64_t when = -315619200LL * 1000000000 + 500000000;  // 1960-01-01 00:00:00.5
  // Time before 1970 needs division that rounds down. The value here is -315619200 s and 500000000
  // ns; rounding towards zero would give -315619199 s and -500000000 ns, and a negative nanosecond
  // part is not valid for the OS.
  ASSERT_TRUE(SetFileTime(h.get(), when));
  std::int64_t back = 0;
  ASSERT_TRUE(GetFileTime(h.get(), &back));
  EXPECT_EQ(back, when);
  FindData data;
  // The same time has to come back through the path, asked for in another letter case, while the
  // name returned is the one on disk.
  ASSERT_TRUE(GetFileInfo(dir.file("T.DAT"), &data));
  EXPECT_EQ(data.last_write_ns, when);
  EXPECT_EQ(data.name, "t.dat");
}

// The split into seconds and nanoseconds must be exact for every value: a
// fraction close to a whole second or a count of seconds beyond 2^31 shows
// the smallest slip in the division.
TEST(FileIo, FileTimesRoundTripExactly) {
  constexpr std::int64_t kSecond = 1000000000;
  struct TimeCase {
    const char* what;
    std::int64_t ns;
  };
  // The values below zero are the hard ones. -1 has to be stored as -1 s and 999999999 ns, and
  // -100000000 s less 999999999 ns as -100000001 s and 1 ns. The largest value is still below
  // 2^63, so the arithmetic in the table does not overflow.
  const TimeCase kCases[] = {
      {"epoch", 0},
      {"one nanosecond", 1},
      {"last nanosecond of the first second", kSecond - 1},
      {"whole seconds", 1700000000 * kSecond},
      {"whole seconds past 2038", 2200000000 * kSecond},
      {"seconds and nanoseconds", 1700000000 * kSecond + 123456789},
      {"just before a whole second", 100000000 * kSecond + 999999999},
      {"just before a whole second, recent", 1700000000 * kSecond + 999999999},
      {"one nanosecond before 1970", -1},
      {"whole seconds before 1970", -86400 * kSecond},
      {"before 1970 with nanoseconds", -315619200 * kSecond + 1},
      {"before 1970 just before a whole second", -100000000 * kSecond - 999999999},
      {"far future", 9000000000 * kSecond + 999999999},
  };
  TempDir dir;
  Handle h(Create(dir.file("t.dat")));
  ASSERT_TRUE(h.valid());
  for (const TimeCase& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(SetFileTime(h.get(), c.ns));
    std::int64_t back = 0;
    ASSERT_TRUE(GetFileTime(h.get(), &back));
    EXPECT_EQ(back, c.ns);
    // Asks the OS directly. Setting and getting could share one mistake that cancels out, and this
    // second path would show it.
    struct stat st;
    ASSERT_EQ(::stat(dir.file("t.dat").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::int64_t>(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec, c.ns);
    EXPECT_GE(st.st_mtim.tv_nsec, 0);
    EXPECT_LT(st.st_mtim.tv_nsec, kSecond);
  }
}

// ---------------------------------------------------------------------------
// Byte-range locks

TEST(FileLocks, LockFileSemanticsOnOneHandle) {
  TempDir dir;
  Handle h(Create(dir.file("t.dat")));
  ASSERT_TRUE(h.valid());
  // The file is empty: a range does not have to lie within the contents. Ranges are given as
  // offset and length, so the last byte is offset + length - 1.
  ASSERT_TRUE(LockFile(h.get(), 100, 100));  // [100, 199], beyond the end
  // Overlap from the very same handle fails.
  EXPECT_FALSE(LockFile(h.get(), 150, 50));
  EXPECT_EQ(GetLastOsError(), kErrorLockViolation);
  EXPECT_FALSE(LockFile(h.get(), 100, 100));
  // [50, 100] shares a single byte with the held range, and the next request takes its very last
  // byte. Both test the edges, where an error of one would show.
  EXPECT_FALSE(LockFile(h.get(), 50, 51));
  EXPECT_FALSE(LockFile(h.get(), 199, 1));
  // Adjacent ranges are separate locks.
  EXPECT_TRUE(LockFile(h.get(), 200, 10));
  EXPECT_TRUE(LockFile(h.get(), 99, 1));
  // Unlock takes exactly a locked range.
  struct Bad {
    std::uint64_t offset, length;
  };
  // Part of a range, one byte too many, a shifted start and an offset never locked are all
  // refused. {99, 111} covers bytes 99 to 209, exactly the three ranges held side by side, and is
  // refused too: neighbours do not merge into one.
  for (Bad bad : {Bad{100, 50}, Bad{100, 101}, Bad{101, 99}, Bad{99, 111}, Bad{300, 1}}) {
    EXPECT_FALSE(UnlockFile(h.get(), bad.offset, bad.length));
    EXPECT_EQ(GetLastOsError(), kErrorNotLocked);
  }
  EXPECT_TRUE(UnlockFile(h.get(), 100, 100));
  // The second unlock finds nothing, so one call was enough to release the range.
  EXPECT_FALSE(UnlockFile(h.get(), 100, 100));
  EXPECT_TRUE(LockFile(h.get(), 120, 10));  // the freed middle is free again
  EXPECT_FALSE(LockFile(h.get(), 205, 1));  // the neighbour is still held
}

// A stretch releases this handle's ranges inside it with one call: what
// crosses an end refuses the whole call, another handle's ranges stay.
TEST(FileLocks, UnlockRangesWithinAStretch) {
  TempDir dir;
  const std::string path = dir.file("t.dat");
  Handle h(Create(path, FileShare::kReadWrite));
  Handle other(Open(path, FileShare::kReadWrite));
  ASSERT_TRUE(h.valid() && other.valid());
  // Four single bytes, 12 and 13 being neighbours. They stay separate ranges, which the checks
  // after the release rely on.
  for (std::uint64_t offset : {10, 12, 13, 20}) ASSERT_TRUE(LockFile(h.get(), offset, 1));
  ASSERT_TRUE(LockFile(h.get(), 30, 5));         // [30, 34]
  ASSERT_TRUE(LockFile(other.get(), 15, 2));     // [15, 16], another handle's
  struct Case {
    std::uint64_t offset, length;
    OsError error;
  };
  // The first two rows cut through [30, 34] from either side. The last two are refused before any
  // range is looked at: a length of 0, and a stretch reaching past the highest offset that can be
  // locked.
  const Case refused[] = {
      {31, 10, kErrorNotLocked},  // starts inside [30, 34]
      {25, 6, kErrorNotLocked},   // ends inside it
      {0, 0, kErrorInvalidParameter},
      {kMaxLockOffset, 2, kErrorInvalidParameter},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(UnlockFileRangesWithin(h.get(), c.offset, c.length)) << c.offset;
    EXPECT_EQ(GetLastOsError(), c.error) << c.offset;
  }
  // Nothing went: every range is still held.
  EXPECT_FALSE(LockFile(other.get(), 10, 1));
  EXPECT_FALSE(LockFile(other.get(), 34, 1));
  // A stretch with nothing in it is a success, unlike UnlockFile, which reports a range that is
  // not held.
  EXPECT_TRUE(UnlockFileRangesWithin(h.get(), 40, 10));  // none held there
  // [10, 20] holds 10, 12, 13, 20 of ours and [15, 16] of the other handle.
  ASSERT_TRUE(UnlockFileRangesWithin(h.get(), 10, 11));
  for (std::uint64_t offset : {10, 12, 13, 20}) {
    // Tried from both sides: the old owner no longer has the range, and the other handle can take
    // it, so the layer's records and the lock itself went together.
    EXPECT_FALSE(UnlockFile(h.get(), offset, 1)) << "released already: " << offset;
    EXPECT_TRUE(LockFile(other.get(), offset, 1)) << offset;
  }
  EXPECT_FALSE(LockFile(h.get(), 15, 1));  // the other handle's range stayed
  EXPECT_TRUE(UnlockFile(other.get(), 15, 2));
  EXPECT_FALSE(LockFile(other.get(), 30, 1));  // outside the stretch: still ours
  // Here the stretch and the range have the same ends, which counts as inside and not as crossing.
  EXPECT_TRUE(UnlockFileRangesWithin(h.get(), 30, 5));  // exactly one range
  EXPECT_TRUE(LockFile(other.get(), 30, 5));
}

// One range taken over a handle's own ranges, and given back but for
// single bytes: what is refused changes nothing, what is kept stays locked
// byte by byte, what is released is free to another handle.
TEST(FileLocks, LockOverOwnRangesAndUnlockKeepingBytes) {
  TempDir dir;
  const std::string path = dir.file("t.dat");
  Handle h(Create(path, FileShare::kReadWrite));
  Handle other(Open(path, FileShare::kReadWrite));
  ASSERT_TRUE(h.valid() && other.valid());
  for (std::uint64_t offset : {10, 12, 13, 20}) ASSERT_TRUE(LockFile(h.get(), offset, 1));
  ASSERT_TRUE(LockFile(h.get(), 30, 5));      // [30, 34]
  ASSERT_TRUE(LockFile(other.get(), 50, 2));  // [50, 51], another handle's
  struct Case {
    std::uint64_t offset, length;
    OsError error;
  };
  // Two kinds of conflict get different errors. Cutting one of the handle's own ranges is "not
  // locked", and touching a range of another handle is a lock violation. {40, 11} ends at byte 50,
  // the first one the other handle holds.
  const Case refused[] = {
      {31, 10, kErrorNotLocked},       // starts inside [30, 34]
      {25, 6, kErrorNotLocked},        // ends inside it
      {40, 11, kErrorLockViolation},   // reaches the other handle's range
      {51, 5, kErrorLockViolation},    // starts inside it
      {0, 0, kErrorInvalidParameter},
      {kMaxLockOffset, 2, kErrorInvalidParameter},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(LockFileOver(h.get(), c.offset, c.length)) << c.offset;
    EXPECT_EQ(GetLastOsError(), c.error) << c.offset;
  }
  // Nothing changed: our single ranges are still ranges of their own.
  EXPECT_TRUE(UnlockFile(h.get(), 20, 1));
  EXPECT_TRUE(LockFile(h.get(), 20, 1));
  EXPECT_TRUE(LockFile(other.get(), 40, 1));
  EXPECT_TRUE(UnlockFile(other.get(), 40, 1));

  // [5, 36] folds in 10, 12, 13, 20 and [30, 34].
  ASSERT_TRUE(LockFileOver(h.get(), 5, 32));
  EXPECT_FALSE(UnlockFile(h.get(), 12, 1));  // no range of its own any more
  EXPECT_FALSE(LockFile(h.get(), 11, 1));
  EXPECT_FALSE(LockFile(other.get(), 36, 1));
  EXPECT_FALSE(LockFile(other.get(), 5, 1));
  EXPECT_TRUE(LockFile(other.get(), 37, 1));
  EXPECT_TRUE(LockFile(other.get(), 4, 1));

  // The bytes to keep have to rise strictly and lie inside the range. Each of the three lists
  // breaks this in another way: wrong order, a byte below the start, and the same byte twice.
  const std::vector<std::uint64_t> outOfOrder = {12, 11};
  const std::vector<std::uint64_t> outside = {4, 12};
  const std::vector<std::uint64_t> twice = {12, 12};
  for (const auto* keep : {&outOfOrder, &outside, &twice}) {
    EXPECT_FALSE(UnlockFileKeeping(h.get(), 5, 32, *keep));
    EXPECT_EQ(GetLastOsError(), kErrorInvalidParameter);
  }
  // A length of 31 ends at 35 instead of 36. As with UnlockFile, the range has to be given
  // exactly.
  EXPECT_FALSE(UnlockFileKeeping(h.get(), 5, 31, {}));  // not the range held
  EXPECT_EQ(GetLastOsError(), kErrorNotLocked);
  EXPECT_FALSE(UnlockFileKeeping(other.get(), 5, 32, {}));
  EXPECT_EQ(GetLastOsError(), kErrorNotLocked);

  // Kept: both ends and two neighbours; each stays a range of its own.
  ASSERT_TRUE(UnlockFileKeeping(h.get(), 5, 32, {5, 20, 21, 36}));
  for (std::uint64_t offset : {5, 20, 21, 36}) {
    EXPECT_FALSE(LockFile(other.get(), offset, 1)) << offset;
  }
  // A sample of what was freed: next to the kept bytes, between them, and where old ranges used to
  // be. The bytes that were locked separately before the merge do not come back by themselves.
  for (std::uint64_t offset : {6, 10, 19, 22, 30, 35}) {
    EXPECT_TRUE(LockFile(other.get(), offset, 1)) << offset;
  }
  for (std::uint64_t offset : {5, 20, 21, 36}) EXPECT_TRUE(UnlockFile(h.get(), offset, 1)) << offset;
  // Both kept neighbours have been released by now, so another handle can take them as one range.
  EXPECT_TRUE(LockFile(other.get(), 20, 2));

  // Nothing kept: the whole range goes.
  ASSERT_TRUE(LockFileOver(h.get(), 100, 10));
  // An empty list makes this a plain unlock, and the other handle then gets the full length.
  ASSERT_TRUE(UnlockFileKeeping(h.get(), 100, 10, {}));
  EXPECT_TRUE(LockFile(other.get(), 100, 10));
}

TEST(FileLocks, RangesUpToTheTopOffset) {
  TempDir dir;
  Handle a(Create(dir.file("t.dat"), FileShare::kReadWrite));
  Handle b(Open(dir.file("t.dat"), FileShare::kReadWrite));
  ASSERT_TRUE(a.valid() && b.valid());
  ASSERT_TRUE(LockFile(a.get(), kMaxLockOffset, 1));  // 2^63-2
  EXPECT_FALSE(LockFile(b.get(), kMaxLockOffset, 1));
  EXPECT_EQ(GetLastOsError(), kErrorLockViolation);
  // Ends at kMaxLockOffset - 1, directly below the byte the first handle holds, so the two ranges
  // touch without overlapping.
  ASSERT_TRUE(LockFile(b.get(), kMaxLockOffset - 65535, 65535));  // the lock-file guard region
  EXPECT_FALSE(LockFile(a.get(), kMaxLockOffset - 1, 1));
  // Nothing may reach the share byte, and a zero length is no range.
  struct Bad {
    std::uint64_t offset, length;
  };
  // In the last two rows offset + length is 2^64, which wraps to 0 in 64 bits. A check that
  // compared the sum with the limit would let them through, so the length has to be compared with
  // the room that is left.
  for (Bad bad : {Bad{kMaxLockOffset, 2}, Bad{kShareLockOffset, 1}, Bad{0, 0}, Bad{10, 0},
                  Bad{1, UINT64_MAX}, Bad{UINT64_MAX, 1}}) {
    EXPECT_FALSE(LockFile(a.get(), bad.offset, bad.length));
    EXPECT_EQ(GetLastOsError(), kErrorInvalidParameter);
  }
  // The locks did not disturb the share modes.
  EXPECT_EQ(Open(dir.file("t.dat"), FileShare::kNone), kInvalidFileHandle);
  EXPECT_EQ(GetLastOsError(), kErrorSharingViolation);
  Handle c(Open(dir.file("t.dat"), FileShare::kReadWrite));
  EXPECT_TRUE(c.valid());
}

TEST(FileLocks, OtherHandleAndReleaseOnClose) {
  TempDir dir;
  const std::string path = dir.file("t.dat");
  Handle a(Create(path, FileShare::kReadWrite));
  Handle b(Open(path, FileShare::kReadWrite));
  ASSERT_TRUE(a.valid() && b.valid());
  ASSERT_TRUE(LockFile(a.get(), 10, 10));
  EXPECT_FALSE(LockFile(b.get(), 15, 1));
  EXPECT_EQ(GetLastOsError(), kErrorLockViolation);
  // A range belongs to the handle that locked it. Another handle of the same process cannot
  // release it, even with the exact offset and length.
  EXPECT_FALSE(UnlockFile(b.get(), 10, 10));  // not b's lock
  EXPECT_EQ(GetLastOsError(), kErrorNotLocked);
  EXPECT_TRUE(LockFile(b.get(), 20, 10));
  // Closing releases the handle's ranges without an unlock, and the other handle can then lock the
  // very same bytes.
  a.close();
  EXPECT_TRUE(LockFile(b.get(), 10, 10));
}

// Another process, exec'd so that it inherits nothing of ours, against our
// locks; then ours against its lock, which goes when it is killed.
TEST(FileLocks, BetweenProcessesAndReleasedWhenTheProcessDies) {
  using korvel::testing::HeldLockProbe;
  using korvel::testing::kProbeConflict;
  using korvel::testing::kProbeLocked;
  using korvel::testing::ProbeRequest;
  using korvel::testing::RunLockProbe;
  TempDir dir;
  const std::string path = dir.file("t.dat");
  WriteWholeFile(path, "");
  Handle h(Open(path, FileShare::kReadWrite));
  ASSERT_TRUE(h.valid());
  ASSERT_TRUE(LockFile(h.get(), 0, 8));
  // The last ten bytes that can be locked, so that the comparison between processes covers both
  // ends of the offsets.
  ASSERT_TRUE(LockFile(h.get(), kMaxLockOffset - 9, 10));
  struct Case {
    std::uint64_t offset, length;
    int expected;
  };
  // Bytes 0 to 7 and the top ten are held here. {4, 100} overlaps in 4 to 7, while {8, 1} and
  // {kMaxLockOffset - 10, 1} lie directly beside a held range and have to be granted.
  const Case cases[] = {
      {0, 1, kProbeConflict},
      {7, 1, kProbeConflict},
      {4, 100, kProbeConflict},
      {8, 1, kProbeLocked},
      {kMaxLockOffset, 1, kProbeConflict},
      {kMaxLockOffset - 10, 1, kProbeLocked},
      {1000, 100, kProbeLocked},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunLockProbe(ProbeRequest{path, c.offset, c.length}), c.expected)
        << "offset " << c.offset << " length " << c.length;
  }
  ASSERT_TRUE(UnlockFile(h.get(), 0, 8));
  EXPECT_EQ(RunLockProbe(ProbeRequest{path, 0, 8}), kProbeLocked);

  HeldLockProbe holder(ProbeRequest{path, 1000, 100});
  ASSERT_TRUE(holder.Held());
  // The other process holds 1000 to 1099, so byte 1099 is its last one and 1100 and 999 are free
  // on either side.
  EXPECT_FALSE(LockFile(h.get(), 1099, 1));
  EXPECT_EQ(GetLastOsError(), kErrorLockViolation);
  EXPECT_TRUE(LockFile(h.get(), 1100, 1));  // adjacent
  EXPECT_TRUE(LockFile(h.get(), 999, 1));
  holder.Kill();
  // Succeeds once the death of the holder has released its range. 99 bytes end at 1098, well clear
  // of the bytes locked just above and below.
  EXPECT_TRUE(LockFile(h.get(), 1000, 99));
}

TEST(FileLocks, ChildSeesTheParentsLocksAndTheirRelease) {
  TempDir dir;
  const std::string path = dir.file("t.dat");
  WriteWholeFile(path, "");
  Handle h(Open(path, FileShare::kReadWrite));
  ASSERT_TRUE(h.valid());
  ASSERT_TRUE(LockFile(h.get(), 0, 8));
  // The child asks the OS itself (its copy of our in-process list would
  // answer for us otherwise). Exit code: bytes 4 and 8 locked, as 2 bits.
  auto probe = [&](Child&) {
    return (OsSeesLock(path, 4) ? 1 : 0) | (OsSeesLock(path, 8) ? 2 : 0);
  };
  {
    Child child(probe);
    // 1 is the bit for byte 4: it lies in the locked range 0 to 7, and byte 8 just behind it does
    // not.
    EXPECT_EQ(child.Wait(), 1);
  }
  ASSERT_TRUE(UnlockFile(h.get(), 0, 8));
  {
    Child child(probe);
    EXPECT_EQ(child.Wait(), 0);
  }
  ASSERT_TRUE(LockFile(h.get(), 8, 1));
  h.close();
  {
    Child child(probe);
    // The lock on byte 8 was never unlocked. Closing the handle alone has to make the OS forget
    // it, or this would give 2.
    EXPECT_EQ(child.Wait(), 0);
  }
}

// Random lock and unlock requests on three handles of one file against a
// list of (range, owner); afterwards a child process checks every byte the
// OS sees locked against the same model.
TEST(FileLocks, RandomizedAgainstAModel) {
  TempDir dir;
  const std::string path = dir.file("t.dat");
  WriteWholeFile(path, "");
  // Both ends are included, so a single byte has start equal to end. The owner is an index into
  // handles.
  struct Range {
    std::uint64_t start, end;
    int owner;
  };
  constexpr int kHandles = 3;
  constexpr std::uint64_t kSpan = 48;
  // Two windows of 48 bytes, one starting at 0 and one ending exactly at kMaxLockOffset. Being
  // this small, they make random requests collide often.
  const std::uint64_t bases[2] = {0, kMaxLockOffset + 1 - kSpan};
  std::array<FileHandle, kHandles> handles{};
  for (FileHandle& handle : handles) {
    handle = Open(path, FileShare::kReadWrite);
    ASSERT_NE(handle, kInvalidFileHandle);
  }
  std::vector<Range> model;
  // Fixed seeds repeat the same requests in every run, so a step number from a failure leads back
  // to the same situation.
  std::mt19937_64 random(20240607);
  // The requests that take a range over a handle's own ones and give it
  // back keeping single bytes draw from a source of their own, so that the
  // other requests' sequence stays as it was.
  std::mt19937_64 wide(977);
  for (int step = 0; step < 3000; ++step) {
    const int who = static_cast<int>(random() % kHandles);
    const int action = static_cast<int>(random() % 11);
    // Taken about once in six steps. Handle and action have been drawn from the main source by
    // then, even though this branch ignores the action, so both sources stay independent.
    if (wide() % 6 == 0) {
      const std::uint64_t base = bases[wide() % 2];
      std::uint64_t start = base + wide() % kSpan;
      // Cuts the length at the end of the window: a start at its last byte leaves min(16, 1), so
      // the length can be nothing but 1.
      std::uint64_t length = 1 + wide() % std::min<std::uint64_t>(16, base + kSpan - start);
      const auto own = std::find_if(model.begin(), model.end(),
                                    [&](const Range& r) { return r.owner == who; });
      if (wide() % 2 == 0) {
        // The first range in the way decides: another handle's (33) or one
        // of ours crossing an end (158); ours wholly inside fold in.
        std::vector<Range> overlapping;
        for (const Range& r : model) {
          // Two ranges with included ends overlap when each starts no later than the other ends.
          // The same test comes back in the other branches.
          if (r.start <= start + length - 1 && start <= r.end) overlapping.push_back(r);
        }
        std::sort(overlapping.begin(), overlapping.end(),
                  [](const Range& a, const Range& b) { return a.start < b.start; });
        OsError error = 0;
        // Going upwards and stopping at the first obstacle decides which error is expected when
        // there are several. A range of our own crossing the start, followed by another handle's
        // range, has to give "not locked".
        for (const Range& r : overlapping) {
          if (r.owner != who) error = kErrorLockViolation;
          if (r.owner == who && (r.start < start || r.end > start + length - 1)) {
            error = kErrorNotLocked;
          }
          if (error != 0) break;
        }
        ASSERT_EQ(LockFileOver(handles[who], start, length), error == 0) << "step " << step;
        if (error != 0) {
          EXPECT_EQ(GetLastOsError(), error) << "step " << step;
        } else {
          // The model follows the merge: our ranges inside disappear and the new one takes their
          // place as a single entry.
          std::erase_if(model, [&](const Range& r) {
            return r.owner == who && start <= r.start && r.end <= start + length - 1;
          });
          model.push_back({start, start + length - 1, who});
        }
      } else {
        // Purely random numbers would seldom name a held range exactly, so three times out of four
        // one of this handle's ranges is used, if it has any.
        if (own != model.end() && wide() % 4 != 0) {
          start = own->start;
          length = own->end - own->start + 1;
        }
        std::vector<std::uint64_t> keep;
        // Keeps about one byte in three. Walking upwards yields a list that rises and stays inside
        // the range, so the layer has no reason to refuse the list itself.
        for (std::uint64_t byte = start; byte < start + length; ++byte) {
          if (wide() % 3 == 0) keep.push_back(byte);
        }
        const auto exact = std::find_if(model.begin(), model.end(), [&](const Range& r) {
          return r.owner == who && r.start == start && r.end == start + length - 1;
        });
        const bool expected = exact != model.end();
        ASSERT_EQ(UnlockFileKeeping(handles[who], start, length, keep), expected)
            << "step " << step;
        if (expected) {
          // The entry has to go before the kept bytes are added: push_back may move the vector's
          // storage, and the iterator would then point nowhere.
          model.erase(exact);
          for (const std::uint64_t byte : keep) model.push_back({byte, byte, who});
        } else {
          EXPECT_EQ(GetLastOsError(), kErrorNotLocked) << "step " << step;
        }
      }
      continue;
    }
    if (action == 10) {  // every range of one handle inside a stretch, at once
      const std::uint64_t base = bases[random() % 2];
      const std::uint64_t start = base + random() % kSpan;
      const std::uint64_t length = 1 + random() % std::min<std::uint64_t>(16, base + kSpan - start);
      const std::uint64_t end = start + length - 1;
      // One range of this handle sticking out at either end refuses the whole call. Ranges of the
      // other handles play no part here, even if they cross an end.
      const bool crosses = std::any_of(model.begin(), model.end(), [&](const Range& r) {
        return r.owner == who && r.start <= end && start <= r.end &&
               (r.start < start || r.end > end);
      });
      ASSERT_EQ(UnlockFileRangesWithin(handles[who], start, length), !crosses) << "step " << step;
      if (crosses) {
        EXPECT_EQ(GetLastOsError(), kErrorNotLocked);
      } else {
        std::erase_if(model, [&](const Range& r) {
          return r.owner == who && start <= r.start && r.end <= end;
        });
      }
      continue;
    }
    if (action == 0) {  // close and reopen: its locks go
      ASSERT_TRUE(CloseHandle(handles[who]));
      handles[who] = Open(path, FileShare::kReadWrite);
      ASSERT_NE(handles[who], kInvalidFileHandle);
      // Closing drops every range of this handle, and the model does the same. The new handle
      // starts with none.
      std::erase_if(model, [&](const Range& r) { return r.owner == who; });
      continue;
    }
    std::uint64_t base = bases[random() % 2];
    std::uint64_t start = base + random() % kSpan;
    std::uint64_t length = 1 + random() % 6;
    // Shortens a request that would leave the window, so that the final look at the window's bytes
    // covers every lock that can exist.
    if (start + length - 1 > base + kSpan - 1) length = base + kSpan - start;
    if (action <= 2 && !model.empty()) {  // often unlock something that is locked
      // Any entry of the model may be picked, also one of another handle. Such a request names a
      // held range exactly and still has to be refused.
      const Range& r = model[random() % model.size()];
      start = r.start;
      length = r.end - r.start + 1;
    }
    const std::uint64_t end = start + length - 1;
    // Actions 1 to 4 unlock and 5 to 9 lock. Unlocking asks for the same start, end and owner,
    // whereas a lock below fails on an overlap with any owner, this handle included.
    if (action <= 4) {
      auto it = std::find_if(model.begin(), model.end(), [&](const Range& r) {
        return r.start == start && r.end == end && r.owner == who;
      });
      const bool expected = it != model.end();
      ASSERT_EQ(UnlockFile(handles[who], start, length), expected) << "step " << step;
      if (expected) {
        model.erase(it);
      } else {
        EXPECT_EQ(GetLastOsError(), kErrorNotLocked);
      }
    } else {
      const bool overlaps = std::any_of(model.begin(), model.end(), [&](const Range& r) {
        return r.start <= end && start <= r.end;
      });
      ASSERT_EQ(LockFile(handles[who], start, length), !overlaps) << "step " << step;
      if (!overlaps) {
        model.push_back({start, end, who});
      } else {
        EXPECT_EQ(GetLastOsError(), kErrorLockViolation);
      }
    }
  }

  // What the OS holds, byte by byte, must be exactly the model.
  for (std::uint64_t base : bases) {
    for (std::uint64_t i = 0; i < kSpan; ++i) {
      const std::uint64_t offset = base + i;
      const bool expected = std::any_of(model.begin(), model.end(), [&](const Range& r) {
        return r.start <= offset && offset <= r.end;
      });
      EXPECT_EQ(OsSeesLock(path, offset), expected) << "offset " << offset;
    }
  }
  for (FileHandle handle : handles) EXPECT_TRUE(CloseHandle(handle));
  EXPECT_FALSE(OsSeesLock(path, 0));
}

// Threads of one process racing for one range through their own handles:
// never two holders at once.
TEST(FileLocks, ThreadsExcludeEachOther) {
  TempDir dir;
  const std::string path = dir.file("t.dat");
  WriteWholeFile(path, "");
  constexpr int kThreads = 4;
  // Counters take the place of assertions inside the threads and are judged after the join.
  // holders is the number of threads inside the range at the moment.
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      FileHandle h = Open(path, FileShare::kReadWrite);
      if (h == kInvalidFileHandle) {
        // Adding 1000 sets a failed open, unlock or close apart from real overlaps, which add 1
        // each.
        overlaps.fetch_add(1000);
        return;
      }
      for (int i = 0; i < 2000; ++i) {
        // Each thread asks for a slightly different range over the same bytes.
        std::uint64_t offset = static_cast<std::uint64_t>(t);
        // Threads 0 to 3 ask for ten bytes from their own number, so all ranges contain bytes 3 to
        // 9 and any two exclude each other. A refusal is normal here, and the thread just tries
        // again in its next round.
        if (!LockFile(h, offset, 10)) continue;
        if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
        wins.fetch_add(1);
        // Has to come before the unlock. Afterwards the next winner could already be counting
        // itself while this thread was still included, and a proper hand-over would look like an
        // overlap.
        holders.fetch_sub(1);
        if (!UnlockFile(h, offset, 10)) overlaps.fetch_add(1000);
      }
      if (!CloseHandle(h)) overlaps.fetch_add(1000);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Guards against a run in which nobody ever got the lock, which would pass the overlap check
  // without testing anything.
  EXPECT_GT(wins.load(), 0);
  EXPECT_FALSE(OsSeesLock(path, 5));
}

// Threads reading and writing their own handles at once while others open
// and close handles all the time: every transfer reaches its own file, and
// a closed handle fails cleanly in a thread that still uses it.
TEST(FileThreadsTest, TransfersOnManyHandlesWhileOthersOpenAndClose) {
  TempDir dir;
  constexpr int kThreads = 6;
  std::atomic<int> faults{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string name = std::to_string(t);
      name.append(".dat");
      const std::string path = dir.file(name);
      FileHandle h = Create(path, FileShare::kReadWrite);
      if (h == kInvalidFileHandle) {
        faults.fetch_add(1);
        return;
      }
      for (int i = 0; i < 2000; ++i) {
        // Differs between threads and between rounds: thread 3 in round 7 writes 300007. A
        // transfer that reached another thread's file would therefore bring back the wrong number.
        std::uint32_t value = static_cast<std::uint32_t>(t * 100000 + i);
        std::uint32_t back = 0;
        std::size_t doneBytes = 0;
        // Cycles through 64 places of four bytes, offsets 0 to 252, so later rounds overwrite
        // earlier values and an old one would be noticed.
        const std::int64_t offset = (i % 64) * 4;
        if (!WriteFileAt(h, offset, &value, 4, &doneBytes) || doneBytes != 4 ||
            !ReadFileAt(h, offset, &back, 4, &doneBytes) || back != value) {
          faults.fetch_add(1);
        }
      }
      if (!CloseHandle(h)) faults.fetch_add(1);
    });
  }
  // Keeps opening and closing handles while the others transfer data, so the handle table changes
  // under them all the time. Byte 1 of "abcd" is 'b', which shows that each fresh handle reaches
  // its own file.
  std::thread churn([&] {
    const std::string path = dir.file("churn.dat");
    WriteWholeFile(path, "abcd");
    while (!done.load()) {
      FileHandle h = Open(path, FileShare::kReadWrite, FileAccess::kRead);
      char c = 0;
      std::size_t got = 0;
      if (h == kInvalidFileHandle || !ReadFileAt(h, 1, &c, 1, &got) || c != 'b' ||
          !CloseHandle(h)) {
        faults.fetch_add(1);
      }
      // The closed handle is refused, never mistaken for another file.
      if (ReadFileAt(h, 0, &c, 1, &got) || GetLastOsError() != kErrorInvalidHandle) {
        faults.fetch_add(1);
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
  // The flag is set after the workers have finished, so handles keep coming and going for as long
  // as any of them runs.
  done.store(true);
  churn.join();
  EXPECT_EQ(faults.load(), 0);
}

// ---------------------------------------------------------------------------
// Delete and rename

TEST(FileDelete, RefusesOpenReadOnlyAndDirectories) {
  TempDir dir;
  const std::string path = dir.file("t.dat");
  {
    Handle h(Create(path, FileShare::kReadWrite));
    ASSERT_TRUE(h.valid());
    // A handle that shares everything still prevents the delete: the layer needs the file to
    // itself. The next block expects the same when the handle belongs to another process.
    EXPECT_FALSE(DeleteFile(path));
    EXPECT_EQ(GetLastOsError(), kErrorSharingViolation);
  }
  {
    Child child([&](Child& self) {
      FileHandle h = Open(path, FileShare::kReadWrite, FileAccess::kRead);
      self.Report(h == kInvalidFileHandle ? 'x' : 'r');
      self.WaitForParent();
      return 0;
    });
    ASSERT_EQ(child.Receive(), 'r');
    EXPECT_FALSE(DeleteFile(path));
    EXPECT_EQ(GetLastOsError(), kErrorSharingViolation);
    child.Release();
    child.Wait();
  }
  ASSERT_TRUE(SetFileReadOnly(path, true));
  EXPECT_FALSE(DeleteFile(path));
  EXPECT_EQ(GetLastOsError(), kErrorAccessDenied);
  ASSERT_TRUE(SetFileReadOnly(path, false));
  // The delete finds the file under another letter case, and the attributes asked for under the
  // first spelling show that it is gone.
  EXPECT_TRUE(DeleteFile(dir.file("T.DAT")));
  EXPECT_EQ(GetFileAttributes(path), kInvalidAttributes);
  EXPECT_EQ(GetLastOsError(), kErrorFileNotFound);
  EXPECT_FALSE(DeleteFile(path));
  EXPECT_EQ(GetLastOsError(), kErrorFileNotFound);
  EXPECT_FALSE(DeleteFile(dir.file("none/t.dat")));
  EXPECT_EQ(GetLastOsError(), kErrorPathNotFound);

  ASSERT_TRUE(CreateDirectory(dir.file("sub")));
  EXPECT_FALSE(DeleteFile(dir.file("sub")));
  EXPECT_EQ(GetLastOsError(), kErrorAccessDenied);
}

TEST(FileMove, NeverReplaces) {
  TempDir dir;
  WriteWholeFile(dir.file("a.dat"), "A");
  WriteWholeFile(dir.file("b.dat"), "B");
  // The second spelling does not exist on disk as such. It has to be recognised as the existing
  // file all the same, or the move would leave two names that differ just in case.
  for (const char* target : {"b.dat", "B.DAT"}) {
    EXPECT_FALSE(MoveFile(dir.file("a.dat"), dir.file(target)));
    EXPECT_EQ(GetLastOsError(), kErrorAlreadyExists);
  }
  EXPECT_EQ(ReadWholeFile(dir.file("a.dat")), "A");
  EXPECT_EQ(ReadWholeFile(dir.file("b.dat")), "B");

  ASSERT_TRUE(MoveFile(dir.file("A.dat"), dir.file("c.dat")));
  EXPECT_EQ(ReadWholeFile(dir.file("c.dat")), "A");
  EXPECT_EQ(GetFileAttributes(dir.file("a.dat")), kInvalidAttributes);

  // A change of letter case only is a rename of the file itself.
  ASSERT_TRUE(MoveFile(dir.file("c.dat"), dir.file("C.Dat")));
  std::vector<FindData> found;
  ASSERT_TRUE(FindFiles(dir.file("c.*"), &found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "C.Dat");
  // Moving a file onto its own exact name does nothing and succeeds. It must not be refused
  // because the target exists.
  EXPECT_TRUE(MoveFile(dir.file("C.Dat"), dir.file("C.Dat")));

  // Directories move too, and never over another.
  ASSERT_TRUE(CreateDirectory(dir.file("d1")));
  ASSERT_TRUE(CreateDirectory(dir.file("d2")));
  // The target is spelled "D2" while "d2" is on disk, so directories follow the same rule for
  // letter case as files.
  EXPECT_FALSE(MoveFile(dir.file("d1"), dir.file("D2")));
  EXPECT_EQ(GetLastOsError(), kErrorAlreadyExists);
  EXPECT_TRUE(MoveFile(dir.file("d1"), dir.file("d3")));

  EXPECT_FALSE(MoveFile(dir.file("none.dat"), dir.file("x.dat")));
  EXPECT_EQ(GetLastOsError(), kErrorFileNotFound);
  // The missing directory belongs to the target here, and the error says so: path not found,
  // although the source exists.
  EXPECT_FALSE(MoveFile(dir.file("b.dat"), dir.file("none/x.dat")));
  EXPECT_EQ(GetLastOsError(), kErrorPathNotFound);
}

TEST(FileMove, AnOpenFileStaysWhereItIs) {
  TempDir dir;
  const std::string path = dir.file("a.dat");
  Handle h(Create(path, FileShare::kReadWrite));
  ASSERT_TRUE(h.valid());
  EXPECT_FALSE(MoveFile(path, dir.file("b.dat")));
  EXPECT_EQ(GetLastOsError(), kErrorSharingViolation);
  // Beyond the refusal, nothing may have been left under the new name.
  EXPECT_EQ(GetFileAttributes(dir.file("b.dat")), kInvalidAttributes);
}

TEST(FileMove, AcrossFileSystemsCopiesThenDeletes) {
  TempDir dir;
  // mkdtemp writes the name it chose over the X characters, so this has to be an array that can be
  // changed and not a pointer to a literal.
  char pattern[] = "/dev/shm/korvel-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
  std::string other = pattern;
  struct stat a;
  struct stat b;
  ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(other.c_str(), &b), 0);
  // On one and the same device a plain rename would do and the copy would never run, so there
  // would be nothing to test.
  if (a.st_dev == b.st_dev) {
    ::rmdir(other.c_str());
    GTEST_SKIP() << "one file system";
  }
  std::string content(300000, '\0');
  // Bytes that change from one to the next show a block copied to the wrong place or left out,
  // which a file of equal bytes would hide.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteWholeFile(dir.file("big.dat"), content);
  WriteWholeFile(other + "/taken.dat", "T");
  // Letter case is folded in the target directory as well, although it lies on another file
  // system, and the file there keeps its contents.
  EXPECT_FALSE(MoveFile(dir.file("big.dat"), other + "/TAKEN.dat"));
  EXPECT_EQ(GetLastOsError(), kErrorAlreadyExists);
  EXPECT_EQ(ReadWholeFile(other + "/taken.dat"), "T");

  EXPECT_TRUE(MoveFile(dir.file("big.dat"), other + "/moved.dat"));
  EXPECT_EQ(ReadWholeFile(other + "/moved.dat"), content);
  EXPECT_EQ(GetFileAttributes(dir.file("big.dat")), kInvalidAttributes);
  ::unlink((other + "/moved.dat").c_str());
  ::unlink((other + "/taken.dat").c_str());
  ::rmdir(other.c_str());
}

// ---------------------------------------------------------------------------
// Attributes and directories

// A case-only rename meets a file that another process created under the
// exact new name after the checks: that file is never replaced.
std::string raceFile;
// Called by the layer with the target of a rename. The comparison is exact, so a rename to any
// other name passes without a competitor.
void CreateCompetitor(const std::string& target) {
  if (target == raceFile) WriteWholeFile(target, "theirs");
}

TEST(FileMove, CaseOnlyRenameNeverReplacesAFileCreatedMeanwhile) {
  TempDir dir;
  WriteWholeFile(dir.file("claim.dat"), "mine");
  // Set before the hook is installed, because the hook compares against it.
  raceFile = dir.file("CLAIM.DAT");
  SetRenameHookForTesting(&CreateCompetitor);
  const bool moved = MoveFile(dir.file("claim.dat"), dir.file("CLAIM.DAT"));
  // Read at once, before the calls that follow can replace it. The hook is removed before the
  // first check, so a failure does not leave it active for later tests.
  const OsError error = GetLastOsError();
  SetRenameHookForTesting(nullptr);
  EXPECT_FALSE(moved);
  EXPECT_EQ(error, kErrorAlreadyExists);
  EXPECT_EQ(ReadWholeFile(dir.file("CLAIM.DAT")), "theirs");
  // Both files survive with their own contents, so the losing rename did no harm to either side.
  EXPECT_EQ(ReadWholeFile(dir.file("claim.dat")), "mine");
  // Without a competitor the case-only rename works.
  ASSERT_TRUE(DeleteFile(dir.file("CLAIM.DAT")));
  ASSERT_TRUE(MoveFile(dir.file("claim.dat"), dir.file("Claim.Dat")));
  std::vector<FindData> found;
  ASSERT_TRUE(FindFiles(dir.file("*"), &found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Claim.Dat");
}

// ---------------------------------------------------------------------------
// Crash-safe replace

TEST(FileReplace, NewContentsTakeTheNameAndTheOldFileGoes) {
  struct Case {
    const char* existing;  // on disk before, or null
    const char* target;    // the name given
    const char* result;    // the name on disk after
  };
  const Case cases[] = {
      {nullptr, "copy.dat", "copy.dat"},
      {"copy.dat", "copy.dat", "copy.dat"},
      {"Copy.Dat", "COPY.DAT", "Copy.Dat"},  // keeps its spelling
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    TempDir dir;
    if (c.existing != nullptr) WriteWholeFile(dir.file(c.existing), "old copy");
    WriteWholeFile(dir.file("new.tmp"), "new copy, longer");
    ASSERT_TRUE(ReplaceFile(dir.file("new.tmp"), dir.file(c.target)));
    std::vector<FindData> found;
    ASSERT_TRUE(FindFiles(dir.file("*"), &found));
    // A single entry means that the replacement's temporary name is gone and that no backup of the
    // old file was left beside it.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, c.result);
    EXPECT_EQ(ReadWholeFile(dir.file(c.result)), "new copy, longer");
  }
}

TEST(FileReplace, RefusalsLeaveBothFilesAsTheyWere) {
  TempDir dir;
  const std::string target = dir.file("copy.dat");
  const std::string replacement = dir.file("new.tmp");
  // Gives both files known contents, so that any change made by a refused call would show in the
  // comparisons below.
  auto reset = [&] {
    WriteWholeFile(target, "old");
    WriteWholeFile(replacement, "new");
  };
  reset();
  {
    // Each of the two files is held open in turn. A handle on the replacement stops the call just
    // as one on the target does.
    Handle open(Open(target, FileShare::kReadWrite, FileAccess::kRead));
    ASSERT_TRUE(open.valid());
    EXPECT_FALSE(ReplaceFile(replacement, target));
    EXPECT_EQ(GetLastOsError(), kErrorSharingViolation);
  }
  {
    Handle open(Open(replacement, FileShare::kReadWrite, FileAccess::kRead));
    ASSERT_TRUE(open.valid());
    EXPECT_FALSE(ReplaceFile(replacement, target));
    EXPECT_EQ(GetLastOsError(), kErrorSharingViolation);
  }
  EXPECT_EQ(ReadWholeFile(target), "old");
  EXPECT_EQ(ReadWholeFile(replacement), "new");

  EXPECT_FALSE(ReplaceFile(dir.file("missing.tmp"), target));
  EXPECT_EQ(GetLastOsError(), kErrorFileNotFound);
  EXPECT_FALSE(ReplaceFile(replacement, dir.file("nowhere/copy.dat")));
  EXPECT_EQ(GetLastOsError(), kErrorPathNotFound);
  // Replacing a file by itself is refused as a bad parameter. Without such a check, clearing the
  // way for the new file could destroy the only copy.
  EXPECT_FALSE(ReplaceFile(replacement, replacement));
  EXPECT_EQ(GetLastOsError(), kErrorInvalidParameter);
  ASSERT_TRUE(SetFileReadOnly(target, true));
  EXPECT_FALSE(ReplaceFile(replacement, target));
  EXPECT_EQ(GetLastOsError(), kErrorAccessDenied);
  ASSERT_TRUE(SetFileReadOnly(target, false));
  ASSERT_TRUE(CreateDirectory(dir.file("sub")));
  EXPECT_FALSE(ReplaceFile(replacement, dir.file("sub")));
  EXPECT_EQ(GetLastOsError(), kErrorAccessDenied);
  // Looked at after the whole series: neither the read-only target, nor the directory, nor the
  // missing names may have cost either file its contents.
  EXPECT_EQ(ReadWholeFile(target), "old");
  EXPECT_EQ(ReadWholeFile(replacement), "new");
}

// Readers that open the name while it is replaced over and over always find
// a whole file, the old or the new one: the name is never missing.
TEST(FileReplaceThreadsTest, TheNameIsNeverMissing) {
  TempDir dir;
  const std::string target = dir.file("copy.dat");
  WriteWholeFile(target, std::string(4096, 'a'));
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Uses the plain OS call and no share mode, so it sees exactly what is under the name at
      // that moment, without being kept out by the layer.
      int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        missing.fetch_add(1);
        continue;
      }
      char buffer[4096];
      ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
      ::close(fd);
      // Each version of the file is 4096 times one letter. A short read or a second letter in the
      // buffer would mean that the reader caught a file being written.
      if (got != 4096 || std::count(buffer, buffer + 4096, buffer[0]) != 4096) torn.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 200; ++i) {
    const std::string replacement = dir.file("new" + std::to_string(i) + ".tmp");
    // Letters run from 'b' to 'u' and start again after 20 rounds. Neighbouring versions differ,
    // and none uses the 'a' of the first file.
    WriteWholeFile(replacement, std::string(4096, static_cast<char>('b' + i % 20)));
    if (!ReplaceFile(replacement, target)) {
      // A reader holding the file briefly is no fault of the replace.
      EXPECT_EQ(GetLastOsError(), kErrorSharingViolation);
      // Removes the replacement that was not used, since the final check expects the target to be
      // the only file left.
      ASSERT_TRUE(DeleteFile(replacement));
    }
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // Without this, a reader that never got to run would count as proof.
  EXPECT_GT(reads.load(), 0);
  std::vector<FindData> found;
  ASSERT_TRUE(FindFiles(dir.file("*"), &found));
  EXPECT_EQ(found.size(), 1u);
}

TEST(FileAttributes, ReadOnlyAndDirectories) {
  TempDir dir;
  WriteWholeFile(dir.file("f.dat"), "");
  EXPECT_EQ(GetFileAttributes(dir.file("f.dat")), kAttributeNormal);
  ASSERT_TRUE(SetFileReadOnly(dir.file("F.dat"), true));
  // Compared for equality and not by bit: a read-only file reports that attribute alone, without
  // the one for a normal file.
  EXPECT_EQ(GetFileAttributes(dir.file("f.dat")), kAttributeReadOnly);
  ASSERT_TRUE(SetFileReadOnly(dir.file("f.dat"), false));
  EXPECT_EQ(GetFileAttributes(dir.file("f.dat")), kAttributeNormal);

  ASSERT_TRUE(CreateDirectory(dir.file("Sub")));
  EXPECT_NE(GetFileAttributes(dir.file("sub")) & kAttributeDirectory, 0u);
  EXPECT_FALSE(CreateDirectory(dir.file("SUB")));
  EXPECT_EQ(GetLastOsError(), kErrorAlreadyExists);
  EXPECT_FALSE(CreateDirectory(dir.file("none/sub")));
  EXPECT_EQ(GetLastOsError(), kErrorPathNotFound);
  WriteWholeFile(dir.file("Sub/x"), "");
  // A directory with something in it stays. Being refused for its contents has an error of its
  // own, different from the one below for a name that is not a directory.
  EXPECT_FALSE(RemoveDirectory(dir.file("sub")));
  EXPECT_EQ(GetLastOsError(), kErrorDirNotEmpty);
  EXPECT_FALSE(RemoveDirectory(dir.file("f.dat")));
  EXPECT_EQ(GetLastOsError(), kErrorDirectory);
  ::unlink(dir.file("Sub/x").c_str());
  // Succeeds once the file inside has been removed by the plain OS call, and the second attempt
  // then finds nothing.
  EXPECT_TRUE(RemoveDirectory(dir.file("sub")));
  EXPECT_FALSE(RemoveDirectory(dir.file("sub")));
  EXPECT_EQ(GetLastOsError(), kErrorFileNotFound);

  std::string onDisk;
  EXPECT_TRUE(ResolveExistingPath(dir.path() + "\\F.DAT", &onDisk));
  EXPECT_EQ(onDisk, dir.file("f.dat"));
  EXPECT_FALSE(GetCurrentDirectory().empty());
}

// ---------------------------------------------------------------------------
// Last error

TEST(LastError, IsKeptPerThread) {
  TempDir dir;
  const std::string missing = dir.file("missing.dat");
  // One character over the limit, so the two threads fail for different reasons. With a common
  // error variable both would read the same value.
  const std::string longName(kMaxPathLength + 1, 'x');
  // Each thread fails, waits until the other has failed too, then reads its
  // own error.
  std::atomic<int> failed{0};
  OsError seen[2] = {0, 0};
  // Each thread writes its own element of seen, and the main thread reads them after the joins, so
  // they need no lock.
  auto worker = [&](int index) {
    if (index == 0) {
      Open(missing, FileShare::kNone);
    } else {
      Open(longName, FileShare::kNone);
    }
    failed.fetch_add(1);
    while (failed.load() < 2) std::this_thread::yield();
    seen[index] = GetLastOsError();
  };
  // The main thread sets its own value first and finds it again at the end, after both workers
  // have failed with other errors.
  SetLastOsError(kErrorLockViolation);
  std::thread a(worker, 0);
  std::thread b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(seen[0], kErrorFileNotFound);
  EXPECT_EQ(seen[1], kErrorFilenameExcedRange);
  EXPECT_EQ(GetLastOsError(), kErrorLockViolation);
}

TEST(LastError, ErrnoMapping) {
  struct Case {
    int error_number;
    OsError expected;
  };
  // Several errno values share one answer, such as EDQUOT and ENOSPC for a full disk. Those
  // without an entry are not lost: the last three rows keep the number and mark it with
  // kErrnoFlag. ENOENT always maps to file not found, so telling a missing directory apart takes
  // more than this mapping.
  const Case cases[] = {
      {0, kErrorSuccess},
      {ENOENT, kErrorFileNotFound},
      {ENOTDIR, kErrorPathNotFound},
      {EMFILE, kErrorTooManyOpenFiles},
      {ENFILE, kErrorTooManyOpenFiles},
      {EACCES, kErrorAccessDenied},
      {EPERM, kErrorAccessDenied},
      {EROFS, kErrorAccessDenied},
      {EBADF, kErrorInvalidHandle},
      {ENOMEM, kErrorNotEnoughMemory},
      {EXDEV, kErrorNotSameDevice},
      {EEXIST, kErrorFileExists},
      {ENOSPC, kErrorDiskFull},
      {EDQUOT, kErrorDiskFull},
      {ENOTEMPTY, kErrorDirNotEmpty},
      {ENAMETOOLONG, kErrorFilenameExcedRange},
      {EINVAL, kErrorInvalidParameter},
      {EIO, kErrorIoDevice},
      {EISDIR, kErrorAccessDenied},
      {ENODEV, kErrorInvalidDrive},
      {ENXIO, kErrorInvalidDrive},
      {EBUSY, kErrorSharingViolation},
      {ETXTBSY, kErrorSharingViolation},
      {EAGAIN, kErrorLockViolation},
      {ENOSYS, kErrorNotSupported},
      {EOPNOTSUPP, kErrorNotSupported},
      {EOVERFLOW, kErrorInvalidParameter},
      {EFBIG, kErrorFileTooLarge},
      {ELOOP, kErrorCantResolveFilename},
      {EPIPE, kErrnoFlag | EPIPE},
      {ECONNRESET, kErrnoFlag | ECONNRESET},
      {4095, kErrnoFlag | 4095},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OsErrorFromErrno(c.error_number), c.expected) << c.error_number;
  }
  // Does two things in one call: it returns the mapped error and stores it as this thread's last
  // error.
  EXPECT_EQ(SetLastOsErrorFromErrno(ENOSPC), kErrorDiskFull);
  EXPECT_EQ(GetLastOsError(), kErrorDiskFull);
}

// ---------------------------------------------------------------------------
// Holding a file exclusively as a user that may only read it

// Rename and delete hold the file exclusively first. A process that may not
// write the file opens it read-only for that, and must still see another
// process's handle as a sharing violation, and go ahead when there is none.
TEST(FileShareModes, RenameAndDeleteAsAUserThatMayOnlyRead) {
  if (::getuid() != 0) GTEST_SKIP() << "needs to switch to another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // the other user may rename and delete
  const std::string path = dir.file("t.dat");
  const std::string moved = dir.file("moved.dat");
  WriteWholeFile(path, "data");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);  // owned by root: the other user may only read

  Child child([&](Child& self) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
    // Makes sure the test has its premise: opening for writing has to fail with EACCES. Otherwise
    // the rest would run with full rights and show nothing; code 101 reports that case.
    if (::open(path.c_str(), O_RDWR) >= 0 || errno != EACCES) return 101;
    self.Report('u');
    self.WaitForParent();  // the parent now has the file open
    int bits = 0;
    // Bits 1 and 2 stand for the two refusals while the parent has the file open, bits 4 and 8 for
    // the move and the delete that work afterwards. Together they make 15.
    if (!MoveFile(path, moved) && GetLastOsError() == kErrorSharingViolation) bits |= 1;
    if (!DeleteFile(path) && GetLastOsError() == kErrorSharingViolation) bits |= 2;
    self.Report('1');
    self.WaitForParent();  // and has closed it again
    if (MoveFile(path, moved)) bits |= 4;
    if (DeleteFile(moved)) bits |= 8;
    return bits;
  });
  ASSERT_EQ(child.Receive(), 'u');
  {
    // The end of this block closes the parent's handle, and the second release comes after it. The
    // child therefore tries again when the file is certainly free.
    Handle open(Open(path, FileShare::kReadWrite, FileAccess::kRead));
    ASSERT_TRUE(open.valid());
    child.Release();
    ASSERT_EQ(child.Receive(), '1');
  }
  child.Release();
  EXPECT_EQ(child.Wait(), 15);
  EXPECT_EQ(GetFileAttributes(path), kInvalidAttributes);
  EXPECT_EQ(GetFileAttributes(moved), kInvalidAttributes);
}

// ---------------------------------------------------------------------------
// Write failures

// Every write of the layer goes through the hook; a script of results says
// what each call does: a count to write (at most what was asked), 0 for
// "nothing written", or a negated errno. An empty script writes normally.
std::vector<std::int64_t> writeScript;
// Number of writes since the script was set, and so the index of the next step. It is left
// standing when the hook is removed.
std::size_t writeCalls = 0;

// Plays one step of the script per call and passes on to pwrite once the script is used up. With
// {3, 4} and ten bytes to write, the calls put down 3, then 4, then the remaining 3.
std::int64_t ScriptedWrite(int fd, const void* buffer, std::size_t count, std::int64_t offset) {
  const std::size_t call = writeCalls++;
  if (call >= writeScript.size()) return ::pwrite(fd, buffer, count, static_cast<off_t>(offset));
  const std::int64_t step = writeScript[call];
  if (step < 0) {
    errno = static_cast<int>(-step);
    return -1;
  }
  // A step may be larger than what is asked for, so the smaller of the two counts is written. The
  // bytes really go to the file, which lets tests compare its contents afterwards.
  const auto n = std::min<std::size_t>(count, static_cast<std::size_t>(step));
  return n == 0 ? 0 : ::pwrite(fd, buffer, n, static_cast<off_t>(offset));
}

// Installs a script for the length of a block. Script, counter and hook are shared by the whole
// program, so two of these must not be alive at once: the first to go would remove the hook for
// both.
class ScriptedWrites {
 public:
  explicit ScriptedWrites(std::vector<std::int64_t> script) {
    // Script and counter are ready before the hook goes in, so the first write already finds step
    // 0.
    writeScript = std::move(script);
    writeCalls = 0;
    SetWriteHookForTesting(&ScriptedWrite);
  }
  ~ScriptedWrites() {
    // The hook goes first, so no write can meet a script that is being cleared.
    SetWriteHookForTesting(nullptr);
    writeScript.clear();
  }
  ScriptedWrites(const ScriptedWrites&) = delete;
  ScriptedWrites& operator=(const ScriptedWrites&) = delete;
};

TEST(FileWriteFailures, EachFailureIsReportedWithWhatWasWritten) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> script;
    bool ok;
    std::size_t written;
    OsError error;
  };
  // Traced for the longest row: 2 bytes go in, the interruption is repeated, 5 more follow, and
  // then the device fails. That is 2 + 5 = 7 written and an error, so a partial write is reported
  // together with its count.
  const Case cases[] = {
      {"written at once", {}, true, 10, kErrorSuccess},
      {"short writes continue", {3, 4}, true, 10, kErrorSuccess},
      {"an interrupted write is repeated", {-EINTR, -EINTR}, true, 10, kErrorSuccess},
      {"disk full", {-ENOSPC}, false, 0, kErrorDiskFull},
      {"quota", {4, -EDQUOT}, false, 4, kErrorDiskFull},
      {"nothing written counts as a full disk", {6, 0}, false, 6, kErrorDiskFull},
      {"device error after a part", {2, -EINTR, 5, -EIO}, false, 7, kErrorIoDevice},
      {"too large", {-EFBIG}, false, 0, kErrorFileTooLarge},
      {"bad descriptor", {-EBADF}, false, 0, kErrorInvalidHandle},
  };
  const std::string data = "0123456789";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("w.dat");
    Handle h(Create(path));
    ASSERT_TRUE(h.valid());
    ASSERT_TRUE(SetFilePointer(h.get(), 2, SeekOrigin::kBegin, nullptr));
    // 99 is none of the expected counts, so a call that left the output alone would be noticed.
    std::size_t written = 99;
    {
      // The inner block puts normal writing back before the results are examined.
      ScriptedWrites writes(c.script);
      SetLastOsError(kErrorSuccess);
      EXPECT_EQ(WriteFile(h.get(), data.data(), data.size(), &written), c.ok);
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(GetLastOsError(), c.error);
    // The pointer moved past what reached the file, and that much is there.
    std::int64_t position = -1;
    ASSERT_TRUE(SetFilePointer(h.get(), 0, SeekOrigin::kCurrent, &position));
    // Starting from 2, a write that got 7 bytes down leaves the pointer at 9. A caller can go on
    // from there after a failure.
    EXPECT_EQ(position, 2 + static_cast<std::int64_t>(c.written));
    // Nothing written leaves the file empty: the gap is not filled in.
    const std::string expected =
        c.written == 0 ? std::string() : std::string(2, '\0') + data.substr(0, c.written);
    EXPECT_EQ(ReadWholeFile(path), expected);

    // The positional write reports the same and leaves the pointer alone.
    {
      // Building a new object starts the script from its first step again, so both kinds of write
      // meet the same failures.
      ScriptedWrites writes(c.script);
      written = 99;
      EXPECT_EQ(WriteFileAt(h.get(), 20, data.data(), data.size(), &written), c.ok);
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(GetLastOsError(), c.error);
    ASSERT_TRUE(SetFilePointer(h.get(), 0, SeekOrigin::kCurrent, &position));
    EXPECT_EQ(position, 2 + static_cast<std::int64_t>(c.written));
  }
}

// A real refusal of the OS, not a scripted one: a file size limit.
TEST(FileWriteFailures, TheOsRefusingAWriteBeyondTheSizeLimit) {
  TempDir dir;
  const std::string path = dir.file("limited.dat");
  // A size limit stays with the process and the hard limit cannot be raised again without
  // privilege, so it is set in a child and dies with it.
  Child child([&](Child&) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit, in bytes. By default the system would end the process with SIGXFSZ at
    // the first write beyond it; with the signal ignored the write fails with EFBIG instead.
    struct rlimit limit = {100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
    FileHandle h = Create(path);
    if (h == kInvalidFileHandle) return 101;
    const std::string data(150, 'x');
    std::size_t written = 0;
    int bits = 0;
    // The first 100 bytes go in; the rest is refused.
    if (!WriteFileAt(h, 0, data.data(), data.size(), &written) && written == 100 &&
        GetLastOsError() == kErrorFileTooLarge) {
      bits |= 1;
    }
    // Starts exactly at the limit, so not one byte fits and the count has to be 0.
    if (!WriteFileAt(h, 100, data.data(), 1, &written) && written == 0 &&
        GetLastOsError() == kErrorFileTooLarge) {
      bits |= 2;
    }
    // Bytes 50 to 99 lie below the limit. This shows that the earlier failures have not spoiled
    // the handle.
    if (WriteFileAt(h, 50, data.data(), 50, &written) && written == 50) bits |= 4;
    return CloseHandle(h) ? bits : 102;
  });
  EXPECT_EQ(child.Wait(), 7);
  EXPECT_EQ(ReadWholeFile(path), std::string(100, 'x'));
}

// Makes a directory that is certain to lie on another device than dir, or returns an empty string
// if there is none, in which case the test skips. The caller removes the directory, and has to
// empty it first because rmdir takes no other.
std::string TempOnAnotherFileSystem(const TempDir& dir) {
  char pattern[] = "/dev/shm/korvel-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return "";
  struct stat a;
  struct stat b;
  if (::stat(dir.path().c_str(), &a) != 0 || ::stat(pattern, &b) != 0 || a.st_dev == b.st_dev) {
    ::rmdir(pattern);
    return "";
  }
  return pattern;
}

std::string copyRaceTarget;
// The same trick as CreateCompetitor with a target of its own, so the two tests do not depend on
// each other's variable.
void CreateCopyCompetitor(const std::string& target) {
  if (target == copyRaceTarget) WriteWholeFile(target, "theirs");
}

// Moving across file systems copies: a failed copy leaves the original where
// it was and no partial copy behind, and a file that appears under the new
// name meanwhile is never overwritten.
TEST(FileMove, AFailedCopyAcrossFileSystemsLeavesTheOriginal) {
  TempDir dir;
  const std::string other = TempOnAnotherFileSystem(dir);
  if (other.empty()) GTEST_SKIP() << "no second file system";
  const std::string content(600000, 'c');
  const std::string from = dir.file("big.dat");
  const std::string to = other + "/moved.dat";
  WriteWholeFile(from, content);
  const struct {
    std::vector<std::int64_t> script;
    OsError error;
  } failures[] = {
      {{-ENOSPC}, kErrorDiskFull},
      {{256 * 1024, 100, 0}, kErrorDiskFull},
      {{-EIO}, kErrorIoDevice},
  };
  for (const auto& f : failures) {
    {
      ScriptedWrites writes(f.script);
      EXPECT_FALSE(MoveFile(from, to));
      // At least as many writes as the script has steps: the failure came from the script and not
      // from something that stopped the copy earlier.
      EXPECT_GE(writeCalls, f.script.size());
    }
    EXPECT_EQ(GetLastOsError(), f.error);
    EXPECT_EQ(ReadWholeFile(from), content);
    // The new name must not exist after a failed copy, or a caller could take the partial file for
    // the whole one.
    EXPECT_EQ(GetFileAttributes(to), kInvalidAttributes);
  }

  copyRaceTarget = to;
  SetRenameHookForTesting(&CreateCopyCompetitor);
  // The hook puts a file under the new name just before the copy would get it. The move has to
  // lose, and the original has to stay.
  EXPECT_FALSE(MoveFile(from, to));
  const OsError raced = GetLastOsError();
  SetRenameHookForTesting(nullptr);
  EXPECT_EQ(raced, kErrorAlreadyExists);
  EXPECT_EQ(ReadWholeFile(to), "theirs");
  EXPECT_EQ(ReadWholeFile(from), content);

  ::unlink(to.c_str());
  // With the competitor gone and the hook removed, the same move succeeds, so the refusals above
  // have left nothing in its way.
  EXPECT_TRUE(MoveFile(from, to));
  EXPECT_EQ(ReadWholeFile(to), content);
  ::unlink(to.c_str());
  ::rmdir(other.c_str());
}

}  // namespace
}  // namespace korvel::platform

// Creating with kCreateNew is how a name is reserved: it has to fail if the file exists in any
// spelling. The test stands outside the namespace, which is why it brings the names in itself.
TEST(FileCreate, CreateNewRefusesAnExistingNameInAnyLetterCase) {
  korvel::testing::TempDir dir;
  using namespace korvel::platform;
  const std::string path = dir.file("Reserved.tmp");
  FileHandle first =
      CreateFile(path, FileAccess::kReadWrite, FileShare::kReadWrite, FileDisposition::kCreateNew, 0);
  ASSERT_NE(first, kInvalidFileHandle);
  std::size_t written = 0;
  ASSERT_TRUE(WriteFile(first, "abc", 3, &written));
  // Closed before the second attempt, so the refusal comes from the name being there and not from
  // a share mode.
  ASSERT_TRUE(CloseHandle(first));
  for (const std::string& name : {path, dir.file("RESERVED.TMP")}) {
    EXPECT_EQ(CreateFile(name, FileAccess::kReadWrite, FileShare::kReadWrite,
                         FileDisposition::kCreateNew, 0),
              kInvalidFileHandle);
    // The error is "file exists", not the "already exists" that a move or a new directory reports
    // for a taken name.
    EXPECT_EQ(GetLastOsError(), kErrorFileExists);
  }
  EXPECT_EQ(korvel::testing::ReadWholeFile(path), "abc");  // never truncated
}
