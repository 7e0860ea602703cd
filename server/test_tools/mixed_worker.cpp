// korvel-mixed-worker: one program of a mixed-load run on a database that
// local programs and a server's remote sessions share. Only built with the
// tests (server/tests/mixed_sessions_test.cpp, scripts/mixed_sessions.sh).
//
//   korvel-mixed-worker create DIRECTORY
//       makes the tables Counters (ids 1..kCounters, Value 0) and Items.
//   korvel-mixed-worker run local DIRECTORY|remote PORT WORKER SEED MS LOG USER
//       runs the mix for MS milliseconds as worker WORKER (its item ids are
//       WORKER * 1,000,000 + n) and appends to LOG, flushed line by line:
//         P <op> <args>   before each operation,
//         OK | NO <code> | ? <code>   its outcome: done, not done (the
//         table as before), or not known (a commit that failed).
//       A line P without an outcome (the program was killed) is not known
//       either. Operations: I k (locked increment of counter k, memo
//       rewritten), A id len seed (append), D id (delete), M id len seed
//       (memo of an own item rewritten), T k,k,.. id len (a transaction
//       that increments the counters and appends item id, committed) and
//       R k,k,.. id len (the same, rolled back: its outcome is NO 0).
//   korvel-mixed-worker dump DIRECTORY
//       prints C k value memo-ok, X id len hash, then VERIFY <table> ok|bad
//       with the check's lines, and END.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "components/component_globals.h"
#include "components/korvel_database.h"
#include "components/korvel_session.h"
#include "components/tables/korvel_table.h"
#include "cursor/core/data_cursor.h"
#include "framework/fields.h"
#include "server/tests/mixed_load_model.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"

namespace korvel {
namespace {

using mixed_load::CounterMemo;
using mixed_load::ItemMemo;
using mixed_load::kCounters;
using mixed_load::TextHash;

// Only names the table; nothing is opened here. Create adds field and index definitions to the
// result before it calls CreateTable, while Run and Dump go straight to Open.
std::unique_ptr<TKORVELTable> OpenTable(const std::string& database, const std::string& session,
                                        const std::string& name) {
  auto table = std::make_unique<TKORVELTable>(nullptr);
  table->SetDatabaseName(database);
  table->SetSessionName(session);
  table->SetTableName(name);
  return table;
}

// The table must already be in an edit or insert, so callers place this between Append or Edit and
// Post. The cast is to a reference: a Notes field of another type throws std::bad_cast instead of
// giving null.
void SetMemo(TKORVELTable& table, const std::string& text) {
  dynamic_cast<TBlobField&>(*table.FieldByName("Notes")).SetAsString(text);
}

std::string Memo(TKORVELTable& table) {
  return dynamic_cast<TBlobField&>(*table.FieldByName("Notes")).AsString();
}

// Failures leave as exceptions, which main turns into exit code 1.
int Create(const std::string& directory) {
  StartupComponents();
  int result = 0;
  {
    // The inner block makes the tables and the database go out of scope before ShutdownComponents
    // runs.
    TKORVELDatabase database(nullptr);
    database.SetDatabaseName("mix");
    database.SetDirectory(directory);
    auto counters = OpenTable("mix", "Default", "Counters");
    counters->FieldDefs().Add(0, "Id", ftInteger, 0, true);
    counters->FieldDefs().Add(0, "Value", ftInteger, 0, false);
    counters->FieldDefs().Add(0, "Notes", ftMemo, 0, false);
    counters->IndexDefs().Add("", "Id", ixPrimary);
    counters->CreateTable();
    counters->Open();
    // Every counter a worker can pick must exist beforehand, because IncrementCounter treats a
    // missing row as an error. The memo is written for value 0 so that Dump's comparison of memo
    // and value already holds before the first increment.
    for (int k = 1; k <= kCounters; ++k) {
      counters->Append();
      counters->FieldByName("Id")->SetAsInteger(k);
      counters->FieldByName("Value")->SetAsInteger(0);
      SetMemo(*counters, CounterMemo(k, 0));
      counters->Post();
    }
    counters->Close();
    auto items = OpenTable("mix", "Default", "Items");
    items->FieldDefs().Add(0, "Id", ftInteger, 0, true);
    items->FieldDefs().Add(0, "Owner", ftInteger, 0, false);
    items->FieldDefs().Add(0, "Notes", ftMemo, 0, false);
    items->IndexDefs().Add("", "Id", ixPrimary);
    items->CreateTable();
  }
  ShutdownComponents();
  return result;
}

// One worker's run.
class TWorker {
 public:
  // The log is opened for appending, so a second run with the same path adds to the earlier lines.
  TWorker(std::int32_t worker, std::uint32_t seed, const std::string& logPath)
      : worker_(worker), random_(seed), log_(logPath, std::ios::app) {}

  // The database pointer must be set before this is called, since Transaction and Recover use it
  // unchecked. A failed operation is logged and the loop goes on. The time is checked only between
  // steps, so the last operation is finished even when it runs past the deadline.
  void Run(const std::string& database, const std::string& session, std::int64_t ms) {
    db_ = database;
    counters_ = OpenTable(database, session, "Counters");
    items_ = OpenTable(database, session, "Items");
    counters_->Open();
    items_->Open();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) Step();
    counters_->Close();
    items_->Close();
  }

  // Not owned. The caller keeps the database alive and open for the whole of Run.
  TKORVELDatabase* database = nullptr;

 private:
  // The flush hands the line to the system before the operation starts, so a P line survives the
  // program being killed in the middle of its operation.
  void Line(const std::string& text) {
    log_ << text << '\n';
    log_.flush();
  }

  // Both ends are included: Pick(0, 99) has 100 possible results. from must not exceed to.
  std::int32_t Pick(std::int32_t from, std::int32_t to) {
    return std::uniform_int_distribution<std::int32_t>(from, to)(random_);
  }

  // One roll of 0 to 99 sets the mix: 20% append, 35% increment, 10% delete, 15% rewrite and 20%
  // transaction. Of the transactions, rolls 80 to 92 commit and 93 to 99 roll back.
  void Step() {
    const int roll = Pick(0, 99);
    if (roll < 20) {
      Append();
    } else if (roll < 55) {
      Increment();
    } else if (roll < 65) {
      Delete();
    } else if (roll < 80) {
      Rewrite();
    } else {
      Transaction(roll < 93);
    }
  }

  // Runs one operation whose line was written: its outcome follows.
  template <class Fn>
  void Outcome(Fn&& fn, bool commitPhase = false) {
    // Recovery comes before the outcome line, so a NO is written only after the pending edit and
    // the transaction have been dealt with.
    try {
      fn();
      Line("OK");
    } catch (const EKORVELEngineError& error) {
      Recover();
      // The question mark needs both a transaction and a failure inside Commit itself. An error
      // while incrementing, before the commit began, is still a plain NO with its code.
      Line(std::string(commitPhase && committing_ ? "? " : "NO ") + std::to_string(error.ErrorCode()));
    } catch (const std::exception& error) {
      Recover();
      // Errors without an engine code are logged as -1 followed by their text.
      Line(std::string(commitPhase && committing_ ? "? " : "NO ") + "-1 " + error.what());
    }
    // A failed Commit leaves the flag set; without this reset a later transaction that failed
    // early would be logged as unknown.
    committing_ = false;
  }

  // Leaves whatever a failed operation was in the middle of.
  void Recover() {
    // Each table, and then the rollback, has its own try block, so one failing cleanup does not
    // keep the others from running, and the first error is still the one logged.
    for (TKORVELTable* table : {counters_.get(), items_.get()}) {
      try {
        if (table->State() == TDataSetState::dsEdit || table->State() == TDataSetState::dsInsert)
          table->Cancel();
      } catch (...) {
      }
    }
    try {
      if (database->InTransaction()) database->Rollback();
    } catch (...) {
    }
  }

  // The value is read after Edit, not before, so that the read and the write belong to one locked
  // edit. Otherwise two workers could both read 5 and both store 6, losing an increment. Value and
  // memo are posted together, which is what Dump checks.
  void IncrementCounter(std::int32_t k) {
    if (!counters_->FindKey({TVariant(k)})) throw std::runtime_error("counter missing");
    counters_->Edit();
    const std::int32_t value = counters_->FieldByName("Value")->AsInteger() + 1;
    counters_->FieldByName("Value")->SetAsInteger(value);
    SetMemo(*counters_, CounterMemo(k, value));
    counters_->Post();
  }

  void AppendItem(std::int32_t id, std::int32_t length, std::uint32_t seed) {
    items_->Append();
    items_->FieldByName("Id")->SetAsInteger(id);
    items_->FieldByName("Owner")->SetAsInteger(worker_);
    SetMemo(*items_, ItemMemo(id, length, seed));
    items_->Post();
  }

  // Worker 3 gets 3000001, 3000002 and so on. A number is used up even if its operation fails, so
  // no id comes twice in a run. Workers stay apart as long as none takes more than a million ids.
  std::int32_t NewId() { return worker_ * 1000000 + ++lastId_; }

  void Increment() {
    const std::int32_t k = Pick(1, kCounters);
    Line("P I " + std::to_string(k));
    Outcome([&] { IncrementCounter(k); });
  }

  void Append() {
    const std::int32_t id = NewId();
    // One memo in four is long, 2000 to 9000; the others are 0 to 300, so an empty length occurs
    // too.
    const std::int32_t length = Pick(0, 3) == 0 ? Pick(2000, 9000) : Pick(0, 300);
    const auto seed = static_cast<std::uint32_t>(Pick(1, 1 << 30));
    Line("P A " + std::to_string(id) + " " + std::to_string(length) + " " + std::to_string(seed));
    bool done = false;
    Outcome([&] {
      AppendItem(id, length, seed);
      done = true;
    });
    // Only ids whose append is known to have succeeded are kept, so Delete and Rewrite pick from
    // rows that should exist.
    if (done) own_.insert(id);
  }

  void Delete() {
    // With nothing of its own to delete, the worker appends instead, and the log shows only that
    // append.
    if (own_.empty()) return Append();
    // The check above guarantees at least one id, so the upper bound is never negative. With five
    // ids the offset is 0 to 4.
    const std::int32_t id = *std::next(own_.begin(), Pick(0, static_cast<std::int32_t>(own_.size()) - 1));
    Line("P D " + std::to_string(id));
    bool done = false;
    Outcome([&] {
      // Workers delete only ids from their own set, so a missing row is an error in its own right,
      // logged as NO -1.
      if (!items_->FindKey({TVariant(id)})) throw std::runtime_error("own item missing");
      items_->Delete();
      done = true;
    });
    if (done) own_.erase(id);
  }

  // The id stays in the set whatever the outcome, since a rewrite neither adds nor removes the
  // row.
  void Rewrite() {
    if (own_.empty()) return Append();
    const std::int32_t id = *std::next(own_.begin(), Pick(0, static_cast<std::int32_t>(own_.size()) - 1));
    const std::int32_t length = Pick(0, 3) == 0 ? Pick(2000, 9000) : Pick(0, 300);
    const auto seed = static_cast<std::uint32_t>(Pick(1, 1 << 30));
    Line("P M " + std::to_string(id) + " " + std::to_string(length) + " " + std::to_string(seed));
    Outcome([&] {
      if (!items_->FindKey({TVariant(id)})) throw std::runtime_error("own item missing");
      items_->Edit();
      SetMemo(*items_, ItemMemo(id, length, seed));
      items_->Post();
    });
  }

  void Transaction(bool commit) {
    // The set drops repeated picks and the loop draws again until one to three different counters
    // are held, so kCounters must be at least 3. Its ascending order also means that transactions
    // sharing counters 2 and 5 both reach 2 first.
    std::set<std::int32_t> picked;
    const int count = Pick(1, 3);
    while (static_cast<int>(picked.size()) < count) picked.insert(Pick(1, kCounters));
    std::string list;
    for (const std::int32_t k : picked) list += (list.empty() ? "" : ",") + std::to_string(k);
    const std::int32_t id = NewId();
    const std::int32_t length = Pick(0, 200);
    Line(std::string("P ") + (commit ? "T " : "R ") + list + " " + std::to_string(id) + " " +
         std::to_string(length));
    bool done = false;
    Outcome(
        [&] {
          database->StartTransaction();
          for (const std::int32_t k : picked) IncrementCounter(k);
          // The P line of a transaction carries no seed, so the id serves as one and the memo can
          // still be derived from the log.
          AppendItem(id, length, static_cast<std::uint32_t>(id));
          if (!commit) {
            database->Rollback();
            // Throwing after a successful rollback sends this case through the failure path: the
            // log gets NO 0, and the id is not added to the worker's own.
            throw EKORVELEngineError(0);
          }
          // The flag covers the Commit call alone. A failure before it leaves a transaction that
          // Recover rolls back, while a failing Commit may or may not have taken effect.
          committing_ = true;
          database->Commit();
          committing_ = false;
          done = true;
        },
        true);
    if (done) own_.insert(id);
  }

  std::int32_t worker_;
  std::mt19937 random_;
  std::ofstream log_;
  std::string db_;
  std::unique_ptr<TKORVELTable> counters_;
  std::unique_ptr<TKORVELTable> items_;
  std::set<std::int32_t> own_;
  std::int32_t lastId_ = 0;
  bool committing_ = false;
};

int Run(int argc, char** argv) {
  // The count includes the program name and the mode, so run needs exactly seven further
  // arguments.
  if (argc != 9) return 2;
  const std::string where = argv[2];
  const std::string target = argv[3];
  const auto worker = static_cast<std::int32_t>(std::atoi(argv[4]));
  const auto seed = static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10));
  const std::int64_t ms = std::atoll(argv[6]);
  const std::string logPath = argv[7];
  const std::string user = argv[8];
  StartupComponents();
  {
    TWorker runner(worker, seed, logPath);
    // Stays null for a local run. It is declared before the database so that it is destroyed after
    // it.
    std::unique_ptr<TKORVELSession> session;
    TKORVELDatabase database(nullptr);
    database.SetDatabaseName("mix");
    std::string sessionName = "Default";
    // Any word other than remote is taken as local, with the target used as a directory. The
    // tables see the database name mix either way; only the session name differs, and it must be
    // the same for database and tables.
    if (where == "remote") {
      sessionName = "far";
      session = std::make_unique<TKORVELSession>(nullptr);
      session->SetSessionName("far");
      session->SetSessionType(TSessionType::stRemote);
      session->SetRemoteAddress("127.0.0.1");
      session->SetRemotePort(std::atoi(target.c_str()));
      session->SetRemoteUser(user);
      session->SetRemotePassword("secret");
      session->SetRemoteTimeout(30);
      database.SetSessionName("far");
      database.SetRemoteDatabase("Db");
    } else {
      database.SetDirectory(target);
    }
    database.Open();
    runner.database = &database;
    runner.Run("mix", sessionName, ms);
    database.Close();
  }
  ShutdownComponents();
  return 0;
}

// Works in two passes: the rows are read through the components, then both tables are verified by
// a separate engine. A damaged memo is reported in its row's line and does not end the dump.
int Dump(const std::string& directory) {
  StartupComponents();
  {
    TKORVELDatabase database(nullptr);
    database.SetDatabaseName("mix");
    database.SetDirectory(directory);
    auto counters = OpenTable("mix", "Default", "Counters");
    counters->Open();
    for (counters->First(); !counters->Eof(); counters->Next()) {
      const std::int32_t k = counters->FieldByName("Id")->AsInteger();
      const std::int32_t value = counters->FieldByName("Value")->AsInteger();
      std::string memo;
      bool ok = true;
      try {
        memo = Memo(*counters);
      } catch (const std::exception&) {
        ok = false;
      }
      // Prints 1 only if the memo belongs to the stored value. A row with Value 5 and the memo of
      // value 4 prints 0, showing a half-applied increment.
      std::cout << "C " << k << " " << value << " " << (ok && memo == CounterMemo(k, value) ? 1 : 0)
                << "\n";
    }
    counters->Close();
    auto items = OpenTable("mix", "Default", "Items");
    items->Open();
    for (items->First(); !items->Eof(); items->Next()) {
      const std::int32_t id = items->FieldByName("Id")->AsInteger();
      std::string memo;
      // If reading throws, the length printed is 0 and this word stays. A memo that is really
      // empty also has length 0 but prints a numeric hash.
      std::string hash = "unreadable";
      try {
        memo = Memo(*items);
        hash = std::to_string(TextHash(memo));
      } catch (const std::exception&) {
      }
      std::cout << "X " << id << " " << memo.size() << " " << hash << "\n";
    }
    items->Close();
  }
  ShutdownComponents();
  // VERIFY of both tables through the engine itself.
  TDataEngine engine;
  engine.StartEngine("korvel.lck");
  {
    TDataSession session(engine);
    TDataDirectory& opened = session.OpenDirectory("mix", directory, false, false, 0);
    for (const char* name : {"Counters", "Items"}) {
      TDataCursor cursor(opened);
      cursor.SetTableName(name);
      std::vector<std::string> lines;
      cursor.SetStatusMessageCallback(&lines, [](void* data, const std::string& text) {
        static_cast<std::vector<std::string>*>(data)->push_back(text);
      });
      // The first argument asks for a check only, so the dump does not repair what it is meant to
      // report.
      const bool ok = cursor.VerifyRepairTable(true, false, false, false);
      std::cout << "VERIFY " << name << " " << (ok ? "ok" : "bad") << "\n";
      if (!ok) {
        for (const std::string& line : lines) std::cout << "# " << line << "\n";
      }
    }
  }
  // Comes last, so output without it was cut short. The exit code is 0 even for a bad table; a
  // reader has to look at the VERIFY lines.
  std::cout << "END" << std::endl;
  return 0;
}

}  // namespace
}  // namespace korvel

int main(int argc, char** argv) {
  using namespace korvel;
  // Without arguments the mode is empty, matches nothing and ends in the usage text with exit code
  // 2.
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "create" && argc == 3) return Create(argv[2]);
    if (mode == "run") return Run(argc, argv);
    if (mode == "dump" && argc == 3) return Dump(argv[2]);
  } catch (const EKORVELEngineError& error) {
    std::cerr << "korvel-mixed-worker: engine error " << error.ErrorCode() << ": " << error.what()
              << "\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "korvel-mixed-worker: " << error.what() << "\n";
    return 1;
  }
  std::cerr << "usage: korvel-mixed-worker create DIR | run local DIR|remote PORT WORKER SEED MS "
               "LOG USER | dump DIR\n";
  return 2;
}
