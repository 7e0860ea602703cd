// The index B+tree against its peers, on integer keys of one index.
//
// Random: 1,000,000 distinct integer keys in random order inserted into an
// empty primary index (4096-byte pages, an index cache large enough for
// every page, the changes flushed to the file at the end without forced
// disk writes), then as many KeyExists searches of random present keys.
// Peers doing the same work in the same binary:
//  - std::map<int32, int32>: insert, then find; the in-memory limit.
//  - SQLite: a WITHOUT ROWID table keyed on the integer (one B-tree, like
//    ours), page size 4096, a cache large enough, synchronous OFF, the
//    inserts in one transaction committed at the end, one prepared INSERT
//    and one prepared SELECT of the key, the searches in one transaction
//    too (our side holds the table's lock throughout).
// Ascending: the same 1,000,000 keys in ascending order; the counter
// "pages" is the index pages used (SQLite: its file's pages).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/core/data_cursor.h"
#include "cursor/keys/index_key_layout.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_session.h"
#include "storage/table/data_table.h"
#include "storage/table/index_file.h"

namespace korvel {
namespace {

// Read from the environment once, during static initialization, so every benchmark here works with
// the same count: with KORVEL_BENCH_ROWS=1000 all sides use the keys 1 to 1000.
const std::int32_t kKeys = bench::Rows(1'000'000);

using bench::MakeTempDir;
using bench::RemoveTree;

// Returns 1..kKeys, each exactly once. The fixed seed gives every caller the same shuffled order,
// so the tree, the map and SQLite receive identical insert sequences. The keys must stay distinct:
// the tree's index is declared unique, and SQLite's primary key would reject a repeat and make
// Check throw.
std::vector<std::int32_t> Keys(bool shuffled) {
  std::vector<std::int32_t> keys(kKeys);
  std::iota(keys.begin(), keys.end(), 1);
  if (shuffled) std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  return keys;
}

// Writes exactly five bytes: a constant 1, then the integer with its high byte first. Flipping the
// sign bit makes an unsigned comparison of the bytes from left to right agree with signed order:
// -1 becomes 01 7F FF FF FF and 1 becomes 01 80 00 00 01, so -1 sorts first.
void PutKey(std::uint8_t* out, std::int32_t value) {
  const std::uint32_t v = static_cast<std::uint32_t>(value) ^ 0x80000000u;
  out[0] = 1;
  out[1] = static_cast<std::uint8_t>(v >> 24);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 8);
  out[4] = static_cast<std::uint8_t>(v);
}

// A table with an integer primary index on 4096-byte pages, open through a
// cursor under the write lock, and the index's tree.
class TreeTable {
 public:
  // Each part is built on the one before it: engine, session, directory, table, cursor, page
  // store, tree. The insert benchmarks run this with the timer paused, the search benchmark before
  // its loop.
  TreeTable() : path_(MakeTempDir()) {
    engine_.SetMaxTableIndexBufferSize(1 << 30);
    engine_.SetMaxTableIndexBufferCount(1 << 20);
    engine_.StartEngine("korvel.lck");
    session_ = std::make_unique<TDataSession>(engine_);
    directory_ = &session_->OpenDirectory("db", path_, false, false, 0);
    TTableDefinition definition;
    definition.IndexPageSize = 4096;
    FieldDescriptor id;
    id.Number = 1;
    id.Name = "Id";
    id.DataType = field_type::kInteger;
    definition.Fields = {id};
    IndexDescriptor index;
    index.Unique = true;
    index.KeyFieldCount = 1;
    index.FieldNumbers[0] = 1;
    // Must equal the number of bytes PutKey writes: one leading byte plus four of the integer.
    index.KeySize = 5;
    definition.PrimaryIndex = index;
    TDataTable& table = directory_->CreateTable("Bench", false, definition);
    // CreateTable's handle is given up here; the table is opened again by name through the cursor,
    // which the page store needs.
    directory_->CloseTable(&table, false, false, false, false);
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->SetTableName("Bench");
    cursor_->OpenCursor();
    // Held until the destructor runs, so taking and releasing this lock falls outside the measured
    // time.
    cursor_->BeginWriteLock();
    // Fills layout_ from the descriptor of the opened index file, not from the local one above. It
    // has to come before the tree is constructed, which takes the layout.
    if (MakeKeyLayout(0, cursor_->Table()->IndexFile().GetIndexDescriptor(0),
                      std::vector<FieldDescriptor>{id}, 0, nullptr, layout_) != KORVEL_NONE)
      throw std::runtime_error("layout");
    store_ = std::make_unique<TCursorPageStore>(*cursor_, 0);
    tree_ = std::make_unique<TIndexTree>(layout_, *store_);
  }
  // Undoes the constructor from the top down. The tree and its store go while the cursor is still
  // open and locked, the cursor goes before its directory is closed, and the scratch folder is
  // removed once the session is gone.
  ~TreeTable() {
    tree_.reset();
    store_.reset();
    cursor_->EndWriteLock();
    cursor_->CloseCursor();
    cursor_.reset();
    session_->CloseDirectory(directory_, true);
    session_.reset();
    RemoveTree(path_);
  }

  TIndexTree& Tree() { return *tree_; }
  void Flush() { cursor_->FlushBuffers({.IndexChanged = true}); }
  std::int32_t Pages() { return store_->PageCount(); }

 private:
  std::string path_;
  TDataEngine engine_;
  std::unique_ptr<TDataSession> session_;
  // Not owned: it refers to the directory opened through session_ and is closed through it, so it
  // must not be used after that.
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
  TIndexKeyLayout layout_;
  std::unique_ptr<TCursorPageStore> store_;
  std::unique_ptr<TIndexTree> tree_;
};

// The flush belongs to the measured work, as the COMMIT does on the SQLite side; without it the
// tree would be timed without writing out its changes.
void InsertAll(TreeTable& table, const std::vector<std::int32_t>& keys) {
  std::uint8_t key[5];
  for (const std::int32_t k : keys) {
    PutKey(key, k);
    table.Tree().InsertIndexKey(key, k);
  }
  table.Flush();
}

void BM_TreeInsertRandom(benchmark::State& state) {
  const auto keys = Keys(true);
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The inner block makes the table's destructor run while the timer is paused. One iteration
      // goes: pause, build, resume, insert and flush, pause, count pages, destroy, resume.
      TreeTable table;
      state.ResumeTiming();
      InsertAll(table, keys);
      state.PauseTiming();
      state.counters["pages"] = table.Pages();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_TreeSearchRandom(benchmark::State& state) {
  TreeTable table;
  InsertAll(table, Keys(true));
  auto probes = Keys(true);
  // A second shuffle with another seed, so that searches do not follow the insertion order. The
  // map and SQLite searches repeat the same two seeds and therefore probe in the same sequence.
  std::shuffle(probes.begin(), probes.end(), std::mt19937(7));
  std::uint8_t key[5];
  std::int64_t found = 0;
  for (auto _ : state) {
    for (const std::int32_t k : probes) {
      PutKey(key, k);
      found += table.Tree().KeyExists(key) ? 1 : 0;
    }
  }
  // Every probe is a present key, so 3 iterations over 1000 keys must give 3000 hits. A mismatch
  // marks the run as failed, and TRatioReporter leaves failed runs out of the ratios.
  if (found != state.iterations() * kKeys) state.SkipWithError("key not found");
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_TreeInsertAscending(benchmark::State& state) {
  const auto keys = Keys(false);
  for (auto _ : state) {
    state.PauseTiming();
    {
      TreeTable table;
      state.ResumeTiming();
      InsertAll(table, keys);
      state.PauseTiming();
      state.counters["pages"] = table.Pages();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_MapInsertRandom(benchmark::State& state) {
  const auto keys = Keys(true);
  for (auto _ : state) {
    std::map<std::int32_t, std::int32_t> map;
    for (const std::int32_t k : keys) map.emplace(k, k);
    benchmark::DoNotOptimize(map.size());
    state.PauseTiming();
    // Frees the nodes untimed, as the tables of the other sides are destroyed untimed; the map's
    // own destructor, which runs after the timer resumes, then has nothing left to free.
    map.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_MapSearchRandom(benchmark::State& state) {
  const auto keys = Keys(true);
  std::map<std::int32_t, std::int32_t> map;
  for (const std::int32_t k : keys) map.emplace(k, k);
  auto probes = Keys(true);
  std::shuffle(probes.begin(), probes.end(), std::mt19937(7));
  std::int64_t found = 0;
  for (auto _ : state) {
    for (const std::int32_t k : probes) found += map.count(k);
  }
  if (found != state.iterations() * kKeys) state.SkipWithError("key not found");
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// A step reports success as SQLITE_ROW or SQLITE_DONE, so these pass as well as SQLITE_OK.
void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(sqlite3_errmsg(db));
}

class SqliteTable {
 public:
  SqliteTable() : path_(MakeTempDir()) {
    Check(sqlite3_open((path_ + "/bench.db").c_str(), &db_), db_);
    // The page size must be set before the first table is created, because it does not change by
    // itself once the database has content.
    Exec("PRAGMA page_size=4096");
    // A negative value counts KiB instead of pages: 1048576 KiB is 1 GiB.
    Exec("PRAGMA cache_size=-1048576");
    Exec("PRAGMA synchronous=OFF");
    Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER) WITHOUT ROWID");
    // Both statements name the table t, so they can only be prepared after it has been created.
    Check(sqlite3_prepare_v2(db_, "INSERT INTO t(k, v) VALUES(?, ?)", -1, &insert_, nullptr), db_);
    Check(sqlite3_prepare_v2(db_, "SELECT 1 FROM t WHERE k = ?", -1, &select_, nullptr), db_);
  }
  // The statements are finalized first, since sqlite3_close refuses to close a connection that
  // still has some.
  ~SqliteTable() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
    RemoveTree(path_);
  }
  void Exec(const char* sql) { Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_); }
  // One explicit transaction around the loop; otherwise each INSERT would commit by itself. The
  // reset after each step is required before new values can be bound to the same statement.
  void InsertAll(const std::vector<std::int32_t>& keys) {
    Exec("BEGIN");
    for (const std::int32_t k : keys) {
      sqlite3_bind_int(insert_, 1, k);
      sqlite3_bind_int(insert_, 2, k);
      Check(sqlite3_step(insert_), db_);
      sqlite3_reset(insert_);
    }
    Exec("COMMIT");
  }
  bool Exists(std::int32_t k) {
    sqlite3_bind_int(select_, 1, k);
    // Any result but a row, an error included, counts as absent and so surfaces in the caller's
    // check of the hit total.
    const bool found = sqlite3_step(select_) == SQLITE_ROW;
    sqlite3_reset(select_);
    return found;
  }
  std::int64_t Pages() {
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_prepare_v2(db_, "PRAGMA page_count", -1, &s, nullptr), db_);
    Check(sqlite3_step(s), db_);
    const std::int64_t pages = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return pages;
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

// Shared body of the two SQLite insert benchmarks, with the same timer pattern as the tree's:
// creating the database and deleting it are untimed, the inserts and the COMMIT are timed.
void SqliteInsert(benchmark::State& state, bool shuffled) {
  const auto keys = Keys(shuffled);
  for (auto _ : state) {
    state.PauseTiming();
    {
      SqliteTable table;
      state.ResumeTiming();
      table.InsertAll(keys);
      state.PauseTiming();
      state.counters["pages"] = static_cast<double>(table.Pages());
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// Two named functions rather than one with an argument, because the ratio reporter pairs runs by
// function name and requires equal arguments.
void BM_SqliteInsertRandom(benchmark::State& state) { SqliteInsert(state, true); }
void BM_SqliteInsertAscending(benchmark::State& state) { SqliteInsert(state, false); }

void BM_SqliteSearchRandom(benchmark::State& state) {
  SqliteTable table;
  table.InsertAll(Keys(true));
  auto probes = Keys(true);
  std::shuffle(probes.begin(), probes.end(), std::mt19937(7));
  std::int64_t found = 0;
  for (auto _ : state) {
    // One read transaction, as our side searches under one table lock.
    table.Exec("BEGIN");
    for (const std::int32_t k : probes) found += table.Exists(k) ? 1 : 0;
    table.Exec("COMMIT");
  }
  if (found != state.iterations() * kKeys) state.SkipWithError("key not found");
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// Both sides of a pair need the same warm-up and repetitions to be comparable. Three repetitions
// stay below the reporter's kMedianRuns of 5, so its lines show ratios of means without the
// medians.
BENCHMARK(BM_TreeInsertRandom)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds)->Repetitions(bench::kRepetitions);
BENCHMARK(BM_MapInsertRandom)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds)->Repetitions(bench::kRepetitions);
BENCHMARK(BM_SqliteInsertRandom)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds)->Repetitions(bench::kRepetitions);
BENCHMARK(BM_TreeSearchRandom)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds)->Repetitions(bench::kRepetitions);
BENCHMARK(BM_MapSearchRandom)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds)->Repetitions(bench::kRepetitions);
BENCHMARK(BM_SqliteSearchRandom)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds)->Repetitions(bench::kRepetitions);
BENCHMARK(BM_TreeInsertAscending)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds)->Repetitions(bench::kRepetitions);
BENCHMARK(BM_SqliteInsertAscending)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds)->Repetitions(bench::kRepetitions);

}  // namespace
}  // namespace korvel

// The strings must match the registered function names exactly; a pair whose name is not found
// prints no line. The tree's search is compared twice, while BM_MapInsertRandom is in no pair and
// appears only in the usual table. A tree time of 100 ms against 200 ms for the peer prints 0.50.
KORVEL_BENCH_RATIO_MAIN({"BM_TreeInsertRandom", "BM_SqliteInsertRandom"},
                        {"BM_TreeSearchRandom", "BM_SqliteSearchRandom"},
                        {"BM_TreeInsertAscending", "BM_SqliteInsertAscending"},
                        {"BM_TreeSearchRandom", "BM_MapSearchRandom"});
