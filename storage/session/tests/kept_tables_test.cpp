#include "storage/session/kept_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <functional>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_counts.h"
#include "storage/engine/engine_error.h"
#include "storage/io/file_registry.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/tests/helper/directory_commands.h"
#include "storage/session/tests/lock_process.h"
#include "storage/session/tests/lock_test_support.h"

namespace korvel {
namespace {

class KeptTablesTest : public ::testing::Test, protected testing::LockFixtureBase {
 protected:
  KeptTablesTest() : LockFixtureBase(false, 2) {}

  TDataDirectory& Dir() {
    if (directory_ == nullptr) directory_ = &session_.OpenDirectory("db", dir_.path(), false, false, 0);
    return *directory_;
  }
  TKeptTables& Kept() { return *Dir().KeptTables(); }
  static std::string Key(const std::string& name) { return name + ".dat"; }

  // A table without fields, created and closed (a created table is
  // exclusive, so it is not kept).
  void Create(const std::string& name) {
    TDataTable& table = Dir().CreateTable(name, false, TTableDefinition{});
    Dir().CloseTable(&table, false, false, false, false);
  }
  TDataTable& Open(const std::string& name, bool exclusive = false) {
    return Dir().OpenTable(name, {}, false, false, false, false, exclusive, false);
  }
  void Close(TDataTable& table) { Dir().CloseTable(&table, false, false, false, false); }
  // Opened and closed again: kept idle.
  void Use(const std::string& name) { Close(Open(name)); }
  bool Listed(const std::string& name) {
    std::size_t position = 0;
    return Dir().FindTable(name, position);
  }
  bool FileRegistered(const std::string& name) {
    std::size_t index = 0;
    return GetFileRegistry(engine_, false).FindFile(dir_.file(name), index);
  }
  bool Exists(const std::string& name) { return Dir().TableExists(name, false, false); }

  TDataSession session_{engine_};
  TDataDirectory* directory_ = nullptr;
};

using KeptTablesThreads = KeptTablesTest;

TEST_F(KeptTablesTest, ALastCloseKeepsTheTableIdleAndTheNextOpenTakesItBackWithoutOpeningFiles) {
  Create("T");
  EXPECT_EQ(Kept().Count(), 0u) << "a created table is exclusive and closes";
  TDataTable* first = &Open("T");
  Close(*first);
  EXPECT_FALSE(Listed("T"));
  ASSERT_TRUE(Kept().Holds(Key("T")));
  EXPECT_TRUE(FileRegistered("T.dat")) << "its files stay open";
  Dir().CheckInvariants();

  const std::uint64_t opens = platform::FileOpenCount();
  TDataTable& again = Open("T");
  EXPECT_EQ(&again, first) << "the same object comes back";
  EXPECT_EQ(platform::FileOpenCount(), opens) << "no file opened again";
  EXPECT_TRUE(Listed("T"));
  EXPECT_FALSE(Kept().Holds(Key("T")));
  EXPECT_FALSE(again.Idle());
  EXPECT_EQ(again.OpenCount(), 1);
  Dir().CheckInvariants();
  Close(again);
}

TEST_F(KeptTablesTest, TablesThatCannotIdleAreClosedAsBefore) {
  Create("T");
  struct TCase {
    const char* what;
    std::function<TDataTable&()> open;
  };
  const std::vector<TCase> cases = {
      {"exclusive", [&]() -> TDataTable& { return Open("T", true); }},
      {"for verify and repair", [&]() -> TDataTable& {
         Dir().SetMaintenanceOpen(true);
         return Open("T");
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TDataTable& table = c.open();
    Close(table);
    Dir().SetMaintenanceOpen(false);
    EXPECT_FALSE(Kept().Holds(Key("T")));
    EXPECT_FALSE(FileRegistered("T.dat")) << "closed";
  }
  // A table the directory keeps listed (KeepTablesOpen) is not kept twice.
  Dir().SetKeepTablesOpen(1);
  Use("T");
  EXPECT_TRUE(Listed("T"));
  EXPECT_FALSE(Kept().Holds(Key("T")));
  Dir().CheckInvariants();
  Dir().SetKeepTablesOpen(0);
  Dir().ReleaseUnusedTables();
  EXPECT_FALSE(FileRegistered("T.dat"));
}

// A model of the set (most recently used first, bounded) against a random
// run of opens and closes over more tables than the bound.
TEST_F(KeptTablesTest, TheSetFollowsAMostRecentlyUsedModelWithinItsBound) {
  constexpr int kTables = static_cast<int>(kMaxKeptTables) + 6;
  for (int t = 0; t < kTables; ++t) Create("T" + std::to_string(t));
  std::list<std::string> model;  // kept keys, most recent first
  std::vector<TDataTable*> open(kTables, nullptr);
  std::mt19937 random(61);
  for (int step = 0; step < 600; ++step) {
    const int t = static_cast<int>(random() % kTables);
    const std::string name = "T" + std::to_string(t);
    if (open[t] == nullptr) {
      open[t] = &Open(name);
      model.remove(name);
    } else {
      Close(*open[t]);
      open[t] = nullptr;
      model.push_front(name);
      if (model.size() > kMaxKeptTables) model.pop_back();
    }
    Dir().CheckInvariants();
    ASSERT_LE(Kept().Count(), kMaxKeptTables);
    ASSERT_EQ(Kept().Count(), model.size()) << "step " << step;
    for (int u = 0; u < kTables; ++u) {
      const std::string other = "T" + std::to_string(u);
      const bool kept = std::find(model.begin(), model.end(), other) != model.end();
      ASSERT_EQ(Kept().Holds(Key(other)), kept) << other << " at step " << step;
      // Every table's files are open exactly while it is open or kept.
      ASSERT_EQ(FileRegistered(other + ".dat"), kept || open[u] != nullptr)
          << other << " at step " << step;
    }
  }
  for (TDataTable* table : open) {
    if (table != nullptr) Close(*table);
  }
  session_.CloseDirectory(directory_, true);
  directory_ = nullptr;
  for (int t = 0; t < kTables; ++t) {
    EXPECT_FALSE(FileRegistered("T" + std::to_string(t) + ".dat")) << "nothing left open";
  }
}

// Whatever needs a table alone gets it while the table is kept, here and
// from another session of the process, exactly as if it had been closed.
TEST_F(KeptTablesTest, EveryOperationThatNeedsTheTableAloneLetsTheKeptCopyGo) {
  TDataSession otherSession(engine_);
  struct TCase {
    const char* what;
    std::function<void(TDataDirectory& here, TDataDirectory& other)> act;
    bool exists;  // T afterwards
  };
  const std::vector<TCase> cases = {
      {"delete", [](TDataDirectory& d, TDataDirectory&) { d.DeleteTable("T"); }, false},
      {"rename", [](TDataDirectory& d, TDataDirectory&) { d.RenameTable("T", nullptr, false, "U"); },
       false},
      {"create again",
       [](TDataDirectory& d, TDataDirectory&) {
         TDataTable& t = d.CreateTable("T", false, TTableDefinition{});
         d.CloseTable(&t, false, false, false, false);
       },
       true},
      {"release", [](TDataDirectory& d, TDataDirectory&) { d.ReleaseTable("T"); }, true},
      {"release unused", [](TDataDirectory& d, TDataDirectory&) { d.ReleaseUnusedTables(); }, true},
      {"exclusive open",
       [](TDataDirectory& d, TDataDirectory&) {
         TDataTable& t = d.OpenTable("T", {}, false, false, false, false, true, false);
         EXPECT_TRUE(t.Exclusive());
         d.CloseTable(&t, false, false, false, false);
       },
       true},
      {"other session: delete", [](TDataDirectory&, TDataDirectory& o) { o.DeleteTable("T"); },
       false},
      {"other session: rename",
       [](TDataDirectory&, TDataDirectory& o) { o.RenameTable("T", nullptr, false, "U"); }, false},
      {"other session: create again",
       [](TDataDirectory&, TDataDirectory& o) {
         TDataTable& t = o.CreateTable("T", false, TTableDefinition{});
         o.CloseTable(&t, false, false, false, false);
       },
       true},
      {"other session: exclusive open",
       [](TDataDirectory&, TDataDirectory& o) {
         TDataTable& t = o.OpenTable("T", {}, false, false, false, false, true, false);
         o.CloseTable(&t, false, false, false, false);
       },
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (Exists("U")) Dir().DeleteTable("U");
    if (Exists("T")) Dir().DeleteTable("T");
    Create("T");
    Use("T");
    ASSERT_TRUE(Kept().Holds(Key("T")));
    TDataDirectory& other = otherSession.OpenDirectory("db", dir_.path(), false, false, 0);
    ASSERT_NO_THROW(c.act(Dir(), other));
    otherSession.CloseDirectory(&other, true);
    EXPECT_EQ(Exists("T"), c.exists);
    Dir().CheckInvariants();
    if (c.exists) {
      // Still usable from here, and kept again after.
      ASSERT_NO_THROW(Use("T"));
      EXPECT_TRUE(Kept().Holds(Key("T")));
    }
  }
  // Closing the directory closes what it keeps.
  Use("T");
  ASSERT_TRUE(Kept().Holds(Key("T")));
  session_.CloseDirectory(directory_, true);
  directory_ = nullptr;
  EXPECT_FALSE(FileRegistered("T.dat"));
}

// A session keeps and takes back a table on one thread while another
// session opens it exclusively on another thread (which lets the kept copy
// go from there): each side either gets the table or is refused with 11013,
// and both directories stay sound.
TEST_F(KeptTablesThreads, AnotherThreadLetsAKeptTableGoWhileItsSessionUsesIt) {
  Create("T");
  TDataSession otherSession(engine_);
  TDataDirectory& other = otherSession.OpenDirectory("db", dir_.path(), false, false, 0);
  TDataDirectory& here = Dir();
  constexpr int kRounds = 300;
  auto run = [](TDataDirectory& directory, bool exclusive, int& got, std::string& failure) {
    for (int i = 0; i < kRounds && failure.empty(); ++i) {
      try {
        TDataTable& table = directory.OpenTable("T", {}, false, false, false, false, exclusive, false);
        ++got;
        directory.CloseTable(&table, false, false, false, false);
      } catch (const EKORVELEngineError& error) {
        if (error.ErrorCode() != KORVEL_OSEACCES) failure = error.what();
      } catch (const std::exception& error) {
        failure = error.what();
      }
    }
  };
  int keptGot = 0;
  int exclusiveGot = 0;
  std::string keptFailure;
  std::string exclusiveFailure;
  std::thread keeper([&] { run(here, false, keptGot, keptFailure); });
  std::thread taker([&] { run(other, true, exclusiveGot, exclusiveFailure); });
  keeper.join();
  taker.join();
  EXPECT_EQ(keptFailure, "");
  EXPECT_EQ(exclusiveFailure, "");
  EXPECT_GT(keptGot + exclusiveGot, 0);
  here.CheckInvariants();
  other.CheckInvariants();
  otherSession.CloseDirectory(&other, true);
  // Whatever is kept still works from here.
  EXPECT_NO_THROW(Use("T"));
}

// While another session's thread closes this directory's kept copy of a
// table (to open the file exclusively), an open here waits for that close
// to end: a second copy opened meanwhile would share the table's lock slot
// with the one still closing, whose close releases what the slot holds.
// The close is held up by holding the kept table's own mutex.
TEST_F(KeptTablesThreads, AnOpenWaitsForAnotherThreadsCloseOfTheKeptCopy) {
  Create("T");
  TDataTable& first = Open("T");
  TDataTable* kept = &first;
  Close(first);
  ASSERT_TRUE(Kept().Holds(Key("T")));
  TDataSession otherSession(engine_);
  TDataDirectory& other = otherSession.OpenDirectory("db", dir_.path(), false, false, 0);
  TDataDirectory& here = Dir();

  std::atomic<bool> openedHere{false};
  std::string otherFailure;
  std::string hereFailure;
  std::thread closer;
  std::thread opener;
  {
    std::unique_lock<std::recursive_mutex> hold(kept->TableMutex());
    closer = std::thread([&] {
      try {
        TDataTable& table = other.OpenTable("T", {}, false, false, false, false, true, false);
        other.CloseTable(&table, false, false, false, false);
      } catch (const EKORVELEngineError& error) {
        if (error.ErrorCode() != KORVEL_OSEACCES) otherFailure = error.what();
      }
    });
    // The other thread has taken the kept copy out once it is no longer
    // held; its close then waits for the mutex held here.
    while (Kept().Holds(Key("T"))) std::this_thread::yield();
    opener = std::thread([&] {
      try {
        TDataTable& table = here.OpenTable("T", {}, false, false, false, false, false, false);
        openedHere = true;
        here.CloseTable(&table, false, false, false, false);
      } catch (const EKORVELEngineError& error) {
        if (error.ErrorCode() != KORVEL_OSEACCES) hereFailure = error.what();
        openedHere = true;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(openedHere) << "opened while the kept copy was still closing";
  }
  closer.join();
  opener.join();
  EXPECT_EQ(otherFailure, "");
  EXPECT_EQ(hereFailure, "");
  here.CheckInvariants();
  other.CheckInvariants();
  Kept().CheckInvariants();
  otherSession.CloseDirectory(&other, true);
  EXPECT_NO_THROW(Use("T"));
}

// Another process sees a kept table as closed: it may open it exclusively,
// change, delete or make it again, and the next open here reads what it
// left, as a fresh open would. While a user has the table open here, it is
// refused as before.
TEST_F(KeptTablesTest, AnotherProcessSeesAKeptTableClosedAndItsChangesAreSeenHere) {
  Create("T");
  testing::DirectoryCommands ours(session_);
  ASSERT_EQ(ours.Run("open " + dir_.path()), "ok");
  directory_ = ours.Directory();
  testing::LockProcess other(false, 2, "directory");
  ASSERT_EQ(other.Run("open " + dir_.path()), "ok");

  // In use here: refused.
  ASSERT_EQ(ours.Run("opentable T"), "ok");
  EXPECT_EQ(other.Run("exclusive T"), "err 11013");
  ASSERT_EQ(ours.Run("append T 1"), "ok");
  ASSERT_EQ(ours.Run("closetable T"), "ok");
  ASSERT_TRUE(Kept().Holds(Key("T")));

  struct TStep {
    const char* what;
    std::vector<std::string> commands;  // the other process
    std::string ids;                    // then read here
  };
  const std::vector<TStep> steps = {
      {"nothing changed", {}, "1"},
      {"exclusive open alone", {"exclusive T"}, "1"},
      {"a shared write", {"opentable T", "append T 2", "closetable T"}, "1,2"},
      {"an exclusive write", {"xopen T", "append T 3", "closetable T"}, "1,2,3"},
      {"deleted and made again", {"delete T", "create T"}, "-"},
      {"made again and written", {"delete T", "create T", "opentable T", "append T 9", "closetable T"},
       "9"},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.what);
    for (const std::string& command : step.commands) ASSERT_EQ(other.Run(command), "ok") << command;
    ASSERT_EQ(ours.Run("opentable T"), "ok");
    const std::string ids = ours.Run("ids T");  // "ok <refreshed> <ids>"
    ASSERT_GE(ids.size(), 5u) << ids;
    EXPECT_EQ(ids.substr(5), step.ids) << ids;
    EXPECT_EQ(ours.Run("check"), "ok");
    ASSERT_EQ(ours.Run("closetable T"), "ok");
    EXPECT_TRUE(Kept().Holds(Key("T")));
  }
  directory_ = nullptr;
}

}  // namespace
}  // namespace korvel
