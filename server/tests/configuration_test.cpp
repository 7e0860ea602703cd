/*
 * Tests the server's configuration store: loading and saving its file, the backup beside it, and
 * the questions asked of it about users, rights, addresses, procedures and events. Helpers build a
 * file by hand, as a version number followed by a deflated and enciphered body, so the reader and
 * the writer are each checked against bytes they did not produce. The fixture gives every test its
 * own directory and collects the log messages. A test creates a configuration, calls
 * LoadConfiguration, then makes changes, which write the file by themselves; a second object on
 * the same path shows what really reached the disk.
 */
#include "server/configuration.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/blowfish.h"
#include "foundation/date_time.h"
#include "foundation/md5.h"
#include "foundation/os_files.h"
#include "platform/replacement_file.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One message from the configuration's log callback. In these tests kind 1 comes with the fallback
// to the backup and kind 2 with a corrupt file or a failed save.
struct TLogged {
  std::uint8_t Kind;
  std::string Message;
};

// Builds body bytes by hand, independent of the writer under test.
struct TBytes {
  Bytes b;
  // Each method appends and returns the same object, so a body can be written as one chain in file
  // order.
  TBytes& U8(std::uint8_t v) { b.push_back(v); return *this; }
  // The low byte goes first, as in the other number writers here.
  TBytes& U16(std::uint16_t v) { U8(v & 0xFF); return U8(v >> 8); }
  TBytes& I32(std::int32_t v) {
    for (int i = 0; i < 4; ++i) U8(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
    return *this;
  }
  // Takes the bits of the double through memcpy and writes them lowest byte first, whatever the
  // machine's own byte order is.
  TBytes& F64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) U8(static_cast<std::uint8_t>(bits >> (8 * i)));
    return *this;
  }
  // A 32-bit length and then the characters, with no closing zero; an empty string is just four
  // zero bytes.
  TBytes& Str(const std::string& s) {
    I32(static_cast<std::int32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  TBytes& Raw(std::initializer_list<std::uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
};

const char kAdminDescription[] =
    "Default Administrator - For security reasons please remove after establishing existing "
    "users and administrators";

// The default body up to and including the user count.
TBytes DefaultHead(std::int32_t userCount) {
  TBytes t;
  // In order: one authorized address, no blocked ones, the deny flag and five 16-bit limits.
  t.I32(1).Str("*").I32(0).U8(0).U16(100).U16(300).U16(30).U16(43200).U16(64);
  t.Str(TempDirectory()).I32(userCount);
  return t;
}

// Appends the default administrator to the given bytes. Bodies of older versions pass false,
// because their user records end with the administrator flag and have no connection limit.
TBytes& AdminUser(TBytes& t, bool withLimit) {
  t.Str("Admin").Str("Server Administrator").Str("Rkwinol").Str(kAdminDescription).U8(1);
  if (withLimit) t.U16(100);
  return t;
}

// The packed data doesn't tell its full size, so a buffer of 1 MiB is assumed; a larger body would
// fail the check. uncompress then sets size to the real length.
Bytes Inflate(const Bytes& packed) {
  Bytes out(1 << 20);
  uLongf size = out.size();
  EXPECT_EQ(uncompress(out.data(), &size, packed.data(), packed.size()), Z_OK);
  out.resize(size);
  return out;
}

// compressBound gives the worst case, so the output always fits. Level 9 matters: another level
// could pack the same body into different bytes and break the comparison of whole files.
Bytes Deflate9(const Bytes& body) {
  Bytes out(compressBound(body.size()));
  uLongf size = out.size();
  EXPECT_EQ(compress2(out.data(), &size, body.data(), body.size(), 9), Z_OK);
  out.resize(size);
  return out;
}

// Works in place and keeps the length. The key is the 16-byte MD5 digest of the password, so any
// change in the password, letter case included, gives a different key.
void Cipher(const std::string& password, Bytes& data, bool encrypt) {
  TBlowfishContext context;
  const TDigest key = MD5String(password);
  BlowfishInit(context, key.data(), key.size());
  if (encrypt) {
    BlowfishEncryptBuffer(context, data.data(), data.size());
  } else {
    BlowfishDecryptBuffer(context, data.data(), data.size());
  }
}

// A file image sealed by hand: version, then the body deflated and enciphered.
std::string HandMadeFile(std::int64_t version, const Bytes& body,
                         const std::string& password = kDefaultConfigPassword) {
  Bytes packed = Deflate9(body);
  // Deflating comes first, because enciphered bytes hardly compress; BodyOfFile undoes the two
  // steps in reverse order.
  Cipher(password, packed, true);
  std::string file(8, '\0');
  // The version stays readable in front of the enciphered part. 42600 is 0xA668 and is stored as
  // 68 A6 and six zero bytes.
  for (int i = 0; i < 8; ++i) file[i] = static_cast<char>(static_cast<std::uint64_t>(version) >> (8 * i));
  file.append(packed.begin(), packed.end());
  return file;
}

// Expects a file with at least the eight version bytes, which it skips without checking.
Bytes BodyOfFile(const std::string& file, const std::string& password = kDefaultConfigPassword) {
  Bytes packed(file.begin() + 8, file.end());
  Cipher(password, packed, false);
  return Inflate(packed);
}

// Each test gets a fresh directory with no configuration file in it. All configurations made in
// one test share its path, engine and log.
class ConfigurationTest : public ::testing::Test {
 protected:
  // Returns a configuration that knows its file and password but has not loaded anything; the test
  // calls LoadConfiguration itself. The log callback refers to the fixture, which outlives the
  // object.
  std::unique_ptr<TConfiguration> Make(const std::string& password = kDefaultConfigPassword) {
    auto config = std::make_unique<TConfiguration>(
        engine_, [this](std::uint8_t kind, const std::string& message) {
          log_.push_back({kind, message});
        });
    config->SetFileName(path_);
    config->SetConfigPassword(password);
    return config;
  }
  // Compares only the start of the message, so text that follows the fixed wording, if any,
  // doesn't matter.
  bool Logged(std::uint8_t kind, const std::string& text) const {
    for (const auto& entry : log_) {
      if (entry.Kind == kind && entry.Message.find(text) == 0) return true;
    }
    return false;
  }

  TDataEngine engine_;
  testing::TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  std::string path_ = dir_.file("server.scf");
  std::string backup_ = dir_.file("server.scb");
  std::vector<TLogged> log_;
};

TEST_F(ConfigurationTest, BodyAfterOneAddUserIsExactlyTheDocumentedBytes) {
  auto config = Make();
  config->LoadConfiguration();
  // The file doesn't exist, so loading gives the defaults. They count as unchanged, and this save
  // has nothing to write.
  config->SaveConfiguration();
  EXPECT_FALSE(std::filesystem::exists(path_)) << "nothing is written before the first change";

  // The change saves itself; no call of SaveConfiguration follows.
  ASSERT_TRUE(config->AddUser("bob", "Secret", 5, false, "A user"));
  const std::string file = testing::ReadWholeFile(path_);
  ASSERT_GT(file.size(), 8u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8),
            (Bytes{0x68, 0xA6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

  TBytes expected = DefaultHead(2);
  AdminUser(expected, true);
  // The empty second string sits between the name and the password. The limit 5 comes last, behind
  // the administrator flag.
  expected.Str("bob").Str("").Str("Secret").Str("A user").U8(0).U16(5);
  expected.I32(0).I32(0).I32(0);  // databases, procedures, events
  EXPECT_EQ(BodyOfFile(file), expected.b);
  // The whole image is the body deflated at level 9 and then enciphered.
  EXPECT_EQ(file, HandMadeFile(42600, expected.b));
  EXPECT_FALSE(std::filesystem::exists(backup_)) << "there was no previous file to keep";
}

TEST_F(ConfigurationTest, UserNamesSortIgnoringCaseWithStarFirst) {
  auto config = Make();
  config->LoadConfiguration();
  ASSERT_TRUE(config->AddUser("zed", "1", 1, false, ""));
  ASSERT_TRUE(config->AddUser("*", "2", 1, false, ""));
  ASSERT_TRUE(config->AddUser("bob", "3", 1, false, ""));
  EXPECT_FALSE(config->AddUser("BOB", "4", 1, false, "")) << "names ignore letter case";
  // The order is neither that of adding nor the byte order, in which "Admin" and "Zed" would come
  // before all small letters. "Admin" comes from the defaults.
  EXPECT_EQ(config->GetUserNames(), (std::vector<std::string>{"*", "Admin", "bob", "zed"}));
  config->CheckInvariants();
}

TEST_F(ConfigurationTest, EachSaveKeepsThePreviousFileAsBackup) {
  auto config = Make();
  config->LoadConfiguration();
  ASSERT_TRUE(config->AddUser("one", "1", 1, false, ""));
  const std::string first = testing::ReadWholeFile(path_);
  ASSERT_TRUE(config->AddUser("two", "2", 1, false, ""));
  // The first save had no file to keep; the second one moves the content of the first into the
  // backup.
  EXPECT_EQ(testing::ReadWholeFile(backup_), first);

  auto again = Make();
  again->LoadConfiguration();
  EXPECT_EQ(again->Data(), config->Data());
  EXPECT_TRUE(log_.empty());
}

// The extension is recognised in either letter case and replaced. Any other extension stays and
// gets the new one appended, and a dot in a directory name is not taken for an extension.
TEST_F(ConfigurationTest, BackupNameReplacesOnlyTheConfigurationExtension) {
  EXPECT_EQ(ConfigBackupName("/a/b/server.scf"), "/a/b/server.scb");
  EXPECT_EQ(ConfigBackupName("/a/b/server.SCF"), "/a/b/server.scb");
  EXPECT_EQ(ConfigBackupName("/a/b/server.cfg"), "/a/b/server.cfg.scb");
  EXPECT_EQ(ConfigBackupName("/a/b.scf/server"), "/a/b.scf/server.scb");
}

TEST_F(ConfigurationTest, FilesOfOlderVersionsLoad) {
  TConfigEvent ev;
  // 4.04: no procedures item; events follow the databases at once.
  TBytes v404 = DefaultHead(1);
  AdminUser(v404, false);
  // One database with one user entry, "*" with rights 3.
  v404.I32(1).Str("Main").Str("\\data\\main").I32(1).Str("*").I32(3);
  v404.I32(1).Str("Nightly").Str("backup").U8(2).F64(46000).F64(47000).F64(0.25).F64(0.5);
  // The pair 1, 0 after the interval repeats the first two of the seven day flags that follow it.
  v404.U16(1).Raw({1, 0}).Raw({1, 0, 1, 0, 1, 0, 1}).U8(0).U8(0);
  v404.Raw({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}).F64(46001.25);

  // 4.08: procedures without description, users without a limit.
  TBytes v408 = DefaultHead(2);
  AdminUser(v408, false);
  v408.Str("kim").Str("").Str("pw").Str("").U8(0);
  v408.I32(0);                                       // databases
  v408.I32(1).Str("Proc").I32(1).Str("kim").I32(1);  // one procedure
  v408.I32(0);                                       // events

  testing::WriteWholeFile(path_, HandMadeFile(40400, v404.b));
  auto config = Make();
  config->LoadConfiguration();
  EXPECT_TRUE(log_.empty());
  TConfigData d = config->Data();
  ASSERT_EQ(d.Events.count("Nightly"), 1u);
  const TConfigEvent& e = d.Events.at("Nightly");
  EXPECT_EQ(e.Kind, ekDaily);
  EXPECT_EQ(e.StartDate, 46000);
  EXPECT_EQ(e.EndTime, 0.5);
  EXPECT_EQ(e.Interval, 1);
  EXPECT_EQ(e.DayFlags, (std::array<std::uint8_t, 7>{1, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(e.LastRun, 46001.25);
  // Stored as "Main" and found as "main": the maps themselves compare names without letter case.
  EXPECT_EQ(d.Databases.at("main").Directory, "\\data\\main");
  // The old record has no limit, so the reader fills in 100.
  EXPECT_EQ(d.Users.at("Admin").MaxConnections, 100);
  // Loading an older version doesn't count as a change, so the file is not rewritten just for
  // having been read.
  EXPECT_FALSE(config->Modified());

  testing::WriteWholeFile(path_, HandMadeFile(40800, v408.b));
  config = Make();
  config->LoadConfiguration();
  EXPECT_TRUE(log_.empty());
  d = config->Data();
  EXPECT_EQ(d.Users.at("kim").MaxConnections, 100) << "4.08 has no per-user limit";
  EXPECT_EQ(d.Users.at("kim").Password, "pw");
  ASSERT_EQ(d.Procedures.count("proc"), 1u);
  EXPECT_EQ(d.Procedures.at("proc").Users.at("kim"), 1u);
  config->CheckInvariants();
}

TEST_F(ConfigurationTest, WrongKeyLoadsDefaultsAndSaysSo) {
  {
    // This writer saves only once, so no backup exists and a wrong key has nothing to fall back
    // on.
    auto writer = Make("first password");
    writer->LoadConfiguration();
    ASSERT_TRUE(writer->AddUser("bob", "x", 1, false, ""));
  }
  struct TCase {
    const char* Password;
    bool Loads;
  };
  const TCase cases[] = {
      {"first password", true},
      {"another", false},
      {"First Password", false},  // letter case is part of the key
      {"FIRST PASSWORD", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Password);
    log_.clear();
    auto config = Make(c.Password);
    config->LoadConfiguration();
    EXPECT_EQ(config->Data().Users.count("bob"), c.Loads ? 1u : 0u);
    // The message must appear exactly when the load fails, so a silent fallback and a false alarm
    // are both caught.
    EXPECT_EQ(Logged(2, kConfigCorruptMessage), !c.Loads);
    if (!c.Loads) {
      EXPECT_EQ(config->Data(), DefaultConfigData(TempDirectory()));
    }
  }
}

TEST_F(ConfigurationTest, PasswordCaseChangeRekeysTheFile) {
  auto config = Make("secret");
  config->LoadConfiguration();
  // Differs from the old password only in letter case, which has to count as a new one.
  config->SetConfigPassword("SECRET");
  ASSERT_TRUE(config->AddUser("bob", "x", 1, false, ""));
  config->CheckInvariants();
  const std::string file = testing::ReadWholeFile(path_);
  Bytes packed(file.begin() + 8, file.end());
  Cipher("SECRET", packed, false);
  Bytes body(1 << 16);
  uLongf size = body.size();
  // Unpacking succeeds only with the right key: after another one the bytes would not be a valid
  // zlib stream with a matching checksum.
  EXPECT_EQ(uncompress(body.data(), &size, packed.data(), packed.size()), Z_OK);
}

TEST_F(ConfigurationTest, DamagedFileFallsBackToBackupAndKeepsIt) {
  {
    auto writer = Make();
    writer->LoadConfiguration();
    // After these two saves the file holds both users and the backup only "one", so the data shows
    // which of them was loaded.
    ASSERT_TRUE(writer->AddUser("one", "1", 1, false, ""));
    ASSERT_TRUE(writer->AddUser("two", "2", 1, false, ""));
  }
  const std::string goodBackup = testing::ReadWholeFile(backup_);
  std::string damaged = testing::ReadWholeFile(path_);
  // Half a packed stream keeps its valid version but can't be unpacked to the end.
  damaged.resize(damaged.size() / 2);
  testing::WriteWholeFile(path_, damaged);

  auto config = Make();
  config->LoadConfiguration();
  EXPECT_TRUE(Logged(1, kConfigBackupMessage));
  EXPECT_FALSE(Logged(2, kConfigCorruptMessage));
  EXPECT_EQ(config->Data().Users.count("one"), 1u);
  EXPECT_EQ(config->Data().Users.count("two"), 0u);

  // The damaged file is not copied over the good backup by the next save.
  ASSERT_TRUE(config->AddUser("three", "3", 1, false, ""));
  EXPECT_EQ(testing::ReadWholeFile(backup_), goodBackup);
  auto reread = Make();
  reread->LoadConfiguration();
  EXPECT_EQ(reread->Data().Users.count("three"), 1u);
}

TEST_F(ConfigurationTest, FileAndBackupBothDamagedGiveDefaults) {
  testing::WriteWholeFile(path_, "\x68\xA6\0\0\0\0\0\0garbage!");
  testing::WriteWholeFile(backup_, "short");
  auto config = Make();
  config->LoadConfiguration();
  EXPECT_TRUE(Logged(2, kConfigCorruptMessage));
  // Loading doesn't throw when neither file is readable; the server starts from the defaults and
  // the log tells why.
  EXPECT_EQ(config->Data(), DefaultConfigData(TempDirectory()));
}

TEST_F(ConfigurationTest, FilesBelowVersionFourAreCorrupt) {
  // The body itself is well formed in the older layout, without limits and procedures, so only the
  // version number can cause the refusal.
  TBytes body = DefaultHead(1);
  AdminUser(body, false);
  body.I32(0).I32(0);
  // 39999 is just below the first accepted 40000, and -1 shows that the number is also refused
  // when it is negative.
  for (std::int64_t version : {0LL, 1LL, 39999LL, -1LL}) {
    SCOPED_TRACE(version);
    log_.clear();
    testing::WriteWholeFile(path_, HandMadeFile(version, body.b));
    auto config = Make();
    config->LoadConfiguration();
    EXPECT_TRUE(Logged(2, kConfigCorruptMessage));
  }
}

// Every way a save can fail leaves the file, its backup and the
// configuration in memory as they were, and the caller gets the error.
TEST_F(ConfigurationTest, FailureAtEachSaveStepLeavesFileAndBackup) {
  {
    auto writer = Make();
    writer->LoadConfiguration();
    // Two saves, so that both the file and a different backup exist before the first failure.
    ASSERT_TRUE(writer->AddUser("one", "1", 1, false, ""));
    ASSERT_TRUE(writer->AddUser("two", "2", 1, false, ""));
  }
  const std::string file = testing::ReadWholeFile(path_);
  const std::string backup = testing::ReadWholeFile(backup_);
  // A save runs two replacements (backup, then file) of four steps each.
  for (int failing = 0; failing < 8; ++failing) {
    SCOPED_TRACE(failing);
    log_.clear();
    auto config = Make();
    config->LoadConfiguration();
    const TConfigData before = config->Data();
    // The hook runs once per step and reports a failure when the count reaches the chosen one.
    // Steps 0 to 3 belong to the backup, 4 to 7 to the file.
    int step = 0;
    platform::SetReplacementFaultHookForTesting(
        [&](platform::ReplacementStep) { return step++ == failing; });
    EXPECT_THROW(config->AddUser("three", "3", 1, false, ""), EKORVELEngineError);
    // Removed before anything else is written, since the hook is global and would disturb later
    // saves.
    platform::SetReplacementFaultHookForTesting(nullptr);
    EXPECT_TRUE(Logged(2, kConfigSaveFailedMessage));
    // The user added in memory is taken back when the save fails, so memory and disk stay in
    // agreement.
    EXPECT_EQ(config->Data(), before);
    EXPECT_EQ(testing::ReadWholeFile(path_), file);
    // With failing = 5 the backup has already been replaced by the current file when the second
    // replacement stops, so both then hold the same content. With failing = 2 the old backup is
    // still in place.
    const std::string expectedBackup = failing < 4 ? backup : file;  // the old file either way
    EXPECT_EQ(testing::ReadWholeFile(backup_), expectedBackup);
    const auto names = testing::DirectoryNames(dir_.path());
    // No half-written temporary file may stay behind.
    EXPECT_EQ(names, (std::vector<std::string>{"server.scb", "server.scf"}));
    // The same change succeeds once the disk is well again.
    EXPECT_TRUE(config->AddUser("three", "3", 1, false, ""));
    // The retry above saved a new file and backup; putting the old ones back gives each round the
    // same start.
    testing::WriteWholeFile(path_, file);
    testing::WriteWholeFile(backup_, backup);
  }
}

TEST_F(ConfigurationTest, DatabaseRightsPreferTheMostSpecificEntry) {
  auto config = Make();
  config->LoadConfiguration();
  // These entries overlap on purpose. An exact name wins over a pattern and a longer pattern over
  // "*": "bill" gets 2 from "b*" and "anna" 1 from "*". The 0 for "guest" is an entry too, so it
  // denies and doesn't fall through to "*".
  ASSERT_EQ(config->AddDatabase("Sales", "", ""), TAddDatabaseResult::kAdded);
  ASSERT_TRUE(config->AddDatabaseUser("Sales", "*", 1));
  ASSERT_TRUE(config->AddDatabaseUser("Sales", "b*", 2));
  ASSERT_TRUE(config->AddDatabaseUser("Sales", "bob", 4));
  ASSERT_TRUE(config->AddDatabaseUser("Sales", "guest", 0));
  ASSERT_TRUE(config->AddUser("plain", "p", 1, false, ""));
  struct TCase {
    const char* User;
    const char* Database;
    std::uint32_t Rights;
  };
  const TCase cases[] = {
      {"bob", "Sales", 4},     {"BOB", "sales", 4},  {"bill", "Sales", 2},
      {"anna", "Sales", 1},    {"guest", "Sales", 0}, {"Admin", "Sales", 2047},
      {"Admin", "Other", 2047}, {"bob", "Other", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.User) + "@" + c.Database);
    EXPECT_EQ(config->GetDatabaseRights(c.User, c.Database), c.Rights);
  }
  std::string directory;
  EXPECT_FALSE(config->GetDatabaseDirectory("guest", "Sales", directory));
  EXPECT_TRUE(config->GetDatabaseDirectory("anna", "Sales", directory));
  // With true, databases on which the user has no rights are left out; with false they are listed
  // all the same.
  EXPECT_EQ(config->GetDatabaseNames("guest", true), std::vector<std::string>{});
  EXPECT_EQ(config->GetDatabaseNames("guest", false), std::vector<std::string>{"Sales"});
  config->CheckInvariants();
}

TEST_F(ConfigurationTest, DatabaseDirectoryIsCreatedAndStoredWithBackslashes) {
  auto config = Make();
  config->LoadConfiguration();
  // Neither of the two levels exists yet, so both have to be created.
  const std::string wanted = dir_.file("data/deeper");
  ASSERT_EQ(config->AddDatabase("Main", "d", wanted), TAddDatabaseResult::kAdded);
  EXPECT_TRUE(std::filesystem::is_directory(wanted));
  std::string description, stored, expanded;
  ASSERT_TRUE(config->GetDatabase("main", description, stored));
  EXPECT_EQ(stored.find('/'), std::string::npos);
  // The stored form has backslashes only; asking for the directory turns it back into a path the
  // system can use.
  ASSERT_TRUE(config->GetDatabaseDirectory("Admin", "Main", expanded));
  EXPECT_EQ(expanded, wanted);

  // A plain file in the place of a parent directory makes the creation fail on any system,
  // whatever the user's permissions.
  testing::WriteWholeFile(dir_.file("plainfile"), "x");
  EXPECT_EQ(config->AddDatabase("Bad", "", dir_.file("plainfile/sub")),
            TAddDatabaseResult::kDirectoryFailed);
  EXPECT_EQ(config->AddDatabase("MAIN", "", ""), TAddDatabaseResult::kNameExists);
  EXPECT_EQ(config->ModifyDatabase("nope", "", ""), TAddDatabaseResult::kUnknownName);
}

TEST_F(ConfigurationTest, AddressesMatchAllowedThenBlocked) {
  auto config = Make();
  config->LoadConfiguration();
  // The settings are changed as a copy and set back as a whole, so the other values stay as they
  // were.
  TConfigSettings s = config->GetConfig();
  s.AuthorizedAddresses = {"192.168.*", "10.0.0.1"};
  s.BlockedAddresses = {"192.168.1.5"};
  config->SetConfig(s);
  EXPECT_EQ(config->GetConfig(), s);
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.5", false}, {"192.168.1.6", true}, {"10.0.0.1", true},
      {"10.0.0.2", false},    {"", false},
  };
  for (const auto& [address, allowed] : cases) {
    EXPECT_EQ(config->IsAddressAllowed(address), allowed) << address;
  }
  s.AuthorizedAddresses.clear();
  config->SetConfig(s);
  // An empty authorized list admits nobody; it doesn't mean "no restriction".
  EXPECT_FALSE(config->IsAddressAllowed("192.168.1.6"));
}

TEST_F(ConfigurationTest, UserConnectionsAreCountedAgainstTheLimit) {
  auto config = Make();
  config->LoadConfiguration();
  ASSERT_TRUE(config->AddUser("two", "pw", 2, false, ""));
  // Checking the password takes no connection: both places of the limit are still free below. The
  // comparison is exact, in letter case and trailing blanks.
  EXPECT_TRUE(config->CheckLogin("two", "pw"));
  EXPECT_FALSE(config->CheckLogin("two", "PW"));
  EXPECT_FALSE(config->CheckLogin("two", "pw "));
  EXPECT_FALSE(config->CheckLogin("nobody", ""));
  // A successful call is not just a question, it takes one of the user's two places. The third
  // call fails until ReleaseUserConnection gives one back, so each success needs its release.
  EXPECT_TRUE(config->CanUserConnect("two"));
  EXPECT_TRUE(config->CanUserConnect("two"));
  EXPECT_FALSE(config->CanUserConnect("two"));
  config->ReleaseUserConnection("two");
  EXPECT_TRUE(config->CanUserConnect("two"));
  EXPECT_FALSE(config->CanUserConnect("nobody"));
  EXPECT_FALSE(config->IsAdministrator("two"));
  EXPECT_TRUE(config->IsAdministrator("admin"));
}

TEST_F(ConfigurationTest, ProceduresAndTheirUsers) {
  auto config = Make();
  config->LoadConfiguration();
  ASSERT_TRUE(config->AddUser("kim", "k", 1, false, ""));
  ASSERT_TRUE(config->AddProcedure("Report", "monthly"));
  EXPECT_FALSE(config->AddProcedure("REPORT", ""));
  // A user has no access to a procedure until an entry matches the name; here the pattern "k*"
  // does so.
  EXPECT_FALSE(config->CanUseProcedure("kim", "Report"));
  ASSERT_TRUE(config->AddProcedureUser("Report", "k*", 1));
  EXPECT_TRUE(config->CanUseProcedure("kim", "report"));
  EXPECT_TRUE(config->CanUseProcedure("Admin", "Report"));
  // Administrators need no entry, but the procedure has to exist.
  EXPECT_FALSE(config->CanUseProcedure("Admin", "Missing"));
  std::uint32_t rights = 0;
  EXPECT_TRUE(config->GetProcedureUser("Report", "K*", rights));
  EXPECT_EQ(rights, 1u);
  // Adding never overwrites: "K*" is the existing "k*", so its rights can be changed only through
  // ModifyProcedureUser.
  EXPECT_FALSE(config->AddProcedureUser("Report", "K*", 3));
  EXPECT_TRUE(config->ModifyProcedureUser("Report", "K*", 0xFFFF));
  EXPECT_TRUE(config->GetProcedureUser("Report", "k*", rights));
  EXPECT_EQ(rights, 2047u) << "only bits 0..10 are rights";
  EXPECT_TRUE(config->DeleteProcedureUser("Report", "k*"));
  EXPECT_FALSE(config->CanUseProcedure("kim", "Report"));
  EXPECT_TRUE(config->DeleteProcedure("report"));
  EXPECT_FALSE(config->DeleteProcedure("report"));
  config->CheckInvariants();
}

TEST_F(ConfigurationTest, EventRunStampsFollowTheScheduledStart) {
  auto config = Make();
  config->LoadConfiguration();
  const double day = 46000;
  struct TCase {
    std::uint8_t Kind;
    double StartTime;
    double Now;
    double Pending;
  };
  const TCase cases[] = {
      {ekHourly, 0.5, day + 0.75, day + 0.75},  // hourly: now
      {ekDaily, 0.5, day + 0.75, day + 0.5},    // after the start: today at the start
      {ekDaily, 0.5, day + 0.25, day - 1 + 0.5},  // before it: yesterday
      {ekWeekly, 0.5, day + 0.5, day + 0.5},
      {ekMonthly, 0.125, day + 0.9, day + 0.125},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Kind));
    TConfigEvent e;
    e.Kind = c.Kind;
    e.StartTime = c.StartTime;
    // Makes room for the next case. In the first round there is nothing to delete, so the result
    // is ignored.
    config->DeleteEvent("E");
    ASSERT_TRUE(config->AddEvent("E", e));
    // Works out the pending run from the given time: a daily event starting at 0.5 gets 45999.5
    // when it is 46000.25, as today's start is still to come.
    ASSERT_TRUE(config->SetEventRunning("E", true, c.Now));
    TConfigEvent got;
    ASSERT_TRUE(config->GetEvent("E", got));
    EXPECT_TRUE(got.Running);
    EXPECT_NEAR(got.PendingRun, c.Pending, 1e-9);
    // Starting a run only notes the pending time. LastRun takes it over in SetEventLastRun, so a
    // run that never finishes isn't recorded as done.
    EXPECT_EQ(got.LastRun, 0);
    ASSERT_TRUE(config->SetEventLastRun("E"));
    ASSERT_TRUE(config->GetEvent("E", got));
    EXPECT_NEAR(got.LastRun, c.Pending, 1e-9);
  }
  auto reread = Make();
  reread->LoadConfiguration();
  TConfigEvent stored;
  ASSERT_TRUE(reread->GetEvent("e", stored));
  // The last case was the monthly one, due at 46000.125. Its last run reached the file, while the
  // running mark didn't, so no event is running after a restart.
  EXPECT_NEAR(stored.LastRun, day + 0.125, 1e-9);
  EXPECT_FALSE(stored.Running);
  EXPECT_FALSE(config->SetEventRunning("missing", true, day));
  TConfigEvent bad;
  bad.Kind = 5;
  EXPECT_FALSE(config->AddEvent("Bad", bad));
}

TEST_F(ConfigurationTest, TemporaryDirectoryIsCreatedOrReplaced) {
  auto config = Make();
  config->LoadConfiguration();
  TConfigSettings s = config->GetConfig();
  s.TempDirectory = dir_.file("tmp/a");
  config->SetConfig(s);
  config->EnsureTempDirectory();
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("tmp/a")));
  testing::WriteWholeFile(dir_.file("blocker"), "x");
  // The parent is a plain file, so this directory can't be created. SetConfig accepts it all the
  // same; the problem is dealt with only in EnsureTempDirectory.
  s.TempDirectory = dir_.file("blocker/sub");
  config->SetConfig(s);
  config->EnsureTempDirectory();
  // The fallback replaces the setting itself, so later readers of the configuration see the
  // directory really in use.
  EXPECT_EQ(config->GetConfig().TempDirectory, TempDirectory());
}

}  // namespace
}  // namespace korvel
