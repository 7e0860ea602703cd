/*
 * Tests TDataEngine from the outside: its settings, the start and stop cycle, session ownership,
 * locale tables, and the static field helpers that size, key and check values. The lifetime tests
 * plug fakes into the engine through its factories and registries. Each fake writes to a shared
 * EventLog, so the order in which the engine frees things can be compared as a list of strings.
 * Such a log has to outlive whatever still writes to it. The locale tests depend on what the host
 * has installed and skip the checks whose locale is missing. The key tests compare encoded bytes
 * with memcmp and expect the same order as the values themselves.
 */
#include "storage/engine/data_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cmath>

#include "foundation/locale_collation.h"
#include "foundation/md5.h"
#include "foundation/native_value.h"
#include "foundation/ordered_keys.h"

namespace korvel {
namespace {

// ---------------------------------------------------------------------------
// Settings

TEST(EngineSettings, Defaults) {
  TDataEngine engine;
  EXPECT_FALSE(engine.Active());
  EXPECT_FALSE(engine.ServerEngine());
  EXPECT_EQ(engine.EngineSignature(), "PWWGKR_YLV");
  // The default signature already has its digest on a new engine, before any setter has run.
  EXPECT_EQ(DigestToHex(engine.SignatureDigest()), "bfc2e5551bff046a565c167819e106cd");
  EXPECT_FALSE(engine.LargeFileSupport());
  EXPECT_EQ(engine.LockFileName(), "korvel.lck");
  EXPECT_EQ(engine.TableDataExtension(), ".dat");
  EXPECT_EQ(engine.TableIndexExtension(), ".idx");
  EXPECT_EQ(engine.TableBlobExtension(), ".blb");
  EXPECT_EQ(engine.TableDataBackupExtension(), ".dbk");
  EXPECT_EQ(engine.TableIndexBackupExtension(), ".ibk");
  EXPECT_EQ(engine.TableBlobBackupExtension(), ".bbk");
  EXPECT_EQ(engine.TableDataUpgradeExtension(), ".dup");
  EXPECT_EQ(engine.TableIndexUpgradeExtension(), ".iup");
  EXPECT_EQ(engine.TableBlobUpgradeExtension(), ".bup");
  // The temp extensions start out equal to the normal table extensions, unlike the backup and
  // upgrade ones, which differ from them.
  EXPECT_EQ(engine.TableDataTempExtension(), ".dat");
  EXPECT_EQ(engine.TableIndexTempExtension(), ".idx");
  EXPECT_EQ(engine.TableBlobTempExtension(), ".blb");
  EXPECT_FALSE(engine.CreateTempTablesInDatabase());
  EXPECT_EQ(engine.MaxTableDataBufferSize(), 32768);
  EXPECT_EQ(engine.MaxTableDataBufferCount(), 8192);
  EXPECT_EQ(engine.MaxTableIndexBufferSize(), 65536);
  EXPECT_EQ(engine.MaxTableIndexBufferCount(), 8192);
  EXPECT_EQ(engine.MaxTableBlobBufferSize(), 32768);
  EXPECT_EQ(engine.MaxTableBlobBufferCount(), 8192);
  EXPECT_EQ(engine.TableFilterIndexThreshhold(), 1);
  EXPECT_EQ(engine.TableReadLockWaitTime(), 3);
  EXPECT_EQ(engine.TableReadLockRetryCount(), 32768);
  EXPECT_EQ(engine.TableWriteLockWaitTime(), 3);
  EXPECT_EQ(engine.TableWriteLockRetryCount(), 32768);
  EXPECT_EQ(engine.TableTransLockWaitTime(), 3);
  EXPECT_EQ(engine.TableTransLockRetryCount(), 32768);
  EXPECT_EQ(engine.TableMaxReadLockCount(), 100);
}

// One row per cache setting. std::function can hold a pointer to a member function and then takes
// the object as its first argument, which is why the calls read set(engine, v) and get(engine).
struct ClampCase {
  const char* name;
  std::function<void(TDataEngine&, std::int32_t)> set;
  std::function<std::int32_t(const TDataEngine&)> get;
  std::int32_t minimum;
};

// Values that are too small are raised to the minimum, in contrast to the settings in the next
// test, which keep their old value.
TEST(EngineSettings, CacheSettingsAreRaisedToTheirMinimum) {
  const ClampCase cases[] = {
      {"data size", &TDataEngine::SetMaxTableDataBufferSize, &TDataEngine::MaxTableDataBufferSize,
       8192},
      {"data count", &TDataEngine::SetMaxTableDataBufferCount,
       &TDataEngine::MaxTableDataBufferCount, 16},
      {"index size", &TDataEngine::SetMaxTableIndexBufferSize,
       &TDataEngine::MaxTableIndexBufferSize, 32768},
      {"index count", &TDataEngine::SetMaxTableIndexBufferCount,
       &TDataEngine::MaxTableIndexBufferCount, 8},
      {"blob size", &TDataEngine::SetMaxTableBlobBufferSize, &TDataEngine::MaxTableBlobBufferSize,
       8192},
      {"blob count", &TDataEngine::SetMaxTableBlobBufferCount,
       &TDataEngine::MaxTableBlobBufferCount, 32},
  };
  for (const auto& c : cases) {
    TDataEngine engine;
    // Negative, zero, one and just below the limit. For the index count, whose minimum is 8, the
    // last value is 7, and reading it back has to give 8.
    for (std::int32_t v : {-5, 0, 1, c.minimum - 1}) {
      c.set(engine, v);
      EXPECT_EQ(c.get(engine), c.minimum) << c.name << " " << v;
    }
    c.set(engine, c.minimum);
    EXPECT_EQ(c.get(engine), c.minimum) << c.name;
    // Larger values are kept exactly, with no rounding to a block size: a data size of 8192 + 1000
    // reads back as 9192.
    c.set(engine, c.minimum + 1000);
    EXPECT_EQ(c.get(engine), c.minimum + 1000) << c.name;
  }
  TDataEngine engine;
  // Repeats one case with plain calls and literal numbers, independent of the table and its member
  // pointers.
  engine.SetMaxTableIndexBufferSize(1000);
  EXPECT_EQ(engine.MaxTableIndexBufferSize(), 32768);
}

// Out-of-range values are dropped without an exception, so a caller learns of the refusal only by
// reading the setting back.
TEST(EngineSettings, RefusedValuesKeepTheOldOne) {
  TDataEngine engine;
  engine.SetTableFilterIndexThreshhold(100);
  EXPECT_EQ(engine.TableFilterIndexThreshhold(), 100);
  // The threshold accepts 0 to 100. 101 is the first refused value, and 255 shows that large
  // values are not cut down to 100 by chance: the earlier 100 simply stays.
  engine.SetTableFilterIndexThreshhold(101);
  EXPECT_EQ(engine.TableFilterIndexThreshhold(), 100);
  engine.SetTableFilterIndexThreshhold(255);
  EXPECT_EQ(engine.TableFilterIndexThreshhold(), 100);
  engine.SetTableFilterIndexThreshhold(0);
  EXPECT_EQ(engine.TableFilterIndexThreshhold(), 0);

  engine.SetTableMaxReadLockCount(7);
  EXPECT_EQ(engine.TableMaxReadLockCount(), 7);
  // Here zero is refused and 7 stays, whereas zero is a valid threshold above.
  engine.SetTableMaxReadLockCount(0);
  EXPECT_EQ(engine.TableMaxReadLockCount(), 7);
}

TEST(EngineSettings, ExtensionsGetTheirDotAndSignatureItsDigest) {
  TDataEngine engine;
  // The setter puts a dot in front only when there is none, so "dat2" becomes ".dat2" while ".ib2"
  // does not get a second dot. An empty extension ends up as a single dot.
  engine.SetTableDataExtension("dat2");
  engine.SetTableIndexBackupExtension(".ib2");
  engine.SetTableBlobTempExtension("");
  EXPECT_EQ(engine.TableDataExtension(), ".dat2");
  EXPECT_EQ(engine.TableIndexBackupExtension(), ".ib2");
  EXPECT_EQ(engine.TableBlobTempExtension(), ".");

  engine.SetEngineSignature("MYAPP");
  EXPECT_EQ(engine.EngineSignature(), "MYAPP");
  EXPECT_EQ(engine.SignatureDigest(), MD5String("MYAPP"));
  // The signature is cut to 255 characters before its digest is taken. Hashing the full 300
  // characters would give a digest that does not belong to the stored text.
  const std::string longSignature(300, 'S');
  engine.SetEngineSignature(longSignature);
  EXPECT_EQ(engine.EngineSignature(), std::string(255, 'S'));
  EXPECT_EQ(engine.SignatureDigest(), MD5String(std::string(255, 'S')));
}

// ---------------------------------------------------------------------------
// Start and stop

TEST(EngineStart, SizeLimitsAndLockLayoutWithoutLargeFiles) {
  // The lock offsets are counted down from LockTop, here 2^32 - 1. The guard lies 65535 below it,
  // and DatabaseTransOffset another 4096 below the guard. From there 4096 slot regions of 65535
  // bytes each lead down to DatabaseWriteOffset: 4294897664 - 4096 * 65535 = 4026466304.
  TDataEngine engine;
  engine.StartEngine("my.lck");
  EXPECT_TRUE(engine.Active());
  EXPECT_EQ(engine.LockFileName(), "my.lck");
  EXPECT_EQ(engine.MaxFileSize(), 4'000'000'000LL);
  EXPECT_EQ(engine.MaxRecordCount(), 200'000'000);
  EXPECT_EQ(engine.LockTop(), 4294967295LL);
  EXPECT_EQ(engine.LockFileGuardOffset(), 4294901760LL);
  EXPECT_EQ(engine.LockFileGuardOffset() - 1, 4294901759LL);  // slot 1's transaction byte
  EXPECT_EQ(engine.DatabaseTransOffset(), 4294897664LL);
  EXPECT_EQ(engine.SlotRegionBase() - 65535, 4294832129LL);  // slot 1's region
  EXPECT_EQ(engine.DatabaseWriteOffset(), 4026466304LL);
  EXPECT_EQ(engine.LockTop() - 1, 4294967294LL);  // record 1's lock byte
  // Record locks take one byte per possible record below LockTop, so the table locks start at
  // 4294967295 - 200000000 = 4094967295. That is above the maximum file size of 4000000000, so
  // lock bytes do not fall on file data.
  EXPECT_EQ(engine.TableLockOffset(), 4094967295LL);
  EXPECT_EQ(engine.TableLockOffset() - 1, 4094967294LL);  // semaphore 1
  EXPECT_FALSE(engine.LegacyCaseMapping());
  engine.StopEngine();
  EXPECT_FALSE(engine.Active());
}

TEST(EngineStart, SizeLimitsWithLargeFiles) {
  TDataEngine engine;
  // Set before the start, as the limits and offsets checked below are those of an engine started
  // with large files on.
  engine.SetLargeFileSupport(true);
  engine.StartEngine("korvel.lck");
  EXPECT_EQ(engine.MaxFileSize(), 128'000'000'000LL);
  EXPECT_EQ(engine.MaxRecordCount(), 1'000'000'000);
  EXPECT_EQ(engine.LockTop(), 0x7FFFFFFFFFFFFFFFLL);
  // The same rule as without large files, LockTop minus the maximum record count, now with a
  // 63-bit top and a billion records.
  EXPECT_EQ(engine.TableLockOffset(), 0x7FFFFFFFFFFFFFFFLL - 1'000'000'000);
}

// A stand-in for the file layer: files that tables point at, owned by a
// registry the engine frees at stop.
struct FakeFile {
  std::string name;
  // Counted up and down by FakeSession. The decrement in its destructor is what makes a wrong
  // freeing order touch dead memory.
  int users = 0;
};

struct EventLog {
  std::vector<std::string> events;
};

// Owns its files through unique_ptr, so the raw pointers handed out by Open stay valid while the
// vector grows and end with FreeAllFiles. The kind only labels the log entry, which tells the disk
// registry from the memory one.
class FakeRegistry : public TEngineFileRegistry {
 public:
  FakeRegistry(EventLog& log, std::string kind) : log_(log), kind_(std::move(kind)) {}
  FakeFile* Open(const std::string& name) {
    // Adds a new file on every call, even for a name used before, so Count equals the number of
    // calls since the last FreeAllFiles.
    files_.push_back(std::make_unique<FakeFile>(FakeFile{name, 0}));
    return files_.back().get();
  }
  void FreeAllFiles() override {
    log_.events.push_back("free " + kind_ + " files");
    files_.clear();
  }
  std::size_t Count() const { return files_.size(); }

 private:
  EventLog& log_;
  std::string kind_;
  std::vector<std::unique_ptr<FakeFile>> files_;
};

// A session whose "table" points at a registered file and lets go of it
// when the session is freed: freeing files first would be a use after free.
class FakeSession : public TDataSessionBase {
 public:
  // A null file is allowed, for tests that only look at the sessions themselves.
  FakeSession(TDataEngine& engine, EventLog& log, FakeFile* file, int number)
      : TDataSessionBase(engine), log_(log), file_(file), number_(number) {
    if (file_) ++file_->users;
  }
  ~FakeSession() override {
    if (file_) --file_->users;  // touches the file
    log_.events.push_back("free session " + std::to_string(number_));
  }

 private:
  EventLog& log_;
  FakeFile* file_;
  int number_;
};

// Keeps its own copy of the settings, and logs the server name with each start call, which shows
// that the settings given to StartEngine reached the factory.
class FakeServer : public TDataServerBase {
 public:
  FakeServer(EventLog& log, TServerSettings settings) : log_(log), settings_(std::move(settings)) {}
  ~FakeServer() override { log_.events.push_back("free server"); }
  void StartAdminServer() override { log_.events.push_back("admin " + settings_.ServerName); }
  void StartServer() override { log_.events.push_back("main " + settings_.ServerName); }

 private:
  EventLog& log_;
  TServerSettings settings_;
};

TEST(EngineStart, StopFreesServerThenSessionsThenFiles) {
  // Declared before the engine and so destroyed after it: sessions, server and registries can
  // still log while the engine goes away.
  EventLog log;
  TDataEngine engine;
  auto physical = std::make_unique<FakeRegistry>(log, "disk");
  auto memory = std::make_unique<FakeRegistry>(log, "memory");
  // Raw pointers taken before ownership moves into the engine. They are used after each stop as
  // well, which relies on the engine emptying its registries at stop but keeping the objects.
  FakeRegistry* disk = physical.get();
  FakeRegistry* mem = memory.get();
  // The flag selects the registry: false for files on disk, true for files in memory.
  engine.InstallFileRegistry(false, std::move(physical));
  engine.InstallFileRegistry(true, std::move(memory));
  int made = 0;
  engine.SetSessionFactory([&](TDataEngine& e) {
    ++made;
    // Odd sessions open a disk file and even ones a memory file. With three sessions, 1 and 3 sit
    // on disk and 2 in memory, so both registries have files in use when the engine stops.
    return std::make_unique<FakeSession>(e, log, (made % 2 ? disk : mem)->Open("t"), made);
  });
  // Without this flag StartEngine would not call the server factory and Server would stay null.
  engine.SetServerEngine(true);
  engine.SetServerFactory([&](TDataEngine&, const TServerSettings& settings) {
    return std::make_unique<FakeServer>(log, settings);
  });

  // Several rounds show that the factories and registries survive a stop and that nothing is left
  // over from the round before. The log and the counter are reset so that each round expects the
  // same list.
  for (int round = 0; round < 3; ++round) {
    log.events.clear();
    made = 0;
    TServerSettings settings;
    settings.ServerName = "S" + std::to_string(round);
    engine.StartEngine("korvel.lck", settings);
    ASSERT_NE(engine.Server(), nullptr);
    engine.StartAdminServer();
    engine.StartMainServer();
    engine.CreateSession();
    engine.CreateSession();
    engine.CreateSession();
    EXPECT_EQ(engine.SessionCount(), 3u);
    engine.StopEngine();
    EXPECT_EQ(engine.SessionCount(), 0u);
    EXPECT_EQ(engine.Server(), nullptr);
    EXPECT_EQ(disk->Count(), 0u);
    EXPECT_EQ(mem->Count(), 0u);
    // The server goes first, then the sessions from newest to oldest, and the files last, because
    // session destructors still reach into their files.
    const std::vector<std::string> expected = {
        "admin " + settings.ServerName, "main " + settings.ServerName, "free server",
        "free session 3", "free session 2", "free session 1", "free disk files",
        "free memory files"};
    EXPECT_EQ(log.events, expected) << "round " << round;
  }
}

// The destructor has to do the work of StopEngine. The inner block ends the engine's life before
// the log is read.
TEST(EngineStart, DestroyingAnActiveEngineFreesEverything) {
  EventLog log;
  {
    TDataEngine engine;
    auto physical = std::make_unique<FakeRegistry>(log, "disk");
    FakeRegistry* disk = physical.get();
    engine.InstallFileRegistry(false, std::move(physical));
    engine.SetSessionFactory([&](TDataEngine& e) {
      return std::make_unique<FakeSession>(e, log, disk->Open("x"), 1);
    });
    engine.StartEngine("korvel.lck");
    engine.CreateSession();
  }
  // Only a disk registry was installed, so there is no entry for memory files, and the missing one
  // must not trouble the shutdown.
  const std::vector<std::string> expected = {"free session 1", "free disk files"};
  EXPECT_EQ(log.events, expected);
}

// A start that cannot make its server has to fail as a whole: the error names the server from the
// settings, and the engine is left inactive with no server.
TEST(EngineStart, ServerEngineWithoutAFactoryRefusesToStart) {
  TDataEngine engine;
  engine.SetServerEngine(true);
  TServerSettings settings;
  settings.ServerName = "CLAIMS";
  try {
    engine.StartEngine("korvel.lck", settings);
    // Reports the failure if StartEngine returns normally, since the checks in the handler would
    // then not run at all.
    FAIL() << "started without a server";
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORVEL_REMOTEUNKNOWN);
    EXPECT_EQ(e.ErrorRemoteName(), "CLAIMS");
    EXPECT_NE(std::string(e.what()).find("No database server is available to this engine"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(engine.Active());
  EXPECT_EQ(engine.Server(), nullptr);
}

// An installed factory is not enough to get a server: the server flag decides. Both start calls
// are then harmless, and the empty log shows that no fake server was started or destroyed.
TEST(EngineStart, ClientEngineNeverMakesOrStartsAServer) {
  EventLog log;
  TDataEngine engine;
  engine.SetServerFactory([&](TDataEngine&, const TServerSettings& s) {
    return std::make_unique<FakeServer>(log, s);
  });
  engine.StartEngine("korvel.lck");
  engine.StartAdminServer();
  engine.StartMainServer();
  EXPECT_EQ(engine.Server(), nullptr);
  EXPECT_TRUE(log.events.empty());
}

// ---------------------------------------------------------------------------
// Sessions

TEST(EngineSessions, CreateAndFree) {
  TDataEngine engine;
  // With no factory set there is nothing to build a session from, and this is reported as a
  // logic_error, not as an engine error.
  EXPECT_THROW(engine.CreateSession(), std::logic_error);
  // This log is declared after the engine and dies before it, so both sessions have to be freed
  // inside the test. One left for the engine's destructor would write to a dead log.
  EventLog log;
  int n = 0;
  engine.SetSessionFactory(
      [&](TDataEngine& e) { return std::make_unique<FakeSession>(e, log, nullptr, ++n); });
  TDataSessionBase* a = engine.CreateSession();
  TDataSessionBase* b = engine.CreateSession();
  EXPECT_EQ(&a->Engine(), &engine);
  EXPECT_TRUE(a->IsValid());

  TDataEngine other;
  // Lives on the stack and belongs to another engine. FreeSession has to check ownership before
  // deleting, as a delete on this object would be undefined behaviour.
  TDataSessionBase stranger(other);
  engine.FreeSession(&stranger);  // not ours: left alone
  engine.FreeSession(nullptr);
  EXPECT_EQ(engine.SessionCount(), 2u);
  EXPECT_TRUE(stranger.IsValid());

  // The id is read while the session still exists, because the pointer dangles after FreeSession.
  // Looking the id up afterwards has to give null instead of the old address.
  const std::uint32_t aId = a->Id();
  engine.FreeSession(a);
  EXPECT_EQ(engine.SessionCount(), 1u);
  EXPECT_EQ(TSafeObject::FromId(aId), nullptr);
  engine.FreeSession(b);
  EXPECT_EQ(engine.SessionCount(), 0u);
  // Sessions go in the order of the explicit calls here, not newest first as at a stop.
  const std::vector<std::string> expected = {"free session 1", "free session 2"};
  EXPECT_EQ(log.events, expected);
}

// ---------------------------------------------------------------------------
// Locales

TEST(EngineLocales, ListStartsWithLocaleZeroAndIsSorted) {
  TDataEngine engine;
  EXPECT_EQ(engine.LocaleCount(), 0u);
  engine.LoadLocales();
  // Locale 0 plus at least one from the host. An empty host list would make the order check below
  // meaningless.
  ASSERT_GE(engine.LocaleCount(), 2u);
  EXPECT_EQ(engine.Locale(0).LocaleId(), 0u);
  EXPECT_EQ(engine.Locale(0).DisplayName(), "ANSI Standard");
  EXPECT_EQ(engine.Locale(0).Abbreviation(), "ANSI");
  std::set<std::uint32_t> ids;
  for (std::size_t i = 0; i < engine.LocaleCount(); ++i) {
    EXPECT_TRUE(ids.insert(engine.Locale(i).LocaleId()).second) << "duplicate id";
    // Entry 0 is pinned to the front whatever its name, so the first pair compared is entries 1
    // and 2. Equal names may stand side by side.
    if (i > 1) {
      EXPECT_LE(LocaleCompareText(1033, engine.Locale(i - 1).DisplayName(),
                                  engine.Locale(i).DisplayName(), false),
                0)
          << engine.Locale(i - 1).DisplayName() << " / " << engine.Locale(i).DisplayName();
    }
  }
  // Runs only where the host has German. 0x10407 is 1031 (0x407) with a sort id of 1 in the high
  // word, the phone book order, which is listed as a locale of its own.
  if (ids.count(1031)) {
    ASSERT_TRUE(ids.count(0x10407));
    EXPECT_EQ(engine.FindLocaleIdByName("German (German Phone Book)"), 0x10407u);
  }
  EXPECT_EQ(engine.FindLocaleIdByName("ansi standard"), 0u);
  // An unknown name also gives 0, the same answer as for "ANSI Standard". LocaleNameExists is the
  // call that tells the two apart.
  EXPECT_EQ(engine.FindLocaleIdByName("No Such Language"), 0u);
  EXPECT_TRUE(engine.LocaleNameExists("ANSI STANDARD"));
  EXPECT_FALSE(engine.LocaleNameExists("No Such Language"));
  EXPECT_TRUE(engine.IsLocaleAvailable(0));
  engine.LoadLocales();  // reloading does not duplicate
  // The ids were proved distinct above, so the set's size is the list's length after the first
  // load.
  EXPECT_EQ(engine.LocaleCount(), ids.size());
}

TEST(EngineLocales, SortOrders) {
  TDataEngine engine;
  // Locale 0 sorts bytes by their code, so its table maps each position to the byte of the same
  // number. It is also the fallback for ids that are not in the list.
  TSortOrder identity{};
  for (int i = 0; i < 256; ++i) identity[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(engine.GetLocaleSortOrder(0), identity);  // before any load
  engine.LoadLocales();
  EXPECT_EQ(engine.GetLocaleSortOrder(0), identity);
  EXPECT_EQ(engine.GetLocaleSortOrder(0xDEAD), identity);  // unknown id: locale 0

  if (engine.IsLocaleAvailable(1033)) {
    const TSortOrder& order = engine.GetLocaleSortOrder(1033);
    // Sorting a copy and comparing it with the identity table proves that each of the 256 byte
    // values occurs exactly once. A lost or doubled byte would break the match.
    std::vector<std::uint8_t> seen(order.begin(), order.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), identity.begin())) << "not a permutation";
    for (int i = 0; i < 31; ++i) EXPECT_EQ(order[i], i);
    // Letters sort alphabetically, whatever their codes.
    auto position = [&](std::uint8_t c) {
      // The table leads from position to byte, so finding a byte's position means searching for
      // it.
      return std::find(order.begin(), order.end(), c) - order.begin();
    };
    EXPECT_LT(position('a'), position('b'));
    EXPECT_LT(position('B'), position('c'));
    // Each neighbour may be equal to or greater than the one before. The loop stops at 254 because
    // it reads order[i + 1].
    for (int i = 32; i < 255; ++i) {
      EXPECT_LE(LocaleCompareChar(1033, order[i], order[i + 1]), 0) << i;
    }
  }
}

// The threads ask for the same few locales at once. Equal addresses show that each table was built
// into one shared object, and the final comparison shows that its content is complete.
TEST(EngineLocales, SortOrderIsBuiltOnceAcrossThreads) {
  TDataEngine engine;
  engine.LoadLocales();
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < engine.LocaleCount() && ids.size() < 4; ++i) {
    ids.push_back(engine.Locale(i).LocaleId());
  }
  // Sized before the threads start, and each thread appends only to its own inner vector, so no
  // lock is needed. The main thread reads them after the joins.
  std::vector<std::vector<const TSortOrder*>> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value, since the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (std::uint32_t id : ids) seen[t].push_back(&engine.GetLocaleSortOrder(id));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(*seen[0][i], BuildLocaleSortOrder(ids[i]));
  }
}

TEST(EngineFormatSettings, LocaleZeroAndSaveRestore) {
  TDataEngine engine;
  TFormatSettings zero;
  TDataEngine::GetLocaleFormatSettings(0, zero);
  EXPECT_EQ(zero.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(zero.DateSeparator, '-');
  EXPECT_EQ(zero.DecimalSeparator, '.');
  EXPECT_EQ(zero.LongMonthNames[0], "January");

  // Save and restore are static and work on settings that do not belong to one engine. The lock is
  // held from the change to the moment the old values are back, so that other users of the lock do
  // not see the comma.
  engine.LockFormatSettings();
  TFormatSettings saved;
  TDataEngine::SaveFormatSettings(saved);
  TFormatSettings changed = saved;
  changed.DecimalSeparator = ',';
  TDataEngine::RestoreFormatSettings(changed);
  TFormatSettings now;
  TDataEngine::SaveFormatSettings(now);
  EXPECT_EQ(now.DecimalSeparator, ',');
  TDataEngine::RestoreFormatSettings(saved);
  engine.UnlockFormatSettings();
  // Read once more after unlocking, to show that the whole structure came back and not just the
  // decimal separator.
  TDataEngine::SaveFormatSettings(now);
  EXPECT_EQ(now, saved);
}

// ---------------------------------------------------------------------------
// Field helpers

FieldDescriptor Field(std::uint8_t type, std::uint8_t subType, std::uint16_t declared) {
  FieldDescriptor f;
  f.DataType = type;
  f.SubType = subType;
  f.DeclaredSize = declared;
  // Comes last because the stored size is derived from the type, subtype and declared size set
  // above.
  TDataEngine::SetFieldDataSize(f);
  return f;
}

TEST(FieldHelpers, StoredSizes) {
  struct Case {
    std::uint8_t type, subType;
    std::uint16_t declared, stored;
  };
  // Strings store their characters plus one zero byte: 20 gives 21, and wide strings give 2 * 20 +
  // 1 = 41. Fixed-width types ignore the declared size, byte fields use it as it is, and so does
  // the unknown type 99.
  const Case cases[] = {
      {dtString, 0, 20, 21},  {dtString, sbtWideChar, 20, 41}, {dtString, sbtWideChar, 256, 513},
      {dtString, sbtGuid, 38, 39}, {dtString, 0, 512, 513},    {dtDate, 0, 0, 4},
      {dtInteger, 0, 0, 4},   {dtTime, 0, 0, 4},               {dtBlob, sbtMemo, 0, 8},
      {dtFloat, 0, 0, 8},     {dtTimestamp, 0, 0, 8},          {dtLargeInt, 0, 0, 8},
      {dtBoolean, 0, 0, 2},   {dtSmallInt, 0, 0, 2},           {dtWord, 0, 0, 2},
      {dtBcd, 0, 0, 34},      {dtBytes, 0, 17, 17},            {dtVarBytes, 0, 300, 300},
      {99, 0, 12, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Field(c.type, c.subType, c.declared).StoredSize, c.stored)
        << int(c.type) << "/" << int(c.subType) << "/" << c.declared;
  }
  FieldDescriptor bcd = Field(dtBcd, 0, 0);
  bcd.DeclaredDecimals = 4;
  TDataEngine::SetFieldDataDecimals(bcd);
  EXPECT_EQ(bcd.StoredDecimals, 4);
  // A BCD value takes 34 bytes in the record but only 8 in a key, because it is keyed as a
  // currency integer. A string key is as long as the stored string.
  EXPECT_EQ(TDataEngine::GetFieldKeySize(bcd), 8);
  EXPECT_EQ(TDataEngine::GetFieldKeySize(Field(dtString, 0, 20)), 21);
}

TEST(FieldHelpers, ValueBuffersHoldEveryStoredSize) {
  // A value buffer of a type must take the largest stored value of that type.
  struct Range {
    std::uint8_t type, subType;
    std::uint16_t maxDeclared;
  };
  // The largest declared sizes per type. A plain string of 512 and a wide string of 256 both reach
  // 513 bytes, the most a value buffer has to hold.
  const Range ranges[] = {{dtString, 0, 512},   {dtString, sbtWideChar, 256},
                          {dtString, sbtFixedChar, 512}, {dtBytes, 0, 512},
                          {dtVarBytes, 0, 512}, {dtDate, 0, 0}, {dtTime, 0, 0},
                          {dtTimestamp, 0, 0},  {dtInteger, 0, 0}, {dtSmallInt, 0, 0},
                          {dtWord, 0, 0},       {dtLargeInt, 0, 0}, {dtFloat, 0, 0},
                          {dtBcd, 0, 0},        {dtBoolean, 0, 0}};
  for (const auto& r : ranges) {
    for (std::uint16_t d = 0; d <= r.maxDeclared; ++d) {
      EXPECT_LE(Field(r.type, r.subType, d).StoredSize,
                TDataEngine::GetTypeDataSize(r.type, r.subType))
          << int(r.type) << "/" << int(r.subType) << " declared " << d;
    }
  }
  EXPECT_EQ(TDataEngine::GetTypeDataSize(dtString, sbtWideChar), 513);
  EXPECT_EQ(TDataEngine::GetTypeDataSize(dtString, 0), 513);
  EXPECT_EQ(TDataEngine::GetTypeDataSize(dtString, sbtGuid), 39);
  // A blob field stores 8 bytes in the record, but its value buffer is as large as that of a
  // string. An unknown type has no buffer size at all, although a field of that type keeps its
  // declared size.
  EXPECT_EQ(TDataEngine::GetTypeDataSize(dtBlob, 0), 513);
  EXPECT_EQ(TDataEngine::GetTypeDataSize(dtBcd, 0), 34);
  EXPECT_EQ(TDataEngine::GetTypeDataSize(99, 0), 0);
}

// Keys made by EncodeFieldKeyValue sort (memcmp) as their values do.
template <class T>
void ExpectKeyOrder(std::uint8_t type, const std::vector<T>& values) {
  const FieldDescriptor field = Field(type, 0, 0);
  const std::size_t keySize = TDataEngine::GetFieldKeySize(field);
  std::vector<std::pair<T, std::vector<std::uint8_t>>> keyed;
  for (T v : values) {
    // The value goes to the front of a zeroed buffer of full size, so the encoder does not read
    // indeterminate bytes behind it.
    std::uint8_t value[kValueBufferSize] = {};
    std::memcpy(value, &v, sizeof v);
    std::vector<std::uint8_t> key(keySize);
    TDataEngine::EncodeFieldKeyValue(field, value, key.data(), 0, false);
    keyed.emplace_back(v, key);
  }
  for (const auto& [a, ka] : keyed) {
    for (const auto& [b, kb] : keyed) {
      // Both comparisons are reduced to -1, 0 or 1, since memcmp promises only the sign of its
      // result. Pairs are tried in both directions and against themselves, so equal values must
      // also give equal keys.
      const int byValue = (a > b) - (a < b);
      const int byKey = std::memcmp(ka.data(), kb.data(), keySize);
      EXPECT_EQ(byValue, (byKey > 0) - (byKey < 0)) << +a << " vs " << +b << " type " << int(type);
    }
  }
}

TEST(FieldHelpers, KeysSortAsValues) {
  std::mt19937 random(12345);
  // The extremes and the values around zero catch a missing sign adjustment: as raw two's
  // complement, -1 is all one bits and would sort after 0.
  std::vector<std::int32_t> ints = {INT32_MIN, -1, 0, 1, INT32_MAX};
  std::vector<std::int16_t> smalls = {INT16_MIN, -1, 0, 1, INT16_MAX};
  // 255 and 256 catch a wrong byte order: stored low byte first they are FF 00 and 00 01, and
  // memcmp would put 256 before 255.
  std::vector<std::uint16_t> words = {0, 1, 255, 256, 65535};
  std::vector<std::int64_t> larges = {INT64_MIN, -1, 0, 1, INT64_MAX};
  // -0.0 and 0.0 compare equal but differ in their sign bit, so the encoder has to give both the
  // same key.
  std::vector<double> doubles = {-1e300, -1.5, -0.0, 0.0, 1e-300, 2.25, 1e300};
  for (int i = 0; i < 60; ++i) {
    ints.push_back(static_cast<std::int32_t>(random()));
    smalls.push_back(static_cast<std::int16_t>(random()));
    words.push_back(static_cast<std::uint16_t>(random()));
    larges.push_back(static_cast<std::int64_t>((std::uint64_t(random()) << 32) | random()));
    // Scales a random integer by a power of two from -100 to 99, which spreads the exponents while
    // the results stay finite.
    doubles.push_back(std::ldexp(static_cast<double>(static_cast<std::int32_t>(random())),
                                 static_cast<int>(random() % 200) - 100));
  }
  ExpectKeyOrder<std::int32_t>(dtInteger, ints);
  ExpectKeyOrder<std::int32_t>(dtDate, ints);
  ExpectKeyOrder<std::int32_t>(dtTime, ints);
  ExpectKeyOrder<std::int16_t>(dtSmallInt, smalls);
  ExpectKeyOrder<std::uint16_t>(dtWord, words);
  ExpectKeyOrder<std::int64_t>(dtLargeInt, larges);
  ExpectKeyOrder<double>(dtFloat, doubles);
  ExpectKeyOrder<double>(dtTimestamp, doubles);
}

TEST(FieldHelpers, BcdKeysSortAsCurrency) {
  const FieldDescriptor field = Field(dtBcd, 0, 0);
  // Has to stay in strictly ascending order, because the loop below expects each key to be less
  // than the next.
  std::vector<std::int64_t> amounts = {-999999999, -10000, -1, 0, 1, 5000, 10000, 123456789};
  std::vector<std::vector<std::uint8_t>> keys;
  for (std::int64_t a : amounts) {
    TBcd bcd;
    CurrencyToBcd(4, bcd, a);
    std::uint8_t value[kValueBufferSize] = {};
    StoreBcd(value, bcd);
    std::vector<std::uint8_t> key(8);
    TDataEngine::EncodeFieldKeyValue(field, value, key.data(), 0, false);
    keys.push_back(key);
  }
  for (std::size_t i = 1; i < keys.size(); ++i) {
    EXPECT_LT(std::memcmp(keys[i - 1].data(), keys[i].data(), 8), 0) << amounts[i];
  }

  // 10^19 does not fit currency: it keys after every value that does.
  TBcd huge;
  // The fraction holds two digits per byte, so 0x10 is a one and a zero. With a precision of 20
  // and the rest zero that is 1 followed by 19 zeros, more than INT64_MAX, which is about 9.22 *
  // 10^18.
  huge.Precision = 20;
  huge.Fraction[0] = 0x10;
  std::uint8_t value[kValueBufferSize] = {};
  StoreBcd(value, huge);
  std::vector<std::uint8_t> hugeKey(8), maxKey(8);
  TDataEngine::EncodeFieldKeyValue(field, value, hugeKey.data(), 0, false);
  CurrencyKey(maxKey.data(), INT64_MAX);
  // A value too large is keyed as the largest currency value instead of wrapping, which could have
  // put it among the negative ones.
  EXPECT_EQ(hugeKey, maxKey);
  EXPECT_GT(std::memcmp(hugeKey.data(), keys.back().data(), 8), 0);
  // Sets the sign bit, making the value -10^19, which has to key before every amount in the list.
  huge.SignSpecialPlaces = 0x80;
  StoreBcd(value, huge);
  TDataEngine::EncodeFieldKeyValue(field, value, hugeKey.data(), 0, false);
  EXPECT_LT(std::memcmp(hugeKey.data(), keys.front().data(), 8), 0);

  // A malformed record is refused, not keyed.
  TBcd broken;
  broken.Precision = 2;
  // A and B are not decimal digits, so the record cannot be turned into a number.
  broken.Fraction[0] = 0xAB;
  StoreBcd(value, broken);
  EXPECT_ANY_THROW(TDataEngine::EncodeFieldKeyValue(field, value, hugeKey.data(), 0, false));
}

TEST(FieldHelpers, StringKeys) {
  const FieldDescriptor field = Field(dtString, 0, 9);  // stored size 10
  char value[kValueBufferSize] = {};
  std::strcpy(value, "abc d");
  char key[10];
  // The filler shows that the encoder writes the closing zero itself. Without it EXPECT_STREQ
  // would run on into the x characters.
  std::memset(key, 'x', sizeof key);
  TDataEngine::EncodeFieldKeyValue(field, value, key, 0, false);
  EXPECT_STREQ(key, "abc d");
  // The last argument asks for a case-insensitive key. It also changes the caller's value buffer,
  // so a caller that still needs the original text has to copy it first.
  TDataEngine::EncodeFieldKeyValue(field, value, key, 0, true);
  EXPECT_STREQ(key, "ABC D");
  EXPECT_STREQ(value, "ABC D");  // upper-cased in place

  // A value without its zero byte within the stored size is cut there.
  std::memset(value, 'q', sizeof value);
  std::memset(key, 'x', sizeof key);
  TDataEngine::EncodeFieldKeyValue(field, value, key, 0, false);
  // The stored size is 10, so nine characters survive and the tenth byte becomes the zero. Index
  // 10 is then the first byte outside the field.
  EXPECT_EQ(std::string(key), std::string(9, 'q'));
  EXPECT_EQ(value[10], 'q');  // nothing beyond the field was touched
}

TEST(FieldHelpers, ValueTexts) {
  struct Case {
    const char* text;
    std::uint8_t type;
    bool valid;
  };
  // Numbers are tried on both sides of their limits, such as 32767 and 32768, and dates with a
  // leap year and a common year. A timestamp accepts all three current_ words, while a date
  // refuses current_time. Empty text passes even for an integer, and a blob accepts nothing else.
  const Case cases[] = {
      {"", dtBlob, true},
      {"x", dtBlob, false},
      {"", dtInteger, true},
      {"anything", dtString, true},
      {"anything", dtBytes, true},
      {"current_timestamp", dtTimestamp, true},
      {"CURRENT_DATE", dtTimestamp, true},
      {"Current_Time", dtTimestamp, true},
      {"2024-02-29", dtTimestamp, true},
      {"2024-02-29 10:30", dtTimestamp, true},
      {"10:30", dtTimestamp, true},
      {"soon", dtTimestamp, false},
      {"current_date", dtDate, true},
      {"CURRENT_TIME", dtDate, false},
      {"2023-02-29", dtDate, false},
      {"2024-02-29", dtDate, true},
      {"current_time", dtTime, true},
      {"25:00", dtTime, false},
      {"TRUE", dtBoolean, true},
      {"maybe", dtBoolean, false},
      {"32767", dtSmallInt, true},
      {"32768", dtSmallInt, false},
      {"-2147483648", dtInteger, true},
      {"2147483648", dtInteger, false},
      {"65535", dtWord, true},
      {"-1", dtWord, false},
      {"9223372036854775807", dtLargeInt, true},
      {"1.5e3", dtFloat, true},
      {"1,5", dtFloat, false},
      {"12.3456", dtBcd, true},
      {"twelve", dtBcd, false},
      {"whatever", 99, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TDataEngine::IsValidValueText(c.text, c.type), c.valid)
        << "'" << c.text << "' type " << int(c.type);
  }
}

TEST(EngineRandom, NumbersStayBelowTheirRange) {
  TDataEngine engine;
  // A range of 0 contains no number below it, yet the call returns 0 instead of failing, for
  // example by dividing by zero.
  EXPECT_EQ(engine.RandomNumber(0), 0u);
  EXPECT_EQ(engine.RandomNumber(1), 0u);
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t r = engine.RandomNumber(65535);
    EXPECT_LT(r, 65535u);
    seen.insert(r);
  }
  // 2000 fair draws from 65535 values give about 1970 different ones, so 1000 leaves ample room
  // for chance and still catches a generator that is stuck or has a short cycle.
  EXPECT_GT(seen.size(), 1000u);
}

}  // namespace
}  // namespace korvel
