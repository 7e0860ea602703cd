// Counting the records that pass a filter against SQLite's COUNT(*), on a
// table of 1,000,000 records, both fully cached (warm).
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

#include "bench/bench_support.h"
#include "bench/bulk_append.h"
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

constexpr int kRows = 1'000'000;

using bench::Field;

std::string NameOf(std::int32_t i) {
  return "Name " + std::to_string(std::int64_t{i} * 7919 % 100000);
}
std::string CodeOf(std::int32_t i) { return "C" + std::to_string(i % 977); }
// Both 0..99, spread over the table.
std::int32_t AmountOf(std::int32_t i) { return static_cast<std::int32_t>(std::int64_t{i} * 37 % 100); }
std::int32_t UnitsOf(std::int32_t i) {
  return static_cast<std::int32_t>(std::int64_t{i} * 7919 % 100);
}

// Both tables, built once for the binary.
class Tables {
 public:
  static Tables& Get() {
    static Tables tables;
    return tables;
  }

  TDataCursor& Cursor() { return *cursor_; }
  sqlite3* Sqlite() { return db_; }

 private:
  Tables() : directory_(&database_.Directory()) {
    TTableDefinition definition;
    definition.IndexPageSize = 4096;
    definition.Fields = {Field(1, "Id", field_type::kInteger),
                         Field(2, "Name", field_type::kString, 16),
                         Field(3, "Code", field_type::kString, 8),
                         Field(4, "Amount", field_type::kInteger),
                         Field(5, "Units", field_type::kInteger)};
    IndexDescriptor index;
    index.Unique = true;
    index.KeyFieldCount = 1;
    index.FieldNumbers[0] = 1;
    index.KeySize = 5;
    definition.PrimaryIndex = index;
    IndexDescriptor units;
    units.Name = "Units";
    units.KeyFieldCount = 1;
    units.FieldNumbers[0] = 5;
    units.KeySize = 5 + kKeySuffixSize;
    definition.SecondaryIndexes = {units};
    TDataTable& table = directory_->CreateTable("Claim", false, definition);
    directory_->CloseTable(&table, false, false, false, false);
    Fill();
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->SetTableName("Claim");
    cursor_->OpenCursor();
    cursor_->SelectIndexNumber(0);
    FillSqlite();
  }

  // Records and keys written as an append writes them.
  void Fill() {
    TDataCursor writer(*directory_);
    writer.SetTableName("Claim");
    writer.OpenCursor();
    bench::BulkAppend(writer, kRows, {0, 1}, [&](std::int32_t i, std::vector<std::uint8_t>& image) {
      const std::string name = NameOf(i);
      const std::string code = CodeOf(i);
      const std::int32_t amount = AmountOf(i);
      const std::int32_t units = UnitsOf(i);
      writer.SetFieldValue(1, image.data(), false, false, &i);
      writer.SetFieldValue(2, image.data(), false, false, name.c_str());
      writer.SetFieldValue(3, image.data(), false, false, code.c_str());
      writer.SetFieldValue(4, image.data(), false, false, &amount);
      writer.SetFieldValue(5, image.data(), false, false, &units);
    });
    writer.CloseCursor(false);
  }

  void FillSqlite() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec("PRAGMA cache_size=-1000000");
    Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, code TEXT, amount INTEGER, "
         "units INTEGER)");
    Exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO t VALUES(?,?,?,?,?)", -1, &insert, nullptr);
    for (std::int32_t i = 1; i <= kRows; ++i) {
      const std::string name = NameOf(i);
      const std::string code = CodeOf(i);
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, code.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 4, AmountOf(i));
      sqlite3_bind_int(insert, 5, UnitsOf(i));
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec("COMMIT");
    Exec("CREATE INDEX t_units ON t(units)");
  }

  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }

  // Engine, session and scratch directory, removed at the end.
  bench::TBenchDatabase database_;
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
  sqlite3* db_ = nullptr;
};

// Records whose value is below `limit`: (limit) percent of the table.
std::int64_t Expected(std::int32_t limit, bool units) {
  std::int64_t count = 0;
  for (std::int32_t i = 1; i <= kRows; ++i) count += (units ? UnitsOf(i) : AmountOf(i)) < limit;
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

BENCHMARK(BM_FilterCountUnindexed)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCountUnindexed)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterCountIndexed)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCountIndexed)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel

BENCHMARK_MAIN();
