// The table component against the raw cursor beneath it and against
// SQLite, on a 1,000,000-row Claim table ("Number" unique integer key,
// "Patient ID" string and three more columns), file databases on both
// sides, everything cached (warm: one pass over the records and keys before
// the first measurement; every benchmark warms up untimed again). SQLite
// runs in exclusive locking mode: no file lock call per statement. The
// scratch folder is removed at exit.
//
// FindKey: a random existing Number per iteration, then two fields read.
//   Component: TKORVELTable opened by IndexFieldNames "Number",
//     FindKey({Number}), then Number.AsInteger and "Patient ID".AsString
//     (the field objects looked up once, as an application keeps them).
//   Cursor: the same table through a TDataCursor on the same index,
//     FindKey from a record image into a record buffer, then the two
//     field values read from that buffer with GetFieldValue.
//   SQLite: an INTEGER PRIMARY KEY table with the same rows, a prepared
//     "SELECT number, patient FROM t WHERE number = ?" bound, stepped, both
//     columns read, reset.
// Scan: every row in key order, two fields per row.
//   Component: First, then Next until Eof, reading both fields.
//   Cursor: SetToBegin, GetNextRecord until EOF, both fields read.
//   SQLite: a prepared "SELECT number, patient FROM t" stepped to the end.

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
#include "components/component_globals.h"
#include "components/korvel_database.h"
#include "components/korvel_engine.h"
#include "components/korvel_session.h"
#include "components/tables/korvel_table.h"
#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/core/data_cursor.h"
#include "cursor/keys/index_key_builder.h"
#include "foundation/paths.h"
#include "storage/table/data_file.h"

namespace korvel {
namespace {

const std::int32_t kRows = bench::Rows(1'000'000);

std::string PatientOf(std::int32_t i) { return "P" + std::to_string(i * 7919 % 100000); }

class Tables {
 public:
  static Tables& Get() {
    static Tables tables;
    return tables;
  }

  TKORVELTable& Table() { return *table_; }
  TDataCursor& Cursor() { return *cursor_; }
  sqlite3* Sqlite() { return sqlite_.Handle(); }
  const std::vector<std::int32_t>& Probes() const { return probes_; }

 private:
  // The table and cursor are closed and the scratch folder removed at exit.
  ~Tables() {
    try {
      table_->Close();
      cursor_->CloseCursor(false);
    } catch (...) {
    }
    try {
      bench::RemoveTree(path_);
    } catch (...) {
    }
  }

  Tables() : path_(bench::MakeTempDir()) {
    StartupComponents();
    TKORVELEngine& engine = *GetDefaultEngine();
    engine.SetMaxTableDataBufferSize(1 << 30);
    engine.SetMaxTableDataBufferCount(1 << 22);
    engine.SetMaxTableIndexBufferSize(1 << 30);
    engine.SetMaxTableIndexBufferCount(1 << 20);
    {
      TKORVELTable maker(nullptr);
      maker.SetDatabaseName(path_);
      maker.SetTableName("Claim");
      maker.FieldDefs().Add(0, "Number", ftInteger, 0, true);
      maker.FieldDefs().Add(0, "Patient ID", ftString, 16, false);
      maker.FieldDefs().Add(0, "Code", ftString, 8, false);
      maker.FieldDefs().Add(0, "Amount", ftInteger, 0, false);
      maker.FieldDefs().Add(0, "Units", ftInteger, 0, false);
      maker.IndexDefs().Add("", "Number", ixPrimary | ixUnique);
      maker.CreateTable();
    }
    database_ = GetDefaultSession()->OpenDatabase(NormalizeSlashes(path_));
    Fill(*database_->Handle());
    table_ = std::make_unique<TKORVELTable>(nullptr);
    table_->SetDatabaseName(path_);
    table_->SetTableName("Claim");
    table_->SetIndexFieldNames("Number");
    table_->Open();
    cursor_ = std::make_unique<TDataCursor>(*database_->Handle());
    cursor_->SetTableName("Claim");
    cursor_->OpenCursor();
    Warm();
    FillSqlite();
    probes_.resize(static_cast<std::size_t>(kRows));
    std::iota(probes_.begin(), probes_.end(), 1);
    std::shuffle(probes_.begin(), probes_.end(), std::mt19937(7));
  }

  // Records and primary keys written as an append writes them, without the
  // per-record cost of the write path (the benchmark measures reads).
  static void Fill(TDataDirectory& directory) {
    TDataCursor writer(directory);
    writer.SetTableName("Claim");
    writer.SetExclusive(true);
    writer.OpenCursor();
    bench::BulkAppend(writer, kRows, {0}, [&](std::int32_t i, std::vector<std::uint8_t>& image) {
      const std::string patient = PatientOf(i);
      const std::string code = "C" + std::to_string(i % 977);
      const std::int32_t amount = i * 3;
      const std::int32_t units = i % 50;
      writer.SetFieldValue(1, image.data(), false, false, &i);
      writer.SetFieldValue(2, image.data(), false, false, patient.c_str());
      writer.SetFieldValue(3, image.data(), false, false, code.c_str());
      writer.SetFieldValue(4, image.data(), false, false, &amount);
      writer.SetFieldValue(5, image.data(), false, false, &units);
    });
    writer.CloseCursor(true);
  }

  // Closing the writer dropped the table's cache: one pass over every
  // record and one search per key bring data and index pages back, so
  // the first measured run is as warm as the later ones.
  void Warm() {
    std::vector<std::uint8_t> image(cursor_->RecordSize(), 0);
    std::vector<std::uint8_t> out(cursor_->RecordSize());
    cursor_->SetToBegin();
    std::int32_t rows = 0;
    while (cursor_->GetNextRecord(out.data()) == KORVEL_NONE) ++rows;
    if (rows != kRows) throw std::runtime_error("warm scan");
    for (std::int32_t i = 1; i <= kRows; ++i) {
      cursor_->SetFieldValue(1, image.data(), false, false, &i);
      if (!cursor_->FindKey(false, image.data(), out.data(), 0, false, 0)) {
        throw std::runtime_error("warm search");
      }
    }
  }

  void FillSqlite() {
    sqlite_.Exec("PRAGMA page_size=4096");
    sqlite_.Exec("PRAGMA cache_size=-1048576");
    sqlite_.Exec("PRAGMA synchronous=OFF");
    sqlite_.Exec(
        "CREATE TABLE t(number INTEGER PRIMARY KEY, patient TEXT, code TEXT, amount INTEGER, "
        "units INTEGER)");
    sqlite_.Exec("BEGIN");
    sqlite3_stmt* insert = sqlite_.Prepare("INSERT INTO t VALUES(?,?,?,?,?)");
    for (std::int32_t i = 1; i <= kRows; ++i) {
      const std::string patient = PatientOf(i);
      const std::string code = "C" + std::to_string(i % 977);
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_text(insert, 2, patient.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, code.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 4, i * 3);
      sqlite3_bind_int(insert, 5, i % 50);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite_.Exec("COMMIT");
    // No file lock call per statement, as our cursor between reads.
    sqlite_.Exec("PRAGMA locking_mode=EXCLUSIVE");
  }

  std::string path_;
  TKORVELDatabase* database_ = nullptr;
  std::unique_ptr<TKORVELTable> table_;
  std::unique_ptr<TDataCursor> cursor_;
  bench::TSqliteDatabase sqlite_;
  std::vector<std::int32_t> probes_;
};

void BM_ComponentFindKey(benchmark::State& state) {
  Tables& tables = Tables::Get();
  TKORVELTable& table = tables.Table();
  TField* number = table.FieldByName("Number");
  TField* patient = table.FieldByName("Patient ID");
  const auto& probes = tables.Probes();
  std::size_t i = 0;
  std::int64_t sum = 0;
  for (auto _ : state) {
    const std::int32_t id = probes[i++ % probes.size()];
    if (!table.FindKey({TVariant(id)})) state.SkipWithError("key not found");
    sum += number->AsInteger();
    benchmark::DoNotOptimize(patient->AsString());
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void BM_CursorFindKey(benchmark::State& state) {
  Tables& tables = Tables::Get();
  TDataCursor& cursor = tables.Cursor();
  std::vector<std::uint8_t> image(cursor.RecordSize(), 0);
  std::vector<std::uint8_t> out(cursor.RecordSize());
  const auto& probes = tables.Probes();
  std::size_t i = 0;
  std::int64_t sum = 0;
  char patient[32];
  for (auto _ : state) {
    const std::int32_t id = probes[i++ % probes.size()];
    cursor.SetFieldValue(1, image.data(), false, false, &id);
    if (!cursor.FindKey(false, image.data(), out.data(), 0, false, 0)) {
      state.SkipWithError("key not found");
    }
    bool isNull = false;
    std::int32_t n = 0;
    cursor.GetFieldValue(1, out.data(), isNull, &n);
    cursor.GetFieldValue(2, out.data(), isNull, patient);
    sum += n;
    benchmark::DoNotOptimize(std::string(patient));
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void BM_SqliteFindKey(benchmark::State& state) {
  Tables& tables = Tables::Get();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(tables.Sqlite(), "SELECT number, patient FROM t WHERE number = ?", -1, &select,
                     nullptr);
  const auto& probes = tables.Probes();
  std::size_t i = 0;
  std::int64_t sum = 0;
  for (auto _ : state) {
    sqlite3_bind_int(select, 1, probes[i++ % probes.size()]);
    if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("row not found");
    sum += sqlite3_column_int(select, 0);
    benchmark::DoNotOptimize(
        std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, 1))));
    sqlite3_reset(select);
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(select);
  state.SetItemsProcessed(state.iterations());
}

void BM_ComponentScan(benchmark::State& state) {
  Tables& tables = Tables::Get();
  TKORVELTable& table = tables.Table();
  TField* number = table.FieldByName("Number");
  TField* patient = table.FieldByName("Patient ID");
  std::int64_t rows = 0;
  std::int64_t sum = 0;
  for (auto _ : state) {
    table.First();
    while (!table.Eof()) {
      sum += number->AsInteger();
      benchmark::DoNotOptimize(patient->AsString());
      ++rows;
      table.Next();
    }
  }
  if (rows != static_cast<std::int64_t>(kRows) * state.iterations()) {
    state.SkipWithError("scan missed records");
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(rows);
}

void BM_CursorScan(benchmark::State& state) {
  Tables& tables = Tables::Get();
  TDataCursor& cursor = tables.Cursor();
  std::vector<std::uint8_t> out(cursor.RecordSize());
  std::int64_t rows = 0;
  std::int64_t sum = 0;
  char patient[32];
  for (auto _ : state) {
    cursor.SetToBegin();
    while (cursor.GetNextRecord(out.data()) == KORVEL_NONE) {
      bool isNull = false;
      std::int32_t n = 0;
      cursor.GetFieldValue(1, out.data(), isNull, &n);
      cursor.GetFieldValue(2, out.data(), isNull, patient);
      sum += n;
      benchmark::DoNotOptimize(std::string(patient));
      ++rows;
    }
  }
  if (rows != static_cast<std::int64_t>(kRows) * state.iterations()) {
    state.SkipWithError("scan missed records");
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(rows);
}

void BM_SqliteScan(benchmark::State& state) {
  Tables& tables = Tables::Get();
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(tables.Sqlite(), "SELECT number, patient FROM t", -1, &scan, nullptr);
  std::int64_t rows = 0;
  std::int64_t sum = 0;
  for (auto _ : state) {
    while (sqlite3_step(scan) == SQLITE_ROW) {
      sum += sqlite3_column_int(scan, 0);
      benchmark::DoNotOptimize(
          std::string(reinterpret_cast<const char*>(sqlite3_column_text(scan, 1))));
      ++rows;
    }
    sqlite3_reset(scan);
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(scan);
  state.SetItemsProcessed(rows);
}

// The three sides of a row differ by tens of percent at most, less than a
// busy machine's load moves in a minute: every benchmark runs in many short
// repetitions, interleaved at random with the others' (see main), and a
// ratio is the mean over them.
constexpr int kRuns = 12;
constexpr double kRunSeconds = 0.2;

BENCHMARK(BM_ComponentFindKey)->Unit(benchmark::kNanosecond)->MinWarmUpTime(bench::kWarmUpSeconds)
    ->MinTime(kRunSeconds)->Repetitions(kRuns);
BENCHMARK(BM_CursorFindKey)->Unit(benchmark::kNanosecond)->MinWarmUpTime(bench::kWarmUpSeconds)
    ->MinTime(kRunSeconds)->Repetitions(kRuns);
BENCHMARK(BM_SqliteFindKey)->Unit(benchmark::kNanosecond)->MinWarmUpTime(bench::kWarmUpSeconds)
    ->MinTime(kRunSeconds)->Repetitions(kRuns);
BENCHMARK(BM_ComponentScan)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds)
    ->MinTime(kRunSeconds)->Repetitions(kRuns);
BENCHMARK(BM_CursorScan)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds)
    ->MinTime(kRunSeconds)->Repetitions(kRuns);
BENCHMARK(BM_SqliteScan)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds)
    ->MinTime(kRunSeconds)->Repetitions(kRuns);

}  // namespace
}  // namespace korvel

KORVEL_BENCH_RATIO_MAIN_INTERLEAVED({"BM_ComponentFindKey", "BM_CursorFindKey"},
                                    {"BM_CursorFindKey", "BM_SqliteFindKey"},
                                    {"BM_ComponentScan", "BM_CursorScan"},
                                    {"BM_CursorScan", "BM_SqliteScan"});
