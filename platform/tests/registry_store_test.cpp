/*
 * Exercises a registry kept as a text file in export form: parsing, path selection, rewriting and
 * refusal. A store reads its file when constructed, answers lookups from what it read, and
 * rewrites the file when a key or string is written. The tests therefore check both the open store
 * and the file, often through a second store opened afresh. Failures come in two forms that must
 * stay apart: a false result where writing is not permitted, and an ERegistryStoreError for bad
 * text, bad paths or failed file work.
 */
#include "platform/registry_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/replacement_file.h"
#include "testing/other_user.h"
#include "testing/temp_dir.h"

namespace korvel::platform {
namespace {

using korvel::testing::DirectoryNames;
using korvel::testing::RunAsNobody;
using korvel::testing::ReadWholeFile;
using korvel::testing::TempDir;
using korvel::testing::WriteWholeFile;

// One input file with its expected outcome: either values to look up, or a fragment of the error
// message. An empty error means that the text must parse.
struct ParseCase {
  const char* name;
  std::string text;
  // key, value name, type, data; a null key means "no value expected".
  std::vector<std::tuple<std::string, std::string, RegistryValueType, std::string>> values;
  std::string error;  // part of the message when malformed
};

TEST(RegistryStore, ParsesTheExportForm) {
  using enum RegistryValueType;
  const std::vector<ParseCase> cases = {
      {"plain", "[software\\Orvanta\\data]\n\"Server IP\"=\"10.0.0.5\"\n",
       {{"software\\Orvanta\\data", "Server IP", kString, "10.0.0.5"}}, ""},
      {"crlf and comments", "; settings\r\n\r\n[a]\r\n; inner\r\n\"x\"=\"1\"\r\n",
       {{"a", "x", kString, "1"}}, ""},
      {"escapes", "[a]\n\"q\\\"n\"=\"C:\\\\dir \\\"x\\\"\"\n", {{"a", "q\"n", kString, "C:\\dir \"x\""}}, ""},
      {"blanks are a value", "[a]\n\"v\"=\"   \"\n", {{"a", "v", kString, "   "}}, ""},
      {"empty string", "[a]\n\"v\"=\"\"\n", {{"a", "v", kString, ""}}, ""},
      {"dword is another type", "[a]\n\"Port\"=dword:00002ee5\n", {{"a", "Port", kOther, "dword:00002ee5"}}, ""},
      {"hex(2) is another type", "[a]\n\"p\"=hex(2):41,00\n", {{"a", "p", kOther, "hex(2):41,00"}}, ""},
      {"unnamed value", "[a]\n@=\"d\"\n", {{"a", "", kString, "d"}}, ""},
      {"letter case ignored", "[Software\\ORVANTA]\n\"PORT\"=\"1\"\n", {{"software\\orvanta", "port", kString, "1"}},
       ""},
      {"later line wins", "[a]\n\"v\"=\"1\"\n[A]\n\"V\"=\"2\"\n", {{"a", "v", kString, "2"}}, ""},
      {"semicolon inside a string", "[a]\n\"v\"=\"x;y\"\n", {{"a", "v", kString, "x;y"}}, ""},
      {"trailing blanks", "[a]  \n\"v\"=\"1\"  \n", {{"a", "v", kString, "1"}}, ""},
      {"value before key", "\"v\"=\"1\"\n", {}, "line 1: a value stands before any [key]"},
      {"unclosed key", "[a\n", {}, "line 1: a key line must end with ]"},
      {"empty key part", "; c\n[a\\\\b]\n", {}, "line 2: a key path"},
      {"empty key", "[]\n", {}, "line 1: a key path"},
      {"unclosed string", "[a]\n\"v\"=\"1\n", {}, "line 2: the quoted text is not closed"},
      {"bad escape", "[a]\n\"v\"=\"a\\tb\"\n", {}, "line 2: a backslash"},
      {"no equals", "[a]\n\"v\" \"1\"\n", {}, "line 2: = must follow"},
      {"bare word", "[a]\n\"v\"=yes\n", {}, "line 2: a value is"},
      {"text after string", "[a]\n\"v\"=\"1\" x\n", {}, "line 2: text follows"},
      {"stray line", "[a]\nhello\n", {}, "line 2: expected"},
      {"nul byte", std::string("[a]\n\"v\"=\"\0\"\n", 10), {}, "line 2: the line holds a NUL"},
  };
  TempDir dir;
  const std::string path = dir.file("store.reg");
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(path, c.text);
    if (!c.error.empty()) {
      try {
        // Parsing happens in the constructor, so a malformed file never yields a store object.
        TRegistryStore store(path, RegistryAccess::kRead);
        ADD_FAILURE() << "no error";
      } catch (const ERegistryStoreError& error) {
        const std::string message = error.what();
        // The message must carry the path as well as the line, since a line number alone does not
        // say which store is broken.
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_NE(message.find(c.error), std::string::npos) << message;
      }
      continue;
    }
    TRegistryStore store(path, RegistryAccess::kRead);
    store.CheckInvariants();
    for (const auto& [key, name, type, data] : c.values) {
      const std::optional<RegistryValue> value = store.ReadValue(key, name);
      ASSERT_TRUE(value.has_value()) << key << " / " << name;
      EXPECT_EQ(value->type, type);
      EXPECT_EQ(value->data, data);
    }
  }
}

TEST(RegistryStore, MissingFileIsAnEmptyStore) {
  TempDir dir;
  // Full access is used on purpose: even a writable store must not create its file just by being
  // opened and queried.
  TRegistryStore store(dir.file("none.reg"), RegistryAccess::kAllAccess);
  EXPECT_FALSE(store.KeyExists("a"));
  EXPECT_FALSE(store.ReadValue("a", "b").has_value());
  EXPECT_TRUE(store.Keys().empty());
  EXPECT_FALSE(::access(dir.file("none.reg").c_str(), F_OK) == 0);
}

TEST(RegistryStore, LocationsFollowTheEnvironment) {
  const char* saved[] = {"KORVEL_REGISTRY_HKCU", "KORVEL_REGISTRY_HKLM", "XDG_CONFIG_HOME", "HOME"};
  // The environment belongs to the whole process, so the old values are kept for restoring.
  // nullopt marks a variable that was unset, which differs from one set to an empty string.
  std::map<std::string, std::optional<std::string>> old;
  for (const char* name : saved) {
    const char* value = std::getenv(name);
    old[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  ::unsetenv("KORVEL_REGISTRY_HKCU");
  ::unsetenv("KORVEL_REGISTRY_HKLM");
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  // XDG_CONFIG_HOME is used directly, while HOME below gets .config added; the KORVEL_REGISTRY_
  // variables, set last, override both.
  EXPECT_EQ(RegistryStorePath(RegistryRoot::kCurrentUser), "/x/cfg/korvel/HKEY_CURRENT_USER.reg");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(RegistryStorePath(RegistryRoot::kCurrentUser), "/home/u/.config/korvel/HKEY_CURRENT_USER.reg");
  const std::string machine = RegistryStorePath(RegistryRoot::kLocalMachine);
  // Either machine-wide location is accepted, because the result may depend on the system the test
  // runs on.
  EXPECT_TRUE(machine == "/etc/xdg/korvel/HKEY_LOCAL_MACHINE.reg" || machine == "/etc/korvel/HKEY_LOCAL_MACHINE.reg")
      << machine;
  ::setenv("KORVEL_REGISTRY_HKCU", "/tmp/u.reg", 1);
  ::setenv("KORVEL_REGISTRY_HKLM", "/tmp/m.reg", 1);
  EXPECT_EQ(RegistryStorePath(RegistryRoot::kCurrentUser), "/tmp/u.reg");
  EXPECT_EQ(RegistryStorePath(RegistryRoot::kLocalMachine), "/tmp/m.reg");
  // The checks above are EXPECT and not ASSERT, so a failed one still reaches this loop and later
  // tests see the old environment.
  for (const auto& [name, value] : old) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// Random keys, names and values (quotes, backslashes, brackets, blanks,
// semicolons, letter case) written one by one; after each write the file,
// read afresh, holds exactly what a std::map model holds.
TEST(RegistryStore, RandomWritesRoundTripThroughTheFile) {
  TempDir dir;
  const std::string path = dir.file("sub/store.reg");  // the folder is made on first write
  // The fixed seed makes a failing step come up again on the next run.
  std::mt19937 random(2026);
  const std::string alphabet = "aBc\\\"[]=;@ :x_Z";
  auto randomText = [&](std::size_t maxLength) {
    std::string text;
    // The length runs from 0 to maxLength inclusive, so empty names and empty values occur too.
    const std::size_t length = random() % (maxLength + 1);
    for (std::size_t i = 0; i < length; ++i) text.push_back(alphabet[random() % alphabet.size()]);
    return text;
  };
  // The pool is small so that keys come up repeatedly and existing ones get rewritten. Some hold
  // characters that have a meaning in the file, such as ], a quote or a semicolon, and must still
  // be read back as part of the key.
  const std::vector<std::string> keyPool = {"software\\Orvanta\\data", "software\\Orvanta", "a", "a\\b]",
                                            "x y\\\"q\"", "k;1"};
  auto vary = [&](std::string text) {  // the same name in other letter case
    for (char& c : text) {
      if (random() % 2 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
  };
  // Outer and inner names go through FoldRegistryName, so spellings that differ only in letter
  // case share one entry, as they must in the store.
  std::map<std::string, std::map<std::string, std::string>> model;  // folded
  TRegistryStore store(path, RegistryAccess::kAllAccess);
  for (int step = 0; step < 120; ++step) {
    const std::string key = vary(keyPool[random() % keyPool.size()]);
    if (random() % 5 == 0) {
      ASSERT_TRUE(store.CreateKey(key));
      // The bare subscript adds an empty key if it is new and leaves the values of an existing one
      // alone, which is what CreateKey must do.
      model[FoldRegistryName(key)];
    } else {
      // One name in four is a spelling of "Server IP", which forces overwrites of an existing
      // value in another letter case; random names alone would seldom collide.
      const std::string name = random() % 4 == 0 ? vary("Server IP") : randomText(6);
      const std::string value = randomText(12);
      ASSERT_TRUE(store.WriteString(key, name, value));
      model[FoldRegistryName(key)][FoldRegistryName(name)] = value;
    }
    // A new store sees only what reached the file, so a change kept just in the memory of the
    // writing store would show up here.
    TRegistryStore reread(path, RegistryAccess::kRead);
    reread.CheckInvariants();
    // Equal counts, together with finding each model entry below, prove that the file holds
    // nothing extra. They also show that parents are not listed by themselves: after writing only
    // software\Orvanta\data, one key is expected, not three.
    ASSERT_EQ(reread.Keys().size(), model.size());
    for (const auto& [key, values] : model) {
      ASSERT_TRUE(reread.KeyExists(key)) << key;
      ASSERT_EQ(reread.ValueNames(key).size(), values.size());
      for (const auto& [name, value] : values) {
        // Both names are respelled again, so lookup may not depend on the letter case used when
        // writing.
        const std::optional<RegistryValue> got = reread.ReadValue(vary(key), vary(name));
        ASSERT_TRUE(got.has_value()) << key << " / " << name;
        EXPECT_EQ(got->type, RegistryValueType::kString);
        EXPECT_EQ(got->data, value);
      }
    }
  }
  // After all the rewrites no temporary file may be left beside the store.
  EXPECT_EQ(DirectoryNames(dir.path() + "/sub"), std::vector<std::string>{"store.reg"});
}

TEST(RegistryStore, CreatingAKeyKeepsEveryLineAndMode) {
  TempDir dir;
  const std::string path = dir.file("store.reg");
  // The text mixes comments, a blank line and a dword value, none of which can be rebuilt from
  // strings alone; adding a key must carry them over unchanged.
  const std::string original =
      "; machine settings\n[software\\Orvanta]\n\"Server IP\"=\"10.0.0.5\"\n\"Flags\"=dword:00000001\n\n"
      "[software\\Orvanta\\data]\n; the data folder\n\"Directory\"=\"C:\\\\db\"\n";
  WriteWholeFile(path, original);
  // 0640 differs from the usual 0644 and 0600, so a rewrite that makes a new file without copying
  // the mode is noticed.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  TRegistryStore store(path, RegistryAccess::kAllAccess);
  ASSERT_TRUE(store.CreateKey("SOFTWARE\\orvanta\\DATA"));  // exists already: nothing written
  EXPECT_EQ(ReadWholeFile(path), original);
  ASSERT_TRUE(store.CreateKey("software\\Orvanta\\server"));
  // The new key goes at the end, after a blank line, and the old text stays in front of it byte
  // for byte.
  EXPECT_EQ(ReadWholeFile(path), original + "\n[software\\Orvanta\\server]\n");
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask 07777 drops the file type bits from st_mode and keeps the permission, set-id and
  // sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  TRegistryStore reread(path, RegistryAccess::kRead);
  EXPECT_TRUE(reread.KeyExists("software\\orvanta\\server"));
  EXPECT_EQ(reread.ReadValue("software\\Orvanta", "server ip")->data, "10.0.0.5");
  EXPECT_EQ(reread.ReadValue("software\\Orvanta", "Flags")->type, RegistryValueType::kOther);
  EXPECT_EQ(reread.ReadValue("software\\Orvanta\\data", "Directory")->data, "C:\\db");
  EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{"store.reg"});
}

// A failure at any step of the rewrite leaves the old file byte for byte
// and no temporary file; the error names the file.
TEST(RegistryStore, FailedRewriteLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("store.reg");
  const std::string original = "[a]\n\"v\"=\"1\"\n";
  // Each round makes one step of the file replacement fail, from creating the temporary file to
  // putting it in place of the old one.
  for (const ReplacementStep failing :
       {ReplacementStep::kCreate, ReplacementStep::kWrite, ReplacementStep::kFlush, ReplacementStep::kReplace}) {
    SCOPED_TRACE(static_cast<int>(failing));
    WriteWholeFile(path, original);
    TRegistryStore store(path, RegistryAccess::kAllAccess);
    // The hook is installed after the original file is written and the store is open, so only the
    // rewrite under test can meet it. It outlives this scope, hence the capture by value.
    SetReplacementFaultHookForTesting([failing](ReplacementStep step) { return step == failing; });
    try {
      (void)store.CreateKey("b");
      ADD_FAILURE() << "no error";
    } catch (const ERegistryStoreError& error) {
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos);
    }
    // The hook must be cleared before the next round and before other tests, or their writes would
    // fail as well.
    SetReplacementFaultHookForTesting(nullptr);
    EXPECT_EQ(ReadWholeFile(path), original);
    EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{"store.reg"});
    // The open store must agree with the file: a key whose write failed may not appear in memory,
    // and the old value stays readable.
    EXPECT_FALSE(store.KeyExists("b"));
    EXPECT_EQ(store.ReadValue("a", "v")->data, "1");
  }
}

TEST(RegistryStore, ReadAccessNeverWrites) {
  TempDir dir;
  const std::string path = dir.file("store.reg");
  TRegistryStore store(path, RegistryAccess::kRead);
  // A store opened for reading answers false instead of throwing, and the refused key does not
  // show up in later lookups either.
  EXPECT_FALSE(store.CreateKey("a"));
  EXPECT_FALSE(store.WriteString("a", "v", "1"));
  EXPECT_FALSE(store.KeyExists("a"));
  EXPECT_TRUE(DirectoryNames(dir.path()).empty());
}

TEST(RegistryStore, UnwritableTextsAndPathsAreRefused) {
  TempDir dir;
  TRegistryStore store(dir.file("store.reg"), RegistryAccess::kAllAccess);
  // The format holds one value per line and its only escapes are for quotes and backslashes, so a
  // line break in a name or value could not be read back.
  EXPECT_THROW((void)store.WriteString("a", "v", "line\nbreak"), ERegistryStoreError);
  EXPECT_THROW((void)store.WriteString("a", "v\r", "x"), ERegistryStoreError);
  // An empty part, at the start, in the middle or as the whole path, would write a key line that
  // the parser rejects.
  EXPECT_THROW((void)store.CreateKey("a\\\\b"), ERegistryStoreError);
  EXPECT_THROW((void)store.CreateKey("\\a"), ERegistryStoreError);
  EXPECT_THROW((void)store.CreateKey(""), ERegistryStoreError);
  // The refusal comes before any file work, so not even an empty store file appears.
  EXPECT_TRUE(DirectoryNames(dir.path()).empty());
}

// Stores that cannot be read, or whose folder cannot be made, raise an
// error naming the file and the cause; nothing is written.
TEST(RegistryStore, UnusableStoresRaiseClearErrors) {
  TempDir dir;
  WriteWholeFile(dir.file("plain"), "not a folder");
  // One byte over the limit, and made of semicolons so that the content would pass as a comment;
  // only the size can be the cause of the error.
  WriteWholeFile(dir.file("huge.reg"), std::string(kMaxRegistryStoreSize + 1, ';'));
  ASSERT_EQ(::mkdir(dir.file("folder.reg").c_str(), 0755), 0);
  // The last case differs from a missing file: a path that runs through a plain file cannot be
  // opened and must raise an error, where a file that is simply absent counts as an empty store.
  const struct {
    const char* name;
    std::string path;
    const char* said;
  } reads[] = {
      {"a directory", dir.file("folder.reg"), "is a directory"},
      {"too large", dir.file("huge.reg"), "is larger than"},
      {"under a plain file", dir.file("plain/store.reg"), "cannot be opened"},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.name);
    try {
      TRegistryStore store(c.path, RegistryAccess::kRead);
      ADD_FAILURE() << "read";
    } catch (const ERegistryAccessDenied&) {
      // Callers can tell a permission failure by its own type, so these other causes must not be
      // reported as one.
      ADD_FAILURE() << "taken for a permission failure";
    } catch (const ERegistryStoreError& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find(c.path), std::string::npos) << what;
      EXPECT_NE(what.find(c.said), std::string::npos) << what;
    }
  }

  // A missing store whose folder is a link to nowhere: nothing can be made
  // there, and the error names the file.
  ASSERT_EQ(::symlink(dir.file("nowhere/folder").c_str(), dir.file("link").c_str()), 0);
  // Opening succeeds because the store merely looks absent; the trouble shows only when the first
  // write needs the folder.
  TRegistryStore store(dir.file("link/store.reg"), RegistryAccess::kAllAccess);
  try {
    (void)store.CreateKey("a");
    ADD_FAILURE() << "written";
  } catch (const ERegistryStoreError& error) {
    EXPECT_NE(std::string(error.what()).find(dir.file("link/store.reg")), std::string::npos)
        << error.what();
  }
  EXPECT_FALSE(store.KeyExists("a"));
  struct stat made;
  // lstat must fail, which shows that the target of the link was not created along the way.
  EXPECT_NE(::lstat(dir.file("nowhere").c_str(), &made), 0);
  EXPECT_EQ(ReadWholeFile(dir.file("plain")), "not a folder");
}

// Another user: a store file it may not read is a failure of its own; one
// it may read but not write reads fine and refuses new keys quietly.
TEST(RegistryStore, PermissionsOfAnotherUser) {
  // Only root can switch to another user, so the test is skipped for ordinary accounts.
  if (::getuid() != 0) GTEST_SKIP() << "needs to switch to another user";
  TempDir dir;
  // The other user must be able to enter the folder to reach the files, but may not create
  // anything in it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string hidden = dir.file("hidden.reg");
  const std::string readable = dir.file("readable.reg");
  WriteWholeFile(hidden, "[a]\n\"v\"=\"1\"\n");
  WriteWholeFile(readable, "[a]\n\"v\"=\"1\"\n");
  ASSERT_EQ(::chmod(hidden.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(readable.c_str(), 0644), 0);
  // The checks run as the other user and report through the returned number: each one that holds
  // sets its own bit. A result of 11, which is 1 + 2 + 8, would mean that CreateKey did not
  // refuse.
  const int code = RunAsNobody([&] {
    int bits = 0;
    try {
      TRegistryStore store(hidden, RegistryAccess::kRead);
    } catch (const ERegistryAccessDenied&) {
      // Only the access error sets this bit; any other exception is swallowed and leaves it clear,
      // so the wrong error type fails the test.
      bits |= 1;
    } catch (...) {
    }
    try {
      TRegistryStore store(readable, RegistryAccess::kAllAccess);
      if (store.ReadValue("a", "v")->data == "1") bits |= 2;
      // Full access was asked for, yet the file is not writable for this user, so the refusal must
      // come as false and not as an exception.
      if (!store.CreateKey("b")) bits |= 4;
      if (!store.KeyExists("b")) bits |= 8;
    } catch (...) {
    }
    return bits;
  });
  // 15 is 1 + 2 + 4 + 8, so all four checks held.
  EXPECT_EQ(code, 15);
  EXPECT_EQ(ReadWholeFile(readable), "[a]\n\"v\"=\"1\"\n");
  EXPECT_EQ(DirectoryNames(dir.path()), (std::vector<std::string>{"hidden.reg", "readable.reg"}));
}

}  // namespace
}  // namespace korvel::platform
