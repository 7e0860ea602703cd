// Joins and IN sub-queries through the statement handle against SQLite's
// prepared statements (file databases on both sides, warmed by a pass over
// every table before the first measurement and again untimed by each
// benchmark; SQLite in exclusive locking mode). Each side runs the same
// statement and reads every row of its result. Three pairs:
//
//  - JoinIndexedKey: Big (1,000,000 rows) joined to Ref (100,000 rows) on
//    Ref's primary key, with "Big.Flag = 0" keeping 1% of Big (Flag has
//    no index on either side): "SELECT Big.Id, Ref.Code FROM Big JOIN Ref
//    ON Ref.Id = Big.RefId WHERE Big.Flag = 0".
//  - JoinWorstOrder: three tables written in the worst order, the largest
//    first and the one the condition narrows to 1% last: "SELECT A.Id,
//    C.Id FROM A JOIN B ON B.Id = A.BId JOIN C ON C.Id = B.CId WHERE
//    C.Kind = 0", A 100,000 rows, B 10,000, C 1,000; A.BId and B.CId
//    indexed on both sides.
//  - InSubQuery: "SELECT Id FROM Ref WHERE Id IN (SELECT K FROM Keys)",
//    Keys holding 1,000 keys of Ref.
//  - InCorrelated: a nested block that names the outer row, run for each
//    of C's 1,000 rows, its condition a key of Ref: "SELECT Id FROM C
//    WHERE Kind IN (SELECT Code FROM Ref WHERE Ref.Id = C.Id)" (100 rows).
//
// KORVEL_BENCH_ROWS caps every table's rows (bench_ratio.h).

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
#include "cursor/core/data_cursor.h"
#include "sql/query_statement.h"
#include "storage/session/data_session.h"

namespace korvel {
namespace {

const std::int32_t kBigRows = bench::Rows(1'000'000);
const std::int32_t kRefRows = bench::Rows(100'000);
const std::int32_t kARows = bench::Rows(100'000);
const std::int32_t kBRows = bench::Rows(10'000);
const std::int32_t kCRows = bench::Rows(1'000);
const std::int32_t kKeyRows = bench::Rows(1'000);

// The tables of all three pairs on both sides.
class JoinTables {
 public:
  JoinTables() {
    ours_.Session().SetPrivateDir(ours_.Path());
    sqlite_.Exec("PRAGMA synchronous=OFF");
    // Big: Ref keys spread over Ref; Flag 0 on every 100th row.
    Make("Big", "RefId INTEGER, Flag INTEGER", "", kBigRows,
         [](std::int32_t i) { return std::vector<std::int32_t>{i, (i * 7919) % kRefRows + 1, i % 100}; });
    Make("Ref", "Code INTEGER", "", kRefRows,
         [](std::int32_t i) { return std::vector<std::int32_t>{i, i % 1000}; });
    Make("A", "BId INTEGER", "BId", kARows,
         [](std::int32_t i) { return std::vector<std::int32_t>{i, (i * 31) % kBRows + 1}; });
    Make("B", "CId INTEGER", "CId", kBRows,
         [](std::int32_t i) { return std::vector<std::int32_t>{i, (i * 17) % kCRows + 1}; });
    Make("C", "Kind INTEGER", "", kCRows,
         [](std::int32_t i) { return std::vector<std::int32_t>{i, i % 100}; });
    Make("Keys", "K INTEGER", "", kKeyRows, [](std::int32_t i) {
      return std::vector<std::int32_t>{i, static_cast<std::int32_t>((std::int64_t{i} * 97) % kRefRows + 1)};
    });
    sqlite_.Exec("PRAGMA locking_mode=EXCLUSIVE");
  }

  TDataDirectory& Directory() { return ours_.Directory(); }
  sqlite3* Sqlite() { return sqlite_.Handle(); }

 private:
  // Id, then the integer columns; an index on `indexed` when given.
  template <class Values>
  void Make(const std::string& name, const std::string& columns, const std::string& indexed,
            std::int32_t rows, Values values) {
    Run("CREATE TABLE " + name + " (Id INTEGER, " + columns + ", PRIMARY KEY (Id))");
    std::string theirs = "CREATE TABLE " + name + " (Id INTEGER PRIMARY KEY, " + columns + ")";
    sqlite_.Exec(theirs.c_str());
    std::vector<std::uint8_t> slots{0};
    if (!indexed.empty()) {
      Run("CREATE INDEX By" + indexed + " ON " + name + " (" + indexed + ")");
      const std::string index = "CREATE INDEX By" + indexed + " ON " + name + " (" + indexed + ")";
      sqlite_.Exec(index.c_str());
      slots.push_back(1);
    }
    TDataCursor writer(ours_.Directory());
    writer.SetTableName(name);
    writer.OpenCursor();
    bench::BulkAppend(writer, rows, slots, [&](std::int32_t i, std::vector<std::uint8_t>& image) {
      const std::vector<std::int32_t> row = values(i);
      for (std::size_t f = 0; f < row.size(); ++f) {
        writer.SetFieldValue(static_cast<std::int32_t>(f + 1), image.data(), false, true, &row[f]);
      }
    });
    // Warm: every record read once.
    std::vector<std::uint8_t> record(writer.RecordSize());
    writer.SetToBegin();
    while (writer.GetNextRecord(record.data()) == KORVEL_NONE) {
    }
    writer.CloseCursor(false);
    sqlite_.Exec("BEGIN");
    std::string insert = "INSERT INTO " + name + " VALUES (?";
    for (std::size_t f = 1; f < values(1).size(); ++f) insert += ", ?";
    insert += ")";
    sqlite3_stmt* statement = sqlite_.Prepare(insert.c_str());
    for (std::int32_t i = 1; i <= rows; ++i) {
      const std::vector<std::int32_t> row = values(i);
      for (std::size_t f = 0; f < row.size(); ++f) {
        sqlite3_bind_int(statement, static_cast<int>(f + 1), row[f]);
      }
      if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
      sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    sqlite_.Exec("COMMIT");
    const std::string count = "SELECT COUNT(*) FROM " + name + " WHERE Id >= 0";
    sqlite3_stmt* warm = sqlite_.Prepare(count.c_str());
    if (sqlite3_step(warm) != SQLITE_ROW) throw std::runtime_error("warm count");
    sqlite3_finalize(warm);
  }

  void Run(const std::string& sql) {
    TQueryStatement statement(ours_.Directory());
    statement.PrepareStatement(sql);
    statement.ExecuteStatement({}, false);
  }

  bench::TBenchDatabase ours_;
  bench::TSqliteDatabase sqlite_;
};

JoinTables& Tables() {
  static JoinTables tables;
  return tables;
}

// Our side: the statement executed and its result read to the end.
void RunOurs(benchmark::State& state, const char* sql) {
  JoinTables& tables = Tables();
  TQueryStatement statement(tables.Directory());
  statement.PrepareStatement(sql);
  std::int64_t rows = 0;
  std::vector<std::uint8_t> record;
  for (auto _ : state) {
    statement.ExecuteStatement({}, false);
    TDataCursor& cursor = *statement.ResultCursor();
    record.resize(cursor.RecordSize());
    rows = 0;
    std::int32_t value = 0;
    bool isNull = false;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
      cursor.GetFieldValue(1, record.data(), isNull, &value);
      benchmark::DoNotOptimize(value);
      ++rows;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void RunSqlite(benchmark::State& state, const char* sql) {
  JoinTables& tables = Tables();
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(tables.Sqlite(), sql, -1, &select, nullptr) != SQLITE_OK) {
    state.SkipWithError("prepare");
    return;
  }
  std::int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int(select, 0));
      ++rows;
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  state.counters["rows"] = static_cast<double>(rows);
}

constexpr const char* kJoinIndexedKey =
    "SELECT Big.Id, Ref.Code FROM Big JOIN Ref ON Ref.Id = Big.RefId WHERE Big.Flag = 0";
constexpr const char* kJoinWorstOrder =
    "SELECT A.Id, C.Id FROM A JOIN B ON B.Id = A.BId JOIN C ON C.Id = B.CId WHERE C.Kind = 0";
constexpr const char* kInSubQuery = "SELECT Id FROM Ref WHERE Id IN (SELECT K FROM Keys)";
constexpr const char* kInCorrelated = "SELECT Id FROM C WHERE Kind IN (SELECT Code FROM Ref WHERE Ref.Id = C.Id)";

void BM_JoinIndexedKey(benchmark::State& state) { RunOurs(state, kJoinIndexedKey); }
void BM_SqliteJoinIndexedKey(benchmark::State& state) { RunSqlite(state, kJoinIndexedKey); }
void BM_JoinWorstOrder(benchmark::State& state) { RunOurs(state, kJoinWorstOrder); }
void BM_SqliteJoinWorstOrder(benchmark::State& state) { RunSqlite(state, kJoinWorstOrder); }
void BM_InSubQuery(benchmark::State& state) { RunOurs(state, kInSubQuery); }
void BM_SqliteInSubQuery(benchmark::State& state) { RunSqlite(state, kInSubQuery); }
void BM_InCorrelated(benchmark::State& state) { RunOurs(state, kInCorrelated); }
void BM_SqliteInCorrelated(benchmark::State& state) { RunSqlite(state, kInCorrelated); }

#define KORVEL_PAIRED(name)                  \
  BENCHMARK(name)                            \
      ->Unit(benchmark::kMillisecond)        \
      ->MinWarmUpTime(bench::kWarmUpSeconds) \
      ->Repetitions(bench::kRepetitions)
KORVEL_PAIRED(BM_JoinIndexedKey);
KORVEL_PAIRED(BM_SqliteJoinIndexedKey);
KORVEL_PAIRED(BM_JoinWorstOrder);
KORVEL_PAIRED(BM_SqliteJoinWorstOrder);
KORVEL_PAIRED(BM_InSubQuery);
KORVEL_PAIRED(BM_SqliteInSubQuery);
KORVEL_PAIRED(BM_InCorrelated);
KORVEL_PAIRED(BM_SqliteInCorrelated);

}  // namespace
}  // namespace korvel

KORVEL_BENCH_RATIO_MAIN({"BM_JoinIndexedKey", "BM_SqliteJoinIndexedKey"},
                        {"BM_JoinWorstOrder", "BM_SqliteJoinWorstOrder"},
                        {"BM_InSubQuery", "BM_SqliteInSubQuery"},
                        {"BM_InCorrelated", "BM_SqliteInCorrelated"});
