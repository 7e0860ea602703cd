// A script of small statements, run one after the other as a user's script
// runs them: 500 statements over four tables of 40 rows (point and range
// SELECTs, a join, GROUP BY, DISTINCT, an IN sub-query, INSERT, UPDATE and
// DELETE by key), each prepared, executed and its result read to the end,
// in autocommit. Ours: a new statement handle per statement on a disk
// directory, canned results in the session's private folder, commits
// without a forced flush. SQLite: a file database with
// synchronous=NORMAL in WAL mode (it syncs its log at checkpoints, never
// for a read), each statement prepared, stepped to the end and finalized.
// One iteration is the whole script; the tables return to their first
// rows at its end (the rows it inserted are deleted again), so every
// iteration runs the same work.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "cursor/core/data_cursor.h"
#include "sql/query_statement.h"
#include "storage/session/data_session.h"

namespace korvel {
namespace {

constexpr int kTables = 4;
constexpr int kRows = 40;
constexpr int kStatements = 500;

// The script: the same texts on both sides (the subset both dialects read
// alike).
std::vector<std::string> Script() {
  std::vector<std::string> script;
  std::uint32_t state = 12345;
  const auto next = [&](std::uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  };
  int inserted = 0;
  while (static_cast<int>(script.size()) < kStatements - 2) {
    const std::string t = "S" + std::to_string(1 + next(kTables));
    const std::string u = "S" + std::to_string(1 + next(kTables));
    const std::string key = std::to_string(1 + next(kRows));
    switch (next(10)) {
      case 0: script.push_back("SELECT * FROM " + t + " WHERE Id = " + key); break;
      case 1: script.push_back("SELECT Id, B FROM " + t + " WHERE A BETWEEN 2 AND 5 ORDER BY B, Id"); break;
      case 2:
        script.push_back("SELECT " + t + ".Id, X.B FROM " + t + " JOIN " + u + " X ON X.Id = " + t +
                         ".A WHERE " + t + ".Id < " + key);
        break;
      case 3: script.push_back("SELECT A, COUNT(*), SUM(B) FROM " + t + " GROUP BY A"); break;
      case 4: script.push_back("SELECT DISTINCT A FROM " + t + " WHERE B > " + key); break;
      case 5:
        script.push_back("SELECT Id FROM " + t + " WHERE A IN (SELECT A FROM " + u + " WHERE Id < " + key + ")");
        break;
      case 6: script.push_back("SELECT COUNT(*) FROM " + t); break;
      case 7:
        ++inserted;
        script.push_back("INSERT INTO " + t + " (Id, A, B, C) VALUES (" + std::to_string(kRows + inserted) +
                         ", 3, 4, 'new')");
        break;
      case 8: script.push_back("UPDATE " + t + " SET B = B + 1 WHERE Id = " + key); break;
      default: script.push_back("UPDATE " + t + " SET B = B - 1 WHERE Id = " + key); break;
    }
  }
  for (int i = 1; i <= kTables; ++i) {
    script.push_back("DELETE FROM S" + std::to_string(i) + " WHERE Id > " + std::to_string(kRows));
  }
  return script;
}

std::string CreateText(int table) {
  return "CREATE TABLE S" + std::to_string(table) + " (Id INTEGER, A INTEGER, B INTEGER, C VARCHAR(10), PRIMARY KEY (Id))";
}

std::string RowText(int table, int id) {
  return "INSERT INTO S" + std::to_string(table) + " (Id, A, B, C) VALUES (" + std::to_string(id) + ", " +
         std::to_string(id % 7) + ", " + std::to_string((id * 13) % 50) + ", 'row" + std::to_string(id) + "')";
}

class Databases {
 public:
  Databases() : script_(Script()) {
    ours_.Session().SetPrivateDir(ours_.Path());
    sqlite_.Exec("PRAGMA journal_mode=WAL");
    sqlite_.Exec("PRAGMA synchronous=NORMAL");
    for (int t = 1; t <= kTables; ++t) {
      RunOurs(CreateText(t));
      sqlite_.Exec(CreateText(t).c_str());
      const std::string index = "CREATE INDEX S" + std::to_string(t) + "A ON S" + std::to_string(t) + " (A)";
      RunOurs(index);
      sqlite_.Exec(index.c_str());
      for (int id = 1; id <= kRows; ++id) {
        RunOurs(RowText(t, id));
        sqlite_.Exec(RowText(t, id).c_str());
      }
    }
  }

  // Prepared, executed and its result read to the end; returns the rows.
  std::int64_t RunOurs(const std::string& sql) {
    TQueryStatement statement(ours_.Directory());
    statement.PrepareStatement(sql);
    statement.ExecuteStatement({}, false);
    TDataCursor* result = statement.ResultCursor();
    if (result == nullptr) return statement.RowsAffected();
    std::vector<std::uint8_t> record(result->RecordSize());
    std::int64_t rows = 0;
    result->SetToBegin();
    while (result->GetNextRecord(record.data()) == KORVEL_NONE) ++rows;
    return rows;
  }

  std::int64_t RunSqlite(const std::string& sql) {
    sqlite3_stmt* statement = sqlite_.Prepare(sql.c_str());
    std::int64_t rows = 0;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int(statement, 0));
      ++rows;
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) throw std::runtime_error("sqlite: " + sql);
    return rows;
  }

  const std::vector<std::string>& Statements() const { return script_; }

 private:
  std::vector<std::string> script_;
  bench::TBenchDatabase ours_;
  bench::TSqliteDatabase sqlite_;
};

Databases& TheDatabases() {
  static Databases databases;
  return databases;
}

void BM_Script(benchmark::State& state) {
  Databases& databases = TheDatabases();
  std::int64_t rows = 0;
  for (auto _ : state) {
    for (const std::string& sql : databases.Statements()) rows += databases.RunOurs(sql);
  }
  benchmark::DoNotOptimize(rows);
}

void BM_SqliteScript(benchmark::State& state) {
  Databases& databases = TheDatabases();
  std::int64_t rows = 0;
  for (auto _ : state) {
    for (const std::string& sql : databases.Statements()) rows += databases.RunSqlite(sql);
  }
  benchmark::DoNotOptimize(rows);
}

#define KORVEL_PAIRED(name, unit)            \
  BENCHMARK(name)                            \
      ->Unit(unit)                           \
      ->MinWarmUpTime(bench::kWarmUpSeconds) \
      ->Repetitions(bench::kRepetitions)
KORVEL_PAIRED(BM_Script, benchmark::kMillisecond);
KORVEL_PAIRED(BM_SqliteScript, benchmark::kMillisecond);

}  // namespace
}  // namespace korvel

KORVEL_BENCH_RATIO_MAIN({"BM_Script", "BM_SqliteScript"});
