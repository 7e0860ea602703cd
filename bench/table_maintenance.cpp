// Table maintenance against SQLite on the table of goal_table.h (an integer
// key, two integers and an 80-character string, a secondary index on the
// second integer on both sides). Every benchmark warms up untimed first
// and runs several iterations.
//
// Verify: a check of a 200,000-row table that changes nothing.
//   Ours: VerifyRepairTable(verify only) on the closed table, which opens
//     it exclusively, checks records, indexes and headers, and closes it.
//   SQLite: a new connection on the database file, "PRAGMA
//     integrity_check" stepped to its "ok", the connection closed.
//   Both read their files from the operating system's cache.
//
// Optimize: 1,000,000 rows of which every fifth was deleted, rewritten
//   without the free space, both flushed to the disk.
//   Ours: OptimizeTable (no backup kept) on a copy of the table, with the
//     session's ForceBufferFlush on.
//   SQLite: VACUUM on a copy of the database file, synchronous=FULL.
//   The copies are made outside the timing, a fresh one per iteration.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/goal_table.h"
#include "cursor/core/data_cursor.h"

namespace korvel {
namespace {

using bench::TBenchDatabase;
using bench::TSqliteDatabase;

const std::int32_t kVerifyRows = bench::Rows(200'000);
const std::int32_t kOptimizeRows = bench::Rows(1'000'000);

// Deletes every fifth row (by key) through the cursor in one transaction.
void DeleteEveryFifth(TDataDirectory& directory, TDataCursor& cursor, std::int32_t rows) {
  std::vector<std::uint8_t> key(cursor.RecordSize(), 0);
  std::vector<std::uint8_t> record(cursor.RecordSize(), 0);
  cursor.SelectIndexNumber(0);
  directory.StartTransaction(false);
  for (std::int32_t id = 5; id <= rows; id += 5) {
    cursor.SetFieldValue(bench::kGoalId, key.data(), false, false, &id);
    if (!cursor.FindKey(false, key.data(), record.data(), 0, false, 0))
      throw std::runtime_error("row to delete not found");
    cursor.DeleteRecord(record.data(), false);
  }
  directory.CommitTransaction(false, true, false);
}

// Copies the table files of `from` (everything but lock files) into `to`.
void CopyTableFiles(const std::string& from, const std::string& to) {
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".lck") continue;
    std::filesystem::copy_file(entry.path(), std::filesystem::path(to) / entry.path().filename(),
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// The tables, built once for the binary; the scratch folders go at exit.
class Tables {
 public:
  static Tables& Get() {
    static Tables tables;
    return tables;
  }
  TBenchDatabase& VerifyOurs() { return verifyOurs_; }
  const std::string& VerifySqlitePath() const { return verifySqlitePath_; }
  const std::string& OptimizeOursPath() const { return optimizeOurs_.Path(); }
  const std::string& OptimizeSqlitePath() const { return optimizeSqlitePath_; }

 private:
  Tables() {
    Build(verifyOurs_, kVerifyRows, false);
    verifySqlitePath_ = BuildSqlite(verifySqlite_, kVerifyRows, false);
    Build(optimizeOurs_, kOptimizeRows, true);
    optimizeSqlitePath_ = BuildSqlite(optimizeSqlite_, kOptimizeRows, true);
  }

  static void Build(TBenchDatabase& db, std::int32_t rows, bool deleteFifth) {
    bench::CreateGoalTable(db.Directory(), "Claim", true);
    TDataCursor cursor(db.Directory());
    cursor.SetTableName("Claim");
    cursor.OpenCursor();
    bench::AppendGoalRows(db.Directory(), cursor, rows);
    if (deleteFifth) DeleteEveryFifth(db.Directory(), cursor, rows);
    cursor.CloseCursor();
  }

  // The file of the database, written and committed.
  static std::string BuildSqlite(TSqliteDatabase& db, std::int32_t rows, bool deleteFifth) {
    bench::CreateGoalSqlite(db, true);
    bench::InsertGoalRows(db, rows);
    if (deleteFifth) db.Exec("DELETE FROM t WHERE id % 5 = 0");
    return sqlite3_db_filename(db.Handle(), "main");
  }

  TBenchDatabase verifyOurs_;
  TSqliteDatabase verifySqlite_;
  std::string verifySqlitePath_;
  TBenchDatabase optimizeOurs_;
  TSqliteDatabase optimizeSqlite_;
  std::string optimizeSqlitePath_;
};

void BM_VerifyTable(benchmark::State& state) {
  Tables& tables = Tables::Get();
  TDataCursor cursor(tables.VerifyOurs().Directory());
  cursor.SetTableName("Claim");
  for (auto _ : state) {
    if (!cursor.VerifyRepairTable(true, false, false, false)) state.SkipWithError("table faulty");
  }
  state.SetItemsProcessed(state.iterations() * kVerifyRows);
}

void BM_SqliteIntegrityCheck(benchmark::State& state) {
  Tables& tables = Tables::Get();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(tables.VerifySqlitePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK)
      state.SkipWithError("sqlite open");
    sqlite3_stmt* check = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
    if (sqlite3_step(check) != SQLITE_ROW ||
        std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok") != 0)
      state.SkipWithError("database faulty");
    sqlite3_finalize(check);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kVerifyRows);
}

void BM_OptimizeTable(benchmark::State& state) {
  Tables& tables = Tables::Get();
  for (auto _ : state) {
    state.PauseTiming();
    {
      TBenchDatabase work;
      work.Session().SetForceBufferFlush(true);
      CopyTableFiles(tables.OptimizeOursPath(), work.Path());
      TDataCursor cursor(work.Directory());
      cursor.SetTableName("Claim");
      cursor.SetExclusive(true);
      state.ResumeTiming();
      cursor.OptimizeTable("", true);
      state.PauseTiming();
      cursor.OpenCursor();
      if (cursor.GetPhysicalRecordCount() != cursor.GetRecordCount() ||
          cursor.GetRecordCount() != kOptimizeRows - kOptimizeRows / 5)
        state.SkipWithError("free slots left");
      cursor.CloseCursor();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOptimizeRows);
}

void BM_SqliteVacuum(benchmark::State& state) {
  Tables& tables = Tables::Get();
  for (auto _ : state) {
    state.PauseTiming();
    {
      const std::string folder = bench::MakeTempDir();
      const std::string path = folder + "/bench.db";
      std::filesystem::copy_file(tables.OptimizeSqlitePath(), path);
      sqlite3* db = nullptr;
      if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) state.SkipWithError("sqlite open");
      sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
      state.ResumeTiming();
      if (sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr) != SQLITE_OK)
        state.SkipWithError(sqlite3_errmsg(db));
      state.PauseTiming();
      sqlite3_close(db);
      bench::RemoveTree(folder);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOptimizeRows);
}

#define KORVEL_PAIRED(name)                  \
  BENCHMARK(name)                            \
      ->Unit(benchmark::kMillisecond)        \
      ->MinWarmUpTime(bench::kWarmUpSeconds) \
      ->Repetitions(bench::kRepetitions)
KORVEL_PAIRED(BM_VerifyTable);
KORVEL_PAIRED(BM_SqliteIntegrityCheck);
KORVEL_PAIRED(BM_OptimizeTable);
KORVEL_PAIRED(BM_SqliteVacuum);

}  // namespace
}  // namespace korvel

KORVEL_BENCH_RATIO_MAIN({"BM_VerifyTable", "BM_SqliteIntegrityCheck"},
                        {"BM_OptimizeTable", "BM_SqliteVacuum"});
