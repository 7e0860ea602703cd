// A database through a server behaves as a local directory at the
// directory's own operations: seeded random scripts of transactions (over
// all tables or named ones, commits that end and save points, rollbacks,
// starts while one is active, commits and rollbacks without one), table
// maintenance through the engine's cursor (empty, delete, rename, copy,
// exists), the table list, and backup, backup info and restore, with
// records appended and deleted between them, run step by step on a local
// directory and on the server's database. What each step answered and
// what the directory shows after it (its transaction state and every
// table's records) must be equal. A mismatch cuts the script down to the
// steps it still needs and prints them.
//
// CI runs a few seeds. More seeds: KORVEL_DIFF_SEEDS=first-last (and
// KORVEL_DIFF_STEPS=n); scripts/table_differential.sh runs many.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "server/tests/differential_support.h"
#include "server/tests/remote_cursor_fixture.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using testing::RemoteCursorFixture;
using Bytes = std::vector<std::uint8_t>;

enum class TOp : std::uint8_t {
  kAppend,
  kDeleteFirst,
  kKeepOpen,   // a cursor stays open on the table until kCloseKept
  kCloseKept,
  kStart,
  kStartNamed,
  kCommit,
  kSavePoint,  // a commit that does not end the transaction
  kRollback,
  kEmpty,
  kDelete,
  kRename,
  kCopy,
  kExists,
  kNames,
  kBackup,
  kBackupInfo,
  kRestore,
  kCount
};

const char* const kOpNames[] = {"Append",   "DeleteFirst", "KeepOpen", "CloseKept", "Start",
                                "StartNamed", "Commit",    "SavePoint", "Rollback", "Empty",
                                "Delete",   "Rename",      "Copy",     "Exists",    "Names",
                                "Backup",   "BackupInfo",  "Restore"};
const char* const kPeople[] = {"ann", "Bob", "carl", "dora"};
// The tables a script works on (suffixed by the run); "A" exists at the
// start, the others come from copies and renames.
constexpr int kTables = 3;
const char* const kTableLetters[] = {"A", "B", "C"};

struct TStep {
  TOp Op = TOp::kNames;
  int Table = 0;   // the table it works on
  int Other = 0;   // the second table: a rename's or copy's target, a named set's
  std::int32_t Id = 0;
  int Person = 0;

  std::string Text() const {
    std::ostringstream out;
    out << kOpNames[static_cast<int>(Op)] << " " << kTableLetters[Table];
    switch (Op) {
      case TOp::kAppend: out << " Id=" << Id << " Name=" << kPeople[Person]; break;
      case TOp::kRename:
      case TOp::kCopy: out << " -> " << kTableLetters[Other]; break;
      case TOp::kStartNamed:
      case TOp::kBackup:
      case TOp::kRestore: out << " and " << kTableLetters[Other]; break;
      default: break;
    }
    return out.str();
  }
};

std::vector<TStep> MakeScript(std::uint32_t seed, int steps) {
  std::mt19937 random(seed);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
  // Writes often, so that transactions and maintenance have records to
  // keep or lose.
  const int weights[] = {10, 3, 2, 2, 3, 2, 3, 2, 3, 2, 1, 2, 2, 1, 1, 2, 1, 2};
  static_assert(sizeof(weights) / sizeof(weights[0]) == static_cast<int>(TOp::kCount));
  int total = 0;
  for (const int w : weights) total += w;
  // Which tables the script has made so far (a guess: a step that fails
  // leaves it wrong, which only makes more error paths run): most steps
  // work on a table that exists, copies and renames mostly go to one that
  // does not.
  bool exists[kTables] = {true, false, false};
  auto pickWhere = [&](bool wanted) {
    std::vector<int> fitting;
    for (int t = 0; t < kTables; ++t)
      if (exists[t] == wanted) fitting.push_back(t);
    if (fitting.empty() || pick(8) == 0) return pick(kTables);
    return fitting[static_cast<std::size_t>(pick(static_cast<int>(fitting.size())))];
  };
  std::vector<TStep> script;
  for (int i = 0; i < steps; ++i) {
    int draw = pick(total);
    int op = 0;
    while (draw >= weights[op]) draw -= weights[op++];
    TStep step;
    step.Op = static_cast<TOp>(op);
    step.Table = pickWhere(true);
    const bool toNew = step.Op == TOp::kRename || step.Op == TOp::kCopy;
    step.Other = pickWhere(!toNew);
    step.Id = 1 + pick(12);
    step.Person = pick(4);
    if (step.Op == TOp::kDelete) exists[step.Table] = false;
    if (toNew && exists[step.Table] && !exists[step.Other]) {
      exists[step.Other] = true;
      if (step.Op == TOp::kRename) exists[step.Table] = false;
    }
    script.push_back(step);
  }
  return script;
}

std::string Hex(const Bytes& bytes) { return testing::HexText(bytes.data(), bytes.size()); }

using testing::Outcome;

class RemoteDirectoryDifferentialThreads : public RemoteCursorFixture {
 protected:
  struct TSide {
    TDataDirectory* Directory = nullptr;
    // Backup files are named from here: a path locally, a plain name
    // (placed in the database's folder) through the server.
    std::string FilePrefix;
    std::string Suffix;  // the run's, on every table name
    std::unique_ptr<TDataCursor> Kept;
    int KeptTable = -1;

    std::string Table(int table) const { return kTableLetters[table] + Suffix; }

    std::unique_ptr<TDataCursor> Cursor(int table, bool exclusive = false) const {
      auto cursor = std::make_unique<TDataCursor>(*Directory);
      cursor->SetTableName(Table(table));
      cursor->SetExclusive(exclusive);
      return cursor;
    }

    // The kept cursor when it stands on the table, else a fresh open one.
    template <class F>
    std::string OnOpenTable(int table, F&& work) {
      if (Kept && KeptTable == table) return work(*Kept);
      auto cursor = Cursor(table);
      cursor->OpenCursor();
      std::string answer = work(*cursor);
      cursor->CloseCursor();
      return answer;
    }

    std::vector<std::string> Pair(int table, int other) const {
      std::vector<std::string> names{Table(table)};
      if (other != table) names.push_back(Table(other));
      return names;
    }
  };

  static std::string Run(TSide& side, const TStep& step) {
    TDataDirectory& d = *side.Directory;
    switch (step.Op) {
      case TOp::kAppend:
        return Outcome([&] {
          return side.OnOpenTable(step.Table, [&](TDataCursor& cursor) {
            Bytes image = Row(cursor, step.Id, kPeople[step.Person], "c" + std::to_string(step.Id));
            cursor.AppendRecord(image.data(), false, false, false, false, true);
            return std::string("ok");
          });
        });
      case TOp::kDeleteFirst:
        return Outcome([&] {
          return side.OnOpenTable(step.Table, [&](TDataCursor& cursor) {
            Bytes image(cursor.RecordSize());
            cursor.SetToBegin();
            const ErrorCode read = cursor.GetNextRecord(image.data());
            if (read != KORVEL_NONE) return "read " + std::to_string(read);
            cursor.DeleteRecord(image.data(), false);
            return std::string("deleted");
          });
        });
      case TOp::kKeepOpen:
        if (side.Kept) return std::string("already kept");
        return Outcome([&] {
          auto cursor = side.Cursor(step.Table);
          cursor->OpenCursor();
          side.Kept = std::move(cursor);
          side.KeptTable = step.Table;
          return std::string("ok");
        });
      case TOp::kCloseKept:
        if (!side.Kept) return std::string("none kept");
        return Outcome([&] {
          std::unique_ptr<TDataCursor> cursor = std::move(side.Kept);
          side.KeptTable = -1;
          cursor->CloseCursor();
          return std::string("ok");
        });
      case TOp::kStart:
        return Outcome([&] {
          d.StartTransaction(false);
          return std::string("ok");
        });
      case TOp::kStartNamed:
        return Outcome([&] {
          d.StartTransaction(false, side.Pair(step.Table, step.Other));
          return std::string("ok");
        });
      case TOp::kCommit:
      case TOp::kSavePoint:
        return Outcome([&] {
          d.CommitTransaction(step.Id % 2 == 0, step.Op == TOp::kCommit, false);
          return std::string("ok");
        });
      case TOp::kRollback:
        return Outcome([&] {
          d.RollbackTransaction(false);
          return std::string("ok");
        });
      case TOp::kEmpty:
        return Outcome([&] {
          auto cursor = side.Cursor(step.Table, true);
          cursor->OpenCursor();
          cursor->EmptyTable();
          cursor->CloseCursor();
          return std::string("ok");
        });
      case TOp::kDelete:
        return Outcome([&] {
          side.Cursor(step.Table, true)->DeleteTable();
          return std::string("ok");
        });
      case TOp::kRename:
        return Outcome([&] {
          side.Cursor(step.Table, true)->RenameTable(side.Table(step.Other));
          return std::string("ok");
        });
      case TOp::kCopy:
        return Outcome([&] {
          auto cursor = side.Cursor(step.Table);
          cursor->OpenCursor();
          cursor->CopyTable("", side.Table(step.Other), true);
          cursor->CloseCursor();
          return std::string("ok");
        });
      case TOp::kExists:
        return Outcome([&] {
          return std::string(d.TableExists(side.Table(step.Table), false, false) ? "yes" : "no");
        });
      case TOp::kNames:
        return Outcome([&] {
          std::vector<std::string> names;
          d.GetTableNames(names, false);
          std::string out;
          for (const std::string& name : names) out += name + ",";
          return out;
        });
      case TOp::kBackup:
        return Outcome([&] {
          const bool done =
              d.BackupDatabase(side.FilePrefix + "dir" + side.Suffix + ".bkp", "run", false, false,
                               side.Pair(step.Table, step.Other), 5);
          return std::string(done ? "done" : "failed");
        });
      case TOp::kBackupInfo:
        return Outcome([&] {
          std::string description;
          double time = 0;
          std::vector<std::string> names;
          const bool done = d.ReadBackupInfo(side.FilePrefix + "dir" + side.Suffix + ".bkp",
                                             description, time, names);
          std::string out = done ? "read " + description : std::string("failed");
          for (const std::string& name : names) out += " " + name;
          return out;
        });
      case TOp::kRestore:
        return Outcome([&] {
          const bool done = d.RestoreDatabase(side.FilePrefix + "dir" + side.Suffix + ".bkp",
                                              side.Pair(step.Table, step.Other), false, false);
          return std::string(done ? "done" : "failed");
        });
      case TOp::kCount: break;
    }
    return "?";
  }

  // The directory's transaction state and every table's records in key
  // order (a missing table: its error).
  static std::string Shown(TSide& side) {
    TDataDirectory& d = *side.Directory;
    std::string out = std::string("transaction ") + (d.InTransaction() ? "yes" : "no") +
                      (d.NamedTablesTransaction() ? " named" : "");
    for (const std::string& name : d.TransactionNames()) out += " " + name;
    for (int table = 0; table < kTables; ++table) {
      out += " | " + std::string(kTableLetters[table]) + ": ";
      out += Outcome([&] {
        return side.OnOpenTable(table, [&](TDataCursor& cursor) {
          std::string records;
          Bytes image(cursor.RecordSize());
          cursor.SetToBegin();
          while (cursor.GetNextRecord(image.data()) == KORVEL_NONE) records += Hex(image) + ";";
          return records;
        });
      });
    }
    return out;
  }

  // Where a run's two sides first differed (-1: nowhere).
  struct TMismatch {
    int Step = -1;
    std::string Local;
    std::string Remote;
    explicit operator bool() const { return Step >= 0; }
  };

  // Runs the script on fresh tables of both sides, comparing after every
  // step.
  TMismatch Compare(const std::vector<TStep>& script) {
    const std::string suffix = std::to_string(++runs_);
    CreateTables(kTableLetters[0] + suffix);
    if (remote_ == nullptr) remote_ = &RemoteDirectory();
    TSide local{local_, dir_.file("local") + "/", suffix, nullptr, -1};
    TSide remote{remote_, "", suffix, nullptr, -1};
    TMismatch found;
    for (std::size_t i = 0; i < script.size() && !found; ++i) {
      // The step first, then what it left shown (a + b leaves their order open).
      std::string a = Run(local, script[i]);
      a += " => " + Shown(local);
      std::string b = Run(remote, script[i]);
      b += " => " + Shown(remote);
      if (a != b) found = {static_cast<int>(i), a, b};
    }
    // Each side back to no transaction and no cursor, for the next run.
    for (TSide* side : {&local, &remote}) {
      side->Kept.reset();
      try {
        side->Directory->RollbackTransaction(false);
      } catch (...) {
        // The comparison has been made.
      }
    }
    return found;
  }

  // The shortest script found by dropping single steps that still shows a
  // mismatch; bounded in runs.
  std::vector<TStep> CutDown(std::vector<TStep> script, const TMismatch& first) {
    script.resize(static_cast<std::size_t>(first.Step) + 1);
    int budget = 120;
    for (std::size_t at = 0; at < script.size() && budget > 0;) {
      std::vector<TStep> shorter = script;
      shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(at));
      --budget;
      if (const TMismatch m = Compare(shorter)) {
        shorter.resize(static_cast<std::size_t>(m.Step) + 1);
        script = std::move(shorter);
      } else {
        ++at;
      }
    }
    return script;
  }

  void RunSeed(std::uint32_t seed, int steps) {
    const std::vector<TStep> script = MakeScript(seed, steps);
    const TMismatch mismatch = Compare(script);
    if (!mismatch) return;
    std::ostringstream report;
    report << "seed " << seed << ": local and remote differ at step " << mismatch.Step << " ("
           << script[static_cast<std::size_t>(mismatch.Step)].Text() << ")\n  local:  "
           << mismatch.Local << "\n  remote: " << mismatch.Remote;
    const std::vector<TStep> cut = CutDown(script, mismatch);
    report << "\ncut down to " << cut.size() << " steps:\n";
    for (const TStep& step : cut) report << "  " << step.Text() << "\n";
    ADD_FAILURE() << report.str();
  }

  TDataDirectory* remote_ = nullptr;
  int runs_ = 0;
};

constexpr int kStepsPerSeed = 60;

TEST_F(RemoteDirectoryDifferentialThreads, RandomDirectoryScriptsShowTheSameOnBothSides) {
  const testing::TSeedRange range = testing::SeedsToRun(kStepsPerSeed);
  for (std::uint32_t seed = range.First; seed <= range.Last; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunSeed(seed, range.Steps);
  }
}

// Named scripts of the directory's own paths, each a case the random
// scripts reach only by chance.
TEST_F(RemoteDirectoryDifferentialThreads, DirectoryCasesShowTheSameOnBothSides) {
  auto step = [](TOp op, int table = 0, int other = 0, std::int32_t id = 1) {
    TStep s;
    s.Op = op;
    s.Table = table;
    s.Other = other;
    s.Id = id;
    return s;
  };
  const std::vector<std::pair<std::string, std::vector<TStep>>> cases = {
      {"a rolled back append, a committed one",
       {step(TOp::kStart), step(TOp::kAppend, 0, 0, 1), step(TOp::kRollback),
        step(TOp::kStart), step(TOp::kAppend, 0, 0, 2), step(TOp::kCommit)}},
      {"a save point keeps the transaction; the rollback after it keeps the saved",
       {step(TOp::kStart), step(TOp::kAppend, 0, 0, 1), step(TOp::kSavePoint),
        step(TOp::kAppend, 0, 0, 2), step(TOp::kRollback)}},
      {"a start inside a transaction and an end without one",
       {step(TOp::kStart), step(TOp::kStartNamed, 0, 1), step(TOp::kAppend, 0, 0, 3),
        step(TOp::kCommit), step(TOp::kCommit), step(TOp::kRollback)}},
      {"a named transaction over a table and one that does not exist",
       {step(TOp::kStartNamed, 0, 2), step(TOp::kAppend, 0, 0, 4), step(TOp::kRollback)}},
      {"a named transaction over two tables",
       {step(TOp::kCopy, 0, 1), step(TOp::kStartNamed, 0, 1), step(TOp::kAppend, 0, 0, 5),
        step(TOp::kAppend, 1, 0, 6), step(TOp::kDeleteFirst, 1), step(TOp::kRollback),
        step(TOp::kStartNamed, 1, 0), step(TOp::kAppend, 1, 0, 7), step(TOp::kCommit)}},
      {"a duplicate key fails inside a transaction, which goes on",
       {step(TOp::kAppend, 0, 0, 8), step(TOp::kStart), step(TOp::kAppend, 0, 0, 8),
        step(TOp::kAppend, 0, 0, 9), step(TOp::kCommit)}},
      {"maintenance: copy, rename, empty, delete, exists, the list",
       {step(TOp::kAppend, 0, 0, 1), step(TOp::kCopy, 0, 1), step(TOp::kRename, 1, 2),
        step(TOp::kExists, 1), step(TOp::kExists, 2), step(TOp::kNames), step(TOp::kEmpty, 2),
        step(TOp::kDelete, 2), step(TOp::kNames)}},
      {"maintenance refused while a cursor is open, and onto an existing table",
       {step(TOp::kAppend, 0, 0, 1), step(TOp::kKeepOpen, 0), step(TOp::kEmpty, 0),
        step(TOp::kDelete, 0), step(TOp::kRename, 0, 1), step(TOp::kCopy, 0, 1),
        step(TOp::kCloseKept), step(TOp::kCopy, 0, 1), step(TOp::kRename, 0, 1)}},
      {"maintenance in a transaction",
       {step(TOp::kStart), step(TOp::kAppend, 0, 0, 2), step(TOp::kEmpty, 0),
        step(TOp::kCopy, 0, 1), step(TOp::kRollback)}},
      {"backup, info, changes, restore",
       {step(TOp::kAppend, 0, 0, 1), step(TOp::kAppend, 0, 0, 2), step(TOp::kBackup, 0, 0),
        step(TOp::kBackupInfo), step(TOp::kDeleteFirst, 0), step(TOp::kAppend, 0, 0, 3),
        step(TOp::kRestore, 0, 0)}},
      {"backup and restore inside a transaction",
       {step(TOp::kStart), step(TOp::kAppend, 0, 0, 4), step(TOp::kBackup, 0, 0),
        step(TOp::kAppend, 0, 0, 5), step(TOp::kRestore, 0, 0), step(TOp::kRollback)}},
      {"restore refused while a cursor is open; a missing backup",
       {step(TOp::kBackupInfo), step(TOp::kRestore, 0, 0), step(TOp::kBackup, 0, 1),
        step(TOp::kKeepOpen, 0), step(TOp::kRestore, 0, 0), step(TOp::kCloseKept)}},
  };
  for (const auto& [what, script] : cases) {
    if (const TMismatch m = Compare(script)) {
      ADD_FAILURE() << what << ": differ at step " << m.Step << " ("
                    << script[static_cast<std::size_t>(m.Step)].Text() << ")\n  local:  "
                    << m.Local << "\n  remote: " << m.Remote;
    }
  }
}

}  // namespace
}  // namespace korvel
