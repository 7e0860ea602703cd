/*
 * Puts the engine's conventions on top of the platform layer's file, directory and system calls:
 * failures come back as plain values instead of exceptions. Routines that take a file name check
 * its length first, and those that take byte counts or lock ranges refuse bad numbers before the
 * platform sees them, setting the thread's last OS error themselves. OsErrorToEngineError later
 * reads that same per-thread error, so it has to be called before any other OS call replaces it.
 * File ages and the OS version are computed here from raw platform data.
 */
#include "foundation/os_files.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "platform/last_error.h"
#include "platform/system_info.h"

namespace korvel {

namespace {

// The short-string limit, checked where the name reaches the OS.
bool NameFits(const std::string& name) {
  // The limit counts bytes of the string: 255 pass, 256 fail. The error is set by hand because no
  // OS call has been made that would set it.
  if (name.size() <= kMaxOsFileNameLength) return true;
  platform::SetLastOsError(platform::kErrorFilenameExcedRange);
  return false;
}

std::string ToEngineSeparators(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// The name without its extension: the text from the last "." is dropped.
std::string WithoutExtension(const std::string& name) {
  // Only the last dot counts: "a.b.txt" gives "a.b", and ".txt" gives an empty name.
  std::size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// No random-access hint: it turns the OS read-ahead off, and the engine
// reads its files mostly in runs (scans, BLOB chains, copies), where the
// read-ahead more than doubles a cold scan.
std::uint32_t AttributeFlags(bool hidden, bool temporary) {
  std::uint32_t flags = 0;
  if (hidden) flags |= platform::kAttributeHidden;
  if (temporary) flags |= platform::kAttributeTemporary;
  return flags;
}

}  // namespace

OsFileHandle OpenOsFile(const std::string& name, bool readOnly, bool exclusive, bool hidden,
                        bool temporary) {
  if (!NameFits(name)) return kInvalidOsFileHandle;
  return platform::CreateFile(
      name, readOnly ? platform::FileAccess::kRead : platform::FileAccess::kReadWrite,
      exclusive ? platform::FileShare::kNone : platform::FileShare::kReadWrite,
      platform::FileDisposition::kOpenExisting, AttributeFlags(hidden, temporary));
}

// Takes temporary before hidden, the reverse of OpenOsFile. Both are bool, so swapped arguments
// still compile.
OsFileHandle CreateOsFile(const std::string& name, bool temporary, bool hidden) {
  if (!NameFits(name)) return kInvalidOsFileHandle;
  return platform::CreateFile(name, platform::FileAccess::kReadWrite, platform::FileShare::kNone,
                              platform::FileDisposition::kCreateAlways,
                              AttributeFlags(hidden, temporary));
}

bool SuspendOsFileShare(OsFileHandle handle) { return platform::SuspendShare(handle); }

bool ResumeOsFileShare(OsFileHandle handle) { return platform::ResumeShare(handle); }

bool CloseOsFile(OsFileHandle handle) {
  return platform::CloseHandle(handle);
}

std::int32_t ReadOsFile(OsFileHandle handle, void* buffer, std::int32_t count) {
  // Must come before the cast to size_t, which would turn -1 into a huge length. A null buffer is
  // accepted when count is 0.
  if (count < 0 || (count > 0 && buffer == nullptr)) {
    platform::SetLastOsError(platform::kErrorInvalidParameter);
    return -1;
  }
  std::size_t done = 0;
  if (!platform::ReadFile(handle, buffer, static_cast<std::size_t>(count), &done)) return -1;
  // A transfer shorter than count still counts as success, so callers must compare the result with
  // what they asked for.
  return static_cast<std::int32_t>(done);
}

std::int32_t WriteOsFile(OsFileHandle handle, const void* buffer, std::int32_t count) {
  if (count < 0 || (count > 0 && buffer == nullptr)) {
    platform::SetLastOsError(platform::kErrorInvalidParameter);
    return -1;
  }
  std::size_t done = 0;
  if (!platform::WriteFile(handle, buffer, static_cast<std::size_t>(count), &done)) return -1;
  return static_cast<std::int32_t>(done);
}

std::int64_t SeekOsFile(OsFileHandle handle, int origin, std::int64_t offset) {
  // The origin is cast straight to platform::SeekOrigin below, so the three kSeekFrom constants
  // must keep the same numbering as that enum.
  if (origin < kSeekFromBeginning || origin > kSeekFromEnd) {
    platform::SetLastOsError(platform::kErrorInvalidParameter);
    return -1;
  }
  std::int64_t position = -1;
  if (!platform::SetFilePointer(handle, offset, static_cast<platform::SeekOrigin>(origin),
                                &position)) {
    return -1;
  }
  return position;
}

bool TruncateOsFile(OsFileHandle handle) {
  return platform::SetEndOfFile(handle);
}

bool FlushOsFile(OsFileHandle handle) {
  return platform::FlushFileBuffers(handle);
}

bool LockOsFileRange(OsFileHandle handle, std::int64_t length, std::int64_t offset) {
  // A negative value would become an enormous unsigned one in the casts below. Note also that the
  // engine passes length before offset, while the platform calls take offset first.
  if (length <= 0 || offset < 0) {
    platform::SetLastOsError(platform::kErrorInvalidParameter);
    return false;
  }
  return platform::LockFile(handle, static_cast<std::uint64_t>(offset),
                            static_cast<std::uint64_t>(length));
}

bool UnlockOsFileRangesWithin(OsFileHandle handle, std::int64_t length, std::int64_t offset) {
  if (length <= 0 || offset < 0) {
    platform::SetLastOsError(platform::kErrorInvalidParameter);
    return false;
  }
  return platform::UnlockFileRangesWithin(handle, static_cast<std::uint64_t>(offset),
                                          static_cast<std::uint64_t>(length));
}

bool LockOsFileOver(OsFileHandle handle, std::int64_t length, std::int64_t offset) {
  if (length <= 0 || offset < 0) {
    platform::SetLastOsError(platform::kErrorInvalidParameter);
    return false;
  }
  return platform::LockFileOver(handle, static_cast<std::uint64_t>(offset),
                                static_cast<std::uint64_t>(length));
}

bool UnlockOsFileKeeping(OsFileHandle handle, std::int64_t length, std::int64_t offset,
                         const std::vector<std::int64_t>& keep) {
  // The error here is "not locked" rather than "invalid parameter": the lock routines above refuse
  // such ranges, so the handle cannot hold one.
  if (length <= 0 || offset < 0) {
    platform::SetLastOsError(platform::kErrorNotLocked);
    return false;
  }
  std::vector<std::uint64_t> bytes;
  bytes.reserve(keep.size());
  // The whole list is checked and converted before the platform is called, so a negative entry
  // fails with every lock still in place.
  for (const std::int64_t byte : keep) {
    if (byte < 0) {
      platform::SetLastOsError(platform::kErrorInvalidParameter);
      return false;
    }
    bytes.push_back(static_cast<std::uint64_t>(byte));
  }
  return platform::UnlockFileKeeping(handle, static_cast<std::uint64_t>(offset),
                                     static_cast<std::uint64_t>(length), bytes);
}

bool UnlockOsFileRange(OsFileHandle handle, std::int64_t length, std::int64_t offset) {
  if (length <= 0 || offset < 0) {
    platform::SetLastOsError(platform::kErrorNotLocked);
    return false;
  }
  return platform::UnlockFile(handle, static_cast<std::uint64_t>(offset),
                              static_cast<std::uint64_t>(length));
}

bool DeleteOsFile(const std::string& name) {
  if (!NameFits(name)) return false;
  return platform::DeleteFile(name);
}

bool RenameOsFile(const std::string& oldName, const std::string& newName) {
  // Both names are checked before anything moves, so an overlong new name leaves the old file
  // untouched.
  if (!NameFits(oldName) || !NameFits(newName)) return false;
  return platform::MoveFile(oldName, newName);
}

std::uint8_t FileReadOnlyState(const std::string& name) {
  if (!NameFits(name)) return kFileMissing;
  std::uint32_t attributes = platform::GetFileAttributes(name);
  if (attributes == platform::kInvalidAttributes) {
    std::uint32_t error = platform::GetLastOsError();
    // Three causes keep their own error number; any other failure to read the attributes is
    // reported as file not found, so the caller sees a missing file whatever the OS said.
    if (error != platform::kErrorPathNotFound && error != platform::kErrorFilenameExcedRange &&
        error != platform::kErrorInvalidName) {
      platform::SetLastOsError(platform::kErrorFileNotFound);
    }
    return kFileMissing;
  }
  return (attributes & platform::kAttributeReadOnly) != 0 ? kFileReadOnly : kFileWritable;
}

std::int32_t DosDateTimeOf(std::int64_t unixNs) {
  std::int64_t seconds = unixNs / 1000000000;
  // Division truncates toward zero, so moments before 1970 need rounding down: -1 ns gives 0
  // seconds with remainder -1, corrected to -1.
  if (unixNs % 1000000000 < 0) --seconds;
  if (seconds < std::numeric_limits<time_t>::min() / 2 ||
      seconds > std::numeric_limits<time_t>::max() / 2) {
    return -1;
  }
  time_t moment = static_cast<time_t>(seconds);
  struct tm local;
  // The result depends on the process's time zone, so the same file can show another age after the
  // zone changes.
  if (::localtime_r(&moment, &local) == nullptr) return -1;
  const int year = local.tm_year + 1900;
  // The year field has seven bits, 0 to 127, which is exactly 1980 to 2107.
  if (year < 1980 || year > 2107) return -1;
  // Year since 1980 from bit 9, month from bit 5, day from bit 0: 15 March 2024 packs as 44, 3,
  // 15, or 0x586F.
  const std::uint32_t date = (static_cast<std::uint32_t>(year - 1980) << 9) |
                             (static_cast<std::uint32_t>(local.tm_mon + 1) << 5) |
                             static_cast<std::uint32_t>(local.tm_mday);
  // tm_sec may be 60 in a leap second; the cap keeps the two-second field at 29 or below.
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  // Hour from bit 11, minute from bit 5, then seconds in steps of two: 14:30:45 gives 14, 30, 22,
  // or 0x73D6, and reads back as 14:30:44.
  const std::uint32_t time = (static_cast<std::uint32_t>(local.tm_hour) << 11) |
                             (static_cast<std::uint32_t>(local.tm_min) << 5) |
                             static_cast<std::uint32_t>(second / 2);
  // From 2044 on the year reaches the top bit and the result is negative, so test for failure with
  // == -1, not < 0. No real date gives -1, since that would need month 15.
  return static_cast<std::int32_t>((date << 16) | time);
}

std::int32_t FileAgeOf(const std::string& name) {
  if (!NameFits(name)) return -1;
  platform::FindData data;
  if (!platform::GetFileInfo(name, &data)) return -1;
  if ((data.attributes & platform::kAttributeDirectory) != 0) return -1;
  return DosDateTimeOf(data.last_write_ns);
}

bool FileExistsOf(const std::string& name) {
  // Asked of the file system directly, not through the file's age: a file
  // dated before 1980 has no age but is there, and must not be taken for
  // missing (and overwritten).
  if (!NameFits(name)) return false;
  std::uint32_t attributes = platform::GetFileAttributes(name);
  return attributes != platform::kInvalidAttributes &&
         (attributes & platform::kAttributeDirectory) == 0;
}

void ListFiles(std::vector<std::string>& list, const std::string& mask, bool wholeNames) {
  // Cleared before any check, so a refused mask or a failed search leaves an empty list, which
  // looks the same as no match.
  list.clear();
  if (!NameFits(mask)) return;
  std::vector<platform::FindData> found;
  if (!platform::FindFiles(mask, &found)) return;
  constexpr std::uint32_t kSkipped =
      platform::kAttributeDirectory | platform::kAttributeHidden | platform::kAttributeSystem;
  // Entries keep the order FindFiles delivers; nothing is sorted here. Without extensions names
  // can repeat: "a.dat" and "a.idx" both add "a".
  for (const platform::FindData& entry : found) {
    if ((entry.attributes & kSkipped) != 0) continue;
    list.push_back(wholeNames ? entry.name : WithoutExtension(entry.name));
  }
}

ErrorCode OsErrorToEngineError(std::uint32_t osError) {
  // Several OS errors share one engine code, so the exact cause is lost here; use LastOsError when
  // it matters. Unlisted numbers, among them the 206 set for an overlong name, become
  // KORVEL_OSUNKNOWN.
  switch (osError) {
    case 2:
    case 3:
      return KORVEL_OSENOENT;
    case 4:
      return KORVEL_OSEMFILE;
    case 5:
    case 32:
    case 65:
    case 183:
      return KORVEL_OSEACCES;
    case 6:
      return KORVEL_OSEBADF;
    case 8:
    case 14:
      return KORVEL_OSENOMEM;
    case 15:
      return KORVEL_OSENODEV;
    case 17:
      return KORVEL_OSENOTSAM;
    default:
      return KORVEL_OSUNKNOWN;
  }
}

ErrorCode OsErrorToEngineError() {
  return OsErrorToEngineError(platform::GetLastOsError());
}

std::uint32_t LastOsError() {
  return platform::GetLastOsError();
}

std::string CurrentDirectory() {
  return ToEngineSeparators(platform::GetCurrentDirectory());
}

std::string TempDirectory() {
  return ToEngineSeparators(platform::GetTempPath());
}

std::string ComputerName() {
  return platform::GetComputerName();
}

std::uint32_t CurrentProcessId() {
  return platform::GetCurrentProcessId();
}

std::uint32_t CurrentThreadId() {
  return platform::GetCurrentThreadId();
}

std::int64_t OsVersionNumber() {
  const platform::OsVersionInfo info = platform::GetVersionInfo();
  return OsVersionNumberOf(info.major, info.minor);
}

std::int64_t OsVersionNumberOf(std::uint32_t major, std::uint32_t minor) {
  // As the text "major.minor" read as a currency: 5.1 and 5.10 are both 5.1.
  std::int64_t fraction;
  // The digit count of minor picks the factor that brings it to four decimals: 18 has two digits,
  // so it becomes 1800, and 6.18 gives 61800.
  if (minor < 10) {
    fraction = minor * 1000;
  } else if (minor < 100) {
    fraction = minor * 100;
  } else if (minor < 1000) {
    fraction = minor * 10;
  } else if (minor < 10000) {
    fraction = minor;
  } else {
    // More than four decimals round to four, half away from zero; 5.99999
    // rounds up to 6.0000 as the text would.
    std::uint64_t scaled = minor;
    // The divisor grows until four digits remain. For 99999 it stops at 10, and (99999 + 5) / 10
    // is 10000, a full unit that carries into major below: 5.99999 gives 60000.
    std::uint64_t divisor = 1;
    while (scaled / divisor >= 10000) divisor *= 10;
    fraction = static_cast<std::int64_t>((scaled + divisor / 2) / divisor);
  }
  // Widened before multiplying, so a large major cannot overflow 32 bits.
  return static_cast<std::int64_t>(major) * 10000 + fraction;
}

std::uint32_t OsPlatformId() {
  return platform::GetVersionInfo().platform_id;
}

std::uint32_t TickCount() {
  return platform::GetTickCount();
}

std::uint32_t TicksBetween(std::uint32_t earlier, std::uint32_t later) {
  // Unsigned subtraction works modulo 2^32: from 0xFFFFFFF0 to 0x10 gives 32. Longer gaps than one
  // full turn of the counter cannot be told apart from short ones.
  return later - earlier;
}

std::string NewGuidText() {
  return platform::GuidToText(platform::CreateGuid());
}

}  // namespace korvel
