#pragma once

// The engine's OS services: files by handle and by name, file ages, listing,
// the mapping of the last OS error to an engine code, and system facts.
//
// No routine here raises. Opens return kInvalidOsFileHandle, reads and writes
// -1, the others false; the caller asks OsErrorToEngineError right after the
// failing call, before another OS call can change the thread's last error.
//
// Names are the engine's short strings: a name longer than
// kMaxOsFileNameLength characters is refused with OS error 206 rather than
// cut, since a cut name can name another file. Names may use "\" or "/".

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error_codes.h"
#include "platform/file.h"

namespace korvel {

using OsFileHandle = platform::FileHandle;
inline constexpr OsFileHandle kInvalidOsFileHandle = platform::kInvalidFileHandle;

inline constexpr std::size_t kMaxOsFileNameLength = 255;

// Seek origins of SeekOsFile.
inline constexpr int kSeekFromBeginning = 0;
inline constexpr int kSeekFromCurrent = 1;
inline constexpr int kSeekFromEnd = 2;

// Results of FileReadOnlyState.
inline constexpr std::uint8_t kFileWritable = 0;
inline constexpr std::uint8_t kFileReadOnly = 1;
inline constexpr std::uint8_t kFileMissing = 255;

// Opens an existing file for reading, or reading and writing; exclusive
// shares nothing, otherwise reading and writing are shared. Hidden and
// temporary are attribute requests the platform accepts without effect.
// The OS read-ahead stays on (no random-access hint).
[[nodiscard]] OsFileHandle OpenOsFile(const std::string& name, bool readOnly, bool exclusive,
                                      bool hidden, bool temporary);
// Creates the file, or empties an existing one; read and write, no sharing.
// A file another handle has open is refused (sharing violation) and kept.
[[nodiscard]] OsFileHandle CreateOsFile(const std::string& name, bool temporary, bool hidden);
[[nodiscard]] bool CloseOsFile(OsFileHandle handle);
// platform::SuspendShare / ResumeShare: an idle handle's share mode given
// up and taken back (false when the name no longer leads to its file).
[[nodiscard]] bool SuspendOsFileShare(OsFileHandle handle);
[[nodiscard]] bool ResumeOsFileShare(OsFileHandle handle);

// Transfer at the handle's position, which advances; bytes moved or -1.
// A negative count fails (invalid parameter).
[[nodiscard]] std::int32_t ReadOsFile(OsFileHandle handle, void* buffer, std::int32_t count);
[[nodiscard]] std::int32_t WriteOsFile(OsFileHandle handle, const void* buffer, std::int32_t count);
// Moves the position from the start (0), the current position (1) or the end
// (2); the new position, or -1 (also for a position that would be negative).
[[nodiscard]] std::int64_t SeekOsFile(OsFileHandle handle, int origin, std::int64_t offset);
// Sets the end of the file at the current position.
[[nodiscard]] bool TruncateOsFile(OsFileHandle handle);
[[nodiscard]] bool FlushOsFile(OsFileHandle handle);

// Exclusive byte-range lock, failing at once when any handle (this one too)
// holds an overlapping range. Offsets run up to 2^63-2; ranges beyond the end
// of the file are fine. Unlock takes exactly a range the handle locked.
[[nodiscard]] bool LockOsFileRange(OsFileHandle handle, std::int64_t length, std::int64_t offset);
[[nodiscard]] bool UnlockOsFileRange(OsFileHandle handle, std::int64_t length, std::int64_t offset);
// Every range the handle holds inside [offset, offset + length) released in
// one call; a range of the handle crossing either end fails it, releasing
// nothing.
[[nodiscard]] bool UnlockOsFileRangesWithin(OsFileHandle handle, std::int64_t length,
                                            std::int64_t offset);
// The range taken as one, folding in the handle's own ranges inside it;
// refused when another handle or process holds part of it or a range of
// the handle crosses an end.
[[nodiscard]] bool LockOsFileOver(OsFileHandle handle, std::int64_t length, std::int64_t offset);
// A range the handle holds as one released but for the single bytes at
// `keep` (ascending), which stay locked each as a range of its own.
[[nodiscard]] bool UnlockOsFileKeeping(OsFileHandle handle, std::int64_t length,
                                       std::int64_t offset,
                                       const std::vector<std::int64_t>& keep);

[[nodiscard]] bool DeleteOsFile(const std::string& name);
// Moves or renames; fails when the new name exists (in any letter case).
[[nodiscard]] bool RenameOsFile(const std::string& oldName, const std::string& newName);

// kFileReadOnly, kFileWritable, or kFileMissing with OS error 2 (3 when a
// directory of the path is missing).
[[nodiscard]] std::uint8_t FileReadOnlyState(const std::string& name);
// DOS date-time of the last write in local time (date in the high 16 bits),
// or -1 when the file is missing, is a directory or its time has no DOS form
// (before 1980 or after 2107).
[[nodiscard]] std::int32_t FileAgeOf(const std::string& name);
// True when a file (not a directory) of that name exists, whatever its date.
bool FileExistsOf(const std::string& name);
// Clears the list, then adds every plain file matching the mask (not
// directories, hidden or system files), sorted, with its whole name or with
// its extension removed.
void ListFiles(std::vector<std::string>& list, const std::string& mask, bool wholeNames);

// The engine code for the calling thread's last OS error, or for a given one.
ErrorCode OsErrorToEngineError();
ErrorCode OsErrorToEngineError(std::uint32_t osError);
// The calling thread's last OS error (a Windows error number).
std::uint32_t LastOsError();

// Directories in the engine's form: "\" as separator. The temporary
// directory ends with "\"; the current directory does not.
std::string CurrentDirectory();
std::string TempDirectory();
std::string ComputerName();
std::uint32_t CurrentProcessId();
std::uint32_t CurrentThreadId();
// The OS version as a currency value (scaled by 10000): 6.18 gives 61800.
std::int64_t OsVersionNumber();
// The same for a given release: the facts apart from the OS that reports them.
std::int64_t OsVersionNumberOf(std::uint32_t major, std::uint32_t minor);
// 2: the NT family.
std::uint32_t OsPlatformId();
std::uint32_t TickCount();
// later - earlier in unsigned 32-bit arithmetic, right across one wrap.
std::uint32_t TicksBetween(std::uint32_t earlier, std::uint32_t later);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 38 characters, upper-case hex.
std::string NewGuidText();

// The DOS date-time of a moment given in nanoseconds since 1970 UTC, in
// local time; -1 outside 1980..2107.
[[nodiscard]] std::int32_t DosDateTimeOf(std::int64_t unixNs);

}  // namespace korvel
