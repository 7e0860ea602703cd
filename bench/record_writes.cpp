// Record writes through a cursor against SQLite, on the table of
// goal_table.h (an integer key, two integers and an 80-character string).
// Neither side forces anything to the disk: our session keeps
// ForceBufferFlush off, SQLite runs with synchronous=OFF (its default
// rollback journal otherwise). Both keep every page cached. Every
// benchmark warms up untimed first and runs several iterations.
//
// Append: 1,000,000 new rows in one transaction into an empty table.
// Ours: the table with its unique primary index on Id and the secondary
// index on Units, a cursor opened shared with the session defaults,
// StartTransaction, per row the fields set into a record image and
// AppendRecord (unique checks on, the record hash computed as the table
// component's appends do), then CommitTransaction without an OS flush.
// SQLite: "id INTEGER PRIMARY KEY" (the table's own B-tree) and an index on
// units, BEGIN, one prepared INSERT bound and stepped per row, COMMIT. Each
// iteration starts from an empty table made outside the timing.
//
// Update: random existing rows of a 1,000,000-row table changed by key,
// Amount set. Ours: the Id set into a key image, FindKey, GetCurRecord with
// a record lock (the session's pessimistic protocol), the field set,
// ModifyRecord releasing the lock. SQLite: a prepared "UPDATE t SET
// amount=? WHERE id=?" bound and stepped.
// - each on its own: no enclosing transaction on either side (SQLite
//   commits each statement); 100,000 updates;
// - in one transaction: StartTransaction .. CommitTransaction against
//   BEGIN .. COMMIT, for 10,000 and for 100,000 updates; s_per_update
//   shows whether the cost per row stays flat as the transaction grows.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/goal_table.h"
#include "cursor/core/data_cursor.h"
#include "cursor/writes/write_locks.h"

namespace korvel {
namespace {

using bench::TBenchDatabase;
using bench::TSqliteDatabase;

const std::int32_t kAppends = bench::Rows(1'000'000);
const std::int32_t kTableRows = bench::Rows(1'000'000);
const std::int32_t kUpdates = bench::Rows(100'000);

void BM_AppendInTransaction(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      TBenchDatabase db;
      const std::string name = "Claim" + std::to_string(round++);
      bench::CreateGoalTable(db.Directory(), name, true);
      TDataCursor cursor(db.Directory());
      cursor.SetTableName(name);
      cursor.OpenCursor();
      state.ResumeTiming();
      bench::AppendGoalRows(db.Directory(), cursor, kAppends);
      state.PauseTiming();
      if (cursor.GetRecordCount() != kAppends) state.SkipWithError("records missing");
      cursor.CloseCursor(false);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}

void BM_SqliteInsertInTransaction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      TSqliteDatabase db;
      bench::CreateGoalSqlite(db, true);
      state.ResumeTiming();
      bench::InsertGoalRows(db, kAppends);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}

std::vector<std::int32_t> UpdateProbes(std::int32_t count) {
  std::vector<std::int32_t> probes(static_cast<std::size_t>(count));
  std::mt19937 random(11);
  std::uniform_int_distribution<std::int32_t> pick(1, kTableRows);
  for (std::int32_t& probe : probes) probe = pick(random);
  return probes;
}

// One table of kTableRows rows on each side, made once for the binary.
class Tables {
 public:
  static Tables& Get() {
    static Tables tables;
    return tables;
  }
  TBenchDatabase& Ours() { return ours_; }
  TDataCursor& Cursor() { return *cursor_; }
  TSqliteDatabase& Sqlite() { return sqlite_; }

 private:
  Tables() {
    // The record lock is taken by the read that begins the edit.
    ours_.Session().SetLockProtocol(kPessimisticLocking);
    bench::CreateGoalTable(ours_.Directory(), "Claim", true);
    cursor_ = std::make_unique<TDataCursor>(ours_.Directory());
    cursor_->SetTableName("Claim");
    cursor_->OpenCursor();
    bench::AppendGoalRows(ours_.Directory(), *cursor_, kTableRows);
    cursor_->SelectIndexNumber(0);
    bench::CreateGoalSqlite(sqlite_, true);
    bench::InsertGoalRows(sqlite_, kTableRows);
  }
  ~Tables() {
    try {
      cursor_->CloseCursor(false);
    } catch (...) {
    }
  }

  TBenchDatabase ours_;
  std::unique_ptr<TDataCursor> cursor_;
  TSqliteDatabase sqlite_;
};

// The updates of `probes` through the cursor; false after an error.
bool UpdateThroughCursor(benchmark::State& state, TDataCursor& cursor,
                         const std::vector<std::int32_t>& probes, std::int64_t& done) {
  std::vector<std::uint8_t> key(cursor.RecordSize(), 0);
  std::vector<std::uint8_t> record(cursor.RecordSize(), 0);
  for (const std::int32_t id : probes) try {
      cursor.SetFieldValue(bench::kGoalId, key.data(), false, false, &id);
      // The found record is the image the edit lock checks.
      if (!cursor.FindKey(false, key.data(), record.data(), 0, false, 0)) {
        state.SkipWithError("key not found");
        return false;
      }
      if (cursor.GetCurRecord(record.data(), true) != KORVEL_NONE) {
        state.SkipWithError("record not read");
        return false;
      }
      const std::int32_t amount = id + static_cast<std::int32_t>(done);
      cursor.SetFieldValue(bench::kGoalAmount, record.data(), false, false, &amount);
      cursor.ModifyRecord(record.data(), true, false, false);
      ++done;
    } catch (const std::exception& error) {
      state.SkipWithError(("update after " + std::to_string(done) + ": " + error.what()).c_str());
      return false;
    }
  return true;
}

void UpdateThroughSqlite(benchmark::State& state, TSqliteDatabase& db,
                         const std::vector<std::int32_t>& probes, std::int64_t& done) {
  sqlite3_stmt* update = db.Prepare("UPDATE t SET amount=? WHERE id=?");
  for (const std::int32_t id : probes) {
    sqlite3_bind_int(update, 1, id + static_cast<std::int32_t>(done));
    sqlite3_bind_int(update, 2, id);
    db.Check(sqlite3_step(update));
    sqlite3_reset(update);
    if (sqlite3_changes(db.Handle()) != 1) state.SkipWithError("row not found");
    ++done;
  }
  sqlite3_finalize(update);
}

void SetPerUpdate(benchmark::State& state, std::int64_t done) {
  state.SetItemsProcessed(done);
  // Seconds per update (printed with an SI prefix: u, n).
  state.counters["s_per_update"] = benchmark::Counter(
      static_cast<double>(done), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_UpdateByKey(benchmark::State& state) {
  Tables& tables = Tables::Get();
  const std::vector<std::int32_t> probes = UpdateProbes(kUpdates);
  std::int64_t done = 0;
  for (auto _ : state) {
    if (!UpdateThroughCursor(state, tables.Cursor(), probes, done)) break;
  }
  state.SetItemsProcessed(done);
}

void BM_SqliteUpdateByKey(benchmark::State& state) {
  Tables& tables = Tables::Get();
  const std::vector<std::int32_t> probes = UpdateProbes(kUpdates);
  std::int64_t done = 0;
  for (auto _ : state) UpdateThroughSqlite(state, tables.Sqlite(), probes, done);
  state.SetItemsProcessed(done);
}

void BM_UpdateByKeyInTransaction(benchmark::State& state) {
  Tables& tables = Tables::Get();
  TDataDirectory& directory = tables.Ours().Directory();
  const std::vector<std::int32_t> probes =
      UpdateProbes(std::min<std::int32_t>(static_cast<std::int32_t>(state.range(0)), kUpdates));
  std::int64_t done = 0;
  for (auto _ : state) {
    directory.StartTransaction(false);
    const bool ok = UpdateThroughCursor(state, tables.Cursor(), probes, done);
    directory.CommitTransaction(false, true, false);
    if (!ok) break;
  }
  SetPerUpdate(state, done);
}

void BM_SqliteUpdateByKeyInTransaction(benchmark::State& state) {
  Tables& tables = Tables::Get();
  const std::vector<std::int32_t> probes =
      UpdateProbes(std::min<std::int32_t>(static_cast<std::int32_t>(state.range(0)), kUpdates));
  std::int64_t done = 0;
  for (auto _ : state) {
    tables.Sqlite().Exec("BEGIN");
    UpdateThroughSqlite(state, tables.Sqlite(), probes, done);
    tables.Sqlite().Exec("COMMIT");
  }
  SetPerUpdate(state, done);
}

BENCHMARK(BM_AppendInTransaction)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);
BENCHMARK(BM_SqliteInsertInTransaction)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);
BENCHMARK(BM_UpdateByKey)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);
BENCHMARK(BM_SqliteUpdateByKey)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);
BENCHMARK(BM_UpdateByKeyInTransaction)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);
BENCHMARK(BM_SqliteUpdateByKeyInTransaction)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);

}  // namespace
}  // namespace korvel

KORVEL_BENCH_RATIO_MAIN({"BM_AppendInTransaction", "BM_SqliteInsertInTransaction"},
                        {"BM_UpdateByKey", "BM_SqliteUpdateByKey"},
                        {"BM_UpdateByKeyInTransaction", "BM_SqliteUpdateByKeyInTransaction"});
