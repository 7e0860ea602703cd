/*
 * Answers questions about the machine through Linux and POSIX calls and shapes the results as
 * Windows would. The functions keep no state between calls and need no set order. Name and version
 * each come from two steps: one function asks the OS, and a second, which depends on nothing but
 * its argument, turns the text into the result. When the OS refuses, the name, version and GUID
 * functions fall back to a default or a second source.
 */
#include "platform/system_info.h"

#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

namespace korvel::platform {

std::string GetComputerName() {
  char buffer[256] = {};
  // One byte fewer than the buffer is offered, so the zeroed last byte still ends a name that
  // gethostname had to cut.
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return ComputerNameOf("");
  return ComputerNameOf(buffer);
}

std::string ComputerNameOf(const std::string& hostName) {
  // Without a dot, find gives npos and substr takes everything. "build-server-number7.lan" becomes
  // "BUILD-SERVER-NU".
  std::string name = hostName.substr(0, hostName.find('.'));
  if (name.size() > 15) name.resize(15);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name.empty() ? std::string("LOCALHOST") : name;
}

std::uint32_t GetCurrentProcessId() {
  return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t GetCurrentThreadId() {
  return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

std::uint32_t GetTickCount() {
  struct timespec ts;
  // Boot time counts a suspended machine too, as the Windows counter does.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Computed in 64 bits and cut on return, so the counter wraps cleanly: 4294968 s is 4294968000
  // ms and returns 704.
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                     static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

std::int64_t GetSystemTimeNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

SystemTime GetSystemTime() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm parts;
  ::gmtime_r(&ts.tv_sec, &parts);
  SystemTime result;
  // tm_year counts from 1900 and tm_mon from 0.
  result.year = static_cast<std::uint16_t>(parts.tm_year + 1900);
  result.month = static_cast<std::uint16_t>(parts.tm_mon + 1);
  result.day_of_week = static_cast<std::uint16_t>(parts.tm_wday);
  result.day = static_cast<std::uint16_t>(parts.tm_mday);
  result.hour = static_cast<std::uint16_t>(parts.tm_hour);
  result.minute = static_cast<std::uint16_t>(parts.tm_min);
  // A leap second shows as 59, as Windows never reports 60.
  result.second = static_cast<std::uint16_t>(parts.tm_sec > 59 ? 59 : parts.tm_sec);
  result.milliseconds = static_cast<std::uint16_t>(ts.tv_nsec / 1000000);
  return result;
}

OsVersionInfo GetVersionInfo() {
  struct utsname name;
  if (::uname(&name) != 0) return OsVersionInfo{};
  return ParseKernelRelease(name.release);
}

OsVersionInfo ParseKernelRelease(const char* release) {
  OsVersionInfo info;
  // "6.18.44-something": read up to three numbers, each bounded.
  const char* p = release;
  std::uint32_t* fields[3] = {&info.major, &info.minor, &info.build};
  // A field is stored after at least one digit, so "6.18" gives 6, 18, 0.
  for (std::uint32_t* field : fields) {
    std::uint32_t value = 0;
    bool any = false;
    while (*p >= '0' && *p <= '9') {
      // Digits past this bound are skipped; the largest result, 999999999, fits 32 bits.
      if (value < 100000000u) value = value * 10 + static_cast<std::uint32_t>(*p - '0');
      ++p;
      any = true;
    }
    if (!any) break;
    *field = value;
    if (*p != '.') break;
    ++p;
  }
  return info;
}

std::string GetTempPath() {
  std::string path;
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && env[0] == '/') path = env;
  if (path.empty()) path = "/tmp";
  if (path.back() != '/') path += '/';
  return path;
}

Guid CreateGuid() {
  std::uint8_t bytes[16];
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted.
  while (filled < sizeof(bytes)) {
    ssize_t n = ::getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  if (filled < sizeof(bytes)) {
    std::random_device device;
    // Refills all sixteen bytes, whatever arrived before.
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(device());
  }
  Guid guid;
  guid.data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
               (std::uint32_t{bytes[2]} << 8) | bytes[3];
  guid.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  // The top four bits carry the version: 0xABCD becomes 0x4BCD.
  guid.data3 = static_cast<std::uint16_t>(((bytes[6] << 8) | bytes[7]) & 0x0FFF) | 0x4000;
  for (int i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
  guid.data4[0] = static_cast<std::uint8_t>((guid.data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return guid;
}

std::string GuidToText(const Guid& guid) {
  // Holds 38 characters and the NUL.
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.data1), static_cast<unsigned>(guid.data2),
                static_cast<unsigned>(guid.data3), guid.data4[0], guid.data4[1], guid.data4[2],
                guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
  return std::string(text);
}

}  // namespace korvel::platform
