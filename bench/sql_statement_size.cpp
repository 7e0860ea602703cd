// What a statement costs against the length of its text: each shape below
// is written with 1,000, 10,000 and 100,000 items, prepared, executed, its
// result read to the end and the statement freed, on a fresh statement
// handle each iteration. Beside the time, each run reports the bytes of
// text, the peak of live heap bytes during the iteration above what was live
// before it (every operator new and malloc of the process counted, see
// below) and that peak per byte of text. A statement refused at one of the
// engine's stated bounds is measured too (the counter "refused" is 1 and the
// label holds the message): the refusal must come before the cost.
//
// Shapes (Items: 100 rows keyed 1..100; One: a single row, Id 1):
//  - InList:     SELECT Id FROM Items WHERE Id IN (1, 2, ..., N)
//  - Params:     SELECT Id FROM Items WHERE Id IN (?, ?, ..., ?), N values bound
//  - SelectList: SELECT Id, Id, ..., Id FROM Items (N columns)
//  - CommaJoin:  SELECT t1.Id FROM One t1, One t2, ..., One tN
//  - JoinChain:  SELECT t1.Id FROM One t1 JOIN One t2 ON t2.Id = t1.Id JOIN ...
//  - Union, Intersect, Except: N blocks "SELECT Id FROM One" joined by the
//    operation.
//
// The peer is SQLite: the same text prepared with sqlite3_prepare_v2 on an
// in-memory database holding the same tables, stepped to the end and
// finalized (its own bounds refuse some shapes early: 64 tables in a join,
// 500 blocks of a compound SELECT, 32,766 parameters, 2,000 columns). Both
// sides pay no durability: our tables are scratch files written without
// flushes, SQLite's live in memory. KORVEL_BENCH_ROWS caps the item count.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "cursor/core/data_cursor.h"
#include "expressions/expression_parser.h"
#include "sql/statement_bounds.h"
#include "sql/query_statement.h"
#include "sql/run/select_run.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"

// ---------------------------------------------------------------------------
// Heap accounting: every allocation through operator new is counted by its
// usable size, so that the peak of one statement's life can be read.

namespace {

std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void Count(void* block) {
  if (block == nullptr) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(block));
  const std::int64_t now = liveBytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void Uncount(void* block) {
  if (block == nullptr) return;
  liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)),
                      std::memory_order_relaxed);
}

void* Allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  Count(block);
  return block;
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  void* block = nullptr;
  if (posix_memalign(&block, static_cast<std::size_t>(align), size == 0 ? 1 : size) != 0) {
    throw std::bad_alloc();
  }
  Count(block);
  return block;
}

void Release(void* block) {
  Uncount(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { Release(block); }

namespace korvel {
namespace {

// ---------------------------------------------------------------------------
// The texts

enum TShape { kInList, kParams, kSelectList, kCommaJoin, kJoinChain, kUnion, kIntersect, kExcept };

std::string Text(TShape shape, int n) {
  std::string text;
  text.reserve(static_cast<std::size_t>(n) * 40);
  switch (shape) {
    case kInList:
    case kParams:
      text = "SELECT Id FROM Items WHERE Id IN (";
      for (int i = 1; i <= n; ++i) {
        if (i > 1) text += ", ";
        text += shape == kParams ? std::string("?") : std::to_string(i);
      }
      return text + ")";
    case kSelectList:
      text = "SELECT Id";
      for (int i = 2; i <= n; ++i) text += ", Id";
      return text + " FROM Items";
    case kCommaJoin:
      text = "SELECT t1.Id FROM One t1";
      for (int i = 2; i <= n; ++i) text += ", One t" + std::to_string(i);
      return text;
    case kJoinChain:
      text = "SELECT t1.Id FROM One t1";
      for (int i = 2; i <= n; ++i) {
        text += " JOIN One t" + std::to_string(i) + " ON t" + std::to_string(i) + ".Id = t" +
                std::to_string(i - 1) + ".Id";
      }
      return text;
    case kUnion:
    case kIntersect:
    case kExcept: {
      const char* operation = shape == kUnion ? " UNION " : shape == kIntersect ? " INTERSECT " : " EXCEPT ";
      text = "SELECT Id FROM One";
      for (int i = 2; i <= n; ++i) text += std::string(operation) + "SELECT Id FROM One";
      return text;
    }
  }
  return text;
}

// ---------------------------------------------------------------------------
// The tables on both sides

class SizeTables {
 public:
  SizeTables() {
    ours_.Session().SetPrivateDir(ours_.Path());
    Make("Items", 100);
    Make("One", 1);
  }

  TDataDirectory& Directory() { return ours_.Directory(); }
  sqlite3* Sqlite() { return sqlite_.Handle(); }

 private:
  void Make(const std::string& name, int rows) {
    Run("CREATE TABLE " + name + " (Id INTEGER, PRIMARY KEY (Id))");
    const std::string theirs = "CREATE TABLE " + name + " (Id INTEGER PRIMARY KEY)";
    sqlite_.Exec(theirs.c_str());
    for (int i = 1; i <= rows; ++i) {
      const std::string insert = "INSERT INTO " + name + " VALUES (" + std::to_string(i) + ")";
      Run(insert);
      sqlite_.Exec(insert.c_str());
    }
  }

  void Run(const std::string& sql) {
    TQueryStatement statement(ours_.Directory());
    statement.PrepareStatement(sql);
    statement.ExecuteStatement({}, false);
  }

  bench::TBenchDatabase ours_;
  bench::TSqliteDatabase sqlite_{true};
};

SizeTables& Tables() {
  static SizeTables tables;
  return tables;
}

void Report(benchmark::State& state, std::size_t textBytes, std::int64_t peak, std::int64_t rows) {
  state.counters["text_bytes"] = static_cast<double>(textBytes);
  state.counters["peak_heap"] = static_cast<double>(peak);
  state.counters["heap_per_byte"] = static_cast<double>(peak) / static_cast<double>(textBytes);
  state.counters["rows"] = static_cast<double>(rows);
}

// Our side: a fresh handle prepares, executes, reads every row and is freed.
void RunOurs(benchmark::State& state, TShape shape) {
  SizeTables& tables = Tables();
  const int n = bench::Rows(static_cast<std::int32_t>(state.range(0)));
  const std::string text = Text(shape, n);
  std::vector<std::int32_t> values;
  std::vector<TStatementParam> params;
  if (shape == kParams) {
    values.resize(static_cast<std::size_t>(n));
    params.resize(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = static_cast<std::int32_t>(i + 1);
      params[i].DataType = field_type::kInteger;
      params[i].Value = std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(&values[i]), sizeof values[i]);
    }
  }
  std::int64_t peak = 0;
  std::int64_t rows = 0;
  std::string refusal;
  for (auto _ : state) {
    const std::int64_t before = liveBytes.load();
    peakBytes.store(before);
    rows = 0;
    try {
      TQueryStatement statement(tables.Directory());
      statement.PrepareStatement(text);
      statement.ExecuteStatement(params, false);
      TDataCursor& cursor = *statement.ResultCursor();
      std::vector<std::uint8_t> record(cursor.RecordSize());
      cursor.SetToBegin();
      while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) ++rows;
    } catch (const EKORVELEngineError& error) {
      // A refusal is measured too: it must come before the cost does.
      refusal = error.ErrorMessage();
    }
    peak = std::max(peak, peakBytes.load() - before);
  }
  Report(state, text.size(), peak, rows);
  state.counters["refused"] = refusal.empty() ? 0 : 1;
  if (!refusal.empty()) state.SetLabel("refused: " + refusal.substr(0, refusal.find(" in ")));
}

void RunSqlite(benchmark::State& state, TShape shape) {
  SizeTables& tables = Tables();
  const int n = bench::Rows(static_cast<std::int32_t>(state.range(0)));
  const std::string text = Text(shape, n);
  std::int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(tables.Sqlite(), text.c_str(), static_cast<int>(text.size()), &statement,
                           nullptr) != SQLITE_OK) {
      state.SkipWithError((std::string("refused: ") + sqlite3_errmsg(tables.Sqlite())).c_str());
      return;
    }
    if (shape == kParams) {
      for (int i = 1; i <= n; ++i) sqlite3_bind_int(statement, i, i);
    }
    rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) ++rows;
    sqlite3_finalize(statement);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["rows"] = static_cast<double>(rows);
}

// Each shape at 1,000, 10,000 and 100,000 items, and at the largest count
// its bound lets through (the cost a statement can reach).
#define KORVEL_SIZE_PAIR(name, shape, largest)                                            \
  void BM_##name(benchmark::State& state) { RunOurs(state, shape); }                      \
  void BM_Sqlite##name(benchmark::State& state) { RunSqlite(state, shape); }              \
  BENCHMARK(BM_##name)->Arg(largest)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(         \
      benchmark::kMillisecond);                                                           \
  BENCHMARK(BM_Sqlite##name)->Arg(largest)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(   \
      benchmark::kMillisecond)

// An IN list of n items that are no literal and no bare "?" makes n + 2
// expression nodes (the column, the IN); literal values and bare markers
// are packed into one store and make none, so the lists below run past it.
constexpr int kLargestList = kMaxParsedNodes - 10;
constexpr int kLargestJoin = static_cast<int>(kMaxSourceTables);
constexpr int kLargestChain = static_cast<int>(kMaxQueryBlocks);
KORVEL_SIZE_PAIR(InList, kInList, kLargestList);
KORVEL_SIZE_PAIR(Params, kParams, kLargestList);
KORVEL_SIZE_PAIR(SelectList, kSelectList, static_cast<int>(kMaxResultColumns));
KORVEL_SIZE_PAIR(CommaJoin, kCommaJoin, kLargestJoin);
KORVEL_SIZE_PAIR(JoinChain, kJoinChain, kLargestJoin);
KORVEL_SIZE_PAIR(Union, kUnion, kLargestChain);
KORVEL_SIZE_PAIR(Intersect, kIntersect, kLargestChain);
KORVEL_SIZE_PAIR(Except, kExcept, kLargestChain);

}  // namespace
}  // namespace korvel

KORVEL_BENCH_RATIO_MAIN({"BM_InList", "BM_SqliteInList"}, {"BM_Params", "BM_SqliteParams"},
                        {"BM_SelectList", "BM_SqliteSelectList"},
                        {"BM_CommaJoin", "BM_SqliteCommaJoin"},
                        {"BM_JoinChain", "BM_SqliteJoinChain"}, {"BM_Union", "BM_SqliteUnion"},
                        {"BM_Intersect", "BM_SqliteIntersect"}, {"BM_Except", "BM_SqliteExcept"});
