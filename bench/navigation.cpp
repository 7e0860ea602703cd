// Reading a table through a cursor against SQLite, on 1,000,000 records of
// about 64 bytes keyed by a unique integer, both fully cached (warm).
//
// FindKey: a random existing key per iteration. Ours: a cursor opened
// shared with the session defaults on the integer primary index,
// FindKey (exact, all fields) from a record image and the record copied
// out. SQLite: an INTEGER PRIMARY KEY table with the same rows, a prepared
// "SELECT * FROM t WHERE id=?" bound, stepped, every column read (integers
// and texts), reset.
//
// Scan: the whole table in index order per iteration. Ours: SetToBegin,
// then GetNextRecord into a caller buffer until EOF. SQLite: a prepared
// "SELECT * FROM t" stepped to the end, every column read.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/bulk_append.h"
#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/core/data_cursor.h"
#include "cursor/keys/index_key_builder.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_session.h"
#include "storage/table/data_file.h"
#include "storage/table/data_table.h"

namespace korvel {
namespace {

constexpr int kRows = 1'000'000;

using bench::Field;
using bench::MakeTempDir;

std::string NameOf(std::int32_t i) { return "Name " + std::to_string(i * 7919 % 100000); }
std::string CodeOf(std::int32_t i) { return "C" + std::to_string(i % 977); }

// Both tables, built once for the binary.
class Tables {
 public:
  static Tables& Get() {
    static Tables tables;
    return tables;
  }

  TDataCursor& Cursor() { return *cursor_; }
  sqlite3* Sqlite() { return db_; }
  const std::vector<std::int32_t>& Probes() const { return probes_; }

 private:
  Tables() : path_(MakeTempDir()) {
    engine_.SetMaxTableDataBufferSize(1 << 30);
    engine_.SetMaxTableDataBufferCount(1 << 22);
    engine_.SetMaxTableIndexBufferSize(1 << 30);
    engine_.SetMaxTableIndexBufferCount(1 << 20);
    engine_.StartEngine("korvel.lck");
    session_ = std::make_unique<TDataSession>(engine_);
    directory_ = &session_->OpenDirectory("db", path_, false, false, 0);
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
    TDataTable& table = directory_->CreateTable("Claim", false, definition);
    directory_->CloseTable(&table, false, false, false, false);
    Fill();
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->SetTableName("Claim");
    cursor_->OpenCursor();
    cursor_->SelectIndexNumber(0);
    FillSqlite();
    probes_.resize(kRows);
    std::iota(probes_.begin(), probes_.end(), 1);
    std::shuffle(probes_.begin(), probes_.end(), std::mt19937(7));
  }

  // Records and keys written as an append writes them.
  void Fill() {
    TDataCursor writer(*directory_);
    writer.SetTableName("Claim");
    writer.OpenCursor();
    bench::BulkAppend(writer, kRows, {0}, [&](std::int32_t i, std::vector<std::uint8_t>& image) {
      const std::string name = NameOf(i);
      const std::string code = CodeOf(i);
      const std::int32_t amount = i * 3;
      const std::int32_t units = i % 50;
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
      sqlite3_bind_int(insert, 4, i * 3);
      sqlite3_bind_int(insert, 5, i % 50);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec("COMMIT");
  }

  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }

  std::string path_;
  TDataEngine engine_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
  sqlite3* db_ = nullptr;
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
    cursor.SetFieldValue(1, image.data(), false, false, &id);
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
    benchmark::DoNotOptimize(sqlite3_column_text(select, 1));
    benchmark::DoNotOptimize(sqlite3_column_text(select, 2));
    sum += sqlite3_column_int(select, 3) + sqlite3_column_int(select, 4);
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
      benchmark::DoNotOptimize(sqlite3_column_text(scan, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(scan, 2));
      sum += sqlite3_column_int(scan, 3) + sqlite3_column_int(scan, 4);
      ++rows;
    }
    sqlite3_reset(scan);
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(scan);
  state.SetItemsProcessed(rows);
}

BENCHMARK(BM_FindKeyAndCopy)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_SqliteSelectById)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ScanForward)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel

BENCHMARK_MAIN();
