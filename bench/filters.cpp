// Counting the records that pass a filter against SQLite's COUNT(*), on the
// 1,000,000-row table of goal_table.h, file databases on both sides, both
// fully cached (one pass over the records and indexes before the first
// measurement; every benchmark warms up untimed again). SQLite runs in
// exclusive locking mode: no file lock call per statement.
//
// Ours, per iteration: AddFilter from text on a cursor in primary-index
// order, ActivateFilter (which builds the filter's record bitmap and the
// visible set), FilteredCount read; the filter is dropped outside the
// timing. SQLite: a prepared "SELECT COUNT(*) FROM t WHERE <column> < ?"
// stepped once and reset. Both sides see the same rows.
//
// Amount has no index on either side: we scan every record with the
// evaluator, SQLite scans its table. Units has an index on both sides: our
// filter is rated 2 and answered from the index's key range, SQLite counts
// over its index. Each at 1% ("< 1") and 50% ("< 50") selectivity.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/bulk_append.h"
#include "bench/goal_table.h"
#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/core/data_cursor.h"
#include "cursor/filters/filter_state.h"
#include "cursor/keys/index_key_builder.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_session.h"
#include "storage/table/data_file.h"
#include "storage/table/data_table.h"

namespace korvel {
namespace {

const std::int32_t kRows = bench::Rows(1'000'000);

using bench::GoalAmountOf;
using bench::GoalUnitsOf;

// Both tables, built once for the binary; the scratch folders go with it.
class Tables {
 public:
  static Tables& Get() {
    static Tables tables;
    return tables;
  }

  TDataCursor& Cursor() { return *cursor_; }
  sqlite3* Sqlite() { return sqlite_.Handle(); }

 private:
  Tables() {
    bench::CreateGoalTable(ours_.Directory(), "Claim", true);
    Fill();
    cursor_ = std::make_unique<TDataCursor>(ours_.Directory());
    cursor_->SetTableName("Claim");
    cursor_->OpenCursor();
    cursor_->SelectIndexNumber(0);
    bench::CreateGoalSqlite(sqlite_, true);
    bench::InsertGoalRows(sqlite_, kRows);
    // No file lock call per statement, as our cursor between reads.
    sqlite_.Exec("PRAGMA locking_mode=EXCLUSIVE");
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
    bench::BulkAppend(writer, kRows, {0, 1}, [&](std::int32_t i, std::vector<std::uint8_t>& image) {
      bench::FillGoalImage(writer, image.data(), i);
    });
    writer.CloseCursor(false);
  }

  // Every record and every index page once on both sides.
  void Warm() {
    std::vector<std::uint8_t> out(cursor_->RecordSize());
    for (const std::uint8_t slot : {std::uint8_t{1}, std::uint8_t{0}}) {
      cursor_->SelectIndexNumber(slot);
      cursor_->SetToBegin();
      std::int32_t rows = 0;
      while (cursor_->GetNextRecord(out.data()) == KORVEL_NONE) ++rows;
      if (rows != kRows) throw std::runtime_error("warm scan");
    }
    for (const char* sql : {"SELECT COUNT(*) FROM t WHERE amount >= 0",
                            "SELECT COUNT(*) FROM t WHERE units >= 0"}) {
      sqlite3_stmt* count = sqlite_.Prepare(sql);
      if (sqlite3_step(count) != SQLITE_ROW) throw std::runtime_error("warm count");
      sqlite3_finalize(count);
    }
  }

  bench::TBenchDatabase ours_;
  std::unique_ptr<TDataCursor> cursor_;
  bench::TSqliteDatabase sqlite_;
};

// Records whose value is below `limit`: (limit) percent of the table.
std::int64_t Expected(std::int32_t limit, bool units) {
  std::int64_t count = 0;
  for (std::int32_t i = 1; i <= kRows; ++i) count += (units ? GoalUnitsOf(i) : GoalAmountOf(i)) < limit;
  return count;
}

void CountWithFilter(benchmark::State& state, const char* column) {
  Tables& tables = Tables::Get();
  TDataCursor& cursor = tables.Cursor();
  const auto limit = static_cast<std::int32_t>(state.range(0));
  const std::string text = std::string(column) + " < " + std::to_string(limit);
  const std::int64_t expected = Expected(limit, std::string(column) == "Units");
  std::int64_t count = 0;
  int level = 0;
  for (auto _ : state) {
    TFilter* filter =
        cursor.AddFilter(nullptr, text, false, false, true, false, nullptr, false, nullptr);
    cursor.ActivateFilter(filter);
    count = cursor.FilteredCount();
    level = filter->OptimizeLevel;
    state.PauseTiming();
    cursor.DropFilter(filter);
    state.ResumeTiming();
  }
  if (count != expected) state.SkipWithError("wrong count");
  state.counters["level"] = level;
  state.counters["count"] = static_cast<double>(count);
}

void CountWithSqlite(benchmark::State& state, const char* column) {
  Tables& tables = Tables::Get();
  const auto limit = static_cast<std::int32_t>(state.range(0));
  const std::string sql = std::string("SELECT COUNT(*) FROM t WHERE ") + column + " < ?";
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(tables.Sqlite(), sql.c_str(), -1, &select, nullptr);
  const std::int64_t expected = Expected(limit, std::string(column) == "units");
  std::int64_t count = 0;
  for (auto _ : state) {
    sqlite3_bind_int(select, 1, limit);
    if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("no row");
    count = sqlite3_column_int64(select, 0);
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  if (count != expected) state.SkipWithError("wrong count");
  state.counters["count"] = static_cast<double>(count);
}

void BM_FilterCountUnindexed(benchmark::State& state) { CountWithFilter(state, "Amount"); }
void BM_SqliteCountUnindexed(benchmark::State& state) { CountWithSqlite(state, "amount"); }
void BM_FilterCountIndexed(benchmark::State& state) { CountWithFilter(state, "Units"); }
void BM_SqliteCountIndexed(benchmark::State& state) { CountWithSqlite(state, "units"); }

#define KORVEL_PAIRED(name)                  \
  BENCHMARK(name)                            \
      ->Arg(1)                               \
      ->Arg(50)                              \
      ->Unit(benchmark::kMillisecond)        \
      ->MinWarmUpTime(bench::kWarmUpSeconds) \
      ->Repetitions(bench::kRepetitions)
KORVEL_PAIRED(BM_FilterCountUnindexed);
KORVEL_PAIRED(BM_SqliteCountUnindexed);
KORVEL_PAIRED(BM_FilterCountIndexed);
KORVEL_PAIRED(BM_SqliteCountIndexed);

}  // namespace
}  // namespace korvel

KORVEL_BENCH_RATIO_MAIN({"BM_FilterCountUnindexed", "BM_SqliteCountUnindexed"},
                        {"BM_FilterCountIndexed", "BM_SqliteCountIndexed"});
