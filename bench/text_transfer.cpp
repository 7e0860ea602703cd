// Delimited text import and export of 1,000,000 records (Id integer, Name
// string(20), Amount float, Day date) against SQLite. Every benchmark warms
// up untimed first and runs several iterations.
//
// Durability, the same on both sides: nothing is forced to the disk. Our
// session keeps ForceBufferFlush off and the export file is closed without
// a flush; SQLite runs with synchronous=OFF (its default rollback journal
// otherwise) and its CSV file is closed without a flush. Both keep every
// page cached.
//
// Import: the same CSV file (made outside the timing) into an empty table,
// all in one transaction on both sides. Ours: ImportTable as a caller runs
// it (a table with the default RecordID primary index; the tokenizer, value
// conversion and AppendRecord per line) between StartTransaction and
// CommitTransaction without an OS flush. SQLite: a rowid table (its own
// B-tree), the file read line by line, each line split at the commas by a
// plain C++ splitter (double quotes around the name, doubled quotes
// collapsed), the values bound to one prepared INSERT and stepped, between
// BEGIN and COMMIT. BM_ImportTable is ours again outside any transaction
// (each append takes and drops the table's write lock); it has no peer.
//
// Export: the table of 1,000,000 records (filled outside the timing) to a
// CSV file. Ours: ExportTable in the cursor's order. SQLite: one prepared
// "SELECT id, name, amount, day FROM t" stepped to the end, each row written
// as the same CSV line (name quoted with quotes doubled, amount as the
// shortest text that reads back, day as stored) through a 64 KiB buffer.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "cursor/core/data_cursor.h"
#include "cursor/textfiles/text_job.h"
#include "foundation/date_time.h"

namespace korvel {
namespace {

using bench::Field;
using bench::TBenchDatabase;
using bench::TSqliteDatabase;

const std::int32_t kRecords = bench::Rows(1'000'000);

std::string NameOf(std::int32_t i) { return "Name " + std::to_string(i * 7919 % 100000); }
double AmountOf(std::int32_t i) { return (i % 10000) * 0.25; }

std::string DayText(std::int32_t i) {
  std::int32_t day = 0;
  (void)TryEncodeDate(2000, 1, 1, day);
  int y = 0, m = 0, d = 0;
  (void)DecodeDate(day + i % 3650, y, m, d);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
  return text;
}

std::string AmountText(double amount) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", amount);
  return text;
}

// The CSV both sides read: Id,"Name",Amount,Day CR LF.
void WriteCsv(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  for (std::int32_t i = 1; i <= kRecords; ++i) {
    out << i << ",\"" << NameOf(i) << "\"," << AmountText(AmountOf(i)) << "," << DayText(i)
        << "\r\n";
  }
  if (!out) throw std::runtime_error("csv");
}

void CreateTable(TDataDirectory& directory, const std::string& name) {
  TTableDefinition definition;
  definition.IndexPageSize = 4096;
  definition.Fields = {Field(1, "Id", field_type::kInteger),
                       Field(2, "Name", field_type::kString, 20),
                       Field(3, "Amount", field_type::kFloat), Field(4, "Day", field_type::kDate)};
  TDataTable& table = directory.CreateTable(name, false, definition);
  directory.CloseTable(&table, false, false, false, false);
}

TTextTransferJob JobFor(const TDataCursor& cursor, const std::string& file) {
  TTextTransferJob job;
  job.FileName = file;
  job.DateFormat = "yyyy-mm-dd";
  for (const TCursorFieldDef& def : cursor.FieldDefs()) job.Fields.push_back(def.Descriptor);
  return job;
}

void ImportRounds(benchmark::State& state, bool inTransaction) {
  TBenchDatabase db;
  const std::string csv = db.Path() + "/in.csv";
  WriteCsv(csv);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "T" + std::to_string(round++);
    CreateTable(db.Directory(), name);
    TDataCursor cursor(db.Directory());
    cursor.SetTableName(name);
    cursor.OpenCursor();
    const TTextTransferJob job = JobFor(cursor, csv);
    state.ResumeTiming();
    if (inTransaction) db.Directory().StartTransaction(false);
    if (cursor.ImportTable(job) != kRecords) state.SkipWithError("records missing");
    if (inTransaction) db.Directory().CommitTransaction(false, true, false);
    state.PauseTiming();
    cursor.CloseCursor();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_ImportTable(benchmark::State& state) { ImportRounds(state, false); }
void BM_ImportTableInTransaction(benchmark::State& state) { ImportRounds(state, true); }

void PrepareSqlite(TSqliteDatabase& db) {
  db.Exec("PRAGMA page_size=4096");
  db.Exec("PRAGMA cache_size=-1048576");
  db.Exec("PRAGMA synchronous=OFF");
  db.Exec("CREATE TABLE t(id INTEGER, name TEXT, amount REAL, day TEXT)");
}

// Splits a CSV line at the delimiter; a field in double quotes may hold the
// delimiter and doubled quotes.
void SplitCsv(const std::string& line, std::vector<std::string>& fields) {
  fields.clear();
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(field);
      field.clear();
    } else if (c != '\r') {
      field.push_back(c);
    }
  }
  fields.push_back(field);
}

void SqliteImport(TSqliteDatabase& db, const std::string& csv) {
  sqlite3_stmt* insert = db.Prepare("INSERT INTO t VALUES(?,?,?,?)");
  std::ifstream in(csv, std::ios::binary);
  std::string line;
  std::vector<std::string> fields;
  db.Exec("BEGIN");
  while (std::getline(in, line)) {
    SplitCsv(line, fields);
    if (fields.size() != 4) throw std::runtime_error("csv line");
    sqlite3_bind_int(insert, 1, std::stoi(fields[0]));
    sqlite3_bind_text(insert, 2, fields[1].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 3, std::strtod(fields[2].c_str(), nullptr));
    sqlite3_bind_text(insert, 4, fields[3].c_str(), -1, SQLITE_TRANSIENT);
    db.Check(sqlite3_step(insert));
    sqlite3_reset(insert);
  }
  db.Exec("COMMIT");
  sqlite3_finalize(insert);
}

void BM_SqliteImport(benchmark::State& state) {
  TBenchDatabase files;
  const std::string csv = files.Path() + "/in.csv";
  WriteCsv(csv);
  for (auto _ : state) {
    state.PauseTiming();
    {
      TSqliteDatabase db;
      PrepareSqlite(db);
      state.ResumeTiming();
      SqliteImport(db, csv);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_ExportTable(benchmark::State& state) {
  TBenchDatabase db;
  const std::string csv = db.Path() + "/in.csv";
  WriteCsv(csv);
  CreateTable(db.Directory(), "T");
  TDataCursor cursor(db.Directory());
  cursor.SetTableName("T");
  cursor.OpenCursor();
  TTextTransferJob job = JobFor(cursor, csv);
  if (cursor.ImportTable(job) != kRecords) state.SkipWithError("records missing");
  job.FileName = db.Path() + "/out.csv";
  for (auto _ : state) {
    if (cursor.ExportTable(job) != kRecords) state.SkipWithError("records missing");
  }
  cursor.CloseCursor();
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void SqliteExport(TSqliteDatabase& db, const std::string& path) {
  sqlite3_stmt* select = db.Prepare("SELECT id, name, amount, day FROM t");
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("csv");
  std::string buffer;
  buffer.reserve(65536);
  while (sqlite3_step(select) == SQLITE_ROW) {
    buffer += std::to_string(sqlite3_column_int(select, 0));
    buffer += ",\"";
    for (const unsigned char* c = sqlite3_column_text(select, 1); *c != 0; ++c) {
      buffer.push_back(static_cast<char>(*c));
      if (*c == '"') buffer.push_back('"');
    }
    buffer += "\",";
    buffer += AmountText(sqlite3_column_double(select, 2));
    buffer.push_back(',');
    buffer += reinterpret_cast<const char*>(sqlite3_column_text(select, 3));
    buffer += "\r\n";
    if (buffer.size() > 65000) {
      std::fwrite(buffer.data(), 1, buffer.size(), out);
      buffer.clear();
    }
  }
  std::fwrite(buffer.data(), 1, buffer.size(), out);
  std::fclose(out);
  sqlite3_finalize(select);
}

void BM_SqliteExport(benchmark::State& state) {
  TBenchDatabase files;
  const std::string csv = files.Path() + "/in.csv";
  WriteCsv(csv);
  TSqliteDatabase db;
  PrepareSqlite(db);
  SqliteImport(db, csv);
  for (auto _ : state) SqliteExport(db, files.Path() + "/out.csv");
  state.SetItemsProcessed(state.iterations() * kRecords);
}

#define KORVEL_PAIRED(name)                   \
  BENCHMARK(name)                             \
      ->Unit(benchmark::kMillisecond)         \
      ->MinWarmUpTime(bench::kWarmUpSeconds)  \
      ->Repetitions(bench::kRepetitions)
KORVEL_PAIRED(BM_ImportTable);
KORVEL_PAIRED(BM_ImportTableInTransaction);
KORVEL_PAIRED(BM_SqliteImport);
KORVEL_PAIRED(BM_ExportTable);
KORVEL_PAIRED(BM_SqliteExport);

}  // namespace
}  // namespace korvel

KORVEL_BENCH_RATIO_MAIN({"BM_ImportTableInTransaction", "BM_SqliteImport"},
                        {"BM_ExportTable", "BM_SqliteExport"});
