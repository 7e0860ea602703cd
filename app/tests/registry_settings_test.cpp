/*
 * Checks the functions that read settings from two registry stores kept as text files, and the
 * string-to-integer conversion that port texts go through. The fixture points two environment
 * variables at files in a temporary folder; a test then typically writes raw store text, calls a
 * reader, and compares the value, the error or the messages collected through the handler. Some
 * settings look in the machine store first and others in the user store, so the tables give the
 * two stores different values to show which one won. Reading can itself create keys, which is why
 * some tests also inspect the stores afterwards.
 */
#include "app/registry_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/str_to_int.h"
#include "foundation/sql_literals.h"
#include "testing/other_user.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using korvel::testing::RunAsNobody;
using korvel::testing::ReadWholeFile;
using korvel::testing::TempDir;
using korvel::testing::WriteWholeFile;

// Points both roots at files of a temporary folder and records every
// message the readers show.
class RegistrySettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old values are saved before they are overwritten, and in the same order as the names
    // array in TearDown, which pairs them by index.
    for (const char* name : {"KORVEL_REGISTRY_HKCU", "KORVEL_REGISTRY_HKLM"}) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("KORVEL_REGISTRY_HKCU", User().c_str(), 1);
    ::setenv("KORVEL_REGISTRY_HKLM", Machine().c_str(), 1);
    // The handler captures this fixture, so TearDown has to remove it before the fixture is
    // destroyed; otherwise a later message would be pushed into a dead vector.
    SetRegistryMessageHandler([this](const std::string& message) { messages_.push_back(message); });
  }
  void TearDown() override {
    SetRegistryMessageHandler(nullptr);
    const char* names[] = {"KORVEL_REGISTRY_HKCU", "KORVEL_REGISTRY_HKLM"};
    for (int i = 0; i < 2; ++i) {
      // A variable that was unset before the test is unset again rather than set to an empty
      // string, since the two states differ for getenv.
      if (saved_[i]) {
        ::setenv(names[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
  }
  // SetUp only names the two files and writes neither, so a test that writes nothing starts
  // without store content.
  std::string User() const { return dir_.file("user.reg"); }
  std::string Machine() const { return dir_.file("machine.reg"); }

  TempDir dir_;
  std::vector<std::string> messages_;
  // One entry per variable; nullopt means it was not set.
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(RegistrySettings, EmptyStoresGiveDefaultsAndCreateTheKeys) {
  EXPECT_EQ(ReadServerPort(false), 12005);
  EXPECT_EQ(ReadServerPort(true), 12006);
  EXPECT_EQ(ReadServerAddress(), "");
  EXPECT_EQ(ReadConnectType(), "");
  EXPECT_EQ(ReadDataDirectory(), "");
  EXPECT_EQ(ReadRemoteDatabase(), "");
  EXPECT_TRUE(messages_.empty());
  platform::TRegistryStore user(User(), platform::RegistryAccess::kRead);
  platform::TRegistryStore machine(Machine(), platform::RegistryAccess::kRead);
  // The list follows the order of the reads above: the port reads make the server key, the address
  // read makes its parent, and the connect type read makes data. Reordering those calls would
  // change the expected list.
  EXPECT_EQ(user.Keys(), (std::vector<std::string>{"software\\Orvanta\\server", "software\\Orvanta",
                                                   "software\\Orvanta\\data"}));
  // "Data" and "data" are one key.
  EXPECT_EQ(machine.Keys(), (std::vector<std::string>{"software\\Orvanta", "software\\Orvanta\\Data"}));
  // Defaults such as 12005 are returned but not stored: the keys made by reading hold no values.
  for (const std::string& key : user.Keys()) EXPECT_TRUE(user.ValueNames(key).empty());
}

struct ChainCase {
  const char* name;
  std::string user;     // the HKEY_CURRENT_USER file
  std::string machine;  // the HKEY_LOCAL_MACHINE file
  // Fits the readers that take no argument and return text; the port reader has a different
  // signature and gets its own test.
  std::function<std::string()> reader;
  std::string expected;
};

TEST_F(RegistrySettings, ChainsTakeTheFirstValueThatIsNotEmpty) {
  const std::vector<ChainCase> cases = {
      {"Server IP: machine first", "[software\\Orvanta]\n\"Server IP\"=\"10.0.0.1\"\n",
       "[software\\Orvanta]\n\"Server IP\"=\"10.0.0.5\"\n[software\\Orvanta\\Data]\n\"Server IP\"=\"10.0.0.6\"\n",
       ReadServerAddress, "10.0.0.5"},
      {"Server IP: machine Data next", "[software\\Orvanta]\n\"Server IP\"=\"10.0.0.1\"\n",
       "[software\\Orvanta]\n\"Server IP\"=\"\"\n[software\\Orvanta\\Data]\n\"Server IP\"=\"10.0.0.6\"\n",
       ReadServerAddress, "10.0.0.6"},
      {"Server IP: user last", "[software\\Orvanta]\n\"Server IP\"=\"10.0.0.1\"\n", "", ReadServerAddress,
       "10.0.0.1"},
      {"ConnectType: user first", "[software\\Orvanta\\data]\n\"ConnectType\"=\"Local\"\n",
       "[software\\Orvanta\\data]\n\"ConnectType\"=\"Remote\"\n", ReadConnectType, "Local"},
      {"ConnectType: machine when the user's is empty", "[software\\Orvanta\\data]\n\"ConnectType\"=\"\"\n",
       "[software\\Orvanta\\data]\n\"ConnectType\"=\"Remote\"\n", ReadConnectType, "Remote"},
      {"blanks count as a value", "[software\\Orvanta\\data]\n\"ConnectType\"=\"  \"\n",
       "[software\\Orvanta\\data]\n\"ConnectType\"=\"Remote\"\n", ReadConnectType, "  "},
      {"Directory: user first", "[software\\Orvanta\\data]\n\"Directory\"=\"/u\"\n",
       "[software\\Orvanta\\data]\n\"Directory\"=\"/m\"\n", ReadDataDirectory, "/u"},
      {"Directory: machine next", "", "[software\\Orvanta\\data]\n\"Directory\"=\"/m\"\n", ReadDataDirectory,
       "/m"},
      {"letter case of keys and names", "[SOFTWARE\\orvanta\\DATA]\n\"directory\"=\"/u\"\n", "",
       ReadDataDirectory, "/u"},
      {"RemoteDatabase: user first",
       "[software\\Orvanta\\data]\n\"RemoteDatabase\"=\"ru\"\n\"Zedo Deruriro\"=\"zu\"\n",
       "[software\\Orvanta\\data]\n\"RemoteDatabase\"=\"rm\"\n\"Zedo Deruriro\"=\"zm\"\n", ReadRemoteDatabase,
       "ru"},
      {"RemoteDatabase: machine next", "[software\\Orvanta\\data]\n\"Zedo Deruriro\"=\"zu\"\n",
       "[software\\Orvanta\\data]\n\"RemoteDatabase\"=\"rm\"\n\"Zedo Deruriro\"=\"zm\"\n", ReadRemoteDatabase,
       "rm"},
      {"Zedo Deruriro only from the machine",
       "[software\\Orvanta\\data]\n\"RemoteDatabase\"=\"\"\n\"Zedo Deruriro\"=\"zu\"\n",
       "[software\\Orvanta\\data]\n\"RemoteDatabase\"=\"\"\n\"Zedo Deruriro\"=\"zm\"\n", ReadRemoteDatabase,
       "zm"},
      {"Zedo Deruriro of the user is never read", "[software\\Orvanta\\data]\n\"Zedo Deruriro\"=\"zu\"\n", "",
       ReadRemoteDatabase, ""},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are rewritten for every row, even with empty text, so values and keys from the
    // row before cannot leak in. The readers must therefore see the new contents at each call.
    WriteWholeFile(User(), c.user);
    WriteWholeFile(Machine(), c.machine);
    EXPECT_EQ(c.reader(), c.expected);
  }
  EXPECT_TRUE(messages_.empty());
}

TEST_F(RegistrySettings, PortsGoThroughDecimalStrToInt) {
  struct PortCase {
    std::string text;
    std::optional<std::int32_t> port;  // none: EConvertError
  };
  // Blanks around a number are accepted, but a text of blanks alone is an error and does not fall
  // back to the default port. 2147483648 is one more than a 32-bit signed integer can hold.
  const std::vector<PortCase> cases = {
      {"12010", 12010}, {" 12010 ", 12010}, {"+7", 7}, {"abc", std::nullopt}, {"0x1F", std::nullopt},
      {"$1F", std::nullopt}, {"  ", std::nullopt}, {"2147483648", std::nullopt},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The same text goes into both values, so one expected result serves the plain and the admin
    // port.
    WriteWholeFile(User(), "[software\\Orvanta\\server]\n\"Port\"=\"" + c.text + "\"\n\"AdminPort\"=\"" +
                               c.text + "\"\n");
    for (const bool admin : {false, true}) {
      if (c.port) {
        EXPECT_EQ(ReadServerPort(admin), *c.port);
      } else {
        // A try block is used instead of EXPECT_THROW because the message is checked too: it must
        // quote the text as stored, surrounding blanks included.
        try {
          (void)ReadServerPort(admin);
          ADD_FAILURE() << "no error";
        } catch (const EConvertError& error) {
          EXPECT_EQ(std::string(error.what()), "'" + c.text + "' is not a valid integer value");
        }
      }
    }
  }
}

TEST_F(RegistrySettings, ValueOfAnotherTypeRaises) {
  // Hexadecimal 2ee5 is 12005, the same as the default port, so neither converting the number nor
  // quietly using the default could be told apart by value; only the exception passes.
  WriteWholeFile(User(), "[software\\Orvanta\\server]\n\"Port\"=dword:00002ee5\n");
  try {
    (void)ReadServerPort(false);
    ADD_FAILURE() << "no error";
  } catch (const ERegistryException& error) {
    EXPECT_EQ(std::string(error.what()), "Invalid data type for 'Port'");
  }
}

TEST_F(RegistrySettings, MalformedStoreRaisesNamingFileAndLine) {
  WriteWholeFile(Machine(), "[software\\Orvanta]\n\"Server IP\"=10.0.0.5\n");
  try {
    (void)ReadServerAddress();
    ADD_FAILURE() << "no error";
  } catch (const ERegistryException& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find(Machine()), std::string::npos) << message;
    EXPECT_NE(message.find("line 2"), std::string::npos) << message;
  }
  // Reading may add keys to a store, so this makes sure a store that failed to parse is not
  // written back.
  EXPECT_EQ(ReadWholeFile(Machine()), "[software\\Orvanta]\n\"Server IP\"=10.0.0.5\n");
}

// A user who may read the machine's store but not write it sees its
// values, and no key is made there and no message shown; a user who may
// not read it at all is told so once per read, and the chain goes on.
TEST_F(RegistrySettings, MachineStoreOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs to switch to another user";
  // The other user needs search permission on the folder to reach either file inside it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string machine = "[software\\Orvanta\\data]\n\"Directory\"=\"/m\"\n";
  WriteWholeFile(Machine(), machine);
  ASSERT_EQ(::chmod(Machine().c_str(), 0644), 0);
  // The user's own store lives where that user may write.
  const std::string userDir = dir_.file("home");
  ASSERT_EQ(::mkdir(userDir.c_str(), 0755), 0);
  // Ownership lets the other user create user.reg here, which the reads below do.
  ASSERT_EQ(::chown(userDir.c_str(), 65534, 65534), 0);
  ::setenv("KORVEL_REGISTRY_HKCU", (userDir + "/user.reg").c_str(), 1);

  // Each check sets its own bit, so a wrong result shows which one failed: 5, for example, is 1 +
  // 4 and means the address check did not hold.
  const int readable = RunAsNobody([&] {
    int bits = 0;
    if (ReadDataDirectory() == "/m") bits |= 1;
    if (ReadServerAddress().empty()) bits |= 2;  // tries machine keys it cannot make
    if (messages_.empty()) bits |= 4;
    return bits;
  });
  EXPECT_EQ(readable, 7);
  EXPECT_EQ(ReadWholeFile(Machine()), machine);
  platform::TRegistryStore user(userDir + "/user.reg", platform::RegistryAccess::kRead);
  EXPECT_TRUE(user.KeyExists("software\\Orvanta"));  // made where it could be

  // Now only the owner, root, can read the machine store.
  ASSERT_EQ(::chmod(Machine().c_str(), 0600), 0);
  WriteWholeFile(userDir + "/user.reg", "[software\\Orvanta]\n\"Server IP\"=\"10.0.0.1\"\n");
  ASSERT_EQ(::chmod((userDir + "/user.reg").c_str(), 0644), 0);
  const int denied = RunAsNobody([&] {
    int bits = 0;
    if (ReadServerAddress() == "10.0.0.1") bits |= 1;
    // Two messages are expected because the address chain tries two machine keys, the main one and
    // Data, before it reaches the user's value. The comparison is exact, so a message left from
    // the first run would fail it.
    if (messages_ == std::vector<std::string>(2, kRegistryDeniedMessage)) bits |= 2;
    return bits;
  });
  EXPECT_EQ(denied, 3);
  EXPECT_EQ(ReadWholeFile(Machine()), machine);
}

TEST(StrToInt, ReadsDecimalOnly) {
  struct IntCase {
    std::string text;
    std::optional<std::int32_t> value;
  };
  // The limits are tested on both sides. The lowest value is written as -2147483647 - 1 because
  // 2147483648 by itself does not fit a 32-bit int. The last row passes a length so that the zero
  // byte stays in the string; without it the text would be a valid "1".
  const std::vector<IntCase> cases = {
      {"0", 0}, {"1234", 1234}, {"-1234", -1234}, {"+5", 5}, {" \t42\t ", 42}, {"007", 7},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt}, {"99999999999999999999", std::nullopt}, {"0x1F", std::nullopt},
      {"$1F", std::nullopt}, {"1F", std::nullopt}, {"", std::nullopt}, {" ", std::nullopt}, {"-", std::nullopt},
      {"+-1", std::nullopt}, {"1 2", std::nullopt}, {"1.0", std::nullopt}, {"- 1", std::nullopt},
      {"P77", std::nullopt}, {std::string("1\0", 2), std::nullopt},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects -99, so finding it afterwards proves that a failed conversion leaves the
    // output argument untouched.
    std::int32_t value = -99;
    EXPECT_EQ(TryStrToInt(c.text, value), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(value, *c.value);
      EXPECT_EQ(StrToInt(c.text), *c.value);
    } else {
      EXPECT_EQ(value, -99);
      EXPECT_THROW((void)StrToInt(c.text), EConvertError);
    }
  }
}

}  // namespace
}  // namespace korvel
