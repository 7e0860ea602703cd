/*
 * Checks the system queries for GUIDs, process and thread ids, the computer name, the kernel
 * version, clocks and the temporary directory. Where a result depends on the machine, the live
 * value is compared with the matching system call or held to a range, while the text rules are
 * tested with fixed tables. The TMPDIR cases change the process environment and put it back after
 * each case.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace korvel::platform {
namespace {

TEST(SystemInfo, GuidsAreRandomVersionFourInWindowsText) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Guid guid = CreateGuid();
    // The top four bits of data3 hold the version, 4. The top two bits of data4[0] hold the
    // variant, binary 10, so that byte lies between 0x80 and 0xBF.
    EXPECT_EQ(guid.data3 & 0xF000, 0x4000);
    EXPECT_EQ(guid.data4[0] & 0xC0, 0x80);
    std::string text = GuidToText(guid);
    // 32 hex digits, 4 dashes and 2 braces make 38.
    ASSERT_EQ(text.size(), 38u);
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    // After the brace come groups of 8, 4, 4, 4 and 12 digits, so the first dash is at 1 + 8 = 9
    // and the others follow at steps of five.
    for (std::size_t pos : {9u, 14u, 19u, 24u}) EXPECT_EQ(text[pos], '-') << text;
    for (std::size_t i2 = 1; i2 < 37; ++i2) {
      if (i2 == 9 || i2 == 14 || i2 == 19 || i2 == 24) continue;
      char c = text[i2];
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << text;
    }
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(SystemInfo, GuidTextLayout) {
  Guid guid;
  guid.data1 = 0x0123ABCD;
  guid.data2 = 0x4567;
  guid.data3 = 0x89EF;
  // The first two bytes form the fourth group and the other six the last one. The three numeric
  // fields are printed highest digit first, whatever the machine's byte order.
  guid.data4 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(GuidToText(guid), "{0123ABCD-4567-89EF-0123-456789ABCDEF}");
}

TEST(SystemInfo, Identities) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<std::uint32_t>(::getpid()));
  std::uint32_t mainThread = GetCurrentThreadId();
  std::uint32_t other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(mainThread, 0u);
  EXPECT_NE(other, mainThread);
  EXPECT_EQ(GetCurrentThreadId(), mainThread);

  std::string name = GetComputerName();
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15u);
  EXPECT_EQ(name.find('.'), std::string::npos);
  for (char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z') << name;
}

TEST(SystemInfo, ComputerNamesFromHostNames) {
  // The name ends at the first dot, is limited to 15 characters and is put in upper case. If
  // nothing stands before the dot, LOCALHOST takes its place.
  const std::pair<const char*, const char*> cases[] = {
      {"claims01", "CLAIMS01"},
      {"claims01.example.com", "CLAIMS01"},
      {"Mixed-Case_9", "MIXED-CASE_9"},
      {"abcdefghijklmnopqrstu", "ABCDEFGHIJKLMNO"},  // 15 characters at most
      {"abcdefghijklmno", "ABCDEFGHIJKLMNO"},
      {"abcdefghijklmn.p", "ABCDEFGHIJKLMN"},
      {"", "LOCALHOST"},
      {".hidden", "LOCALHOST"},
      {"\xe9t\xe9", "\xe9T\xe9"},  // only ASCII letters change case
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(ComputerNameOf(host), expected) << host;
  char host[256] = {};
  // gethostname need not terminate a name it cuts off, so the last byte of the zeroed buffer is
  // kept out of its reach.
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(GetComputerName(), ComputerNameOf(host));
}

TEST(SystemInfo, VersionIsTheKernelsInTheNtFamily) {
  OsVersionInfo info = GetVersionInfo();
  EXPECT_EQ(info.platform_id, kPlatformWin32Nt);
  struct utsname name;
  ASSERT_EQ(::uname(&name), 0);
  std::string expected = std::to_string(info.major) + "." + std::to_string(info.minor);
  // rfind with position 0 tests for a prefix: "6.18" must begin a release such as
  // "6.18.44-generic".
  EXPECT_EQ(std::string(name.release).rfind(expected, 0), 0u) << name.release;
  EXPECT_GT(info.major, 0u);
}

TEST(SystemInfo, KernelReleaseTexts) {
  struct Case {
    const char* release;
    std::uint32_t major, minor, build;
  };
  // Missing fields read as 0, and a field without digits ends the reading, so the 3 in "7.x.3" is
  // not used. A number keeps its first nine digits, which fit in 32 bits, and the rest are skipped
  // so that the next field is still found.
  const Case cases[] = {
      {"6.18.44-generic", 6, 18, 44},
      {"5.4", 5, 4, 0},
      {"4.19.", 4, 19, 0},
      {"6..3", 6, 0, 0},         // an empty field ends the reading
      {"7.x.3", 7, 0, 0},
      {"3.2.1.9", 3, 2, 1},      // a fourth number is not read
      {"", 0, 0, 0},
      {"generic", 0, 0, 0},
      {"12345678901.2.3", 123456789, 2, 3},  // a long number stops growing
      {"2.99999999999", 2, 999999999, 0},
  };
  for (const Case& c : cases) {
    const OsVersionInfo info = ParseKernelRelease(c.release);
    EXPECT_EQ(info.major, c.major) << c.release;
    EXPECT_EQ(info.minor, c.minor) << c.release;
    EXPECT_EQ(info.build, c.build) << c.release;
    EXPECT_EQ(info.platform_id, kPlatformWin32Nt) << c.release;
  }
  struct utsname name;
  ASSERT_EQ(::uname(&name), 0);
  const OsVersionInfo mine = GetVersionInfo();
  const OsVersionInfo parsed = ParseKernelRelease(name.release);
  EXPECT_EQ(mine.major, parsed.major);
  EXPECT_EQ(mine.minor, parsed.minor);
  EXPECT_EQ(mine.build, parsed.build);
}

TEST(SystemInfo, ClocksMoveForward) {
  std::uint32_t first = GetTickCount();
  std::int64_t wall = GetSystemTimeNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::uint32_t second = GetTickCount();
  // Unsigned difference: correct across a wrap of the counter.
  EXPECT_GE(static_cast<std::uint32_t>(second - first), 1u);
  // A counter that went back by one would give 0xFFFFFFFF, so a difference in the lower half means
  // it moved forward. Across a wrap, 0xFFFFFFFE to 3 gives 5.
  EXPECT_LT(static_cast<std::uint32_t>(second - first), 0x80000000u);
  EXPECT_GT(wall, 1600000000LL * 1000000000);  // after September 2020

  SystemTime now = GetSystemTime();
  EXPECT_GE(now.year, 2020);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  EXPECT_LE(now.day_of_week, 6);
  EXPECT_LE(now.hour, 23);
  EXPECT_LE(now.second, 59);
  EXPECT_LE(now.milliseconds, 999);
}

// Sets an environment variable for the scope, restoring it afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable. The name is kept as a pointer, so it must outlive the
  // object, as a literal does. The environment belongs to the whole process, so other threads must
  // not use it meanwhile.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because the change below may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // No value means the variable was not set, which differs from an empty one: the destructor then
  // removes it.
  std::optional<std::string> old_;
};

TEST(SystemInfo, TempPath) {
  struct Case {
    const char* tmpdir;
    const char* expected;
  };
  // An absolute TMPDIR is taken and given a final slash if it lacks one; unset, empty or relative
  // values fall back to /tmp/.
  const Case cases[] = {
      {nullptr, "/tmp/"},         {"", "/tmp/"},
      {"relative/dir", "/tmp/"},  {"/var/tmp", "/var/tmp/"},
      {"/var/tmp/", "/var/tmp/"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(GetTempPath(), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

}  // namespace
}  // namespace korvel::platform
