/*
 * Offers Windows-style file calls on top of Linux ones, with failures reported through the last OS
 * error. A name is first prepared and resolved to its spelling on disk, ignoring letter case where
 * the exact one is absent. An open handle is a number that leads through a sharded table to a
 * shared OpenFile, which keeps the descriptor alive until the last call using it returns. Share
 * modes are locks on one reserved byte of the file, while byte-range locks are kept both in the OS
 * and in a per-inode list that must change together under the node's mutex.
 */
#include "platform/file.h"
#include "platform/file_counts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace korvel::platform {

namespace {

// ---------------------------------------------------------------------------
// Per-file state shared by every handle of this process on one file (one
// inode): the byte ranges locked through any of them. The OS cannot tell us
// that a handle is re-locking a range it already holds, so this list does.

struct LockedRange {
  std::uint64_t end;  // inclusive
  FileHandle owner;
};

// The ranges of all handles on the file lie here in one map, with the owner beside each. Because
// they do not overlap, a conflict search needs to look only at neighbours in the map. The mutex
// covers both the map and the OS calls that change the matching locks.
struct FileNode {
  std::mutex mutex;
  std::map<std::uint64_t, LockedRange> ranges;  // by start; never overlapping
};

using NodeKey = std::pair<dev_t, ino_t>;

// Keyed by device and inode, so two hard links or two spellings of a name lead to the same node.
// The table holds weak pointers only; the open files keep a node alive.
class NodeTable {
 public:
  std::shared_ptr<FileNode> Acquire(NodeKey key) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::weak_ptr<FileNode>& slot = nodes_[key];
    std::shared_ptr<FileNode> node = slot.lock();
    if (!node) {
      node = std::make_shared<FileNode>();
      slot = node;
    }
    return node;
  }

  // Drops the entry once no handle refers to the node any more.
  void Release(NodeKey key) {
    // The expiry is tested again under the table's mutex, because another thread may have acquired
    // a new node for the same key since the last handle went away. Such a live entry stays.
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = nodes_.find(key);
    if (it != nodes_.end() && it->second.expired()) nodes_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::map<NodeKey, std::weak_ptr<FileNode>> nodes_;
};

// Never destroyed: handles may still close from static destructors.
NodeTable& Nodes() {
  static NodeTable* table = new NodeTable;
  return *table;
}

// The state behind one handle. The position mutex guards only the file position; positional reads
// and writes do without it. The other fields are filled in before the handle is published and not
// changed afterwards.
struct OpenFile {
  FileHandle id = kInvalidFileHandle;
  int fd = -1;
  bool writable = false;
  // Opened read-only because the OS refused write access. The OS grants such
  // a descriptor only read locks, which two readers can hold at once: its
  // byte-range locks are refused, and its share lock is a read lock.
  bool weak_locks = false;
  NodeKey key{};
  std::shared_ptr<FileNode> node;
  std::string path;
  std::mutex position_mutex;
  std::int64_t position = 0;

  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Runs when the handle is closed and no call on it is still in flight.
  // Closing the descriptor releases its OS locks; the in-process list loses
  // the same ranges under the same lock, so no other handle sees one without
  // the other.
  ~OpenFile() {
    if (node) {
      std::lock_guard<std::mutex> guard(node->mutex);
      if (fd >= 0) ::close(fd);
      for (auto it = node->ranges.begin(); it != node->ranges.end();) {
        if (it->second.owner == id) {
          it = node->ranges.erase(it);
        } else {
          ++it;
        }
      }
    } else if (fd >= 0) {
      ::close(fd);
    }
    // The reference must go before Release, which drops the table entry only if the node has
    // expired. The lock guard above has already left its scope, so the mutex is not destroyed
    // while held.
    node.reset();
    Nodes().Release(key);
  }
};

// Handle id -> open file, split into shards by id so that transfers on
// different handles never queue on one lock: ids are handed out in order,
// so the files a process has open at once fall into different shards.
class HandleTable {
 public:
  // Ids count up and are not handed out twice, so a number kept after its handle was closed finds
  // nothing rather than somebody else's file.
  FileHandle NextId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }

  void Add(std::shared_ptr<OpenFile> file) {
    // Copied first, because the pointer is moved away in the call below.
    const FileHandle id = file->id;
    Shard& shard = ShardOf(id);
    std::lock_guard<std::mutex> guard(shard.mutex);
    shard.files.emplace(id, std::move(file));
  }

  // Returns a strong reference, so a handle closed by another thread in the meantime leaves this
  // caller with a working descriptor.
  std::shared_ptr<OpenFile> Find(FileHandle handle) {
    Shard& shard = ShardOf(handle);
    std::lock_guard<std::mutex> guard(shard.mutex);
    auto it = shard.files.find(handle);
    return it == shard.files.end() ? nullptr : it->second;
  }

  // Hands the reference out to the caller, so a destructor that closes the descriptor and takes
  // the node's mutex runs after the shard's lock has been dropped.
  std::shared_ptr<OpenFile> Remove(FileHandle handle) {
    Shard& shard = ShardOf(handle);
    std::lock_guard<std::mutex> guard(shard.mutex);
    auto it = shard.files.find(handle);
    if (it == shard.files.end()) return nullptr;
    std::shared_ptr<OpenFile> file = std::move(it->second);
    shard.files.erase(it);
    return file;
  }

 private:
  static constexpr std::size_t kShards = 64;
  // A cache line each, so that threads on different shards share nothing.
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<FileHandle, std::shared_ptr<OpenFile>> files;
  };

  Shard& ShardOf(FileHandle handle) {
    // Ids 1 to 64 fall into 64 different shards; 65 is the first to share one, with id 1.
    return shards_[static_cast<std::uint64_t>(handle) % kShards];
  }

  std::array<Shard, kShards> shards_;
  std::atomic<FileHandle> nextId_{1};
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;
  return *table;
}

std::shared_ptr<OpenFile> FindHandle(FileHandle handle) {
  std::shared_ptr<OpenFile> file = Handles().Find(handle);
  if (!file) SetLastOsError(kErrorInvalidHandle);
  return file;
}

// Returns false in every case, so a caller can record the error and leave in one statement.
bool Fail(OsError error) {
  SetLastOsError(error);
  return false;
}

// Takes errno as an argument; callers pass it on before another system call can change it.
bool FailErrno(int errorNumber) {
  SetLastOsErrorFromErrno(errorNumber);
  return false;
}

// Closes a descriptor on scope exit unless released.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Hands the descriptor to the caller, who must close it from then on. CreateFile uses this once
  // the open can no longer fail, and CopyThenDelete to see the result of close.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// ---------------------------------------------------------------------------
// Names

unsigned char FoldAscii(char c) {
  // Folds the letters a to z only. Bytes of accented characters or of UTF-8 sequences compare as
  // they are, whatever the process locale.
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 'a' && byte <= 'z') ? static_cast<unsigned char>(byte - 'a' + 'A') : byte;
}

// Checks the limits and turns the name into its on-disk spelling of
// separators. A NUL inside the name would silently cut it, so it is refused.
bool PreparePath(const std::string& path, std::string* out) {
  // The length is checked on the name as given, before any separator changes. The replacement
  // keeps the length: "data\a.db" becomes "data/a.db".
  if (path.find('\0') != std::string::npos) return Fail(kErrorInvalidName);
  if (path.size() > kMaxPathLength) return Fail(kErrorFilenameExcedRange);
  if (path.empty()) return Fail(kErrorPathNotFound);
  *out = path;
  std::replace(out->begin(), out->end(), '\\', '/');
  return true;
}

// An empty prefix stands for the current directory and must not gain a slash, which would make the
// name absolute.
std::string JoinPath(const std::string& prefix, const std::string& name) {
  if (prefix.empty()) return name;
  if (prefix.back() == '/') return prefix + name;
  return prefix + "/" + name;
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The entry of `directory` equal to `name` ignoring letter case; the first in
// byte order when there are several, so the choice is stable.
bool FindEntryIgnoringCase(const std::string& directory, const std::string& name,
                           std::string* match) {
  // A directory that cannot be opened counts as having no match, so the caller reports the name as
  // missing.
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string candidate = entry->d_name;
    if (candidate == "." || candidate == "..") continue;
    if (!SameFileName(candidate, name)) continue;
    // With both "Data.db" and "DATA.DB" present, "DATA.DB" is chosen, because "A" comes before "a"
    // in byte order.
    if (!found || candidate < *match) *match = candidate;
    found = true;
  }
  ::closedir(dir);
  return found;
}

// kMissingLast means that the directories were found and only the final name is absent, which is
// the one missing case where a file can be created. kMissingPath means an earlier component is
// absent or is not a directory.
enum class Lookup { kExists, kMissingLast, kMissingPath, kError };

// The two names differ only when the last component was found under another letter case, and
// MoveFile relies on that to rename "a.db" to "A.db". Neither is filled in for kMissingPath or
// kError.
struct Resolved {
  Lookup state = Lookup::kError;
  std::string path;      // as found on disk; for kMissingLast the name to create
  std::string as_given;  // directories as found, last component as given
  int error = 0;
};

// Tries the whole name as it stands first, so the usual case costs one call. Otherwise it walks
// the components: with "/srv/data/a.db" on disk, "/srv/Data/A.db" gives that path, and
// "/srv/data/A.db" as the name given.
Resolved Resolve(const std::string& path) {
  Resolved result;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    result.state = Lookup::kExists;
    result.path = path;
    result.as_given = path;
    return result;
  }
  // These two errors can come from a difference in letter case, so they lead on to the walk.
  // Others, such as denied access, are final.
  if (errno != ENOENT && errno != ENOTDIR) {
    result.error = errno;
    return result;
  }

  std::vector<std::string> parts;
  std::string prefix;
  std::size_t pos = 0;
  if (path[0] == '/') {
    prefix = "/";
    pos = 1;
  }
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    // Empty parts are dropped, so "a//b/" splits into "a" and "b".
    if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }

  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const bool last = i + 1 == parts.size();
    std::string candidate = JoinPath(prefix, part);
    struct stat entry;
    // Looks at the entry itself and not through a link, so a symbolic link with no target still
    // counts as existing here, though the stat above failed for it. The exact spelling wins over
    // any other letter case.
    if (::lstat(candidate.c_str(), &entry) == 0) {
      prefix = std::move(candidate);
      continue;
    }
    int error = errno;
    // The prefix found so far is a file, so nothing can lie below it.
    if (error == ENOTDIR) {
      result.state = Lookup::kMissingPath;
      return result;
    }
    if (error != ENOENT) {
      result.error = error;
      return result;
    }
    std::string match;
    if (part != "." && part != ".." && FindEntryIgnoringCase(prefix, part, &match)) {
      std::string found = JoinPath(prefix, match);
      if (last) result.as_given = candidate;
      prefix = std::move(found);
      continue;
    }
    if (last) {
      result.state = Lookup::kMissingLast;
      result.path = candidate;
      result.as_given = std::move(candidate);
    } else {
      result.state = Lookup::kMissingPath;
    }
    return result;
  }
  result.state = Lookup::kExists;
  result.path = prefix;
  // Still empty unless the last component matched under another case, so in the other cases both
  // names are the same.
  if (result.as_given.empty()) result.as_given = prefix;
  return result;
}

// Resolves a name that must exist; sets 2, 3 or the mapped error otherwise.
bool ResolveExisting(const std::string& path, Resolved* resolved) {
  std::string prepared;
  if (!PreparePath(path, &prepared)) return false;
  *resolved = Resolve(prepared);
  switch (resolved->state) {
    case Lookup::kExists:
      return true;
    case Lookup::kMissingLast:
      return Fail(kErrorFileNotFound);
    case Lookup::kMissingPath:
      return Fail(kErrorPathNotFound);
    case Lookup::kError:
      break;
  }
  return FailErrno(resolved->error);
}

// Nobody may have write permission: 0444 counts as read-only, 0464 does not, because the group can
// still write.
bool IsReadOnlyMode(mode_t mode) {
  return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// The name serves only for the hidden attribute, given to names with a leading dot. The normal
// attribute stands alone and is set only when no other applies.
std::uint32_t AttributesOf(const std::string& name, const struct stat& st) {
  std::uint32_t attributes = 0;
  if (S_ISDIR(st.st_mode)) {
    attributes |= kAttributeDirectory;
  } else if (!S_ISREG(st.st_mode)) {
    attributes |= kAttributeSystem;
  }
  if (IsReadOnlyMode(st.st_mode)) attributes |= kAttributeReadOnly;
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") {
    attributes |= kAttributeHidden;
  }
  if (attributes == 0) attributes = kAttributeNormal;
  return attributes;
}

std::int64_t NanosecondsOf(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct timespec TimespecOf(std::int64_t ns) {
  struct timespec ts;
  std::int64_t seconds = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  // Division truncates toward zero, but the nanoseconds of a timespec must lie between 0 and
  // 999999999. For -1 the parts 0 and -1 become -1 second and 999999999 nanoseconds.
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest);
  return ts;
}

// ---------------------------------------------------------------------------
// Locks

struct flock LockRecord(short type, std::uint64_t offset, std::uint64_t length) {
  // Offsets are absolute, independent of any file position. Callers pass a length of at least 1,
  // because the OS reads 0 as "without end".
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  lock.l_pid = 0;  // required by the OFD commands
  return lock;
}

bool IsLockConflict(int errorNumber) {
  // POSIX allows either value for a lock held by someone else, so both must be read as a conflict.
  return errorNumber == EAGAIN || errorNumber == EACCES;
}

// Takes the share byte: a read lock for a shared open, a write lock for an
// exclusive one. A descriptor without write access can only take a read
// lock; for an exclusive open it then also checks that nobody else holds the
// byte at all.
bool TakeShareLock(int fd, bool exclusive, bool weak) {
  // Shared opens hold read locks side by side, while an exclusive one needs the write lock and so
  // excludes them and is excluded by them. These locks belong to the open file description, so two
  // handles in the same process conflict just as two processes do. The call does not wait.
  struct flock lock = LockRecord((exclusive && !weak) ? F_WRLCK : F_RDLCK, kShareLockOffset, 1);
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    int error = errno;
    return IsLockConflict(error) ? Fail(kErrorSharingViolation) : FailErrno(error);
  }
  if (exclusive && weak) {
    // The query leaves out locks of this descriptor's own, so the read lock just taken does not
    // show up as a conflict.
    struct flock probe = LockRecord(F_WRLCK, kShareLockOffset, 1);
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return FailErrno(errno);
    if (probe.l_type != F_UNLCK) return Fail(kErrorSharingViolation);
  }
  return true;
}

// Opens a regular file and holds it exclusively, as Windows requires of a
// file being deleted or renamed: a file some handle has open is refused with
// a sharing violation rather than pulled away from under it.
bool HoldExclusively(const std::string& path, ScopedFd* holder) {
  // Opening without blocking keeps the call from waiting on a special file. The lock lasts as long
  // as the holder keeps the descriptor, so callers must keep the holder alive until their rename
  // or unlink is done.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  bool weak = false;
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM || errno == ETXTBSY)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    weak = true;
  }
  if (fd < 0) return FailErrno(errno);
  holder->reset(fd);
  return TakeShareLock(fd, true, weak);
}

bool ValidLockRange(std::uint64_t offset, std::uint64_t length) {
  // Written with subtractions so that offset + length cannot wrap around. At the highest offset a
  // length of 1 passes and a length of 2 does not.
  return length != 0 && offset <= kMaxLockOffset && length - 1 <= kMaxLockOffset - offset;
}

// ---------------------------------------------------------------------------
// I/O

constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

std::atomic<WriteHook> writeHook{nullptr};

// The counters are plain totals read by the count functions. Relaxed ordering is enough because no
// other data depends on them.
std::atomic<std::uint64_t> syncCalls{0};
std::atomic<std::uint64_t> fileOpens{0};
std::atomic<std::uint64_t> lockCalls{0};

int CountedFsync(int fd) {
  syncCalls.fetch_add(1, std::memory_order_relaxed);
  return ::fsync(fd);
}

// Repeats pread until the count is met or the file ends, so a short result with success means the
// end was reached. From offset 4 of a 10-byte file a request for 100 bytes answers true with 6.
// After an error the bytes read so far are still reported.
bool ReadAt(int fd, std::int64_t offset, void* buffer, std::size_t count, std::size_t* done) {
  std::size_t total = 0;
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (total < count) {
    // Linux moves a little under 2 GiB in one call, so larger requests are cut into pieces of 1
    // GiB; 3 GiB takes at least three calls.
    std::size_t chunk = std::min(count - total, kMaxChunk);
    ssize_t n = ::pread(fd, bytes + total, chunk, static_cast<off_t>(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      *done = total;
      return FailErrno(errno);
    }
    if (n == 0) break;  // end of file
    total += static_cast<std::size_t>(n);
  }
  *done = total;
  return true;
}

bool WriteAt(int fd, std::int64_t offset, const void* buffer, std::size_t count,
             std::size_t* done) {
  std::size_t total = 0;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  while (total < count) {
    std::size_t chunk = std::min(count - total, kMaxChunk);
    // Loaded anew for every piece, so a hook set or removed during a long transfer takes effect at
    // the next one. It must answer like pwrite, with errno set for a negative result.
    const WriteHook hook = writeHook.load(std::memory_order_relaxed);
    const auto at = static_cast<off_t>(offset + static_cast<std::int64_t>(total));
    const ssize_t n = hook != nullptr ? static_cast<ssize_t>(hook(fd, bytes + total, chunk, at))
                                      : ::pwrite(fd, bytes + total, chunk, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      *done = total;
      return FailErrno(errno);
    }
    // Without this a write that moves nothing would repeat forever.
    if (n == 0) {
      *done = total;
      return Fail(kErrorDiskFull);
    }
    total += static_cast<std::size_t>(n);
  }
  *done = total;
  return true;
}

// Moves a file between file systems by copying it. The original is unlinked only after the copy
// has been written, synced and closed, so its contents exist in full under at least one name
// throughout. An existing target is refused by the exclusive create.
bool CopyThenDelete(const std::string& from, const std::string& to) {
  ScopedFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (source.get() < 0) return FailErrno(errno);
  struct stat st;
  if (::fstat(source.get(), &st) != 0) return FailErrno(errno);
  int targetFd =
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, st.st_mode & 07777);
  if (targetFd < 0) {
    int error = errno;
    return error == EEXIST ? Fail(kErrorAlreadyExists) : FailErrno(error);
  }
  ScopedFd target(targetFd);
  // Any failure from here on removes the partial copy; the original stays.
  auto abandon = [&](OsError error) {
    // The error was taken by value before this runs, so closing and unlinking here cannot replace
    // it.
    target.reset(-1);
    ::unlink(to.c_str());
    return Fail(error);
  };
  std::vector<unsigned char> buffer(256 * 1024);
  std::int64_t offset = 0;
  for (;;) {
    std::size_t got = 0;
    if (!ReadAt(source.get(), offset, buffer.data(), buffer.size(), &got)) {
      return abandon(GetLastOsError());
    }
    if (got == 0) break;
    std::size_t put = 0;
    if (!WriteAt(target.get(), offset, buffer.data(), got, &put)) {
      return abandon(GetLastOsError());
    }
    offset += static_cast<std::int64_t>(got);
  }
  // Set after the last write, which would otherwise move the modification time again. The mode is
  // applied once more because the umask may have removed bits at the create.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(target.get(), times);
  ::fchmod(target.get(), st.st_mode & 07777);
  if (CountedFsync(target.get()) != 0) return abandon(OsErrorFromErrno(errno));
  // Released first, so the guard does not close the same number again, and the result of close can
  // be checked.
  if (::close(target.release()) != 0) return abandon(OsErrorFromErrno(errno));
  // If the original cannot be removed, the copy goes instead, so that the file does not end up
  // under both names.
  if (::unlink(from.c_str()) != 0) {
    OsError error = OsErrorFromErrno(errno);
    ::unlink(to.c_str());
    return Fail(error);
  }
  return true;
}

// Plain rename without replacing, for file systems that lack the
// no-replace flag: a hard link is atomic; failing that, check then rename.
bool RenameWithoutFlag(const std::string& from, const std::string& to, bool regular) {
  if (regular) {
    // A link fails when the target name is taken, which gives the no-replace rule in one step. If
    // the old name then cannot be removed, the new one is taken back.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) return true;
      OsError error = OsErrorFromErrno(errno);
      ::unlink(to.c_str());
      return Fail(error);
    }
    int error = errno;
    if (error == EEXIST) return Fail(kErrorAlreadyExists);
    if (error == EXDEV) return CopyThenDelete(from, to);
  }
  // Reached by anything that is not a regular file, such as a directory, and by regular files
  // whose link failed for a reason other than the two above.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return Fail(kErrorAlreadyExists);
  if (::rename(from.c_str(), to.c_str()) != 0) return FailErrno(errno);
  return true;
}

std::atomic<RenameHook> renameHook{nullptr};

// Flushes the directory entry changes of the directory holding `path`.
bool SyncDirectoryOf(const std::string& path) {
  // The entry belongs to the directory, so that is what must be synced after a rename: "a.db"
  // leads to ".", "/a.db" to "/", and "/x/a.db" to "/x".
  std::size_t slash = path.find_last_of('/');
  std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  ScopedFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return FailErrno(errno);
  if (CountedFsync(dir.get()) != 0) return FailErrno(errno);
  return true;
}

bool SyncFd(int fd) {
  int rc;
  do {
    rc = CountedFsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || FailErrno(errno);
}

}  // namespace

// ---------------------------------------------------------------------------

FileHandle CreateFile(const std::string& path, FileAccess access, FileShare share,
                      FileDisposition disposition, std::uint32_t flags) {
  std::string prepared;
  if (!PreparePath(path, &prepared)) return kInvalidFileHandle;
  // Any disposition other than kOpenExisting may create the file. Those other than kCreateNew also
  // accept an existing file and empty it further down.
  const bool create = disposition != FileDisposition::kOpenExisting;
  const bool createNew = disposition == FileDisposition::kCreateNew;
  Resolved resolved = Resolve(prepared);
  switch (resolved.state) {
    case Lookup::kExists:
      if (createNew) {
        SetLastOsError(kErrorFileExists);
        return kInvalidFileHandle;
      }
      break;
    case Lookup::kMissingLast:
      if (!create) {
        SetLastOsError(kErrorFileNotFound);
        return kInvalidFileHandle;
      }
      break;
    case Lookup::kMissingPath:
      SetLastOsError(kErrorPathNotFound);
      return kInvalidFileHandle;
    case Lookup::kError:
      SetLastOsErrorFromErrno(resolved.error);
      return kInvalidFileHandle;
  }

  const bool wantWrite = access == FileAccess::kReadWrite;
  // Read/write even for a read-only handle where the OS allows it: the OS
  // grants write locks (exclusive opens, byte ranges) only to such
  // descriptors. The handle itself still refuses writes.
  const int baseFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // O_EXCL closes the window between the lookup above and the create.
  const int createFlags = create ? (O_CREAT | (createNew ? O_EXCL : 0)) : 0;
  fileOpens.fetch_add(1, std::memory_order_relaxed);
  int fd = ::open(resolved.path.c_str(), O_RDWR | baseFlags | createFlags, 0666);
  bool weak = false;
  // The second try is for plain readers of an existing file. A caller who wants to write or create
  // gets the first error.
  if (fd < 0 && !wantWrite && !create &&
      (errno == EACCES || errno == EROFS || errno == EPERM || errno == ETXTBSY)) {
    fd = ::open(resolved.path.c_str(), O_RDONLY | baseFlags);
    weak = true;
  }
  if (fd < 0) {
    SetLastOsErrorFromErrno(errno);
    return kInvalidFileHandle;
  }
  // From here every early return closes the descriptor, until the finished OpenFile takes it over.
  ScopedFd holder(fd);

  struct stat st;
  if (::fstat(fd, &st) != 0) {
    SetLastOsErrorFromErrno(errno);
    return kInvalidFileHandle;
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastOsError(kErrorAccessDenied);
    return kInvalidFileHandle;
  }
  // The read-only attribute refuses writers, also to a privileged user.
  if (resolved.state == Lookup::kExists && IsReadOnlyMode(st.st_mode) && (wantWrite || create)) {
    SetLastOsError(kErrorAccessDenied);
    return kInvalidFileHandle;
  }
  // Not blocking was wanted for the open alone; later reads and writes on the handle use the
  // normal mode.
  int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);

  // Share lock first, truncation after: creating over a file that another
  // handle holds must not destroy its contents.
  if (!TakeShareLock(fd, share == FileShare::kNone, weak)) return kInvalidFileHandle;
  // Only a file with contents is cut: on ext4 (and others with delayed
  // allocation) a truncation to 0 marks the file for a flush at its close,
  // which would make every short-lived table (a query's result) pay for a
  // disk write and, once deleted, the freeing of the blocks it took.
  if (create && !createNew) {
    // The size is asked again, because the first answer dates from before the share lock and the
    // file may have changed since.
    struct stat now;
    if (::fstat(fd, &now) != 0 || (now.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
      SetLastOsErrorFromErrno(errno);
      return kInvalidFileHandle;
    }
  }
  if ((flags & kFlagRandomAccess) != 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);

  auto file = std::make_shared<OpenFile>();
  file->id = Handles().NextId();
  file->writable = wantWrite;
  file->weak_locks = weak;
  // Taken from the opened descriptor and not from the name, so it identifies the file really in
  // hand even if the name has since moved on.
  file->key = NodeKey(st.st_dev, st.st_ino);
  file->node = Nodes().Acquire(file->key);
  file->path = resolved.path;
  file->fd = holder.release();
  FileHandle id = file->id;
  // Publishing comes last: from this call on other threads can find the handle, so its fields must
  // be complete. The id was copied because the pointer is moved away here.
  Handles().Add(std::move(file));
  return id;
}

bool CloseHandle(FileHandle handle) {
  // New calls stop finding the handle at once, while calls already under way finish on the same
  // descriptor. Its locks, too, last until the last of them is done.
  std::shared_ptr<OpenFile> file = Handles().Remove(handle);
  if (!file) return Fail(kErrorInvalidHandle);
  return true;  // the descriptor closes with the last reference
}

bool ReadFile(FileHandle handle, void* buffer, std::size_t count, std::size_t* bytesRead) {
  *bytesRead = 0;
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  // Held for the whole transfer, so two threads reading through one handle get consecutive pieces
  // and not the same one twice.
  std::lock_guard<std::mutex> guard(file->position_mutex);
  std::size_t done = 0;
  bool ok = ReadAt(file->fd, file->position, buffer, count, &done);
  // Moves by what was really read, also after an error part of the way through.
  file->position += static_cast<std::int64_t>(done);
  *bytesRead = done;
  return ok;
}

bool WriteFile(FileHandle handle, const void* buffer, std::size_t count,
               std::size_t* bytesWritten) {
  *bytesWritten = 0;
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  // The descriptor may be open for writing even when the handle is not, so the refusal has to come
  // from this flag.
  if (!file->writable) return Fail(kErrorAccessDenied);
  std::lock_guard<std::mutex> guard(file->position_mutex);
  std::size_t done = 0;
  bool ok = WriteAt(file->fd, file->position, buffer, count, &done);
  file->position += static_cast<std::int64_t>(done);
  *bytesWritten = done;
  return ok;
}

bool ReadFileAt(FileHandle handle, std::int64_t offset, void* buffer, std::size_t count,
                std::size_t* bytesRead) {
  *bytesRead = 0;
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  if (offset < 0) return Fail(kErrorNegativeSeek);
  // Takes no position mutex and leaves the handle's position alone, so threads can read different
  // places through one handle at the same time.
  return ReadAt(file->fd, offset, buffer, count, bytesRead);
}

bool WriteFileAt(FileHandle handle, std::int64_t offset, const void* buffer, std::size_t count,
                 std::size_t* bytesWritten) {
  *bytesWritten = 0;
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  if (!file->writable) return Fail(kErrorAccessDenied);
  if (offset < 0) return Fail(kErrorNegativeSeek);
  return WriteAt(file->fd, offset, buffer, count, bytesWritten);
}

bool SetFilePointer(FileHandle handle, std::int64_t distance, SeekOrigin origin,
                    std::int64_t* newPosition) {
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  std::lock_guard<std::mutex> guard(file->position_mutex);
  std::int64_t base = 0;
  switch (origin) {
    case SeekOrigin::kBegin:
      base = 0;
      break;
    case SeekOrigin::kCurrent:
      base = file->position;
      break;
    case SeekOrigin::kEnd: {
      struct stat st;
      if (::fstat(file->fd, &st) != 0) return FailErrno(errno);
      base = st.st_size;
      break;
    }
    default:
      return Fail(kErrorInvalidParameter);
  }
  std::int64_t target = 0;
  // The position is assigned only after both checks, so a refused seek changes nothing. From
  // position 10, a distance of -11 gives -1 and is refused; a target beyond the end of the file is
  // accepted.
  if (__builtin_add_overflow(base, distance, &target)) return Fail(kErrorInvalidParameter);
  if (target < 0) return Fail(kErrorNegativeSeek);
  file->position = target;
  if (newPosition != nullptr) *newPosition = target;
  return true;
}

bool GetFileSize(FileHandle handle, std::int64_t* size) {
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  struct stat st;
  if (::fstat(file->fd, &st) != 0) return FailErrno(errno);
  *size = st.st_size;
  return true;
}

bool SetEndOfFile(FileHandle handle) {
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  if (!file->writable) return Fail(kErrorAccessDenied);
  std::lock_guard<std::mutex> guard(file->position_mutex);
  // Cuts or extends the file to the handle's current position, and an extension reads as zeros.
  // The position itself stays put.
  if (::ftruncate(file->fd, static_cast<off_t>(file->position)) != 0) return FailErrno(errno);
  return true;
}

std::uint64_t SyncCallCount() { return syncCalls.load(std::memory_order_relaxed); }

std::uint64_t FileOpenCount() { return fileOpens.load(std::memory_order_relaxed); }

std::uint64_t LockCallCount() { return lockCalls.load(std::memory_order_relaxed); }

bool FlushFileBuffers(FileHandle handle) {
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  if (!file->writable) return Fail(kErrorAccessDenied);
  int rc;
  // Counted once per call, however often an interruption makes the loop repeat. fdatasync writes
  // the data and the file size but may leave out the times.
  syncCalls.fetch_add(1, std::memory_order_relaxed);
  do {
    rc = ::fdatasync(file->fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return FailErrno(errno);
  return true;
}

bool SuspendShare(FileHandle handle) {
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  // Gives up only the share byte; the handle, its descriptor and its range locks stay as they are.
  // In the meantime another open may take the file exclusively.
  struct flock lock = LockRecord(F_UNLCK, kShareLockOffset, 1);
  if (::fcntl(file->fd, F_OFD_SETLK, &lock) != 0) return FailErrno(errno);
  return true;
}

bool ResumeShare(FileHandle handle) {
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  // Takes the byte back as a shared holder, which fails with a sharing violation while somebody
  // has the file exclusively.
  if (!TakeShareLock(file->fd, false, file->weak_locks)) return false;
  // Taken back on the handle's own inode; the name must still lead there.
  struct stat st;
  // During the suspension another file may have been put under this name, as ReplaceFile does. The
  // handle would then go on working with the old one, so device and inode are compared.
  if (::stat(file->path.c_str(), &st) != 0 || NodeKey(st.st_dev, st.st_ino) != file->key) {
    return Fail(kErrorSharingViolation);
  }
  return true;
}

bool LockFile(FileHandle handle, std::uint64_t offset, std::uint64_t length) {
  lockCalls.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  // A zero length would mean "to the end of all offsets" to the OS.
  if (!ValidLockRange(offset, length)) return Fail(kErrorInvalidParameter);
  // Only a write lock is exclusive, and the OS grants it only to a
  // descriptor that may write. A read lock would let another reader "hold"
  // the same range.
  if (file->weak_locks) return Fail(kErrorAccessDenied);
  const std::uint64_t end = offset + length - 1;
  std::lock_guard<std::mutex> guard(file->node->mutex);
  auto& ranges = file->node->ranges;
  // The range before this point is the last to start at or before the new end. As ranges do not
  // overlap, it alone can collide: with 0-9 and 20-29 held, a request for 5-14 finds 0-9, whose
  // end 9 reaches past 5.
  auto next = ranges.upper_bound(end);
  if (next != ranges.begin()) {
    auto previous = std::prev(next);
    // The owner is not looked at: a handle that locks a range it already holds is refused too,
    // which the OS alone would permit.
    if (previous->second.end >= offset) return Fail(kErrorLockViolation);
  }
  struct flock lock = LockRecord(F_WRLCK, offset, length);
  if (::fcntl(file->fd, F_OFD_SETLK, &lock) != 0) {
    int error = errno;
    return IsLockConflict(error) ? Fail(kErrorLockViolation) : FailErrno(error);
  }
  // Recorded only once the OS has agreed, so a refused lock leaves no entry behind.
  ranges.emplace(offset, LockedRange{end, file->id});
  return true;
}

bool UnlockFile(FileHandle handle, std::uint64_t offset, std::uint64_t length) {
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  if (!ValidLockRange(offset, length)) return Fail(kErrorNotLocked);
  const std::uint64_t end = offset + length - 1;
  std::lock_guard<std::mutex> guard(file->node->mutex);
  auto& ranges = file->node->ranges;
  // Only a whole range as it was locked can be released. After locking 10-19, unlocking 10-14
  // answers kErrorNotLocked.
  auto it = ranges.find(offset);
  if (it == ranges.end() || it->second.end != end || it->second.owner != file->id) {
    return Fail(kErrorNotLocked);
  }
  struct flock lock = LockRecord(F_UNLCK, offset, length);
  if (::fcntl(file->fd, F_OFD_SETLK, &lock) != 0) return FailErrno(errno);
  ranges.erase(it);
  return true;
}

bool UnlockFileRangesWithin(FileHandle handle, std::uint64_t offset, std::uint64_t length) {
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  if (!ValidLockRange(offset, length)) return Fail(kErrorInvalidParameter);
  const std::uint64_t end = offset + length - 1;
  std::lock_guard<std::mutex> guard(file->node->mutex);
  auto& ranges = file->node->ranges;
  auto first = ranges.lower_bound(offset);
  if (first != ranges.begin()) {
    // A range of this handle that starts before the span and reaches into it would be cut in two,
    // so the call is refused.
    auto previous = std::prev(first);
    if (previous->second.owner == file->id && previous->second.end >= offset) {
      return Fail(kErrorNotLocked);
    }
  }
  bool any = false;
  // This pass only checks, so that a refusal releases nothing. With 10-19 and 30-39 held, a span
  // of 0-34 fails because 39 lies beyond it. Ranges of other handles are passed over.
  for (auto it = first; it != ranges.end() && it->first <= end; ++it) {
    if (it->second.owner != file->id) continue;
    if (it->second.end > end) return Fail(kErrorNotLocked);
    any = true;
  }
  // Holding nothing in the span counts as success.
  if (!any) return true;
  // The OS drops only this descriptor's locks in the range.
  struct flock lock = LockRecord(F_UNLCK, offset, length);
  if (::fcntl(file->fd, F_OFD_SETLK, &lock) != 0) return FailErrno(errno);
  for (auto it = first; it != ranges.end() && it->first <= end;) {
    it = it->second.owner == file->id ? ranges.erase(it) : std::next(it);
  }
  return true;
}

// Locks a span while absorbing the ranges this handle already has inside it. Holding bytes 10 and
// 12, a lock of 5 bytes at 10 leaves the single entry 10-14. A range of another handle gives a
// lock violation, and an own range that sticks out on either side gives kErrorNotLocked.
bool LockFileOver(FileHandle handle, std::uint64_t offset, std::uint64_t length) {
  lockCalls.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  if (!ValidLockRange(offset, length)) return Fail(kErrorInvalidParameter);
  if (file->weak_locks) return Fail(kErrorAccessDenied);
  const std::uint64_t end = offset + length - 1;
  std::lock_guard<std::mutex> guard(file->node->mutex);
  auto& ranges = file->node->ranges;
  auto first = ranges.lower_bound(offset);
  if (first != ranges.begin()) {
    auto previous = std::prev(first);
    if (previous->second.end >= offset) {
      return Fail(previous->second.owner == file->id ? kErrorNotLocked : kErrorLockViolation);
    }
  }
  for (auto it = first; it != ranges.end() && it->first <= end; ++it) {
    if (it->second.owner != file->id) return Fail(kErrorLockViolation);
    if (it->second.end > end) return Fail(kErrorNotLocked);
  }
  // The OS lets a descriptor lock over its own locks and merges them, so there is no moment at
  // which the old bytes are free. If it refuses, the old locks and the list remain.
  struct flock lock = LockRecord(F_WRLCK, offset, length);
  if (::fcntl(file->fd, F_OFD_SETLK, &lock) != 0) {
    int error = errno;
    return IsLockConflict(error) ? Fail(kErrorLockViolation) : FailErrno(error);
  }
  ranges.erase(first, ranges.upper_bound(end));
  ranges.emplace(offset, LockedRange{end, file->id});
  return true;
}

// Releases a locked range except for single bytes in it, without letting go of those bytes in
// between. The kept bytes must lie in the range in strictly ascending order, and the range must be
// exactly as it was locked.
bool UnlockFileKeeping(FileHandle handle, std::uint64_t offset, std::uint64_t length,
                       const std::vector<std::uint64_t>& keep) {
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  if (!ValidLockRange(offset, length)) return Fail(kErrorNotLocked);
  const std::uint64_t end = offset + length - 1;
  for (std::size_t i = 0; i < keep.size(); ++i) {
    if (keep[i] < offset || keep[i] > end || (i > 0 && keep[i] <= keep[i - 1])) {
      return Fail(kErrorInvalidParameter);
    }
  }
  std::lock_guard<std::mutex> guard(file->node->mutex);
  auto& ranges = file->node->ranges;
  auto it = ranges.find(offset);
  if (it == ranges.end() || it->second.end != end || it->second.owner != file->id) {
    return Fail(kErrorNotLocked);
  }
  // The OS splits the range around the kept bytes.
  std::uint64_t from = offset;
  // Frees everything from the current start up to the given byte, both included, and does nothing
  // for an empty gap.
  auto release = [&](std::uint64_t last) {
    if (last < from) return true;
    struct flock lock = LockRecord(F_UNLCK, from, last - from + 1);
    return ::fcntl(file->fd, F_OFD_SETLK, &lock) == 0;
  };
  // With 10-19 locked and bytes 10 and 15 kept, this frees 11-14, and the line after the loop
  // frees 16-19. The comparison also keeps byte - 1 from wrapping when byte 0 is kept.
  for (const std::uint64_t byte : keep) {
    if (byte > from && !release(byte - 1)) return FailErrno(errno);
    from = byte + 1;
  }
  if (from <= end && !release(end)) return FailErrno(errno);
  // The old entry has to go first: a kept byte at the range's start has the same key, and emplace
  // does not replace an existing entry.
  ranges.erase(it);
  for (const std::uint64_t byte : keep) ranges.emplace(byte, LockedRange{byte, file->id});
  return true;
}

bool GetFileTime(FileHandle handle, std::int64_t* lastWriteNs) {
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  struct stat st;
  if (::fstat(file->fd, &st) != 0) return FailErrno(errno);
  *lastWriteNs = NanosecondsOf(st.st_mtim);
  return true;
}

bool SetFileTime(FileHandle handle, std::int64_t lastWriteNs) {
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  if (!file->writable) return Fail(kErrorAccessDenied);
  struct timespec times[2];
  // The access time is left alone; with UTIME_OMIT the seconds beside it are ignored.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = TimespecOf(lastWriteNs);
  if (::futimens(file->fd, times) != 0) return FailErrno(errno);
  return true;
}

bool GetHandlePath(FileHandle handle, std::string* path) {
  std::shared_ptr<OpenFile> file = FindHandle(handle);
  if (!file) return false;
  *path = file->path;
  return true;
}

bool DeleteFile(const std::string& path) {
  Resolved resolved;
  if (!ResolveExisting(path, &resolved)) return false;
  struct stat st;
  // Looks at the entry itself, so deleting a symbolic link removes the link and not its target.
  if (::lstat(resolved.path.c_str(), &st) != 0) return FailErrno(errno);
  if (S_ISDIR(st.st_mode)) return Fail(kErrorAccessDenied);
  // Declared outside the block so that the exclusive lock lasts until after the unlink.
  ScopedFd holder;
  if (S_ISREG(st.st_mode)) {
    if (IsReadOnlyMode(st.st_mode)) return Fail(kErrorAccessDenied);
    if (!HoldExclusively(resolved.path, &holder)) return false;
  }
  if (::unlink(resolved.path.c_str()) != 0) return FailErrno(errno);
  return true;
}

bool MoveFile(const std::string& oldPath, const std::string& newPath) {
  Resolved from;
  if (!ResolveExisting(oldPath, &from)) return false;
  std::string prepared;
  if (!PreparePath(newPath, &prepared)) return false;
  Resolved to = Resolve(prepared);
  std::string target;
  bool caseChange = false;
  switch (to.state) {
    case Lookup::kMissingLast:
      target = to.path;
      break;
    case Lookup::kMissingPath:
      return Fail(kErrorPathNotFound);
    case Lookup::kError:
      return FailErrno(to.error);
    case Lookup::kExists: {
      // Only the file itself under another letter case may be "replaced".
      struct stat a;
      struct stat b;
      if (::lstat(from.path.c_str(), &a) != 0 || ::lstat(to.path.c_str(), &b) != 0 ||
          a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
        return Fail(kErrorAlreadyExists);
      }
      // Same file and same spelling: there is nothing to rename.
      if (to.as_given == from.path) return true;
      // The new spelling is what the caller gave. Moving "a.db" to "A.db" resolves the target to
      // "a.db" on disk, so the resolved name would change nothing.
      target = to.as_given;
      caseChange = true;
      break;
    }
  }

  struct stat st;
  if (::lstat(from.path.c_str(), &st) != 0) return FailErrno(errno);
  const bool regular = S_ISREG(st.st_mode);
  ScopedFd holder;
  // The lock is taken for regular files only, and it lasts until the function returns, so no
  // cooperating open gets in during the rename.
  if (regular && !HoldExclusively(from.path, &holder)) return false;

  if (RenameHook hook = renameHook.load()) hook(target);
  // The kernel checks and renames in one step, so a file created under the target name since the
  // lookup is not overwritten.
  if (::renameat2(AT_FDCWD, from.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  int error = errno;
  switch (error) {
    case EEXIST: {
      // A case-insensitive file system sees the file itself as the target;
      // then only may the plain rename go ahead. Anything else under the name
      // (another process may have created it since the checks above) stays.
      struct stat now;
      if (!caseChange || ::lstat(target.c_str(), &now) != 0 || now.st_dev != st.st_dev ||
          now.st_ino != st.st_ino) {
        return Fail(kErrorAlreadyExists);
      }
      if (::rename(from.path.c_str(), target.c_str()) != 0) return FailErrno(errno);
      return true;
    }
    case EXDEV:
      // The fallback copies contents, which works for regular files only; a directory is refused
      // across file systems.
      if (!regular) return Fail(kErrorNotSameDevice);
      return CopyThenDelete(from.path, target);
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
      return RenameWithoutFlag(from.path, target, regular);
    default:
      return FailErrno(error);
  }
}

std::uint32_t GetFileAttributes(const std::string& path) {
  Resolved resolved;
  if (!ResolveExisting(path, &resolved)) return kInvalidAttributes;
  struct stat st;
  // The second call serves a symbolic link whose target is missing: its own attributes are
  // reported.
  if (::stat(resolved.path.c_str(), &st) != 0 && ::lstat(resolved.path.c_str(), &st) != 0) {
    SetLastOsErrorFromErrno(errno);
    return kInvalidAttributes;
  }
  return AttributesOf(BaseName(resolved.path), st);
}

bool GetPathOnDisk(const std::string& path, std::string* onDisk) {
  Resolved resolved;
  if (!ResolveExisting(path, &resolved)) return false;
  *onDisk = std::move(resolved.path);
  return true;
}

bool ExistsAsSpelled(const std::string& path) {
  std::string prepared;
  if (!PreparePath(path, &prepared)) return false;
  struct stat st;
  // No search by letter case takes place here, in contrast to the other calls by name. The last
  // component may be a link without a target and still counts.
  if (::lstat(prepared.c_str(), &st) == 0) return true;
  SetLastOsErrorFromErrno(errno);
  return false;
}

bool SetFileReadOnly(const std::string& path, bool readOnly) {
  Resolved resolved;
  if (!ResolveExisting(path, &resolved)) return false;
  struct stat st;
  if (::stat(resolved.path.c_str(), &st) != 0) return FailErrno(errno);
  mode_t mode = st.st_mode & 07777;
  // Taking the attribute away gives write permission back to the owner alone: 0664 becomes 0444
  // and then 0644.
  mode = readOnly ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  if (::chmod(resolved.path.c_str(), mode) != 0) return FailErrno(errno);
  return true;
}

bool GetFileInfo(const std::string& path, FindData* data) {
  Resolved resolved;
  if (!ResolveExisting(path, &resolved)) return false;
  struct stat st;
  if (::stat(resolved.path.c_str(), &st) != 0) return FailErrno(errno);
  data->name = BaseName(resolved.path);
  data->attributes = AttributesOf(data->name, st);
  // Directories and special files report 0, since the size the OS gives for them is not a length
  // of contents.
  data->size = S_ISREG(st.st_mode) ? st.st_size : 0;
  data->last_write_ns = NanosecondsOf(st.st_mtim);
  return true;
}

bool FindFiles(const std::string& mask, std::vector<FindData>* found) {
  found->clear();
  std::string prepared;
  if (!PreparePath(mask, &prepared)) return false;
  std::size_t slash = prepared.find_last_of('/');
  std::string directory;
  std::string pattern;
  if (slash == std::string::npos) {
    directory = ".";
    pattern = prepared;
  } else {
    directory = slash == 0 ? "/" : prepared.substr(0, slash);
    pattern = prepared.substr(slash + 1);
  }
  Resolved resolved = Resolve(directory);
  if (resolved.state != Lookup::kExists) {
    if (resolved.state == Lookup::kError) return FailErrno(resolved.error);
    return Fail(kErrorPathNotFound);
  }
  DIR* dir = ::opendir(resolved.path.c_str());
  if (dir == nullptr) {
    int error = errno;
    return error == ENOTDIR ? Fail(kErrorPathNotFound) : FailErrno(error);
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!MatchesFileMask(name, pattern)) continue;
    struct stat st;
    // Attributes and size are those of a link's target where there is one, otherwise those of the
    // link itself.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0 &&
        ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // vanished meanwhile
    }
    FindData data;
    data.name = std::move(name);
    data.attributes = AttributesOf(data.name, st);
    data.size = S_ISREG(st.st_mode) ? st.st_size : 0;
    data.last_write_ns = NanosecondsOf(st.st_mtim);
    found->push_back(std::move(data));
  }
  ::closedir(dir);
  // The OS lists entries in no particular order, so sorting by bytes gives the same result each
  // time. If nothing matched, the list is empty and the answer is still true.
  std::sort(found->begin(), found->end(),
            [](const FindData& a, const FindData& b) { return a.name < b.name; });
  return true;
}

bool CreateDirectory(const std::string& path) {
  std::string prepared;
  if (!PreparePath(path, &prepared)) return false;
  Resolved resolved = Resolve(prepared);
  switch (resolved.state) {
    case Lookup::kExists:
      return Fail(kErrorAlreadyExists);
    case Lookup::kMissingPath:
      return Fail(kErrorPathNotFound);
    case Lookup::kError:
      return FailErrno(resolved.error);
    case Lookup::kMissingLast:
      break;
  }
  if (::mkdir(resolved.path.c_str(), 0777) != 0) {
    int error = errno;
    // The name was free at the lookup, but another process may have created it since.
    return error == EEXIST ? Fail(kErrorAlreadyExists) : FailErrno(error);
  }
  return true;
}

bool RemoveDirectory(const std::string& path) {
  Resolved resolved;
  if (!ResolveExisting(path, &resolved)) return false;
  if (::rmdir(resolved.path.c_str()) != 0) {
    int error = errno;
    // POSIX lets rmdir report a directory that still has entries with either of these values.
    if (error == ENOTEMPTY || error == EEXIST) return Fail(kErrorDirNotEmpty);
    if (error == ENOTDIR) return Fail(kErrorDirectory);
    return FailErrno(error);
  }
  return true;
}

std::string GetCurrentDirectory() {
  std::vector<char> buffer(256);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    // The buffer doubles from 256 bytes while the path does not fit, up to 1 MiB. After any other
    // error, or at that size, the answer is an empty string with the last error set.
    if (errno != ERANGE || buffer.size() >= (std::size_t{1} << 20)) {
      SetLastOsErrorFromErrno(errno);
      return std::string();
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool ResolveExistingPath(const std::string& path, std::string* onDisk) {
  Resolved resolved;
  if (!ResolveExisting(path, &resolved)) return false;
  *onDisk = resolved.path;
  return true;
}

// Puts one file in the place of another, or under a free name. Both files are resolved, checked
// and held exclusively first, then the new contents are synced, then the names change, and last
// the directory is synced. The replacement must be closed by then, because an open handle on it is
// a sharing violation.
bool ReplaceFile(const std::string& replacement, const std::string& target) {
  Resolved from;
  if (!ResolveExisting(replacement, &from)) return false;
  std::string prepared;
  if (!PreparePath(target, &prepared)) return false;
  Resolved to = Resolve(prepared);
  switch (to.state) {
    case Lookup::kMissingPath:
      return Fail(kErrorPathNotFound);
    case Lookup::kError:
      return FailErrno(to.error);
    case Lookup::kExists:
    case Lookup::kMissingLast:
      break;
  }
  const bool exists = to.state == Lookup::kExists;
  struct stat fromStat;
  if (::lstat(from.path.c_str(), &fromStat) != 0) return FailErrno(errno);
  if (!S_ISREG(fromStat.st_mode)) return Fail(kErrorAccessDenied);
  ScopedFd newFile;
  if (!HoldExclusively(from.path, &newFile)) return false;
  // Lives to the end of the function, so the old file stays locked while the names are swapped.
  ScopedFd oldFile;
  if (exists) {
    struct stat toStat;
    if (::lstat(to.path.c_str(), &toStat) != 0) return FailErrno(errno);
    if (toStat.st_dev == fromStat.st_dev && toStat.st_ino == fromStat.st_ino) {
      return Fail(kErrorInvalidParameter);  // one file under two names
    }
    // Links were not followed above, so a symbolic link as the target is refused here as well. The
    // read-only test is needed because a rename asks for permission on the directory, not on the
    // file.
    if (!S_ISREG(toStat.st_mode) || IsReadOnlyMode(toStat.st_mode)) return Fail(kErrorAccessDenied);
    if (toStat.st_dev != fromStat.st_dev) return Fail(kErrorNotSameDevice);
    // Windows refuses to replace a file some handle has open; so do we.
    if (!HoldExclusively(to.path, &oldFile)) return false;
  }
  // The new contents reach the disk before any name points at them.
  if (!SyncFd(newFile.get())) return false;

  if (!exists) {
    if (::renameat2(AT_FDCWD, from.path.c_str(), AT_FDCWD, to.path.c_str(), RENAME_NOREPLACE) !=
        0) {
      const int error = errno;
      if (error == EEXIST) return Fail(kErrorAlreadyExists);  // created meanwhile: not ours
      if (error == EXDEV) return Fail(kErrorNotSameDevice);
      // These three values mean that the file system or kernel lacks the flag, and only they lead
      // to the fallback.
      if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return FailErrno(error);
      if (!RenameWithoutFlag(from.path, to.path, true)) return false;
    }
    return SyncDirectoryOf(to.path);
  }

  // The two names swap in one step: the target names the old file or the
  // new one, never nothing, whenever a crash comes. The old one then goes.
  if (::renameat2(AT_FDCWD, from.path.c_str(), AT_FDCWD, to.path.c_str(), RENAME_EXCHANGE) == 0) {
    // Only a leftover under the temporary name if this fails; the new
    // contents are in place either way.
    ::unlink(from.path.c_str());
  } else {
    const int error = errno;
    if (error == EXDEV) return Fail(kErrorNotSameDevice);
    // After a successful exchange the temporary name holds the old contents, so they are unlinked;
    // here the names have not changed yet, and the plain rename does both steps at once.
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return FailErrno(error);
    // No exchange on this file system: a rename over the target is atomic
    // as well, and replacing is what is meant here.
    if (::rename(from.path.c_str(), to.path.c_str()) != 0) return FailErrno(errno);
  }
  // Without this the new names could be lost in a crash even though the contents are on disk.
  return SyncDirectoryOf(to.path);
}

void SetRenameHookForTesting(RenameHook hook) {
  // A null hook switches the call off again, since MoveFile tests it before use.
  renameHook.store(hook);
}

void SetWriteHookForTesting(WriteHook hook) {
  writeHook.store(hook);
}

int CompareFileNames(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    // Only the sign has a meaning: "B" against "a" gives 66 - 65 = 1. A name that is the start of
    // another comes before it.
    const int diff = static_cast<int>(FoldAscii(a[i])) - static_cast<int>(FoldAscii(b[i]));
    if (diff != 0) return diff;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool MatchesFileMask(const std::string& name, const std::string& mask) {
  auto match = [&name](const std::string& pattern) {
    // Greedy match with one back-tracking point: linear in practice,
    // never worse than name x pattern.
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t star = std::string::npos;
    std::size_t mark = 0;
    while (i < name.size()) {
      // A star in the mask is excluded here, so it acts as a wildcard even where the name itself
      // contains a star.
      if (j < pattern.size() &&
          (pattern[j] == '?' || FoldAscii(pattern[j]) == FoldAscii(name[i])) && pattern[j] != '*') {
        ++i;
        ++j;
      } else if (j < pattern.size() && pattern[j] == '*') {
        // Remembers the star and where its text begins, and first lets it stand for nothing.
        star = j++;
        mark = i;
      } else if (star != std::string::npos) {
        // After a mismatch the latest star takes one more character and the rest is tried again.
        // For "a.b.db" against "*.db" the star first fails at "a", then at ".b", and fits once it
        // covers "a.b".
        j = star + 1;
        i = ++mark;
      } else {
        return false;
      }
    }
    while (j < pattern.size() && pattern[j] == '*') ++j;
    // Stars left at the end match nothing and were skipped; any other leftover means the name was
    // too short.
    return j == pattern.size();
  };
  if (match(mask)) return true;
  // As on Windows, "name.*" also finds "name" without an extension.
  if (mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0 &&
      name.find('.') == std::string::npos) {
    // "readme" does not match "readme.*" directly, so it is tried against "readme". In the same
    // way "*.*" finds names without a dot.
    return match(mask.substr(0, mask.size() - 2));
  }
  return false;
}

}  // namespace korvel::platform
