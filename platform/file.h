#pragma once

// The file layer the engine was designed against: handles with share modes,
// a file pointer per handle, LockFile-style byte-range locks, names found
// case-insensitively, renames that never replace. Every call that fails sets
// the calling thread's last error (platform/last_error.h) to a Windows error
// number and reports failure; nothing here throws.
//
// Share modes are an OFD lock on the byte at 2^63-1 (read lock: shared open,
// write lock: exclusive open), so they hold between handles of this process
// and between processes alike. Byte-range locks are OFD write locks plus an
// in-process list per file, because the OS would let a handle re-lock a range
// it already holds while Windows refuses that.
//
// Paths accept `\` and `/` (`/` on disk). A name that does not exist exactly
// as given is looked up case-insensitively (ASCII letters), component by
// component; new files and directories are created with the name as given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/last_error.h"

namespace korvel::platform {

// Handle ids are never reused, so a stale handle fails with
// kErrorInvalidHandle instead of reaching a file opened later.
using FileHandle = std::int64_t;
inline constexpr FileHandle kInvalidFileHandle = -1;  // all bits set

// Longest path accepted, in bytes (Windows MAX_PATH less its terminator).
inline constexpr std::size_t kMaxPathLength = 259;

// The share byte; byte-range locks must end before it.
inline constexpr std::uint64_t kShareLockOffset = 0x7FFFFFFFFFFFFFFFull;
inline constexpr std::uint64_t kMaxLockOffset = kShareLockOffset - 1;

enum class FileAccess { kRead, kReadWrite };
enum class FileShare { kNone, kReadWrite };  // exclusive / shared open
enum class FileDisposition {
  kOpenExisting,  // fails with kErrorFileNotFound when missing
  kCreateAlways,  // creates, or truncates an existing file once its share lock is held
  kCreateNew,     // creates; fails with kErrorFileExists when the name exists in any letter case
};
enum class SeekOrigin { kBegin = 0, kCurrent = 1, kEnd = 2 };

// Attribute bits, as Windows numbers them.
inline constexpr std::uint32_t kAttributeReadOnly = 0x01;
inline constexpr std::uint32_t kAttributeHidden = 0x02;  // name starts with "."
inline constexpr std::uint32_t kAttributeSystem = 0x04;  // neither file nor directory
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeNormal = 0x80;
inline constexpr std::uint32_t kAttributeTemporary = 0x100;
inline constexpr std::uint32_t kInvalidAttributes = 0xFFFFFFFFu;
// Open flag: access will be random (an OS read-ahead hint).
inline constexpr std::uint32_t kFlagRandomAccess = 0x10000000u;

// Opens or creates a regular file. `flags` takes kAttributeHidden,
// kAttributeTemporary and kFlagRandomAccess; hidden and temporary are
// accepted and have no effect here (a hidden name would have to start with a
// dot; the engine deletes its temporary files itself). Errors: 2/3 missing,
// 5 a directory, a read-only file opened for writing or not a regular file,
// 32 the share mode conflicts with an open handle, 123 a name holding a NUL,
// 206 a name longer than kMaxPathLength.
[[nodiscard]] FileHandle CreateFile(const std::string& path, FileAccess access, FileShare share,
                                    FileDisposition disposition, std::uint32_t flags);
// Closes the handle; its byte-range locks and share lock go with it.
[[nodiscard]] bool CloseHandle(FileHandle handle);

// A handle kept open while nobody uses it gives up its share mode, so that
// other handles and processes see the file as closed: SuspendShare drops the
// share lock (its byte-range locks stay). ResumeShare takes the shared mode
// again and then checks that the name still leads to the handle's file;
// false (32) when the file is open exclusively elsewhere, replaced, renamed
// or deleted in between: the handle no longer stands for the name and must
// be closed.
[[nodiscard]] bool SuspendShare(FileHandle handle);
[[nodiscard]] bool ResumeShare(FileHandle handle);

// Read and write at the handle's file pointer, which then moves past the
// bytes transferred. A read at or beyond the end succeeds with 0 bytes.
[[nodiscard]] bool ReadFile(FileHandle handle, void* buffer, std::size_t count,
                            std::size_t* bytesRead);
[[nodiscard]] bool WriteFile(FileHandle handle, const void* buffer, std::size_t count,
                             std::size_t* bytesWritten);
// Read and write at an explicit offset; the file pointer does not move.
[[nodiscard]] bool ReadFileAt(FileHandle handle, std::int64_t offset, void* buffer,
                              std::size_t count, std::size_t* bytesRead);
[[nodiscard]] bool WriteFileAt(FileHandle handle, std::int64_t offset, const void* buffer,
                               std::size_t count, std::size_t* bytesWritten);

// Moves the file pointer; a resulting position below 0 fails with 131 and
// leaves the pointer where it was. `new_position` may be null.
[[nodiscard]] bool SetFilePointer(FileHandle handle, std::int64_t distance, SeekOrigin origin,
                                  std::int64_t* newPosition);
[[nodiscard]] bool GetFileSize(FileHandle handle, std::int64_t* size);
// Cuts or extends the file to the file pointer.
[[nodiscard]] bool SetEndOfFile(FileHandle handle);
// Data to the disk (fdatasync). Needs write access, as on Windows.
[[nodiscard]] bool FlushFileBuffers(FileHandle handle);

// Exclusive, non-blocking lock of [offset, offset + length). Fails with 33
// when any handle (this one included, or another process) holds an
// overlapping range, and with 87 for a zero length or a range passing
// kMaxLockOffset. Ranges beyond the end of the file are fine. A handle of a
// file the process may only read (opened read-only because write access was
// refused) cannot hold a range exclusively and fails with 5.
[[nodiscard]] bool LockFile(FileHandle handle, std::uint64_t offset, std::uint64_t length);
// Releases exactly a range this handle locked; anything else fails with 158.
[[nodiscard]] bool UnlockFile(FileHandle handle, std::uint64_t offset, std::uint64_t length);
// Releases, with one OS call, every range this handle holds that lies
// wholly inside [offset, offset + length); other handles' ranges stay.
// Fails with 158, releasing nothing, when a range of this handle crosses
// either end; with 87 for a range LockFile would refuse. Holding nothing
// there is success.
[[nodiscard]] bool UnlockFileRangesWithin(FileHandle handle, std::uint64_t offset,
                                          std::uint64_t length);
// Takes [offset, offset + length) as one range of this handle, folding in
// the ranges this handle holds wholly inside it (one OS call; the OS merges
// them). Fails, changing nothing, with 33 when another handle or process
// holds an overlapping range, with 158 when a range of this handle crosses
// either end, with 87 for a range LockFile would refuse and with 5 for a
// handle that may only read.
[[nodiscard]] bool LockFileOver(FileHandle handle, std::uint64_t offset, std::uint64_t length);
// Releases the range [offset, offset + length), which this handle must hold
// as exactly that one range, except the single bytes at `keep` (strictly
// ascending, inside the range): those stay locked, each a range of its own.
// One OS call per stretch between kept bytes. Fails, changing nothing, with
// 158 when the handle does not hold exactly that range and with 87 for a
// keep list out of order or outside (an OS failure part-way keeps the whole
// range in this process's list).
[[nodiscard]] bool UnlockFileKeeping(FileHandle handle, std::uint64_t offset,
                                     std::uint64_t length,
                                     const std::vector<std::uint64_t>& keep);

// Last-write time in nanoseconds since 1970-01-01 UTC (negative before).
[[nodiscard]] bool GetFileTime(FileHandle handle, std::int64_t* lastWriteNs);
[[nodiscard]] bool SetFileTime(FileHandle handle, std::int64_t lastWriteNs);

// The name on disk that this handle was opened with (after lookup).
[[nodiscard]] bool GetHandlePath(FileHandle handle, std::string* path);

// Deletes a file. Fails with 32 while any handle has it open (Windows gives
// no handle of ours delete sharing), with 5 for a read-only file or a
// directory.
[[nodiscard]] bool DeleteFile(const std::string& path);
// Renames or moves a file or directory; never replaces: an existing target
// (in any letter case) fails with 183. An open file fails with 32. Across
// file systems a file is copied, then the original deleted.
[[nodiscard]] bool MoveFile(const std::string& oldPath, const std::string& newPath);

// Puts `replacement`, a file written under a name of its own in the same
// directory, in the place of `target`, crash-safe: the replacement reaches
// the disk first, then the names change over in one step (after a crash the
// target names the old file or the new one, never nothing), the old file is
// removed and the directory flushed. A missing target is simply created by
// the rename. The target keeps its on-disk spelling. Fails with 32 while a
// handle has either file open, 2 when the replacement is missing, 5 for a
// read-only target or one that is not a regular file, 17 across file
// systems; the target is then unchanged. A failure to flush the directory
// (with the new file already in place) is reported as well.
[[nodiscard]] bool ReplaceFile(const std::string& replacement, const std::string& target);

// For tests only: called by MoveFile with the target name between its
// checks and the rename, so that a test can create a competing file in
// that window. Null (the default) calls nothing.
using RenameHook = void (*)(const std::string& target);
void SetRenameHookForTesting(RenameHook hook);

// For tests only: makes every write of this layer (handles and copies) call
// `hook` in place of pwrite, with the same arguments and result convention
// (-1 with errno set, else the count written), so that a test can fail a
// write, fill the disk or cut a write short. Null (the default) writes.
using WriteHook = std::int64_t (*)(int fd, const void* buffer, std::size_t count,
                                   std::int64_t offset);
void SetWriteHookForTesting(WriteHook hook);

struct FindData {
  std::string name;  // file-name part, as on disk
  std::uint32_t attributes = 0;
  std::int64_t size = 0;
  std::int64_t last_write_ns = 0;
};

// kInvalidAttributes with 2/3 when missing.
[[nodiscard]] std::uint32_t GetFileAttributes(const std::string& path);
// Sets or clears the read-only attribute (all write permission bits / the
// owner's write bit).
[[nodiscard]] bool SetFileReadOnly(const std::string& path, bool readOnly);
// Facts of one file or directory; the name is the on-disk one.
[[nodiscard]] bool GetFileInfo(const std::string& path, FindData* data);
// The whole path of an existing file or directory as spelled on disk (each
// component as found, whatever letter case `path` asks in; '/' between
// them). Fails with 2/3 when it is missing.
[[nodiscard]] bool GetPathOnDisk(const std::string& path, std::string* onDisk);
// Whether anything exists under exactly this spelling: one stat and no
// letter-case look-up, so a missing name costs no directory read. For names
// every process spells alike (taken from GetPathOnDisk); false on any error.
[[nodiscard]] bool ExistsAsSpelled(const std::string& path);
// Every entry of a directory whose name matches the mask's last component
// (`*` any run, `?` one character, letter case ignored, "x.*" also matches
// "x"), sorted by name. The directory part holds no wildcards. An empty
// result is success; a missing directory fails with 3.
[[nodiscard]] bool FindFiles(const std::string& mask, std::vector<FindData>* found);

[[nodiscard]] bool CreateDirectory(
    const std::string& path);  // 183 when it exists, 3 without a parent
[[nodiscard]] bool RemoveDirectory(const std::string& path);  // 145 when not empty

// The process's current directory, as the OS gives it (no trailing "/");
// empty with the last error set on failure.
[[nodiscard]] std::string GetCurrentDirectory();

// The name as it is found on disk: separators turned into "/", each missing
// component matched case-insensitively. False with 2 or 3 when it does not
// exist.
[[nodiscard]] bool ResolveExistingPath(const std::string& path, std::string* onDisk);

// The one rule by which file names are compared, both here on disk and by
// the engine's registry of open files: ASCII letters match in either case,
// every other byte only itself. A three-way order over the folded bytes
// (negative, 0, positive); 0 means the same file name.
int CompareFileNames(std::string_view a, std::string_view b);
inline bool SameFileName(std::string_view a, std::string_view b) {
  return CompareFileNames(a, b) == 0;
}

// Case-insensitive match of a name against a mask's component, as FindFiles
// applies it (the letter case rule of CompareFileNames).
bool MatchesFileMask(const std::string& name, const std::string& mask);

}  // namespace korvel::platform
