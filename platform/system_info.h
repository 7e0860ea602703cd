#pragma once

// System facts the engine asks the OS for: machine name, process and thread
// ids, a millisecond tick counter, the clock, the OS version, the temporary
// directory and new GUIDs. None of these fail in a way the caller must
// handle; each answers in the form the engine expects.

#include <array>
#include <cstdint>
#include <string>

namespace korvel::platform {

// The machine's network name, at most 15 characters (the first label of the
// host name), in upper case as Windows reports computer names.
std::string GetComputerName();
// The same made of a host name ("LOCALHOST" for an empty one).
std::string ComputerNameOf(const std::string& hostName);

std::uint32_t GetCurrentProcessId();
// The kernel's id of the calling thread (unique across the system while the
// thread lives).
std::uint32_t GetCurrentThreadId();

// Milliseconds since the system started, wrapping every 49.7 days.
std::uint32_t GetTickCount();

// Current UTC time in nanoseconds since 1970-01-01.
std::int64_t GetSystemTimeNs();

// Current UTC time broken down, as Windows' SYSTEMTIME.
struct SystemTime {
  std::uint16_t year = 0;
  std::uint16_t month = 0;        // 1..12
  std::uint16_t day_of_week = 0;  // 0 = Sunday
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t milliseconds = 0;
};
SystemTime GetSystemTime();

// Platform ids of the OS version record.
inline constexpr std::uint32_t kPlatformWin32Windows = 1;  // the old family
inline constexpr std::uint32_t kPlatformWin32Nt = 2;

struct OsVersionInfo {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  // Always the NT family here: none of the old family's limits apply.
  std::uint32_t platform_id = kPlatformWin32Nt;
};
// The kernel release (major.minor.build) with the NT platform id.
OsVersionInfo GetVersionInfo();
// The same read from a kernel release text such as "6.18.44-generic".
OsVersionInfo ParseKernelRelease(const char* release);

// The directory for temporary files ($TMPDIR when it is an absolute path,
// else /tmp), ending with "/".
std::string GetTempPath();

// A random (version 4) GUID in Windows' layout.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
};
Guid CreateGuid();
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex, 38 characters.
std::string GuidToText(const Guid& guid);

}  // namespace korvel::platform
