// Structure statements through SQL against SQLite on the same rows
// (Id integer, Name string(20), Amount float; KORVEL_BENCH_RECORDS rows,
// 1,000,000 by default).
//
// CREATE INDEX: "CREATE INDEX ByName ON T (Name)" prepared and run through
// the statement handle, against SQLite's "CREATE INDEX i ON t(name)" on a
// rowid table. The table is filled once, outside the timing; the index is
// dropped again after each round, outside the timing. Durability: ours
// writes the new index back without forcing it to the disk
// (ForceBufferFlush off); SQLite runs with synchronous=OFF.
//
// OPTIMIZE: the table with every fifth row deleted (20%) is copied from a
// prepared file before each round (outside the timing); then "OPTIMIZE
// TABLE W NOBACKUP" against SQLite's VACUUM of the same rows deleted the
// same way. Both rebuild the table without the free space. Durability: our
// rebuilt table reaches the disk before it takes the old one's name (the
// crash-safe replace); SQLite runs with synchronous=FULL, so its VACUUM
// syncs too.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "cursor/core/data_cursor.h"
#include "sql/query_statement.h"

namespace korvel {
namespace {

using bench::TBenchDatabase;
using bench::TSqliteDatabase;

// KORVEL_BENCH_RECORDS sets the row count; KORVEL_BENCH_ROWS caps it as in
// every table benchmark.
const std::int32_t kRecords = [] {
  const char* text = std::getenv("KORVEL_BENCH_RECORDS");
  return bench::Rows(text != nullptr ? std::atoi(text) : 1'000'000);
}();

std::string NameOf(std::int32_t i) { return "Name " + std::to_string(i * 7919 % 1000003); }
double AmountOf(std::int32_t i) { return (i % 10000) * 0.25; }

void RunSql(TDataDirectory& directory, const std::string& sql) {
  TQueryStatement statement(directory);
  statement.PrepareStatement(sql);
  statement.ExecuteStatement({}, false);
}

// T with kRecords rows appended in one transaction; with deleteFifth every
// fifth row is deleted again.
void FillOurs(TDataDirectory& directory, const std::string& name, bool deleteFifth) {
  RunSql(directory, "CREATE TABLE " + name + " (Id INTEGER, Name VARCHAR(20), Amount FLOAT)");
  TDataCursor cursor(directory);
  cursor.SetTableName(name);
  cursor.SetExclusive(true);
  cursor.OpenCursor();
  std::vector<std::uint8_t> record(cursor.RecordSize());
  for (std::int32_t i = 1; i <= kRecords; ++i) {
    cursor.InitRecordBuffer(record.data());
    const std::string text = NameOf(i);
    const double amount = AmountOf(i);
    cursor.SetFieldValue(1, record.data(), false, true, &i);
    cursor.SetFieldValue(2, record.data(), false, true, text.c_str());
    cursor.SetFieldValue(3, record.data(), false, true, &amount);
    cursor.AppendRecord(record.data(), false, false, false, false, true);
  }
  if (deleteFifth) {
    cursor.SetIndexNumber(kNaturalOrderSlot);
    for (std::int32_t n = 5; n <= kRecords; n += 5) {
      cursor.GotoPhysicalRecord(n);
      cursor.FetchCurrentRecord(0);
      cursor.DeleteRecord(cursor.CurrentRecord(), false);
    }
  }
  cursor.CloseCursor();
}

void Exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
}

sqlite3* OpenSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  return db;
}

void FillSqlite(sqlite3* db, bool deleteFifth) {
  Exec(db, "PRAGMA page_size=4096");
  Exec(db, "PRAGMA cache_size=-1048576");
  Exec(db, "CREATE TABLE t(id INTEGER, name TEXT, amount REAL)");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?)", -1, &insert, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
  Exec(db, "BEGIN");
  for (std::int32_t i = 1; i <= kRecords; ++i) {
    const std::string text = NameOf(i);
    sqlite3_bind_int(insert, 1, i);
    sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 3, AmountOf(i));
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  Exec(db, "COMMIT");
  sqlite3_finalize(insert);
  if (deleteFifth) Exec(db, "DELETE FROM t WHERE rowid % 5 = 0");
}

void BM_CreateIndex(benchmark::State& state) {
  TBenchDatabase db;
  FillOurs(db.Directory(), "T", false);
  for (auto _ : state) {
    RunSql(db.Directory(), "CREATE INDEX ByName ON T (Name)");
    state.PauseTiming();
    RunSql(db.Directory(), "DROP INDEX T.ByName");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_SqliteCreateIndex(benchmark::State& state) {
  TSqliteDatabase db;
  db.Exec("PRAGMA synchronous=OFF");
  FillSqlite(db.Handle(), false);
  for (auto _ : state) {
    db.Exec("CREATE INDEX i ON t(name)");
    state.PauseTiming();
    db.Exec("DROP INDEX i");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void CopyFiles(const std::string& folder, const std::string& from, const std::string& to) {
  for (const char* extension : {".dat", ".idx", ".blb"}) {
    const std::string source = folder + "/" + from + extension;
    if (!std::filesystem::exists(source)) continue;
    std::filesystem::copy_file(source, folder + "/" + to + extension,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

void BM_Optimize(benchmark::State& state) {
  TBenchDatabase db;
  FillOurs(db.Directory(), "Seed", true);
  db.Directory().ReleaseUnusedTables();
  for (auto _ : state) {
    state.PauseTiming();
    db.Directory().ReleaseUnusedTables();
    CopyFiles(db.Path(), "Seed", "W");
    state.ResumeTiming();
    RunSql(db.Directory(), "OPTIMIZE TABLE W NOBACKUP");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_SqliteVacuum(benchmark::State& state) {
  const std::string folder = bench::MakeTempDir();
  {
    sqlite3* seed = OpenSqlite(folder + "/seed.db");
    FillSqlite(seed, true);
    sqlite3_close(seed);
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(folder + "/seed.db", folder + "/w.db",
                               std::filesystem::copy_options::overwrite_existing);
    sqlite3* db = OpenSqlite(folder + "/w.db");
    Exec(db, "PRAGMA synchronous=FULL");
    state.ResumeTiming();
    Exec(db, "VACUUM");
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  bench::RemoveTree(folder);
}

// Both sides warm up untimed first (a round longer than the warm-up runs
// once), then each round is repeated; the ratio is taken of the means.
BENCHMARK(BM_CreateIndex)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);
BENCHMARK(BM_SqliteCreateIndex)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);
BENCHMARK(BM_Optimize)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);
BENCHMARK(BM_SqliteVacuum)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);

}  // namespace
}  // namespace korvel

KORVEL_BENCH_RATIO_MAIN({"BM_CreateIndex", "BM_SqliteCreateIndex"},
                        {"BM_Optimize", "BM_SqliteVacuum"});
