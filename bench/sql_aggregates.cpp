// Grouping, counting, DISTINCT and data-change statements through the
// statement handle against SQLite's prepared statements, in one binary. File
// databases on both sides, warmed (one pass over the table before the first
// measurement, and every benchmark warms up untimed); SQLite in exclusive
// locking mode with synchronous=OFF, ours committing without a forced
// flush: the same durability. Five pairs:
//
//  - GroupBy (1,000,000 rows of Grp(Id, G, V), G = Id mod 1000): ours, a
//    canned "SELECT G, COUNT(*), SUM(V) FROM Grp GROUP BY G" read to the
//    end; SQLite, the same statement stepped to the end.
//  - CountRange (the goal table of 1,000,000 rows, its index on Units,
//    10% of the rows with Units < 10): ours, "SELECT COUNT(*) FROM Claim
//    WHERE Units < 10" and its one row read; SQLite, the same.
//  - Distinct (the goal table): ours, a canned "SELECT DISTINCT Amount FROM
//    Claim" read to the end (100 rows); SQLite, the same.
//  - InsertSelect (1,000,000 rows): ours, "INSERT INTO Copy SELECT * FROM
//    Claim" into an empty table of the same layout; SQLite, "INSERT INTO
//    copy SELECT * FROM t". Emptying the target between iterations is not
//    timed on either side.
//  - UpdateByKey (200,000 rows): ours, "UPDATE Claim SET Amount = Amount +
//    1 WHERE Id <= 100000" (100,000 rows found through the primary key, in
//    the statement's own transaction); SQLite, the same statement.
//
// KORVEL_BENCH_ROWS caps the row counts for a quick run.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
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

const std::int32_t kGroupRows = bench::Rows(1'000'000);
const std::int32_t kCountRows = bench::Rows(1'000'000);
const std::int32_t kInsertRows = bench::Rows(1'000'000);
const std::int32_t kUpdateRows = bench::Rows(200'000);
constexpr std::int32_t kGroups = 1000;

// The goal table on both sides, with the Units index.
class GoalTables : public bench::TSqlGoalTables {
 public:
  explicit GoalTables(std::int32_t rows) : TSqlGoalTables(rows, true) {}
};

// Grp(Id, G, V) of `rows` rows on both sides.
class GroupTables {
 public:
  explicit GroupTables(std::int32_t rows) {
    ours_.Session().SetPrivateDir(ours_.Path());
    bench::RunOursOnce(ours_.Directory(), "CREATE TABLE Grp (Id INTEGER, G INTEGER, V INTEGER, PRIMARY KEY (Id))");
    TDataCursor writer(ours_.Directory());
    writer.SetTableName("Grp");
    writer.OpenCursor();
    bench::BulkAppend(writer, rows, {0}, [&](std::int32_t i, std::vector<std::uint8_t>& image) {
      writer.ClearRecordBuffer(image.data());
      const std::int32_t g = i % kGroups;
      const std::int32_t v = i % 97;
      writer.SetFieldValue(1, image.data(), false, false, &i);
      writer.SetFieldValue(2, image.data(), false, false, &g);
      writer.SetFieldValue(3, image.data(), false, false, &v);
    });
    writer.CloseCursor(false);
    sqlite_.Exec("PRAGMA page_size=4096");
    sqlite_.Exec("PRAGMA cache_size=-1048576");
    sqlite_.Exec("PRAGMA synchronous=OFF");
    sqlite_.Exec("CREATE TABLE grp(id INTEGER PRIMARY KEY, g INTEGER, v INTEGER)");
    sqlite3_stmt* insert = sqlite_.Prepare("INSERT INTO grp VALUES(?,?,?)");
    sqlite_.Exec("BEGIN");
    for (std::int32_t i = 1; i <= rows; ++i) {
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_int(insert, 2, i % kGroups);
      sqlite3_bind_int(insert, 3, i % 97);
      sqlite_.Check(sqlite3_step(insert));
      sqlite3_reset(insert);
    }
    sqlite_.Exec("COMMIT");
    sqlite3_finalize(insert);
    sqlite_.Exec("PRAGMA locking_mode=EXCLUSIVE");
    bench::RunOursOnce(ours_.Directory(), "SELECT COUNT(*) FROM Grp WHERE V >= 0");
    sqlite_.Exec("SELECT COUNT(*) FROM grp WHERE v >= 0");
  }

  TDataDirectory& Directory() { return ours_.Directory(); }
  bench::TSqliteDatabase& Sqlite() { return sqlite_; }

 private:
  bench::TBenchDatabase ours_;
  bench::TSqliteDatabase sqlite_;
};

GroupTables& Groups() {
  static GroupTables tables(kGroupRows);
  return tables;
}
GoalTables& Counts() {
  static GoalTables tables(kCountRows);
  return tables;
}
GoalTables& Inserts() {
  static GoalTables tables(kInsertRows);
  return tables;
}
GoalTables& Updates() {
  static GoalTables tables(kUpdateRows);
  return tables;
}

// Ours: executes the prepared statement and reads its result to the end.
std::int64_t ReadAll(TQueryStatement& statement) {
  statement.ExecuteStatement({}, false);
  TDataCursor& cursor = *statement.ResultCursor();
  std::vector<std::uint8_t> record(cursor.RecordSize());
  std::int64_t rows = 0;
  std::int32_t first = 0;
  bool isNull = false;
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
    cursor.GetFieldValue(1, record.data(), isNull, &first);
    benchmark::DoNotOptimize(first);
    ++rows;
  }
  return rows;
}

// SQLite: steps the statement to the end.
std::int64_t StepAll(sqlite3_stmt* statement) {
  std::int64_t rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_int64(statement, 0));
    ++rows;
  }
  sqlite3_reset(statement);
  return rows;
}

template <class Tables>
void OursReading(benchmark::State& state, Tables& tables, const char* sql, std::int64_t expected) {
  TQueryStatement statement(tables.Directory());
  statement.PrepareStatement(sql);
  std::int64_t rows = 0;
  for (auto _ : state) rows = ReadAll(statement);
  if (rows != expected) state.SkipWithError("wrong row count");
}

template <class Tables>
void SqliteReading(benchmark::State& state, Tables& tables, const char* sql, std::int64_t expected) {
  sqlite3_stmt* statement = tables.Sqlite().Prepare(sql);
  std::int64_t rows = 0;
  for (auto _ : state) rows = StepAll(statement);
  sqlite3_finalize(statement);
  if (rows != expected) state.SkipWithError("wrong row count");
}

// G = Id mod 1000 over Id 1..rows.
std::int64_t GroupCount() { return std::min<std::int64_t>(kGroupRows, kGroups); }

void BM_GroupBy(benchmark::State& state) {
  OursReading(state, Groups(), "SELECT G, COUNT(*), SUM(V) FROM Grp GROUP BY G", GroupCount());
}
void BM_SqliteGroupBy(benchmark::State& state) {
  SqliteReading(state, Groups(), "SELECT g, COUNT(*), SUM(v) FROM grp GROUP BY g", GroupCount());
}

void BM_CountRange(benchmark::State& state) {
  OursReading(state, Counts(), "SELECT COUNT(*) FROM Claim WHERE Units < 10", 1);
}
void BM_SqliteCountRange(benchmark::State& state) {
  SqliteReading(state, Counts(), "SELECT COUNT(*) FROM t WHERE units < 10", 1);
}

std::int64_t DistinctAmounts() { return std::min<std::int64_t>(kCountRows, 100); }

void BM_Distinct(benchmark::State& state) {
  OursReading(state, Counts(), "SELECT DISTINCT Amount FROM Claim", DistinctAmounts());
}
void BM_SqliteDistinct(benchmark::State& state) {
  SqliteReading(state, Counts(), "SELECT DISTINCT amount FROM t", DistinctAmounts());
}

void BM_InsertSelect(benchmark::State& state) {
  GoalTables& tables = Inserts();
  bench::CreateGoalTable(tables.Directory(), "Copy", false);
  TQueryStatement insert(tables.Directory());
  insert.PrepareStatement("INSERT INTO Copy SELECT * FROM Claim");
  TQueryStatement empty(tables.Directory());
  empty.PrepareStatement("EMPTY TABLE Copy");
  for (auto _ : state) {
    state.PauseTiming();
    empty.ExecuteStatement({}, false);
    state.ResumeTiming();
    insert.ExecuteStatement({}, false);
    if (insert.RowsAffected() != tables.Rows()) state.SkipWithError("wrong row count");
  }
}
void BM_SqliteInsertSelect(benchmark::State& state) {
  GoalTables& tables = Inserts();
  tables.Sqlite().Exec("CREATE TABLE IF NOT EXISTS copy(id INTEGER PRIMARY KEY, amount INTEGER, units INTEGER, note TEXT)");
  sqlite3_stmt* insert = tables.Sqlite().Prepare("INSERT INTO copy SELECT * FROM t");
  for (auto _ : state) {
    state.PauseTiming();
    tables.Sqlite().Exec("DELETE FROM copy");
    state.ResumeTiming();
    tables.Sqlite().Check(sqlite3_step(insert));
    sqlite3_reset(insert);
    if (sqlite3_changes(tables.Sqlite().Handle()) != tables.Rows()) state.SkipWithError("wrong row count");
  }
  sqlite3_finalize(insert);
}

std::int32_t UpdatedRows() { return std::min(kUpdateRows, 100'000); }

void BM_UpdateByKey(benchmark::State& state) {
  GoalTables& tables = Updates();
  TQueryStatement update(tables.Directory());
  update.PrepareStatement("UPDATE Claim SET Amount = Amount + 1 WHERE Id <= " + std::to_string(UpdatedRows()));
  for (auto _ : state) {
    update.ExecuteStatement({}, false);
    if (update.RowsAffected() != UpdatedRows()) state.SkipWithError("wrong row count");
  }
}
void BM_SqliteUpdateByKey(benchmark::State& state) {
  GoalTables& tables = Updates();
  const std::string sql = "UPDATE t SET amount = amount + 1 WHERE id <= " + std::to_string(UpdatedRows());
  sqlite3_stmt* update = tables.Sqlite().Prepare(sql.c_str());
  for (auto _ : state) {
    tables.Sqlite().Check(sqlite3_step(update));
    sqlite3_reset(update);
    if (sqlite3_changes(tables.Sqlite().Handle()) != UpdatedRows()) state.SkipWithError("wrong row count");
  }
  sqlite3_finalize(update);
}

#define KORVEL_PAIRED(name)                  \
  BENCHMARK(name)                            \
      ->Unit(benchmark::kMillisecond)        \
      ->MinWarmUpTime(bench::kWarmUpSeconds) \
      ->Repetitions(bench::kRepetitions)
KORVEL_PAIRED(BM_GroupBy);
KORVEL_PAIRED(BM_SqliteGroupBy);
KORVEL_PAIRED(BM_CountRange);
KORVEL_PAIRED(BM_SqliteCountRange);
KORVEL_PAIRED(BM_Distinct);
KORVEL_PAIRED(BM_SqliteDistinct);
KORVEL_PAIRED(BM_InsertSelect);
KORVEL_PAIRED(BM_SqliteInsertSelect);
KORVEL_PAIRED(BM_UpdateByKey);
KORVEL_PAIRED(BM_SqliteUpdateByKey);

}  // namespace
}  // namespace korvel

KORVEL_BENCH_RATIO_MAIN({"BM_GroupBy", "BM_SqliteGroupBy"}, {"BM_CountRange", "BM_SqliteCountRange"},
                        {"BM_Distinct", "BM_SqliteDistinct"},
                        {"BM_InsertSelect", "BM_SqliteInsertSelect"},
                        {"BM_UpdateByKey", "BM_SqliteUpdateByKey"});
