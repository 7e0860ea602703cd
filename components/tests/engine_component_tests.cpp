// The engine component: the singleton factory, the settings' clamps and
// guards, the bridges into the core and the last release.

#include <gtest/gtest.h>

#include <string>

#include "components/component_globals.h"
#include "components/korvel_database.h"
#include "components/korvel_engine.h"
#include "components/korvel_session.h"
#include "components/tests/component_fixture.h"
#include "framework/db_errors.h"

namespace korvel {
namespace {

using testing::ComponentsFixture;
using testing::MessageOf;

// Checks the engine component from creation to shut-down, comparing what the component reports
// with what the core inside it holds. The singleton tests run the global start-up and shut-down
// themselves and follow the reference count, while the EngineSettings tests work on the engine_
// their fixture supplies. Those tests change settings on a stopped engine, then start it to see
// which setters refuse. Events are set on the component and fired by calling the core, so a result
// shows that the call crossed the bridge. MessageOf turns a raised error into its text and gives
// an empty string when nothing was raised.
TEST(EngineSingleton, ASecondCreationIsTheGlobalEngineAndAThirdIsRefused) {
  StartupComponents();
  TKORVELEngine* global = GetDefaultEngine();
  ASSERT_NE(global, nullptr);
  // Start-up itself holds one reference, so the count is already 1 before the test asks for an
  // engine.
  EXPECT_EQ(TKORVELEngine::ReferenceCount(), 1);
  TKORVELEngine* second = TKORVELEngine::Create();
  EXPECT_EQ(second, global);
  EXPECT_EQ(TKORVELEngine::ReferenceCount(), 2);
  EXPECT_EQ(&GetDataEngine(), &global->Core());
  // With two references out, a further Create raises instead of counting up; the next check makes
  // sure the refused call left the count at 2.
  EXPECT_EQ(MessageOf([] { (void)TKORVELEngine::Create(); }), kEngineExistsMessage);
  EXPECT_EQ(TKORVELEngine::ReferenceCount(), 2);
  // Gives back only the reference taken by the second Create, from 2 to 1, so the global engine
  // must still be there afterwards.
  TKORVELEngine::Release(second);
  EXPECT_EQ(TKORVELEngine::ReferenceCount(), 1);
  EXPECT_EQ(GetDefaultEngine(), global);
  global->CheckInvariants();
  // Start-up's own reference goes here and takes the engine with it. From now on global and second
  // must not be followed, so the checks read only the global getters and the static count.
  ShutdownComponents();
  EXPECT_EQ(GetDefaultEngine(), nullptr);
  EXPECT_EQ(GetDefaultSession(), nullptr);
  EXPECT_EQ(TKORVELEngine::ReferenceCount(), 0);
}

TEST(EngineSingleton, StartupMakesTheDefaultSession) {
  StartupComponents();
  ASSERT_NE(GetDefaultSession(), nullptr);
  EXPECT_EQ(GetDefaultSession()->SessionName(), "Default");
  // An empty name stands for the default session, and the next line shows that lookup ignores
  // case. SessionByName differs from both in raising when nothing matches.
  EXPECT_EQ(GetDefaultEngine()->FindSession(""), GetDefaultSession());
  EXPECT_EQ(GetDefaultEngine()->FindSession("DEFAULT"), GetDefaultSession());
  EXPECT_EQ(MessageOf([] { (void)GetDefaultEngine()->SessionByName("Nowhere"); }),
            "Session name 'Nowhere' is not valid");
  ShutdownComponents();
}

class EngineSettings : public ComponentsFixture {};

// Each row sets one property on a stopped engine and reads back what is
// stored; the core holds the same value.
TEST_F(EngineSettings, ClampsAndRefusalsAsATable) {
  TKORVELEngine& e = *engine_;
  struct Row {
    const char* what;
    std::function<void()> set;
    std::function<long long()> component;
    // Component and core are read separately, so a setter that stores its value but fails to pass
    // it on shows up in its own row.
    std::function<long long()> core;
    long long expected;
  };
  TDataEngine& c = e.Core();
  // The rows run in order on one engine, and each keeps what the earlier ones stored. Sizes and
  // counts below their minimum are raised to it: 1000 becomes 32768 and 31 becomes 32, while 40000
  // is already above and stays. The threshold and the read lock count are not clamped: 101 and 0
  // are ignored and the present 1 and 100 remain. The threshold 101 row therefore has to come
  // before the one that stores 100.
  const Row rows[] = {
      {"index buffer size", [&] { e.SetMaxTableIndexBufferSize(1000); },
       [&] { return e.MaxTableIndexBufferSize(); }, [&] { return c.MaxTableIndexBufferSize(); }, 32768},
      {"index buffer count", [&] { e.SetMaxTableIndexBufferCount(1); },
       [&] { return e.MaxTableIndexBufferCount(); }, [&] { return c.MaxTableIndexBufferCount(); }, 8},
      {"data buffer size", [&] { e.SetMaxTableDataBufferSize(10); },
       [&] { return e.MaxTableDataBufferSize(); }, [&] { return c.MaxTableDataBufferSize(); }, 8192},
      {"data buffer count", [&] { e.SetMaxTableDataBufferCount(3); },
       [&] { return e.MaxTableDataBufferCount(); }, [&] { return c.MaxTableDataBufferCount(); }, 16},
      {"blob buffer size", [&] { e.SetMaxTableBlobBufferSize(-5); },
       [&] { return e.MaxTableBlobBufferSize(); }, [&] { return c.MaxTableBlobBufferSize(); }, 8192},
      {"blob buffer count", [&] { e.SetMaxTableBlobBufferCount(31); },
       [&] { return e.MaxTableBlobBufferCount(); }, [&] { return c.MaxTableBlobBufferCount(); }, 32},
      {"blob buffer count kept above", [&] { e.SetMaxTableBlobBufferCount(40000); },
       [&] { return e.MaxTableBlobBufferCount(); }, [&] { return c.MaxTableBlobBufferCount(); }, 40000},
      {"threshold 101 keeps 1", [&] { e.SetTableFilterIndexThreshhold(101); },
       [&] { return e.TableFilterIndexThreshhold(); }, [&] { return c.TableFilterIndexThreshhold(); }, 1},
      {"threshold 100 taken", [&] { e.SetTableFilterIndexThreshhold(100); },
       [&] { return e.TableFilterIndexThreshhold(); }, [&] { return c.TableFilterIndexThreshhold(); }, 100},
      {"read lock count 0 keeps 100", [&] { e.SetTableMaxReadLockCount(0); },
       [&] { return e.TableMaxReadLockCount(); }, [&] { return c.TableMaxReadLockCount(); }, 100},
      {"read lock count 7", [&] { e.SetTableMaxReadLockCount(7); },
       [&] { return e.TableMaxReadLockCount(); }, [&] { return c.TableMaxReadLockCount(); }, 7},
      {"write lock wait", [&] { e.SetTableWriteLockWaitTime(9); },
       [&] { return e.TableWriteLockWaitTime(); }, [&] { return c.TableWriteLockWaitTime(); }, 9},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.set();
    EXPECT_EQ(row.component(), row.expected);
    EXPECT_EQ(row.core(), row.expected);
  }
  e.CheckInvariants();
}

TEST_F(EngineSettings, ExtensionsGetTheirDot) {
  TKORVELEngine& e = *engine_;
  e.SetTableDataExtension("dat");
  EXPECT_EQ(e.TableDataExtension(), ".dat");
  e.SetTableBlobBackupExtension("xb");
  EXPECT_EQ(e.TableBlobBackupExtension(), ".xb");
  EXPECT_EQ(e.Core().TableBlobBackupExtension(), ".xb");
  // An extension that already starts with a dot is taken as it is, without a second one.
  e.SetTableIndexTempExtension(".tix");
  EXPECT_EQ(e.Core().TableIndexTempExtension(), ".tix");
  e.CheckInvariants();
}

TEST_F(EngineSettings, GuardedSettersRefuseAnActiveEngineAndUnchangedValuesPass) {
  TKORVELEngine& e = *engine_;
  e.SetActive(true);
  ASSERT_TRUE(e.Active());
  // Each value differs from the stored one, because an equal value would return before the guard.
  // The read lock count of 0 also shows the order of the checks: a stopped engine ignores it
  // quietly, but an active one raises, so the active check comes before the range check.
  const std::function<void()> guarded[] = {
      [&] { e.SetMaxTableIndexBufferSize(40000); },
      [&] { e.SetTableDataExtension("x"); },
      [&] { e.SetLockFileName("other.lck"); },
      [&] { e.SetEngineSignature("SIG"); },
      [&] { e.SetEngineType(TEngineType::etServer); },
      [&] { e.SetTableMaxReadLockCount(0); },
      [&] { e.SetServerMainPort(1); },
  };
  for (const auto& set : guarded) EXPECT_EQ(MessageOf(set), kEngineActiveMessage);
  // The same value does nothing, also while active.
  EXPECT_EQ(MessageOf([&] { e.SetMaxTableIndexBufferSize(65536); }), "");
  EXPECT_EQ(MessageOf([&] { e.SetTableDataExtension(".dat"); }), "");
  // Plain fields stay writable.
  e.SetFilterRecordCounts(false);
  EXPECT_FALSE(e.FilterRecordCounts());
  e.SetActive(false);
  EXPECT_FALSE(e.Active());
  // The same call was refused above; once the engine has stopped it goes through.
  e.SetLockFileName("other.lck");
  EXPECT_EQ(e.LockFileName(), "other.lck");
}

TEST_F(EngineSettings, StartAndStopEventsAndDefaults) {
  TKORVELEngine& e = *engine_;
  std::string log;
  e.OnStartup = [&](TKORVELEngine&) { log += "up;"; };
  e.OnShutdown = [&](TKORVELEngine&) { log += "down;"; };
  e.SetActive(true);
  // Starting a running engine does nothing, which is why the log holds a single "up;".
  e.SetActive(true);
  e.SetActive(false);
  EXPECT_EQ(log, "up;down;");
  e.SetMaxTableIndexBufferSize(100000);
  // This filter would turn any text into "x". After SetEngineDefaults the core gives "abc" back
  // unchanged, so the reset removes the handler as well as the plain values.
  e.SetOnTextIndexFilter([](TKORVELEngine&, const std::string&, const std::string&, std::string& t) { t = "x"; });
  e.SetEngineDefaults();
  EXPECT_EQ(e.MaxTableIndexBufferSize(), 65536);
  EXPECT_EQ(e.ServerConfigFileName(), "rediza.scf");
  EXPECT_EQ(e.ServerName(), "REDIZA");
  EXPECT_EQ(e.EngineVersion(), "4.26 Build 3");
  EXPECT_EQ(e.Core().FilterIndexText("T", "F", "abc"), "abc");
  // OnStartup survives the defaults.
  e.SetActive(true);
  EXPECT_EQ(log, "up;down;up;");
  // The engine is still active here and belongs to the fixture, while both handlers refer to the
  // local log. Left assigned, OnShutdown could run after log is gone.
  e.OnStartup = nullptr;
  e.OnShutdown = nullptr;
}

TEST_F(EngineSettings, BridgesReachTheEventsWhileAssignedOnly) {
  TKORVELEngine& e = *engine_;
  std::string seen;
  e.SetOnTextIndexFilter([&](TKORVELEngine& sender, const std::string& table, const std::string& field,
                             std::string& text) {
    EXPECT_EQ(&sender, &e);
    seen = table + "." + field;
    text = "changed " + text;
  });
  EXPECT_EQ(e.Core().FilterIndexText("T", "F", "abc"), "changed abc");
  EXPECT_EQ(seen, "T.F");
  e.SetOnTextIndexTokenFilter([](TKORVELEngine&, const std::string&, const std::string&,
                                 const std::string& token, bool& include) { include = token != "no"; });
  EXPECT_FALSE(e.Core().FilterIndexToken("T", "F", "no"));
  EXPECT_TRUE(e.Core().FilterIndexToken("T", "F", "yes"));
  // With no handler the core falls back to passing text through and including every token, so
  // "no", refused a moment ago, is now accepted.
  e.SetOnTextIndexFilter(nullptr);
  e.SetOnTextIndexTokenFilter(nullptr);
  EXPECT_EQ(e.Core().FilterIndexText("T", "F", "abc"), "abc");
  EXPECT_TRUE(e.Core().FilterIndexToken("T", "F", "no"));

  int compressions = 0;
  // Reversing the bytes is its own inverse: 1, 2, 3 packs to 3, 2, 1 and unpacks to 1, 2, 3. The
  // pair can thus be checked without a real compressor, and the counter shows that unpacking does
  // not call the compress handler.
  e.SetOnCompress([&](TKORVELEngine&, std::span<const std::uint8_t> in, int) {
    ++compressions;
    return std::vector<std::uint8_t>(in.rbegin(), in.rend());
  });
  e.SetOnDecompress([&](TKORVELEngine&, std::span<const std::uint8_t> in) {
    return std::vector<std::uint8_t>(in.rbegin(), in.rend());
  });
  const std::vector<std::uint8_t> data = {1, 2, 3};
  const auto packed = e.Core().CompressBuffer(data, 6);
  EXPECT_EQ(packed, (std::vector<std::uint8_t>{3, 2, 1}));
  EXPECT_EQ(e.Core().DecompressBuffer(packed, 10), data);
  EXPECT_EQ(compressions, 1);
}

}  // namespace
}  // namespace korvel
