// Record writes through a cursor against SQLite, on records of about 64
// bytes: Id integer, Name text(16), Code text(8), Amount and Units integers.
// Neither side forces anything to the disk: our session keeps
// ForceBufferFlush off, SQLite runs with synchronous=OFF (its default
// rollback journal otherwise). Both keep every page cached.
//
// Append: 1,000,000 new records in one transaction into an empty table.
// Ours: a table with a unique primary index on Id and a non-unique
// secondary index on Code, a cursor opened shared with the session
// defaults, StartTransaction, per record the fields set into a record image
// and AppendRecord (unique checks on), then CommitTransaction without an
// OS flush. SQLite: "id INTEGER PRIMARY KEY" (the table's own B-tree) and
// an index on code, BEGIN, one prepared INSERT bound and stepped per row,
// COMMIT. Each iteration starts from an empty table made outside the
// timing.
//
// Update: 100,000 updates of random existing records by key, each on its
// own (no enclosing transaction), Amount changed. Ours: the Id set into a
// key image, FindKey, GetCurRecord with a record lock (the session's
// pessimistic protocol), the field set, ModifyRecord releasing the lock. SQLite: a prepared
// "UPDATE t SET amount=? WHERE id=?" bound and stepped (one autocommit
// transaction each). Both tables hold 1,000,000 records.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "cursor/core/data_cursor.h"
#include "cursor/indexes/index_definition_rules.h"
#include "cursor/writes/write_locks.h"

namespace korvel {
namespace {

using bench::Field;
using bench::TBenchDatabase;
using bench::TSqliteDatabase;

constexpr int kAppends = 1'000'000;
constexpr int kTableRows = 1'000'000;
constexpr int kUpdates = 100'000;

std::string NameOf(std::int32_t i) { return "Name " + std::to_string(i * 7919 % 100000); }
std::string CodeOf(std::int32_t i) { return "C" + std::to_string(i % 977); }

// Creates the table Claim(Id, Name, Code, Amount, Units) with the primary
// index on Id and the secondary index "ByCode".
void CreateClaimTable(TDataDirectory& directory, const std::string& name) {
  TTableDefinition definition;
  definition.IndexPageSize = 4096;
  definition.Fields = {Field(1, "Id", field_type::kInteger),
                       Field(2, "Name", field_type::kString, 16),
                       Field(3, "Code", field_type::kString, 8),
                       Field(4, "Amount", field_type::kInteger),
                       Field(5, "Units", field_type::kInteger)};
  IndexDescriptor primary;
  primary.KeyFieldCount = 1;
  primary.FieldNumbers[0] = 1;
  IndexDescriptor byCode;
  byCode.Name = "ByCode";
  byCode.KeyFieldCount = 1;
  byCode.FieldNumbers[0] = 3;
  std::string bad;
  if (CompleteAddedIndex(primary, true, definition.Fields, 4096, bad) != KORVEL_NONE ||
      CompleteAddedIndex(byCode, false, definition.Fields, 4096, bad) != KORVEL_NONE)
    throw std::runtime_error("index definition");
  primary.Name.clear();
  definition.PrimaryIndex = primary;
  definition.SecondaryIndexes = {byCode};
  TDataTable& table = directory.CreateTable(name, false, definition);
  directory.CloseTable(&table, false, false, false, false);
}

void FillImage(TDataCursor& cursor, std::uint8_t* image, std::int32_t i) {
  cursor.ClearRecordBuffer(image);
  const std::string name = NameOf(i);
  const std::string code = CodeOf(i);
  const std::int32_t amount = i * 3;
  const std::int32_t units = i % 50;
  cursor.SetFieldValue(1, image, false, false, &i);
  cursor.SetFieldValue(2, image, false, false, name.c_str());
  cursor.SetFieldValue(3, image, false, false, code.c_str());
  cursor.SetFieldValue(4, image, false, false, &amount);
  cursor.SetFieldValue(5, image, false, false, &units);
}

// Appends records 1..count through the cursor in one transaction.
void AppendAll(TDataDirectory& directory, TDataCursor& cursor, std::int32_t count) {
  std::vector<std::uint8_t> image(cursor.RecordSize());
  directory.StartTransaction(false);
  for (std::int32_t i = 1; i <= count; ++i) {
    FillImage(cursor, image.data(), i);
    cursor.AppendRecord(image.data(), false, false, false, false, false);
  }
  directory.CommitTransaction(false, true, false);
}

void BM_AppendInTransaction(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      TBenchDatabase db;
      const std::string name = "Claim" + std::to_string(round++);
      CreateClaimTable(db.Directory(), name);
      TDataCursor cursor(db.Directory());
      cursor.SetTableName(name);
      cursor.OpenCursor();
      state.ResumeTiming();
      AppendAll(db.Directory(), cursor, kAppends);
      state.PauseTiming();
      if (cursor.GetRecordCount() != kAppends) state.SkipWithError("records missing");
      cursor.CloseCursor(false);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}

void CreateSqliteTable(TSqliteDatabase& db) {
  db.Exec("PRAGMA page_size=4096");
  db.Exec("PRAGMA cache_size=-1048576");
  db.Exec("PRAGMA synchronous=OFF");
  db.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, code TEXT, amount INTEGER, "
          "units INTEGER)");
  db.Exec("CREATE INDEX t_code ON t(code)");
}

void SqliteInsertAll(TSqliteDatabase& db, std::int32_t count) {
  sqlite3_stmt* insert = db.Prepare("INSERT INTO t VALUES(?,?,?,?,?)");
  db.Exec("BEGIN");
  for (std::int32_t i = 1; i <= count; ++i) {
    const std::string name = NameOf(i);
    const std::string code = CodeOf(i);
    sqlite3_bind_int(insert, 1, i);
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 4, i * 3);
    sqlite3_bind_int(insert, 5, i % 50);
    db.Check(sqlite3_step(insert));
    sqlite3_reset(insert);
  }
  db.Exec("COMMIT");
  sqlite3_finalize(insert);
}

void BM_SqliteInsertInTransaction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      TSqliteDatabase db;
      CreateSqliteTable(db);
      state.ResumeTiming();
      SqliteInsertAll(db, kAppends);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}

std::vector<std::int32_t> UpdateProbes() {
  std::vector<std::int32_t> probes(kUpdates);
  std::mt19937 random(11);
  std::uniform_int_distribution<std::int32_t> pick(1, kTableRows);
  for (std::int32_t& probe : probes) probe = pick(random);
  return probes;
}

void BM_UpdateByKey(benchmark::State& state) {
  TBenchDatabase db;
  // The record lock is taken by the read that begins the edit.
  db.Session().SetLockProtocol(kPessimisticLocking);
  CreateClaimTable(db.Directory(), "Claim");
  TDataCursor cursor(db.Directory());
  cursor.SetTableName("Claim");
  cursor.OpenCursor();
  AppendAll(db.Directory(), cursor, kTableRows);
  cursor.SelectIndexNumber(0);
  const std::vector<std::int32_t> probes = UpdateProbes();
  std::vector<std::uint8_t> key(cursor.RecordSize(), 0);
  std::vector<std::uint8_t> record(cursor.RecordSize(), 0);
  std::int64_t done = 0;
  for (auto _ : state) {
    if (state.error_occurred()) break;
    for (const std::int32_t id : probes) try {
      cursor.SetFieldValue(1, key.data(), false, false, &id);
      // The found record is the image the edit lock checks.
      if (!cursor.FindKey(false, key.data(), record.data(), 0, false, 0)) {
        state.SkipWithError("key not found");
        break;
      }
      if (cursor.GetCurRecord(record.data(), true) != KORVEL_NONE) {
        state.SkipWithError("record not read");
        break;
      }
      const std::int32_t amount = id + static_cast<std::int32_t>(done);
      cursor.SetFieldValue(4, record.data(), false, false, &amount);
      cursor.ModifyRecord(record.data(), true, false, false);
      ++done;
    } catch (const std::exception& error) {
      state.SkipWithError(("update after " + std::to_string(done) + ": " + error.what()).c_str());
      break;
    }
  }
  cursor.CloseCursor(false);
  state.SetItemsProcessed(done);
}

void BM_SqliteUpdateByKey(benchmark::State& state) {
  TSqliteDatabase db;
  CreateSqliteTable(db);
  SqliteInsertAll(db, kTableRows);
  sqlite3_stmt* update = db.Prepare("UPDATE t SET amount=? WHERE id=?");
  const std::vector<std::int32_t> probes = UpdateProbes();
  std::int64_t done = 0;
  for (auto _ : state) {
    for (const std::int32_t id : probes) {
      sqlite3_bind_int(update, 1, id + static_cast<std::int32_t>(done));
      sqlite3_bind_int(update, 2, id);
      db.Check(sqlite3_step(update));
      sqlite3_reset(update);
      if (sqlite3_changes(db.Handle()) != 1) state.SkipWithError("row not found");
      ++done;
    }
  }
  sqlite3_finalize(update);
  state.SetItemsProcessed(done);
}

BENCHMARK(BM_AppendInTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteInsertInTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UpdateByKey)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteUpdateByKey)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace korvel

BENCHMARK_MAIN();
