// SELECT through the statement handle against SQLite's prepared statements,
// on the table of goal_table.h (file databases on both sides, fully cached:
// one pass over records and indexes before the first measurement, and every
// benchmark warms up untimed again; SQLite in exclusive locking mode, no
// file lock call per statement). Four pairs:
//
//  - SelectByKey (100,000 rows): ours, a live "SELECT * FROM Claim WHERE
//    Id = ?" prepared once and executed per iteration with the next key,
//    the row read through the result cursor; SQLite, "SELECT * FROM t
//    WHERE id = ?" stepped once, its four columns read, reset.
//  - SelectByKeyCanned (100,000 rows): ours, the same statement asked for
//    a canned result: each execution empties the statement's result table
//    (in the private directory, never flushed) and writes the one row into
//    it, read through the result cursor; SQLite, the same step as above.
//  - CountUnindexed (1,000,000 rows, 1% of them match "Amount < 1", no
//    index on Amount on either side): ours, a live "SELECT * FROM Claim
//    WHERE Amount < ?" executed, its row count read (the live result's
//    count is the table scan of its filter); SQLite, "SELECT COUNT(*) FROM t
//    WHERE amount < ?".
//  - CountIndexed (1,000,000 rows, 1% of them match "Units = 0", a
//    non-unique index on Units on both sides): ours, a live "SELECT * FROM
//    Claim WHERE Units = ?" executed, its row count read (the condition is
//    a key range of the index: a count of its keys); SQLite, "SELECT
//    COUNT(*) FROM t WHERE units = ?" (a count over its index).
//  - OrderByUnindexed (100,000 rows): ours, a canned "SELECT Id, Amount
//    FROM Claim ORDER BY Amount" (the rows go through a result table in the
//    private directory, ordered by its temporary index) read to the end;
//    SQLite, the same statement stepped to the end (its sorter in memory).
//    Neither side flushes to disk.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/bulk_append.h"
#include "bench/goal_table.h"
#include "cursor/core/data_cursor.h"
#include "foundation/native_value.h"
#include "sql/query_statement.h"
#include "storage/session/data_session.h"

namespace korvel {
namespace {

const std::int32_t kKeyRows = bench::Rows(100'000);
const std::int32_t kCountRows = bench::Rows(1'000'000);
const std::int32_t kOrderRows = bench::Rows(100'000);

// One table of `rows` rows on both sides.
class Tables {
 public:
  explicit Tables(std::int32_t rows, bool secondaryIndex = false) : rows_(rows) {
    ours_.Session().SetPrivateDir(ours_.Path());
    bench::CreateGoalTable(ours_.Directory(), "Claim", secondaryIndex);
    TDataCursor writer(ours_.Directory());
    writer.SetTableName("Claim");
    writer.OpenCursor();
    const std::vector<std::uint8_t> slots =
        secondaryIndex ? std::vector<std::uint8_t>{0, 1} : std::vector<std::uint8_t>{0};
    bench::BulkAppend(writer, rows, slots, [&](std::int32_t i, std::vector<std::uint8_t>& image) {
      bench::FillGoalImage(writer, image.data(), i);
    });
    writer.CloseCursor(false);
    bench::CreateGoalSqlite(sqlite_, secondaryIndex);
    bench::InsertGoalRows(sqlite_, rows);
    sqlite_.Exec("PRAGMA locking_mode=EXCLUSIVE");
    Warm();
  }

  TDataDirectory& Directory() { return ours_.Directory(); }
  sqlite3* Sqlite() { return sqlite_.Handle(); }
  std::int32_t Rows() const { return rows_; }

 private:
  void Warm() {
    TDataCursor cursor(ours_.Directory());
    cursor.SetTableName("Claim");
    cursor.OpenCursor();
    std::vector<std::uint8_t> out(cursor.RecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(out.data()) == KORVEL_NONE) {
    }
    cursor.CloseCursor(false);
    sqlite3_stmt* count = sqlite_.Prepare("SELECT COUNT(*) FROM t WHERE amount >= 0");
    if (sqlite3_step(count) != SQLITE_ROW) throw std::runtime_error("warm count");
    sqlite3_finalize(count);
  }

  std::int32_t rows_;
  bench::TBenchDatabase ours_;
  bench::TSqliteDatabase sqlite_;
};

Tables& KeyTables() {
  static Tables tables(kKeyRows);
  return tables;
}
Tables& CountTables() {
  static Tables tables(kCountRows);
  return tables;
}
Tables& IndexedCountTables() {
  static Tables tables(kCountRows, true);
  return tables;
}
Tables& OrderTables() {
  static Tables tables(kOrderRows);
  return tables;
}

TStatementParam IntegerParam(const std::int32_t& value) {
  TStatementParam param;
  param.DataType = dtInteger;
  param.Value = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&value), 4);
  return param;
}

// The point SELECT prepared once, live or canned, executed per iteration
// with the next key and its row read through the result cursor.
void RunSelectByKey(benchmark::State& state, bool live) {
  Tables& tables = KeyTables();
  TQueryStatement statement(tables.Directory());
  statement.SetRequestLive(live);
  statement.PrepareStatement("SELECT * FROM Claim WHERE Id = ?");
  std::int32_t key = 0;
  std::int32_t read = 0;
  std::vector<std::uint8_t> record;
  for (auto _ : state) {
    key = key % tables.Rows() + 1;
    const TStatementParam param = IntegerParam(key);
    statement.ExecuteStatement(std::span<const TStatementParam>(&param, 1), false);
    TDataCursor& cursor = *statement.ResultCursor();
    record.resize(cursor.RecordSize());
    if (cursor.GetNextRecord(record.data()) != KORVEL_NONE) state.SkipWithError("no row");
    bool isNull = false;
    cursor.GetFieldValue(1, record.data(), isNull, &read);
    benchmark::DoNotOptimize(read);
  }
  if (statement.ResultIsLive() != live) state.SkipWithError("not the result asked for");
}

void BM_SelectByKey(benchmark::State& state) { RunSelectByKey(state, true); }

void BM_SelectByKeyCanned(benchmark::State& state) { RunSelectByKey(state, false); }

void BM_SqliteSelectByKey(benchmark::State& state) {
  Tables& tables = KeyTables();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(tables.Sqlite(), "SELECT * FROM t WHERE id = ?", -1, &select, nullptr);
  std::int32_t key = 0;
  for (auto _ : state) {
    key = key % tables.Rows() + 1;
    sqlite3_bind_int(select, 1, key);
    if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("no row");
    benchmark::DoNotOptimize(sqlite3_column_int(select, 0));
    benchmark::DoNotOptimize(sqlite3_column_int(select, 1));
    benchmark::DoNotOptimize(sqlite3_column_int(select, 2));
    benchmark::DoNotOptimize(sqlite3_column_text(select, 3));
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
}

std::int64_t ExpectedBelow(std::int32_t rows, std::int32_t limit) {
  std::int64_t count = 0;
  for (std::int32_t i = 1; i <= rows; ++i) count += bench::GoalAmountOf(i) < limit;
  return count;
}

void BM_SelectCountUnindexed(benchmark::State& state) {
  Tables& tables = CountTables();
  TQueryStatement statement(tables.Directory());
  statement.SetRequestLive(true);
  statement.PrepareStatement("SELECT * FROM Claim WHERE Amount < ?");
  const std::int32_t limit = 1;
  std::int64_t count = 0;
  for (auto _ : state) {
    const TStatementParam param = IntegerParam(limit);
    statement.ExecuteStatement(std::span<const TStatementParam>(&param, 1), false);
    count = statement.RowsAffected();
  }
  if (count != ExpectedBelow(tables.Rows(), limit)) state.SkipWithError("wrong count");
  state.counters["count"] = static_cast<double>(count);
}

void BM_SqliteCountUnindexed(benchmark::State& state) {
  Tables& tables = CountTables();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(tables.Sqlite(), "SELECT COUNT(*) FROM t WHERE amount < ?", -1, &select,
                     nullptr);
  std::int64_t count = 0;
  for (auto _ : state) {
    sqlite3_bind_int(select, 1, 1);
    if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("no row");
    count = sqlite3_column_int64(select, 0);
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  if (count != ExpectedBelow(tables.Rows(), 1)) state.SkipWithError("wrong count");
  state.counters["count"] = static_cast<double>(count);
}

std::int64_t ExpectedUnits(std::int32_t rows, std::int32_t units) {
  std::int64_t count = 0;
  for (std::int32_t i = 1; i <= rows; ++i) count += bench::GoalUnitsOf(i) == units;
  return count;
}

void BM_SelectCountIndexed(benchmark::State& state) {
  Tables& tables = IndexedCountTables();
  TQueryStatement statement(tables.Directory());
  statement.SetRequestLive(true);
  statement.PrepareStatement("SELECT * FROM Claim WHERE Units = ?");
  const std::int32_t units = 0;
  std::int64_t count = 0;
  for (auto _ : state) {
    const TStatementParam param = IntegerParam(units);
    statement.ExecuteStatement(std::span<const TStatementParam>(&param, 1), false);
    count = statement.RowsAffected();
  }
  if (count != ExpectedUnits(tables.Rows(), units)) state.SkipWithError("wrong count");
  if (!statement.ResultIsLive()) state.SkipWithError("not live");
  state.counters["count"] = static_cast<double>(count);
}

void BM_SqliteCountIndexed(benchmark::State& state) {
  Tables& tables = IndexedCountTables();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(tables.Sqlite(), "SELECT COUNT(*) FROM t WHERE units = ?", -1, &select,
                     nullptr);
  std::int64_t count = 0;
  for (auto _ : state) {
    sqlite3_bind_int(select, 1, 0);
    if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("no row");
    count = sqlite3_column_int64(select, 0);
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  if (count != ExpectedUnits(tables.Rows(), 0)) state.SkipWithError("wrong count");
  state.counters["count"] = static_cast<double>(count);
}

void BM_SelectOrderByUnindexed(benchmark::State& state) {
  Tables& tables = OrderTables();
  TQueryStatement statement(tables.Directory());
  statement.PrepareStatement("SELECT Id, Amount FROM Claim ORDER BY Amount");
  std::int64_t rows = 0;
  std::vector<std::uint8_t> record;
  for (auto _ : state) {
    statement.ExecuteStatement({}, false);
    TDataCursor& cursor = *statement.ResultCursor();
    record.resize(cursor.RecordSize());
    rows = 0;
    std::int32_t amount = 0;
    bool isNull = false;
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
      cursor.GetFieldValue(2, record.data(), isNull, &amount);
      benchmark::DoNotOptimize(amount);
      ++rows;
    }
  }
  if (rows != tables.Rows()) state.SkipWithError("wrong row count");
}

void BM_SqliteOrderByUnindexed(benchmark::State& state) {
  Tables& tables = OrderTables();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(tables.Sqlite(), "SELECT id, amount FROM t ORDER BY amount", -1, &select,
                     nullptr);
  std::int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int(select, 1));
      ++rows;
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  if (rows != tables.Rows()) state.SkipWithError("wrong row count");
}

#define KORVEL_PAIRED(name, unit)            \
  BENCHMARK(name)                            \
      ->Unit(unit)                           \
      ->MinWarmUpTime(bench::kWarmUpSeconds) \
      ->Repetitions(bench::kRepetitions)
KORVEL_PAIRED(BM_SelectByKey, benchmark::kMicrosecond);
KORVEL_PAIRED(BM_SqliteSelectByKey, benchmark::kMicrosecond);
KORVEL_PAIRED(BM_SelectByKeyCanned, benchmark::kMicrosecond);
KORVEL_PAIRED(BM_SelectCountUnindexed, benchmark::kMillisecond);
KORVEL_PAIRED(BM_SqliteCountUnindexed, benchmark::kMillisecond);
KORVEL_PAIRED(BM_SelectCountIndexed, benchmark::kMicrosecond);
KORVEL_PAIRED(BM_SqliteCountIndexed, benchmark::kMicrosecond);
KORVEL_PAIRED(BM_SelectOrderByUnindexed, benchmark::kMillisecond);
KORVEL_PAIRED(BM_SqliteOrderByUnindexed, benchmark::kMillisecond);

}  // namespace
}  // namespace korvel

KORVEL_BENCH_RATIO_MAIN({"BM_SelectByKey", "BM_SqliteSelectByKey"},
                        {"BM_SelectByKeyCanned", "BM_SqliteSelectByKey"},
                        {"BM_SelectCountUnindexed", "BM_SqliteCountUnindexed"},
                        {"BM_SelectCountIndexed", "BM_SqliteCountIndexed"},
                        {"BM_SelectOrderByUnindexed", "BM_SqliteOrderByUnindexed"});
