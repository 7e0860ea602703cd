// Reading a table through a cursor against SQLite, on the 1,000,000-row
// table of goal_table.h (an integer key, two integers and an 80-character
// string), file databases on both sides, both fully cached: one pass over
// every record and one search per key warm each side before the first
// measurement, and every benchmark warms up untimed again. SQLite runs in
// exclusive locking mode: like our cursor between reads, it then checks
// no file lock per statement.
//
// FindKey: a random existing key per iteration. Ours: a cursor opened
// shared with the session defaults on the integer primary index, FindKey
// (exact, all fields) from a record image into a record buffer.
// SQLite: an INTEGER PRIMARY KEY table with the same rows, a prepared
// statement bound, stepped, its columns read, reset.
// - AndCopy: ours copies the whole record out; SQLite "SELECT * FROM t
//   WHERE id=?" with every column read.
// - ThreeFields: ours then reads Id, Amount and Note with GetFieldValue;
//   SQLite "SELECT id, amount, note FROM t WHERE id=?" with those read.
//
// Scan: the whole table in index order per iteration. Ours: SetToBegin,
// then GetNextRecord into a caller buffer until EOF. SQLite: a prepared
// statement stepped to the end.
// - ScanForward: every column read on both sides ("SELECT * FROM t").
// - ScanTwoFields: Id and Amount read per row on both sides ("SELECT id,
//   amount FROM t").

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/bulk_append.h"
#include "bench/goal_table.h"
#include "cursor/core/data_cursor.h"

namespace korvel {
namespace {

const std::int32_t kRows = bench::Rows(1'000'000);

// Both tables, built once for the binary; the scratch folders go with it.
class Tables {
 public:
  static Tables& Get() {
    static Tables tables;
    return tables;
  }

  TDataCursor& Cursor() { return *cursor_; }
  sqlite3* Sqlite() { return sqlite_.Handle(); }
  const std::vector<std::int32_t>& Probes() const { return probes_; }

 private:
  Tables() {
    bench::CreateGoalTable(ours_.Directory(), "Claim", false);
    Fill();
    cursor_ = std::make_unique<TDataCursor>(ours_.Directory());
    cursor_->SetTableName("Claim");
    cursor_->OpenCursor();
    cursor_->SelectIndexNumber(0);
    bench::CreateGoalSqlite(sqlite_, false);
    bench::InsertGoalRows(sqlite_, kRows);
    // Reads keep the file lock, as our cursor keeps its view between reads:
    // no lock call per statement.
    sqlite_.Exec("PRAGMA locking_mode=EXCLUSIVE");
    probes_.resize(static_cast<std::size_t>(kRows));
    std::iota(probes_.begin(), probes_.end(), 1);
    std::shuffle(probes_.begin(), probes_.end(), std::mt19937(7));
    Warm();
  }
  ~Tables() {
    try {
      cursor_->CloseCursor(false);
    } catch (...) {
    }
  }

  // Records and keys written as an append writes them.
  void Fill() {
    TDataCursor writer(ours_.Directory());
    writer.SetTableName("Claim");
    writer.OpenCursor();
    bench::BulkAppend(writer, kRows, {0}, [&](std::int32_t i, std::vector<std::uint8_t>& image) {
      bench::FillGoalImage(writer, image.data(), i);
    });
    writer.CloseCursor(false);
  }

  // Every record and every key once on both sides.
  void Warm() {
    std::vector<std::uint8_t> image(cursor_->RecordSize(), 0);
    std::vector<std::uint8_t> out(cursor_->RecordSize());
    cursor_->SetToBegin();
    std::int32_t rows = 0;
    while (cursor_->GetNextRecord(out.data()) == KORVEL_NONE) ++rows;
    if (rows != kRows) throw std::runtime_error("warm scan");
    for (const std::int32_t id : probes_) {
      cursor_->SetFieldValue(bench::kGoalId, image.data(), false, false, &id);
      if (!cursor_->FindKey(false, image.data(), out.data(), 0, false, 0))
        throw std::runtime_error("warm search");
    }
    sqlite3_stmt* select = sqlite_.Prepare("SELECT * FROM t WHERE id=?");
    for (const std::int32_t id : probes_) {
      sqlite3_bind_int(select, 1, id);
      if (sqlite3_step(select) != SQLITE_ROW) throw std::runtime_error("warm select");
      sqlite3_reset(select);
    }
    sqlite3_finalize(select);
  }

  bench::TBenchDatabase ours_;
  std::unique_ptr<TDataCursor> cursor_;
  bench::TSqliteDatabase sqlite_;
  std::vector<std::int32_t> probes_;
};

void BM_FindKeyAndCopy(benchmark::State& state) {
  Tables& tables = Tables::Get();
  TDataCursor& cursor = tables.Cursor();
  std::vector<std::uint8_t> image(cursor.RecordSize(), 0);
  std::vector<std::uint8_t> out(cursor.RecordSize());
  const auto& probes = tables.Probes();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::int32_t id = probes[i++ % probes.size()];
    cursor.SetFieldValue(bench::kGoalId, image.data(), false, false, &id);
    if (!cursor.FindKey(false, image.data(), out.data(), 0, false, 0))
      state.SkipWithError("key not found");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SqliteSelectById(benchmark::State& state) {
  Tables& tables = Tables::Get();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(tables.Sqlite(), "SELECT * FROM t WHERE id=?", -1, &select, nullptr);
  const auto& probes = tables.Probes();
  std::size_t i = 0;
  std::int64_t sum = 0;
  for (auto _ : state) {
    sqlite3_bind_int(select, 1, probes[i++ % probes.size()]);
    if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("row not found");
    sum += sqlite3_column_int(select, 0);
    sum += sqlite3_column_int(select, 1) + sqlite3_column_int(select, 2);
    benchmark::DoNotOptimize(sqlite3_column_text(select, 3));
    sqlite3_reset(select);
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(select);
  state.SetItemsProcessed(state.iterations());
}

void BM_FindKeyThreeFields(benchmark::State& state) {
  Tables& tables = Tables::Get();
  TDataCursor& cursor = tables.Cursor();
  std::vector<std::uint8_t> image(cursor.RecordSize(), 0);
  std::vector<std::uint8_t> out(cursor.RecordSize());
  const auto& probes = tables.Probes();
  std::size_t i = 0;
  std::int64_t sum = 0;
  char note[bench::kGoalNoteLength + 1];
  for (auto _ : state) {
    const std::int32_t id = probes[i++ % probes.size()];
    cursor.SetFieldValue(bench::kGoalId, image.data(), false, false, &id);
    if (!cursor.FindKey(false, image.data(), out.data(), 0, false, 0))
      state.SkipWithError("key not found");
    bool isNull = false;
    std::int32_t n = 0;
    std::int32_t amount = 0;
    cursor.GetFieldValue(bench::kGoalId, out.data(), isNull, &n);
    cursor.GetFieldValue(bench::kGoalAmount, out.data(), isNull, &amount);
    cursor.GetFieldValue(bench::kGoalNote, out.data(), isNull, note);
    sum += n + amount;
    benchmark::DoNotOptimize(note);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void BM_SqliteSelectThreeFields(benchmark::State& state) {
  Tables& tables = Tables::Get();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(tables.Sqlite(), "SELECT id, amount, note FROM t WHERE id=?", -1, &select,
                     nullptr);
  const auto& probes = tables.Probes();
  std::size_t i = 0;
  std::int64_t sum = 0;
  for (auto _ : state) {
    sqlite3_bind_int(select, 1, probes[i++ % probes.size()]);
    if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("row not found");
    sum += sqlite3_column_int(select, 0) + sqlite3_column_int(select, 1);
    benchmark::DoNotOptimize(sqlite3_column_text(select, 2));
    sqlite3_reset(select);
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(select);
  state.SetItemsProcessed(state.iterations());
}

void BM_ScanForward(benchmark::State& state) {
  Tables& tables = Tables::Get();
  TDataCursor& cursor = tables.Cursor();
  std::vector<std::uint8_t> out(cursor.RecordSize());
  std::int64_t rows = 0;
  for (auto _ : state) {
    cursor.SetToBegin();
    while (cursor.GetNextRecord(out.data()) == KORVEL_NONE) ++rows;
  }
  if (rows != static_cast<std::int64_t>(kRows) * state.iterations())
    state.SkipWithError("scan missed records");
  state.SetItemsProcessed(rows);
}

void BM_SqliteScan(benchmark::State& state) {
  Tables& tables = Tables::Get();
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(tables.Sqlite(), "SELECT * FROM t", -1, &scan, nullptr);
  std::int64_t rows = 0;
  std::int64_t sum = 0;
  for (auto _ : state) {
    while (sqlite3_step(scan) == SQLITE_ROW) {
      sum += sqlite3_column_int(scan, 0);
      sum += sqlite3_column_int(scan, 1) + sqlite3_column_int(scan, 2);
      benchmark::DoNotOptimize(sqlite3_column_text(scan, 3));
      ++rows;
    }
    sqlite3_reset(scan);
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(scan);
  state.SetItemsProcessed(rows);
}

void BM_ScanTwoFields(benchmark::State& state) {
  Tables& tables = Tables::Get();
  TDataCursor& cursor = tables.Cursor();
  std::vector<std::uint8_t> out(cursor.RecordSize());
  std::int64_t rows = 0;
  std::int64_t sum = 0;
  for (auto _ : state) {
    cursor.SetToBegin();
    while (cursor.GetNextRecord(out.data()) == KORVEL_NONE) {
      bool isNull = false;
      std::int32_t n = 0;
      std::int32_t amount = 0;
      cursor.GetFieldValue(bench::kGoalId, out.data(), isNull, &n);
      cursor.GetFieldValue(bench::kGoalAmount, out.data(), isNull, &amount);
      sum += n + amount;
      ++rows;
    }
  }
  if (rows != static_cast<std::int64_t>(kRows) * state.iterations())
    state.SkipWithError("scan missed records");
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(rows);
}

void BM_SqliteScanTwoFields(benchmark::State& state) {
  Tables& tables = Tables::Get();
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(tables.Sqlite(), "SELECT id, amount FROM t", -1, &scan, nullptr);
  std::int64_t rows = 0;
  std::int64_t sum = 0;
  for (auto _ : state) {
    while (sqlite3_step(scan) == SQLITE_ROW) {
      sum += sqlite3_column_int(scan, 0) + sqlite3_column_int(scan, 1);
      ++rows;
    }
    sqlite3_reset(scan);
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(scan);
  state.SetItemsProcessed(rows);
}

BENCHMARK(BM_FindKeyAndCopy)->Unit(benchmark::kNanosecond)->MinWarmUpTime(bench::kWarmUpSeconds);
BENCHMARK(BM_SqliteSelectById)->Unit(benchmark::kNanosecond)->MinWarmUpTime(bench::kWarmUpSeconds);
BENCHMARK(BM_FindKeyThreeFields)
    ->Unit(benchmark::kNanosecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds);
BENCHMARK(BM_SqliteSelectThreeFields)
    ->Unit(benchmark::kNanosecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds);
BENCHMARK(BM_ScanForward)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);
BENCHMARK(BM_SqliteScan)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);
BENCHMARK(BM_ScanTwoFields)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);
BENCHMARK(BM_SqliteScanTwoFields)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);

}  // namespace
}  // namespace korvel

KORVEL_BENCH_RATIO_MAIN({"BM_FindKeyAndCopy", "BM_SqliteSelectById"},
                        {"BM_FindKeyThreeFields", "BM_SqliteSelectThreeFields"},
                        {"BM_ScanForward", "BM_SqliteScan"},
                        {"BM_ScanTwoFields", "BM_SqliteScanTwoFields"});
