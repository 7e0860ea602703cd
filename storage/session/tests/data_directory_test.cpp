/*
 * Exercises a table directory from the outside: its sorted table list and open counts, its
 * transactions and locks, temporary names, registered cursors and statements, and the requests a
 * remote directory sends. Each test takes sessions built on one shared engine and opens
 * directories over the same path, so two sessions contend for the same files and locks. Errors are
 * turned into codes or short texts, which lets refused calls be compared like ordinary results.
 * The last group drives both sides by text commands, with the other side behind a peer interface,
 * and so runs every scenario against a second process and against a second session. Sessions must
 * outlive the directories, tables and command runners that were obtained from them.
 */
#include "storage/session/data_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/locale_collation.h"
#include "foundation/os_files.h"
#include "platform/file.h"
#include "storage/engine/engine_error.h"
#include "storage/io/file_registry.h"
#include "storage/session/data_session.h"
#include "storage/session/directory_locks.h"
#include "storage/session/tests/helper/directory_commands.h"
#include "storage/session/tests/lock_process.h"
#include "storage/session/tests/lock_test_support.h"
#include "testing/engine_test_support.h"

namespace korvel {
namespace {

using testing::CodeOf;

// Small on purpose: most refusals below are reached by running out of retries, so a larger count
// makes every expected lock failure slower. The peers use the same value, so either side gives up
// equally soon.
constexpr int kRetries = 2;

// Copies the stream buffer in binary mode, so bytes are compared without newline conversion. A
// file that cannot be opened gives an empty string and not an error.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The lock fixture base brings the engine and the scratch directory that the helpers here build
// on. Every session made in a test shares that engine, while each holds its own directory object
// and table list.
class DirectoryTest : public ::testing::Test, protected testing::LockFixtureBase {
 protected:
  DirectoryTest() : LockFixtureBase(false, kRetries) {}

  // The retry settings have to be applied to each new session before it meets a held lock,
  // otherwise an expected refusal would wait for whatever the session has by default.
  std::unique_ptr<TDataSession> NewSession() {
    auto session = std::make_unique<TDataSession>(engine_);
    session->SetLockRetryCount(kRetries);
    session->SetLockWaitTime(1);
    return session;
  }
  // The database name and path are the same for every caller, which is what makes two sessions
  // meet on the same tables. A nonzero keepTablesOpen leaves a table in the list after its last
  // close.
  TDataDirectory& OpenDir(TDataSession& session, std::uint8_t keepTablesOpen = 0) {
    return session.OpenDirectory("db", dir_.path(), false, false, keepTablesOpen);
  }
  // A new table without fields, closed again.
  static void Create(TDataDirectory& directory, const std::string& name) {
    // Creating returns the table open, so it has to be closed here. Without that the count of one
    // would remain, and later renames, deletes and exclusive opens would be refused.
    TDataTable& table = directory.CreateTable(name, false, TTableDefinition{});
    directory.CloseTable(&table, false, false, false, false);
  }
  // Every successful call adds one to the table's open count, also when the table is listed
  // already, and has to be matched by one CloseTable on the same directory.
  static TDataTable& Open(TDataDirectory& directory, const std::string& name,
                          bool exclusive = false) {
    return directory.OpenTable(name, {}, false, false, false, false, exclusive, false);
  }
  // Keeps the order of the list, so a comparison against expected names checks the sorting as well
  // as the membership.
  static std::vector<std::string> ListedNames(const TDataDirectory& directory) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < directory.TableCount(); ++i) {
      names.push_back(directory.TableAt(i).Name());
    }
    return names;
  }
};

// ---------------------------------------------------------------------------
// The database-wide transaction lock between sessions of one process

using DirectoryTransactionThreads = DirectoryTest;

// Starts an all-tables transaction: "ok" or "err <code>".
std::string StartAll(TDataDirectory& directory) {
  // The result is text because this also runs inside std::thread, where an exception leaving the
  // thread function would end the whole program. An engine error becomes, for example, "err
  // 10229".
  try {
    directory.StartTransaction(true, {});
    return "ok";
  } catch (const EKORVELEngineError& error) {
    return "err " + std::to_string(error.ErrorCode());
  }
}

TEST_F(DirectoryTransactionThreads, ASecondSessionWaitsForTheFirstsTransactionThenTakesIt) {
  auto first = NewSession();
  auto second = NewSession();
  TDataDirectory& a = OpenDir(*first);
  TDataDirectory& b = OpenDir(*second);
  Create(a, "T");
  TDataTable& mine = Open(a, "T");
  TDataTable& theirs = Open(b, "T");
  // Long enough retries that the second waits out the first's transaction.
  engine_.SetTableTransLockRetryCount(30000);
  // Retry count and wait time for this lock are set on the engine and so apply to both sessions.
  // That is why the count has to be lowered again further down, before the first session's attempt
  // is expected to fail.
  engine_.SetTableTransLockWaitTime(1);
  ASSERT_EQ(StartAll(a), "ok");
  // The flag is atomic because it is read while the waiter still runs. The outcome string is a
  // plain variable and may be read only after join, which orders the waiter's write before the
  // read.
  std::atomic<bool> done{false};
  std::string outcome;
  std::thread waiter([&] {
    outcome = StartAll(b);
    done = true;
  });
  // Gives the waiter time to reach the lock and start retrying. The check that follows can only
  // catch a lock granted too early; a slow thread start does not make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done) << "the second session got the lock the first holds";
  EXPECT_TRUE(a.InTransaction());
  // Releasing the lock is what lets the waiter's next retry succeed. The rollback has to come
  // before join, or join would wait until the waiter had used up its retries.
  a.RollbackTransaction(true);
  waiter.join();
  EXPECT_EQ(outcome, "ok");
  EXPECT_TRUE(b.InTransaction());
  EXPECT_TRUE(b.Locks()->DatabaseTransHeld());
  EXPECT_FALSE(a.Locks()->DatabaseTransHeld());
  // Now the first is the one kept out, and nothing of its try stays held.
  engine_.SetTableTransLockRetryCount(kRetries);
  EXPECT_EQ(StartAll(a), "err 10229");
  // A refused start must leave the directory as if it had not been tried: no active transaction
  // and no database lock. The start after the other side's commit shows that it can then be
  // repeated.
  EXPECT_FALSE(a.InTransaction());
  EXPECT_FALSE(a.Locks()->DatabaseTransHeld());
  a.CheckInvariants();
  b.CheckInvariants();
  b.CommitTransaction(false, true, true);
  EXPECT_EQ(StartAll(a), "ok");
  a.RollbackTransaction(true);
  a.CloseTable(&mine, false, false, false, false);
  b.CloseTable(&theirs, false, false, false, false);
}

TEST_F(DirectoryTransactionThreads, OfSessionsStartingAtOnceExactlyOneGetsTheDatabase) {
  constexpr int kSessions = 4;
  std::vector<std::unique_ptr<TDataSession>> sessions;
  std::vector<TDataDirectory*> directories;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(NewSession());
    directories.push_back(&OpenDir(*sessions.back()));
  }
  // The race is repeated because one round may happen to run the threads one after another. The
  // directories are reused, so each round also depends on the one before having released
  // everything.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> outcomes(kSessions);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
      // The index is captured by value since the loop changes it while the threads run. Each
      // thread writes its own element of the preallocated vector, so the outcomes need no lock.
      threads.emplace_back([&, i] {
        // Acts as a starting gate: each thread adds itself and spins until all four have arrived,
        // so the attempts overlap instead of following the order of thread creation.
        ++ready;
        while (ready < kSessions) std::this_thread::yield();
        outcomes[static_cast<std::size_t>(i)] = StartAll(*directories[static_cast<std::size_t>(i)]);
      });
    }
    // All attempts are over before anything is judged or released. The winner holds its
    // transaction until the rollback below, so a late thread cannot win a second time in the same
    // round.
    for (std::thread& thread : threads) thread.join();
    int winners = 0;
    for (int i = 0; i < kSessions; ++i) {
      TDataDirectory& directory = *directories[static_cast<std::size_t>(i)];
      if (outcomes[static_cast<std::size_t>(i)] == "ok") {
        ++winners;
        EXPECT_TRUE(directory.Locks()->DatabaseTransHeld());
      } else {
        EXPECT_EQ(outcomes[static_cast<std::size_t>(i)], "err 10229");
        EXPECT_FALSE(directory.InTransaction());
      }
      directory.CheckInvariants();
    }
    EXPECT_EQ(winners, 1);
    // Rolls back on every directory without singling out the winner; the losers get the call with
    // no transaction active. Afterwards the database lock is free for the next round.
    for (TDataDirectory* directory : directories) directory->RollbackTransaction(true);
  }
}

// ---------------------------------------------------------------------------
// The table list

TEST_F(DirectoryTest, TablesAreListedOncePerPhysicalTableInNameOrder) {
  auto session = NewSession();
  TDataDirectory& directory = OpenDir(*session);
  // Created out of order and in mixed case on purpose. The expected order is alpha, Beta, Claim,
  // which ignores case; a plain byte comparison would put alpha last.
  for (const char* name : {"Claim", "alpha", "Beta"}) Create(directory, name);
  EXPECT_EQ(directory.TableCount(), 0u);  // closed tables are not kept

  TDataTable& claim = Open(directory, "Claim");
  TDataTable& beta = Open(directory, "Beta");
  TDataTable& alpha = Open(directory, "alpha");
  EXPECT_EQ(ListedNames(directory), (std::vector<std::string>{"alpha", "Beta", "Claim"}));
  // Another spelling of one table is the same object, counted once more.
  EXPECT_EQ(&Open(directory, "CLAIM.dat"), &claim);
  // Both opens count on the one object, so it takes two closes before the table leaves the list,
  // as the closes further down show.
  EXPECT_EQ(claim.OpenCount(), 2);
  // Starts at a value that no lookup in a list of three can return, so a position left unwritten
  // would be noticed.
  std::size_t position = 99;
  EXPECT_TRUE(directory.FindTable(" claim ", position));
  EXPECT_EQ(position, 2u);
  // On a miss the position is where the name would have to be inserted. "Bz" sorts after Beta at 1
  // and before Claim at 2, giving 2; "a" sorts before alpha, giving 0.
  EXPECT_FALSE(directory.FindTable("Bz", position));
  EXPECT_EQ(position, 2u);
  EXPECT_FALSE(directory.FindTable("a", position));
  EXPECT_EQ(position, 0u);
  directory.CheckInvariants();

  directory.CloseTable(&claim, false, false, false, false);
  EXPECT_EQ(directory.TableCount(), 3u);  // one cursor left
  directory.CloseTable(&claim, false, false, false, false);
  directory.CloseTable(&beta, false, false, false, false);
  EXPECT_EQ(ListedNames(directory), (std::vector<std::string>{"alpha"}));
  // With the second argument false the files decide, so the closed Claim still exists. With true
  // the table has to be in the list, where at this point only alpha is left.
  EXPECT_TRUE(directory.TableExists("Claim", false, false));
  EXPECT_FALSE(directory.TableExists("Claim", true, false));
  EXPECT_TRUE(directory.TableExists("alpha", true, false));
  EXPECT_FALSE(directory.TableExists("Nothing", false, false));
  directory.CloseTable(&alpha, false, false, false, false);
  EXPECT_EQ(directory.TableCount(), 0u);
  directory.CheckInvariants();
}

TEST_F(DirectoryTest, KeptTablesStayUntilReleased) {
  auto session = NewSession();
  TDataDirectory& directory = OpenDir(*session, 1);
  Create(directory, "Claim");
  TDataTable& claim = Open(directory, "Claim");
  directory.CloseTable(&claim, false, false, false, false);
  ASSERT_EQ(directory.TableCount(), 1u);
  // Being listed and being in use are separate things: the kept table has no open left, yet its
  // object stays valid, and the next open returns the same address.
  EXPECT_EQ(claim.OpenCount(), 0);
  EXPECT_EQ(&Open(directory, "Claim"), &claim);
  directory.CloseTable(&claim, false, false, false, false);
  // Renaming and deleting take the kept table out of the list.
  directory.RenameTable("Claim", nullptr, false, "Invoice");
  // Although the directory keeps closed tables, the rename removes the entry, so nothing stays
  // listed under the old name. The delete below does the same, and both table files go with it.
  EXPECT_EQ(directory.TableCount(), 0u);
  EXPECT_FALSE(directory.TableExists("Claim", false, false));
  EXPECT_TRUE(directory.TableExists("Invoice", false, false));
  TDataTable& invoice = Open(directory, "Invoice");
  directory.CloseTable(&invoice, false, false, false, false);
  directory.DeleteTable("Invoice");
  EXPECT_EQ(directory.TableCount(), 0u);
  EXPECT_FALSE(directory.TableExists("Invoice", false, false));
  EXPECT_FALSE(FileExistsOf(dir_.file("Invoice.dat")));
  EXPECT_FALSE(FileExistsOf(dir_.file("Invoice.idx")));
  directory.CheckInvariants();
}

TEST_F(DirectoryTest, AccessErrors) {
  auto session = NewSession();
  TDataDirectory& directory = OpenDir(*session);
  auto other = NewSession();
  TDataDirectory& otherDirectory = OpenDir(*other);
  Create(directory, "Claim");
  Create(directory, "Solo");
  TDataTable& claim = Open(directory, "Claim");         // a cursor on it
  TDataTable& solo = Open(directory, "Solo", true);     // exclusive
  // The same physical table as claim but a different object. Closing it through the first
  // directory is expected to fail with KORVEL_OSENOENT even though that directory lists a table
  // called Claim, so the name alone is not enough.
  TDataTable& foreign = Open(otherDirectory, "Claim");  // listed in another directory

  // The cases run in sequence against the same three open tables, so each refused action has to
  // leave them unchanged for the next one. The lambdas capture by reference and must run while the
  // sessions are alive.
  const struct {
    const char* what;
    std::function<void()> action;
    ErrorCode code;
  } cases[] = {
      {"create over an open table", [&] { directory.CreateTable("Claim", false, {}); },
       KORVEL_OSEACCES},
      {"exclusive open of a table in use", [&] { Open(directory, "Claim", true); },
       KORVEL_OSEACCES},
      {"shared open of an exclusive table", [&] { Open(directory, "Solo"); }, KORVEL_OSEACCES},
      {"rename of an open table", [&] { directory.RenameTable("Claim", nullptr, false, "X"); },
       KORVEL_OSEACCES},
      {"delete of an open table", [&] { directory.DeleteTable("Claim"); }, KORVEL_OSEACCES},
      {"close of a table not listed here",
       [&] { directory.CloseTable(&foreign, false, false, false, false); }, KORVEL_OSENOENT},
      {"close of no table", [&] { directory.CloseTable(nullptr, false, false, false, false); },
       KORVEL_OSENOENT},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeOf(c.action), c.code) << c.what;
  // The exclusive open above found this very object in the list. Its count has to be still 1,
  // otherwise the single close at the end would leave the table listed.
  EXPECT_EQ(claim.OpenCount(), 1) << "a refused open counts nothing";
  EXPECT_TRUE(FileExistsOf(dir_.file("Claim.dat")));

  directory.SetReadOnly(true);
  const struct {
    const char* what;
    std::function<void()> action;
  } readOnlyCases[] = {
      {"create", [&] { directory.CreateTable("New", false, {}); }},
      {"rename", [&] { directory.RenameTable("Solo", nullptr, false, "X"); }},
      {"delete", [&] { directory.DeleteTable("Solo"); }},
  };
  for (const auto& c : readOnlyCases) {
    EXPECT_EQ(CodeOf(c.action), KORVEL_OSEACCES) << "read-only " << c.what;
  }
  // Read-only mode is switched on and off while tables are open, and their opens stay valid: the
  // closes below still work on the same objects.
  directory.SetReadOnly(false);
  directory.CloseTable(&claim, false, false, false, false);
  directory.CloseTable(&solo, false, false, false, false);
  otherDirectory.CloseTable(&foreign, false, false, false, false);
  directory.CheckInvariants();
}

TEST_F(DirectoryTest, AFailedReopenOfAnIdleTableTakesItOffTheList) {
  // A table listed only for its files is idle: an open under other flags
  // closes and reopens it, and when that reopen fails nothing of it stays.
  auto session = NewSession();
  TDataDirectory& directory = OpenDir(*session);
  auto other = NewSession();
  TDataDirectory& otherDirectory = OpenDir(*other);
  Create(directory, "Claim");
  // This open in another session is what stands in the way of the exclusive reopen below. The
  // directory under test has no cursor of its own on the table.
  TDataTable& foreign = Open(otherDirectory, "Claim");
  directory.OpenTable("Claim", {}, false, true, false, false, false, false);
  ASSERT_EQ(directory.TableCount(), 1u);

  // The idle entry is closed first and then opened again exclusively, and the second step is
  // refused. A list still holding the entry would point at a table that is no longer open, hence
  // the count of 0.
  EXPECT_EQ(CodeOf([&] { Open(directory, "Claim", true); }), KORVEL_OSEACCES);
  EXPECT_EQ(directory.TableCount(), 0u);
  directory.CheckInvariants();

  // Once the other user is gone the same open succeeds.
  otherDirectory.CloseTable(&foreign, false, false, false, false);
  TDataTable& claim = Open(directory, "Claim", true);
  EXPECT_TRUE(claim.Exclusive());
  directory.CloseTable(&claim, false, false, false, false);
  EXPECT_EQ(directory.TableCount(), 0u);
  directory.CheckInvariants();
}

// ---------------------------------------------------------------------------
// Temporary names

TEST_F(DirectoryTest, TemporaryNamesCountUpAndAreReserved) {
  auto session = NewSession();
  TDataDirectory& directory = OpenDir(*session);
  // Every digit of the thread id, then "_".
  const std::string prefix =
      std::to_string(
          std::llabs(static_cast<std::int64_t>(static_cast<std::int32_t>(CurrentThreadId())))) +
      "_";
  // The prefix narrows the thread id to a signed 32-bit value and widens it again before taking
  // the absolute value, so even the lowest 32-bit number has a positive form. With thread id 4242
  // the names are 4242_0.dat, 4242_1.dat and so on.
  const std::string first = directory.TempResultTableName();
  EXPECT_EQ(first, prefix + "0.dat");
  // Reserved on disk: another process looking now sees the name taken.
  EXPECT_TRUE(FileExistsOf(dir_.file(first)));
  EXPECT_TRUE(directory.TableExists(first, false, true));
  EXPECT_EQ(directory.TempResultTableName(), prefix + "1.dat");
  // A name another process reserved (a file this process never made).
  testing::WriteWholeFile(dir_.file(prefix + "2.dat"), "");
  // The counter moves past a name that is taken and goes on from there: 2 exists as a file, so 3
  // is returned. Below, 4 is held by a listed table, so 5 follows.
  EXPECT_EQ(directory.TempResultTableName(), prefix + "3.dat");
  // A listed (open) table holds its name.
  TDataTable& listed = directory.CreateTable(prefix + "4.dat", true, TTableDefinition{});
  EXPECT_EQ(directory.TempResultTableName(), prefix + "5.dat");
  directory.CloseTable(&listed, true, false, false, false);

  // The in-memory database reserves in its registry.
  TDataDirectory& memory = session->OpenDirectory("Memory", "", false, false, 0);
  // Numbering belongs to the directory and not to the session or thread: this one begins at 0
  // again although the directory on disk has reached 5 under the same prefix.
  const std::string inMemory = memory.TempResultTableName();
  EXPECT_EQ(inMemory, prefix + "0.dat");
  EXPECT_TRUE(memory.TableExists(inMemory, false, true));
  EXPECT_EQ(memory.TempResultTableName(), prefix + "1.dat");
}

// ---------------------------------------------------------------------------
// Transactions in one process

TEST_F(DirectoryTest, StartingWhileActiveDoesNothing) {
  auto session = NewSession();
  TDataDirectory& directory = OpenDir(*session);
  Create(directory, "One");
  Create(directory, "Two");
  TDataTable& one = Open(directory, "One");
  TDataTable& two = Open(directory, "Two");
  directory.StartTransaction(false, {"One"});
  EXPECT_TRUE(directory.NamedTablesTransaction());
  // Neither this start nor the next raises an error or widens the transaction. If one of them took
  // effect, Two would be in the transaction or the named-tables mark would be gone.
  directory.StartTransaction(false, {"Two"});
  directory.StartTransaction(false);
  EXPECT_TRUE(directory.NamedTablesTransaction());
  EXPECT_TRUE(one.InTransaction());
  EXPECT_FALSE(two.InTransaction());
  directory.CheckInvariants();
  directory.RollbackTransaction(false);
  EXPECT_FALSE(directory.InTransaction());
  EXPECT_FALSE(one.InTransaction());
  directory.CheckInvariants();
  directory.CloseTable(&one, false, false, false, false);
  directory.CloseTable(&two, false, false, false, false);
}

TEST_F(DirectoryTest, NamedTransactionOpensTablesWithoutACursorAndReleasesThem) {
  auto session = NewSession();
  TDataDirectory& directory = OpenDir(*session);
  for (const char* name : {"One", "Two", "Three"}) Create(directory, name);
  TDataTable& three = Open(directory, "Three");
  // The names differ from the created ones in case and extension and must still find the same
  // tables. One and Two are not open here, so the start has to open them itself.
  directory.StartTransaction(false, {"two.dat", "ONE", "Three"});
  ASSERT_EQ(directory.TableCount(), 3u);
  ASSERT_EQ(directory.TransactionTableCount(), 3u);
  for (std::size_t i = 0; i < directory.TableCount(); ++i) {
    TDataTable& table = directory.TableAt(i);
    EXPECT_TRUE(table.InTransaction()) << table.Name();
    // Tables opened just for the transaction are listed with an open count of 0, since no cursor
    // asked for them. Three was opened by the test and keeps its count of 1.
    EXPECT_EQ(table.OpenCount(), &table == &three ? 1 : 0) << table.Name();
  }
  directory.CheckInvariants();  // includes the slot order of the list
  directory.CommitTransaction(true, true, false);
  // The commit drops the tables that were listed for the transaction alone. Three stays because
  // its own open has not been closed yet.
  EXPECT_EQ(ListedNames(directory), (std::vector<std::string>{"Three"}));
  EXPECT_FALSE(three.InTransaction());
  directory.CheckInvariants();
  directory.CloseTable(&three, false, false, false, false);
}

TEST_F(DirectoryTest, AllTablesTransactionTakesInTablesOpenedLater) {
  auto session = NewSession();
  TDataDirectory& directory = OpenDir(*session);
  Create(directory, "One");
  Create(directory, "Two");
  TDataTable& one = Open(directory, "One");
  directory.StartTransaction(false);
  EXPECT_TRUE(directory.Locks()->DatabaseTransHeld());
  // An all-tables transaction is not limited to the tables listed when it started: a table opened
  // while it is active joins at once, so its changes share the same commit or rollback.
  TDataTable& two = Open(directory, "Two");
  EXPECT_TRUE(two.InTransaction());
  directory.CheckInvariants();
  directory.CommitTransaction(true, false, false);  // a save point
  EXPECT_TRUE(directory.InTransaction());
  EXPECT_TRUE(one.InTransaction());
  // The save point above left the transaction and its database lock in place. This call ends the
  // transaction and releases the lock.
  directory.CommitPendingTransaction();
  EXPECT_FALSE(directory.InTransaction());
  EXPECT_FALSE(directory.Locks()->DatabaseTransHeld());
  directory.CheckInvariants();
  directory.CloseTable(&one, false, false, false, false);
  directory.CloseTable(&two, false, false, false, false);
}

// ---------------------------------------------------------------------------
// Cursors, statements, callbacks, remote directories

struct Probe {
  // Lives in the test and not in the fakes, so the counts can still be read after the fakes are
  // destroyed. The thread pointer is stored for comparison and is not followed.
  int bound = 0;
  int freed = 0;
  TServerThread* thread = nullptr;
};

// Registers itself on construction and removes itself on destruction, so the directory has to be
// alive at both moments. When the directory destroys the cursor while closing, RemoveCursor comes
// back into it in the middle of that work.
class FakeCursor final : public IDirectoryCursor {
 public:
  FakeCursor(TDataDirectory& directory, Probe& probe) : directory_(directory), probe_(probe) {
    directory_.AddCursor(this);
  }
  ~FakeCursor() override {
    ++probe_.freed;
    directory_.RemoveCursor(this);
  }
  void BindCallbacksToThread(TServerThread* thread) override {
    ++probe_.bound;
    probe_.thread = thread;
  }

 private:
  TDataDirectory& directory_;
  Probe& probe_;
};

// The statement counterpart of the cursor above, with its own registration calls and its own
// callback method, so that a test can tell from two probes that both lists were visited.
class FakeStatement final : public IDirectoryStatement {
 public:
  FakeStatement(TDataDirectory& directory, Probe& probe) : directory_(directory), probe_(probe) {
    directory_.AddStatement(this);
  }
  ~FakeStatement() override {
    ++probe_.freed;
    directory_.RemoveStatement(this);
  }
  void SetCallbackThread(TServerThread* thread) override {
    ++probe_.bound;
    probe_.thread = thread;
  }

 private:
  TDataDirectory& directory_;
  Probe& probe_;
};

TEST_F(DirectoryTest, CursorsAndStatementsFollowTheCallbackThreadAndGoWithTheDirectory) {
  auto session = NewSession();
  TDataDirectory& directory = OpenDir(*session);
  Probe cursors;
  Probe statements;
  auto* gone = new FakeCursor(directory, cursors);
  // No pointer is kept: the directory takes over the objects registered with it and destroys them
  // when it is closed. The one deleted by hand below must therefore be out of the list by then.
  new FakeCursor(directory, cursors);
  new FakeStatement(directory, statements);
  directory.AddCursor(gone);  // listed once
  EXPECT_EQ(directory.CursorCount(), 2u);
  delete gone;  // unregisters itself
  EXPECT_EQ(directory.CursorCount(), 1u);

  struct Seen {
    void* progressData = nullptr;
    void* logData = nullptr;
    std::vector<std::string> texts;
    std::uint16_t percent = 0;
  } seen;
  TBackupProgressHandler progress;
  // The lambda captures nothing, so it reaches its target through the data pointer set along with
  // it. Both handlers point to the same record, which also shows the order of the calls.
  progress.Code = [](void* data, const std::string& text, std::uint16_t percent) {
    auto* target = static_cast<Seen*>(data);
    target->texts.push_back(text);
    target->percent = percent;
  };
  progress.Data = &seen;
  TBackupLogHandler log;
  log.Code = [](void* data, const std::string& text) {
    static_cast<Seen*>(data)->texts.push_back("log: " + text);
  };
  log.Data = &seen;
  directory.SetBackupProgressHandler(progress);
  directory.SetBackupLogHandler(log);

  TRemoteReply progressReply;
  // The progress reply carries the text first and then the percentage as two bytes with the low
  // one first: {42, 0} reads as 42 + 0 * 256 = 42.
  progressReply.Params = {{'C', 'l', 'a', 'i', 'm'}, {42, 0}};
  TRemoteReply logReply;
  logReply.Params = {{'o', 'k'}};
  EXPECT_TRUE(directory.DispatchRemoteCallback(kCallbackBackupProgress, progressReply));
  EXPECT_TRUE(directory.DispatchRemoteCallback(kCallbackBackupLog, logReply));
  // A progress reply needs two parameters and this one has a single one; the call after it uses an
  // unknown callback code. Both return false and call no handler, so the list of texts stays at
  // two entries.
  EXPECT_FALSE(directory.DispatchRemoteCallback(kCallbackBackupProgress, logReply));
  EXPECT_FALSE(directory.DispatchRemoteCallback(3, logReply));
  EXPECT_EQ(seen.texts, (std::vector<std::string>{"Claim", "log: ok"}));
  EXPECT_EQ(seen.percent, 42);

  // Any distinct address will do here, because the pointer is only compared for identity. It must
  // not be used as a real server thread.
  auto* thread = reinterpret_cast<TServerThread*>(&seen.percent);
  directory.SetCallbackThread(thread);
  // Setting the thread replaces the data pointer of both handlers, so the record set above is no
  // longer their target. Each remaining cursor and statement is told once; the deleted cursor is
  // not, hence a count of 1.
  EXPECT_EQ(directory.BackupProgressHandler().Data, static_cast<void*>(thread));
  EXPECT_EQ(directory.BackupLogHandler().Data, static_cast<void*>(thread));
  EXPECT_EQ(cursors.bound, 1);
  EXPECT_EQ(cursors.thread, thread);
  EXPECT_EQ(statements.bound, 1);
  EXPECT_EQ(statements.thread, thread);

  session->CloseDirectory(&directory, false);
  // Two cursors were made: one was freed by hand earlier and the other by closing the directory.
  // The statement was freed by the close alone.
  EXPECT_EQ(cursors.freed, 2);
  EXPECT_EQ(statements.freed, 1);
}

// A statement that keeps a table open between its uses, and lets it go
// when asked for that table.
class HoldingStatement final : public IDirectoryStatement {
 public:
  // Takes over one open of the table: the caller passes a table it has just opened and must not
  // close it itself, since LetGo does so.
  HoldingStatement(TDataDirectory& directory, TDataTable& table) : directory_(directory), table_(&table) {
    directory_.AddStatement(this);
  }
  ~HoldingStatement() override {
    LetGo();
    directory_.RemoveStatement(this);
  }
  void SetCallbackThread(TServerThread* /*thread*/) override {}
  // Every key is recorded, also one meant for another table. The own table's name goes through
  // TableKey before it is compared, so a request spelled "CLAIM" or "Claim.dat" still matches a
  // table opened as "Claim".
  void LetTableGo(std::string_view key) override {
    asked.emplace_back(key);
    if (table_ != nullptr && CompareNames(directory_.TableKey(table_->Name()), key) == 0) LetGo();
  }
  bool Holds() const { return table_ != nullptr; }
  std::vector<std::string> asked;

 private:
  // Clearing the pointer makes a second call harmless. This matters because the destructor also
  // calls it, possibly after LetTableGo has already closed the table.
  void LetGo() {
    if (table_ != nullptr) directory_.CloseTable(table_, false, false, false, false);
    table_ = nullptr;
  }
  TDataDirectory& directory_;
  TDataTable* table_;
};

TEST_F(DirectoryTest, WhatNeedsATableAloneAsksTheStatementsKeepingItToLetItGo) {
  // Each action gets the directory as a parameter because every case runs on a new one. The
  // spellings vary from case to case, so the request has to be matched by key and not by text.
  const struct {
    const char* what;
    std::function<void(TDataDirectory&)> action;
  } cases[] = {
      {"create over it", [](TDataDirectory& d) { d.CloseTable(&d.CreateTable("claim", false, {}), false, false, false, false); }},
      {"exclusive open", [](TDataDirectory& d) { d.CloseTable(&Open(d, "CLAIM", true), false, false, false, false); }},
      {"rename", [](TDataDirectory& d) { d.RenameTable("Claim", nullptr, false, "Other"); }},
      {"delete", [](TDataDirectory& d) { d.DeleteTable("Claim.dat"); }},
      {"release", [](TDataDirectory& d) { d.ReleaseTable("Claim"); }},
  };
  // The session is declared before the statements, so the statements are destroyed first and can
  // still close their tables and unregister. The files stay between cases, and Create writes over
  // what an earlier case left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = NewSession();
    TDataDirectory& directory = OpenDir(*session);
    Create(directory, "Claim");
    Create(directory, "Solo");
    HoldingStatement claim(directory, Open(directory, "Claim"));
    HoldingStatement solo(directory, Open(directory, "Solo"));
    // Without the request to let go, this would be refused as an access error, since the statement
    // still has Claim open.
    ASSERT_NO_THROW(c.action(directory));
    EXPECT_FALSE(claim.Holds());
    // Only the table asked for goes; both statements hear the table's key.
    EXPECT_TRUE(solo.Holds());
    ASSERT_EQ(solo.asked.size(), 1u);
    EXPECT_EQ(CompareNames(solo.asked.front(), directory.TableKey("Claim")), 0) << solo.asked.front();
    directory.CheckInvariants();
  }
  // A shared open asks nothing.
  auto session = NewSession();
  TDataDirectory& directory = OpenDir(*session);
  Create(directory, "Claim");
  HoldingStatement claim(directory, Open(directory, "Claim"));
  TDataTable& again = Open(directory, "Claim");
  EXPECT_TRUE(claim.asked.empty());
  directory.CloseTable(&again, false, false, false, false);
}

TEST_F(DirectoryTest, RemoteDirectoriesRaiseUntilTheClientExists) {
  auto session = NewSession();
  session->SetSessionType(kSessionRemote);
  TDataDirectory& directory = session->OpenDirectory("db", "", false, true, 0);
  // A remote directory has no local files to guard, so there is no lock object. Code shared by
  // both kinds has to check for null before using it.
  EXPECT_EQ(directory.Locks(), nullptr);
  const struct {
    const char* what;
    std::function<void()> action;
  } cases[] = {
      {"start", [&] { directory.StartTransaction(false); }},
      {"table exists", [&] { static_cast<void>(directory.TableExists("Claim", false, false)); }},
      {"temporary name", [&] { static_cast<void>(directory.TempResultTableName()); }},
  };
  // With no server to answer, each request raises the connect error. The failed start must not
  // mark a transaction as active, or the commit and rollback below would try to send something as
  // well.
  for (const auto& c : cases) EXPECT_EQ(CodeOf(c.action), KORVEL_REMOTECONNECT) << c.what;
  EXPECT_FALSE(directory.InTransaction());
  // Nothing to send while no transaction is active.
  directory.CommitTransaction(true, true, false);
  directory.RollbackTransaction(false);
  session->CloseDirectory(&directory, true);
}

// A session whose server answers from a script: the requests a remote
// directory sends, and how it reads the replies.
class ScriptedServerSession final : public TDataSession {
 public:
  // The session type is set in the constructor, so the session is remote before a directory is
  // opened on it. Requests are recorded in order, and each one uses up the next scripted reply.
  explicit ScriptedServerSession(TDataEngine& engine) : TDataSession(engine) {
    SetSessionType(kSessionRemote);
  }
  void SetServerVersion(std::int64_t version) { SetRemoteEngineVersion(version); }

  std::vector<TRemoteRequest> requests;
  std::vector<TRemoteReply> replies;

 protected:
  TRemoteReply RemoteExchange(const TRemoteRequest& request) override {
    requests.push_back(request);
    // With the script used up, an empty reply is returned, so requests whose answer carries
    // nothing to read, such as start or commit, need no entry. The request has been recorded by
    // then.
    if (replies.empty()) return {};
    TRemoteReply reply = replies.front();
    replies.erase(replies.begin());
    return reply;
  }
};

// Uses the request's own encoder, so the expected bytes have the same layout as the ones sent and
// no byte order is written into the tests.
std::vector<std::uint8_t> Int32Bytes(std::int32_t value) {
  TRemoteRequest request;
  request.AddInt32(value);
  return request.Params[0];
}

std::vector<std::uint8_t> TextBytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST_F(DirectoryTest, RemoteRequestsCarryTheirParametersAndRepliesAreRead) {
  ScriptedServerSession session(engine_);
  TDataDirectory& directory = session.OpenDirectory("db", "", false, true, 0);
  // The handle identifies the directory to the server and is expected as the first parameter of
  // the requests checked below.
  directory.SetRemoteHandle(77);
  const auto handle = Int32Bytes(77);

  // The reply holds the number of names first and then one parameter for each: 2, "Claim",
  // "Payer".
  session.replies = {TRemoteReply{{Int32Bytes(2), TextBytes("Claim"), TextBytes("Payer")}}};
  std::vector<std::string> names;
  directory.GetTableNames(names, false);
  EXPECT_EQ(names, (std::vector<std::string>{"Claim", "Payer"}));

  session.replies = {TRemoteReply{{{1}}}, TRemoteReply{{{0}}}};
  EXPECT_TRUE(directory.TableExists("Claim", false, false));
  EXPECT_FALSE(directory.TableExists("Payer", false, false));
  // One request for the list of names and one for each existence check. The answer is a single
  // byte, and the name is sent with its extension, so "Claim" travels as "Claim.dat".
  ASSERT_EQ(session.requests.size(), 3u);
  EXPECT_EQ(session.requests[1].Code, REQUEST_TABLEEXISTS);
  EXPECT_EQ(session.requests[1].Params,
            (std::vector<std::vector<std::uint8_t>>{handle, TextBytes("Claim.dat")}));

  // Servers before 4.06 get no table list with a start.
  session.requests.clear();
  session.SetServerVersion(kNamedTransactionServerVersion - 1);
  directory.StartTransaction(false);
  EXPECT_TRUE(directory.InTransaction());
  // Does not end the transaction, so the rollback that follows still has something to send. After
  // that rollback nothing is active.
  directory.CommitTransaction(true, false, false);
  directory.RollbackTransaction(false);
  EXPECT_FALSE(directory.InTransaction());
  // The transaction becomes active here without the server being told, yet the commit after it
  // does send a request. This makes four requests in total: start, commit, rollback, commit.
  directory.StartTransaction(true);  // no request
  directory.CommitTransaction(false, true, false);
  ASSERT_EQ(session.requests.size(), 4u);
  EXPECT_EQ(session.requests[0].Code, REQUEST_STARTTRANS);
  EXPECT_EQ(session.requests[0].Params, (std::vector<std::vector<std::uint8_t>>{handle}));
  EXPECT_EQ(session.requests[1].Code, REQUEST_COMMITTRANS);
  // The first two commit arguments travel in reverse order: (true, false) is sent as {0}, {1}, and
  // the later (false, true) as {1}, {0}.
  EXPECT_EQ(session.requests[1].Params, (std::vector<std::vector<std::uint8_t>>{handle, {0}, {1}}));
  EXPECT_EQ(session.requests[2].Code, REQUEST_ROLLBACKTRANS);
  EXPECT_EQ(session.requests[2].Params, (std::vector<std::vector<std::uint8_t>>{handle}));
  EXPECT_EQ(session.requests[3].Params, (std::vector<std::vector<std::uint8_t>>{handle, {1}, {0}}));

  // From 4.06 on the names travel with it (count 0 without names).
  session.requests.clear();
  session.SetServerVersion(kNamedTransactionServerVersion);
  directory.StartTransaction(false);
  directory.RollbackTransaction(true);
  // A named one opens no table here: the tables are the server's.
  directory.StartTransaction(false, {"Claim", "Payer"});
  EXPECT_TRUE(directory.InTransaction());
  EXPECT_TRUE(directory.NamedTablesTransaction());
  EXPECT_EQ(directory.TransactionNames(), (std::vector<std::string>{"Claim", "Payer"}));
  EXPECT_EQ(directory.TransactionTableCount(), 0u);
  directory.CheckInvariants();
  directory.RollbackTransaction(true);
  EXPECT_FALSE(directory.InTransaction());
  EXPECT_TRUE(directory.TransactionNames().empty());
  // Two starts and two rollbacks ran, but a rollback called with true sends nothing, so just the
  // starts were recorded.
  ASSERT_EQ(session.requests.size(), 2u);
  EXPECT_EQ(session.requests[0].Params,
            (std::vector<std::vector<std::uint8_t>>{handle, Int32Bytes(0)}));
  EXPECT_EQ(session.requests[1].Params,
            (std::vector<std::vector<std::uint8_t>>{handle, Int32Bytes(2), TextBytes("Claim"),
                                                    TextBytes("Payer")}));
  session.CloseDirectory(&directory, true);
}

// ---------------------------------------------------------------------------
// Two processes, and two sessions of one process

// The other side of a scenario: a second process started with fork and
// exec, or a second session of this process.
class Peer {
 public:
  // Commands and answers are plain text, so a scenario cannot tell which kind of peer it is
  // talking to. Kill ends the peer for good; no command may follow it.
  virtual ~Peer() = default;
  virtual std::string Run(const std::string& command) = 0;
  // Ends the peer without committing: SIGKILL for a process, the session
  // destroyed for a session.
  virtual void Kill() = 0;
};

class ProcessPeer final : public Peer {
 public:
  ProcessPeer() : process_(false, kRetries, "directory") {}
  std::string Run(const std::string& command) override { return process_.Run(command); }
  void Kill() override { process_.Kill(); }

 private:
  testing::LockProcess process_;
};

class SessionPeer final : public Peer {
 public:
  explicit SessionPeer(TDataEngine& engine)
      : session_(std::make_unique<TDataSession>(engine)),
        commands_(std::make_unique<testing::DirectoryCommands>(*session_)) {
    session_->SetLockRetryCount(kRetries);
    session_->SetLockWaitTime(1);
  }
  ~SessionPeer() override { Kill(); }
  std::string Run(const std::string& command) override { return commands_->Run(command); }
  void Kill() override {
    // The command runner works on the session and has to go first. Resetting an empty pointer does
    // nothing, so the destructor may call this again after a test has already killed the peer.
    commands_.reset();
    session_.reset();
  }

 private:
  std::unique_ptr<TDataSession> session_;
  std::unique_ptr<testing::DirectoryCommands> commands_;
};

// The parameter chooses the other side: true for a second process, false for a second session on
// the same engine. Locks have to hold in both, although sharing between processes cannot rely on
// common memory.
class DirectoryPeerTest : public DirectoryTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      peer_ = std::make_unique<ProcessPeer>();
    } else {
      peer_ = std::make_unique<SessionPeer>(engine_);
    }
    session_ = NewSession();
    self_ = std::make_unique<testing::DirectoryCommands>(*session_);
    // Both sides open the same path before the scenario starts. A fatal failure here keeps the
    // test body from running on a half-built setup.
    ASSERT_EQ(Self("open " + dir_.path()), "ok");
    ASSERT_EQ(Other("open " + dir_.path()), "ok");
  }
  void TearDown() override {
    // The command runner refers to the session and is released before it. All of this happens
    // before the fixture base gives up the engine and the scratch directory.
    self_.reset();
    session_.reset();
    peer_.reset();
  }
  // Answers are "ok", "ok" with values, or "err" with the error code, so one string comparison
  // checks both the success and the result of a command.
  std::string Self(const std::string& command) { return self_->Run(command); }
  std::string Other(const std::string& command) { return peer_->Run(command); }
  void ExpectSound() {
    EXPECT_EQ(Self("check"), "ok");
    EXPECT_EQ(Other("check"), "ok");
  }

  std::unique_ptr<Peer> peer_;
  std::unique_ptr<TDataSession> session_;
  std::unique_ptr<testing::DirectoryCommands> self_;
};

INSTANTIATE_TEST_SUITE_P(ProcessOrSession, DirectoryPeerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Process" : "Session"; });

TEST_P(DirectoryPeerTest, NamedTransactionKeepsOthersOutUntilCommitThenTheySeeIt) {
  ASSERT_EQ(Self("create T"), "ok");
  ASSERT_EQ(Self("opentable T"), "ok");
  ASSERT_EQ(Self("append T 1"), "ok");
  ASSERT_EQ(Other("opentable T"), "ok");
  ASSERT_EQ(Other("start T"), "ok");
  ASSERT_EQ(Other("append T 2"), "ok");
  // The writer waits out its retries on the transaction byte.
  EXPECT_EQ(Self("append T 3"), "err 10227");
  // The answer to ids starts with a flag and then lists the ids. The flag is 0 here because the
  // other side's append is still held inside its transaction and nothing has changed on disk.
  EXPECT_EQ(Self("ids T"), "ok 0 1");  // readers go on, on the old state
  ASSERT_EQ(Other("commit 1"), "ok");
  EXPECT_EQ(Self("holdread T"), "ok 1");  // the bracket saw the change
  EXPECT_EQ(Self("endread T"), "ok");
  // The flag is 0 again because holdread has already taken in the change; the ids now include the
  // committed 2.
  EXPECT_EQ(Self("ids T"), "ok 0 1,2");
  EXPECT_EQ(Self("append T 3"), "ok");
  ExpectSound();

  // An all-tables transaction keeps writers out the same way.
  ASSERT_EQ(Other("start"), "ok");
  EXPECT_EQ(Self("append T 4"), "err 10227");
  ASSERT_EQ(Other("rollback"), "ok");
  EXPECT_EQ(Self("append T 4"), "ok");
  // The flag is 1 since the appends of 3 and 4 came from this side after the other had last looked
  // at the table.
  EXPECT_EQ(Other("ids T"), "ok 1 1,2,3,4");
  ExpectSound();
}

TEST_P(DirectoryPeerTest, AKilledTransactionLeavesTheOldStateAndNoLock) {
  ASSERT_EQ(Self("create T"), "ok");
  ASSERT_EQ(Self("opentable T"), "ok");
  ASSERT_EQ(Self("append T 1"), "ok");
  ASSERT_EQ(Other("opentable T"), "ok");
  ASSERT_EQ(Other("start T"), "ok");
  ASSERT_EQ(Other("append T 2"), "ok");
  ASSERT_EQ(Other("append T 3"), "ok");
  peer_->Kill();
  EXPECT_EQ(Self("append T 4"), "ok");  // at once: no retry window to wait out
  // Ids 2 and 3 were appended inside the killed transaction and never reached the files, so 4
  // follows 1. The flag is 0 because no one else has changed the table.
  EXPECT_EQ(Self("ids T"), "ok 0 1,4");
  EXPECT_EQ(Self("check"), "ok");
}

TEST_P(DirectoryPeerTest, NamedCommitAgainstAReaderWritesNothingThenSucceeds) {
  for (const char* name : {"A", "B"}) {
    ASSERT_EQ(Self(std::string("create ") + name), "ok");
    ASSERT_EQ(Self(std::string("opentable ") + name), "ok");
    ASSERT_EQ(Self(std::string("append ") + name + " 1"), "ok");
    ASSERT_EQ(Other(std::string("opentable ") + name), "ok");
  }
  // The reader on the first table in slot order and on the last one: either
  // way the commit writes no table before it has every write lock.
  int round = 1;
  for (const char* read : {"A", "B"}) {
    SCOPED_TRACE(read);
    // The snapshot has to be taken before the transaction starts, as it is the state that the
    // refused commit must leave on disk.
    const std::string beforeA = ReadFileBytes(dir_.file("A.dat"));
    const std::string beforeB = ReadFileBytes(dir_.file("B.dat"));
    // Id 1 was appended during setup, so the two passes add 2 and 3 to both tables. That gives the
    // 1,2,3 checked at the end.
    ++round;
    const std::string id = std::to_string(round);
    ASSERT_EQ(Self("start A B"), "ok");
    ASSERT_EQ(Self("append A " + id), "ok");
    ASSERT_EQ(Self("append B " + id), "ok");
    // Just the first two characters are compared because the flag differs: in the first pass the
    // other side is up to date, in the second it finds the commit of the first.
    ASSERT_EQ(Other(std::string("holdread ") + read).substr(0, 2), "ok");
    EXPECT_EQ(Self("commit 1"), "err 10227");
    EXPECT_TRUE(ReadFileBytes(dir_.file("A.dat")) == beforeA) << "A.dat was written";
    EXPECT_TRUE(ReadFileBytes(dir_.file("B.dat")) == beforeB) << "B.dat was written";
    // A refused commit keeps the transaction and its appended rows, so the same commit can be
    // repeated once the reader has finished. Nothing needs to be appended again.
    EXPECT_EQ(Self("intrans"), "ok 1");
    ExpectSound();
    ASSERT_EQ(Other(std::string("endread ") + read), "ok");
    // The write locks were given back: the other writes and reads at once.
    EXPECT_EQ(Other("ids A").substr(0, 2), "ok");
    EXPECT_EQ(Self("commit 1"), "ok");
    EXPECT_EQ(Self("intrans"), "ok 0");
    ExpectSound();
  }
  EXPECT_EQ(Other("ids A"), "ok 1 1,2,3");
  EXPECT_EQ(Other("ids B"), "ok 1 1,2,3");
}

TEST_P(DirectoryPeerTest, AFailedStartHoldsNothing) {
  // The tables are created but not left open on this side. A named start therefore has to open
  // them itself, and a failed one has to take them off the list again.
  for (const char* name : {"A", "B"}) ASSERT_EQ(Self(std::string("create ") + name), "ok");
  ASSERT_EQ(Other("opentable B"), "ok");
  ASSERT_EQ(Other("start B"), "ok");
  // Named: A's transaction byte is taken, B's is not to be had.
  EXPECT_EQ(Self("start A B"), "err 10229");
  EXPECT_EQ(Self("intrans"), "ok 0");
  EXPECT_EQ(self_->Directory()->TableCount(), 0u);  // opened for it, released again
  // All tables: the database-wide region covers B's byte.
  EXPECT_EQ(Self("start"), "err 10229");
  EXPECT_EQ(Self("intrans"), "ok 0");
  EXPECT_FALSE(self_->Directory()->Locks()->DatabaseTransHeld());
  ExpectSound();
  // The other side gives up B first. The starts after it then succeed only if this side's two
  // failed attempts released A's transaction byte and the database-wide lock.
  ASSERT_EQ(Other("commit 1"), "ok");
  // Nothing of ours is left in the other's way.
  EXPECT_EQ(Other("start A B"), "ok");
  EXPECT_EQ(Other("commit 1"), "ok");
  EXPECT_EQ(Other("start"), "ok");
  EXPECT_EQ(Other("commit 1"), "ok");
}

TEST_P(DirectoryPeerTest, ASavePointWritesAndARollbackDropsOnlyLaterChanges) {
  ASSERT_EQ(Self("create T"), "ok");
  ASSERT_EQ(Self("opentable T"), "ok");
  ASSERT_EQ(Other("opentable T"), "ok");
  ASSERT_EQ(Self("start T"), "ok");
  ASSERT_EQ(Self("append T 1"), "ok");
  EXPECT_EQ(Other("ids T"), "ok 0 -");  // nothing written inside the transaction
  // With 0 the commit writes the changes and keeps the transaction active; with 1 it would end it.
  // The next two checks show both halves.
  ASSERT_EQ(Self("commit 0"), "ok");
  EXPECT_EQ(Self("intrans"), "ok 1");
  EXPECT_EQ(Other("ids T"), "ok 1 1");
  ASSERT_EQ(Self("append T 2"), "ok");
  ASSERT_EQ(Self("rollback"), "ok");
  // Id 1 was written by the save point and survives; id 2 came after it and is dropped.
  EXPECT_EQ(Self("ids T"), "ok 0 1");
  // The other side saw the save point earlier, and the rollback wrote nothing new to the table, so
  // its flag is 0.
  EXPECT_EQ(Other("ids T"), "ok 0 1");
  ExpectSound();
}

}  // namespace
}  // namespace korvel
