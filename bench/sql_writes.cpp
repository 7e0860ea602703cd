// Prepared data-change statements run many times in one transaction,
// through the statement handle, against SQLite's prepared statements in one
// binary. File databases on both sides, warmed (every benchmark warms up
// untimed); SQLite in exclusive locking mode with synchronous=OFF, ours
// committing without a forced flush: the same durability. Three pairs:
//
//  - PreparedInsert: 100,000 rows of the goal table inserted with one
//    prepared "INSERT INTO Claim VALUES (?, ?, ?, ?)" executed per row
//    with four bound values, between the start and the commit of one
//    transaction, into a table emptied outside the timing; SQLite, "INSERT
//    INTO t VALUES(?,?,?,?)" between BEGIN and COMMIT.
//  - PreparedUpdateByKey: 10,000 executions of one prepared "UPDATE Claim
//    SET Amount = ? WHERE Id = ?" with a random existing key each, in one
//    transaction, on a 100,000-row table; SQLite the same.
//  - DeleteTenPercent: "DELETE FROM Claim WHERE Amount < 10" (10% of a
//    100,000-row table, no index on Amount) in the statement's own
//    transaction; the deleted rows are put back outside the timing.
//
// Both sides count the rows each statement changed and check them.
// KORVEL_BENCH_ROWS caps the row counts for a quick run.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/bulk_append.h"
#include "bench/goal_table.h"
#include "bench/sql_goal_tables.h"
#include "cursor/core/data_cursor.h"
#include "foundation/native_value.h"
#include "sql/query_statement.h"
#include "storage/session/data_session.h"

namespace korvel {
namespace {

const std::int32_t kInsertRows = bench::Rows(100'000);
const std::int32_t kTableRows = bench::Rows(100'000);
const std::int32_t kUpdates = std::min<std::int32_t>(kTableRows, 10'000);

TStatementParam IntegerParam(const std::int32_t& value) {
  TStatementParam param;
  param.DataType = dtInteger;
  param.Value = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&value), 4);
  return param;
}

TStatementParam TextParam(const std::string& value) {
  TStatementParam param;
  param.DataType = dtString;
  param.Value = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.c_str()),
                                              value.size() + 1);
  return param;
}

// The goal table on both sides, without the Units index.
class GoalTables : public bench::TSqlGoalTables {
 public:
  explicit GoalTables(std::int32_t rows) : TSqlGoalTables(rows, false) {}
};

GoalTables& InsertTables() {
  static GoalTables tables(0);
  return tables;
}
GoalTables& UpdateTables() {
  static GoalTables tables(kTableRows);
  return tables;
}
GoalTables& DeleteTables() {
  static GoalTables tables(kTableRows);
  return tables;
}

// Rows `first`..`last` of the goal table through one prepared INSERT in one
// transaction; the rows it inserted.
std::int64_t InsertOurs(TDataDirectory& directory, TQueryStatement& insert, std::int32_t first,
                        std::int32_t last, bool onlyDeleted) {
  std::int64_t inserted = 0;
  directory.StartTransaction(false);
  for (std::int32_t i = first; i <= last; ++i) {
    const std::int32_t amount = bench::GoalAmountOf(i);
    if (onlyDeleted && amount >= 10) continue;
    const std::int32_t units = bench::GoalUnitsOf(i);
    const std::string note = bench::GoalNoteOf(i);
    const TStatementParam params[] = {IntegerParam(i), IntegerParam(amount), IntegerParam(units),
                                      TextParam(note)};
    insert.ExecuteStatement(params, false);
    inserted += insert.RowsAffected();
  }
  directory.CommitTransaction(false, true, false);
  return inserted;
}

std::int64_t InsertSqlite(bench::TSqliteDatabase& db, sqlite3_stmt* insert, std::int32_t first,
                          std::int32_t last, bool onlyDeleted) {
  std::int64_t inserted = 0;
  db.Exec("BEGIN");
  for (std::int32_t i = first; i <= last; ++i) {
    const std::int32_t amount = bench::GoalAmountOf(i);
    if (onlyDeleted && amount >= 10) continue;
    const std::string note = bench::GoalNoteOf(i);
    sqlite3_bind_int(insert, 1, i);
    sqlite3_bind_int(insert, 2, amount);
    sqlite3_bind_int(insert, 3, bench::GoalUnitsOf(i));
    sqlite3_bind_text(insert, 4, note.c_str(), static_cast<int>(note.size()), SQLITE_TRANSIENT);
    db.Check(sqlite3_step(insert));
    sqlite3_reset(insert);
    inserted += sqlite3_changes(db.Handle());
  }
  db.Exec("COMMIT");
  return inserted;
}

void BM_PreparedInsert(benchmark::State& state) {
  GoalTables& tables = InsertTables();
  TQueryStatement insert(tables.Directory());
  insert.PrepareStatement("INSERT INTO Claim VALUES (?, ?, ?, ?)");
  TQueryStatement empty(tables.Directory());
  empty.PrepareStatement("EMPTY TABLE Claim");
  for (auto _ : state) {
    state.PauseTiming();
    empty.ExecuteStatement({}, false);
    state.ResumeTiming();
    if (InsertOurs(tables.Directory(), insert, 1, kInsertRows, false) != kInsertRows)
      state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}
void BM_SqlitePreparedInsert(benchmark::State& state) {
  GoalTables& tables = InsertTables();
  sqlite3_stmt* insert = tables.Sqlite().Prepare("INSERT INTO t VALUES(?,?,?,?)");
  for (auto _ : state) {
    state.PauseTiming();
    tables.Sqlite().Exec("DELETE FROM t");
    state.ResumeTiming();
    if (InsertSqlite(tables.Sqlite(), insert, 1, kInsertRows, false) != kInsertRows)
      state.SkipWithError("wrong row count");
  }
  sqlite3_finalize(insert);
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}

// The same random keys on both sides.
std::vector<std::int32_t> UpdateKeys() {
  std::mt19937 random(20261215);
  std::uniform_int_distribution<std::int32_t> key(1, kTableRows);
  std::vector<std::int32_t> keys(static_cast<std::size_t>(kUpdates));
  for (std::int32_t& k : keys) k = key(random);
  return keys;
}

void BM_PreparedUpdateByKey(benchmark::State& state) {
  GoalTables& tables = UpdateTables();
  const std::vector<std::int32_t> keys = UpdateKeys();
  TQueryStatement update(tables.Directory());
  update.PrepareStatement("UPDATE Claim SET Amount = ? WHERE Id = ?");
  std::int32_t amount = 0;
  for (auto _ : state) {
    std::int64_t changed = 0;
    tables.Directory().StartTransaction(false);
    for (const std::int32_t key : keys) {
      amount = (amount + 1) % 100;
      const TStatementParam params[] = {IntegerParam(amount), IntegerParam(key)};
      update.ExecuteStatement(params, false);
      changed += update.RowsAffected();
    }
    tables.Directory().CommitTransaction(false, true, false);
    if (changed != kUpdates) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
}
void BM_SqlitePreparedUpdateByKey(benchmark::State& state) {
  GoalTables& tables = UpdateTables();
  const std::vector<std::int32_t> keys = UpdateKeys();
  sqlite3_stmt* update = tables.Sqlite().Prepare("UPDATE t SET amount = ? WHERE id = ?");
  std::int32_t amount = 0;
  for (auto _ : state) {
    std::int64_t changed = 0;
    tables.Sqlite().Exec("BEGIN");
    for (const std::int32_t key : keys) {
      amount = (amount + 1) % 100;
      sqlite3_bind_int(update, 1, amount);
      sqlite3_bind_int(update, 2, key);
      tables.Sqlite().Check(sqlite3_step(update));
      sqlite3_reset(update);
      changed += sqlite3_changes(tables.Sqlite().Handle());
    }
    tables.Sqlite().Exec("COMMIT");
    if (changed != kUpdates) state.SkipWithError("wrong row count");
  }
  sqlite3_finalize(update);
  state.SetItemsProcessed(state.iterations() * kUpdates);
}

std::int64_t DeletedRows() {
  std::int64_t rows = 0;
  for (std::int32_t i = 1; i <= kTableRows; ++i) rows += bench::GoalAmountOf(i) < 10 ? 1 : 0;
  return rows;
}

void BM_DeleteTenPercent(benchmark::State& state) {
  GoalTables& tables = DeleteTables();
  const std::int64_t expected = DeletedRows();
  TQueryStatement remove(tables.Directory());
  remove.PrepareStatement("DELETE FROM Claim WHERE Amount < 10");
  TQueryStatement insert(tables.Directory());
  insert.PrepareStatement("INSERT INTO Claim VALUES (?, ?, ?, ?)");
  for (auto _ : state) {
    remove.ExecuteStatement({}, false);
    if (remove.RowsAffected() != expected) state.SkipWithError("wrong row count");
    state.PauseTiming();
    if (InsertOurs(tables.Directory(), insert, 1, kTableRows, true) != expected)
      state.SkipWithError("rows not put back");
    state.ResumeTiming();
  }
}
void BM_SqliteDeleteTenPercent(benchmark::State& state) {
  GoalTables& tables = DeleteTables();
  const std::int64_t expected = DeletedRows();
  sqlite3_stmt* remove = tables.Sqlite().Prepare("DELETE FROM t WHERE amount < 10");
  sqlite3_stmt* insert = tables.Sqlite().Prepare("INSERT INTO t VALUES(?,?,?,?)");
  for (auto _ : state) {
    tables.Sqlite().Check(sqlite3_step(remove));
    sqlite3_reset(remove);
    if (sqlite3_changes(tables.Sqlite().Handle()) != expected) state.SkipWithError("wrong row count");
    state.PauseTiming();
    if (InsertSqlite(tables.Sqlite(), insert, 1, kTableRows, true) != expected)
      state.SkipWithError("rows not put back");
    state.ResumeTiming();
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(remove);
}

#define KORVEL_PAIRED(name)                  \
  BENCHMARK(name)                            \
      ->Unit(benchmark::kMillisecond)        \
      ->MinWarmUpTime(bench::kWarmUpSeconds) \
      ->Repetitions(bench::kRepetitions)
KORVEL_PAIRED(BM_PreparedInsert);
KORVEL_PAIRED(BM_SqlitePreparedInsert);
KORVEL_PAIRED(BM_PreparedUpdateByKey);
KORVEL_PAIRED(BM_SqlitePreparedUpdateByKey);
KORVEL_PAIRED(BM_DeleteTenPercent);
KORVEL_PAIRED(BM_SqliteDeleteTenPercent);

}  // namespace
}  // namespace korvel

KORVEL_BENCH_RATIO_MAIN({"BM_PreparedInsert", "BM_SqlitePreparedInsert"},
                        {"BM_PreparedUpdateByKey", "BM_SqlitePreparedUpdateByKey"},
                        {"BM_DeleteTenPercent", "BM_SqliteDeleteTenPercent"});
