// The query component against SQLite, file databases on both sides, fully
// cached, neither side flushing to disk (our writes stay in the table
// cache; SQLite runs with synchronous=OFF and exclusive locking). Our
// database component keeps its tables open between statements. Both
// sides warm up untimed before each measurement; the scratch folders are
// removed at exit.
//
//  - Script (10,000 statements): ours, a TKORVELQuery whose SQL is a
//    script of 10,000 "INSERT INTO Ins (Id, Amount, Note) VALUES (:Id,
//    :Amount, :Note)" statements, run by one ExecSQL; each statement is
//    cut from the script, prepared and executed with its parameters set in
//    OnGetParams (the next Id, an amount, an 80-character note), in one
//    transaction committed without forced flushing. SQLite, the same
//    script walked statement by statement with sqlite3_prepare_v2 and its
//    tail, each statement bound, stepped and finalized, in one transaction.
//    The table is emptied untimed between iterations.
//  - Iterate (100,000 rows): ours, a TKORVELQuery "SELECT * FROM Claim"
//    (a live result) opened, every row visited with Next until Eof and two
//    fields read (the field objects looked up once per opening), closed.
//    SQLite, "SELECT id, note FROM t" stepped to the end reading both
//    columns, reset.
// Two more pairs show what the component adds over the layer beneath it:
// the script through raw statement handles (one prepared per statement,
// its three values bound), and the rows through the statement's result
// cursor (GetNextRecord, two GetFieldValue calls).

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
#include "bench/goal_table.h"
#include "components/component_globals.h"
#include "components/korvel_database.h"
#include "components/korvel_engine.h"
#include "components/query/korvel_query.h"
#include "cursor/core/data_cursor.h"
#include "framework/fields.h"
#include "foundation/native_value.h"
#include "sql/query_statement.h"

namespace korvel {
namespace {

const std::int32_t kScriptStatements = bench::Rows(10'000);
const std::int32_t kIterateRows = bench::Rows(100'000);
const char* const kInsert = "INSERT INTO Ins (Id, Amount, Note) VALUES (:Id, :Amount, :Note);\n";

class Databases {
 public:
  static Databases& Get() {
    static Databases databases;
    return databases;
  }

  TKORVELDatabase& Database() { return *database_; }
  bench::TSqliteDatabase& Sqlite() { return sqlite_; }
  const std::string& Script() const { return script_; }

 private:
  Databases() : path_(bench::MakeTempDir()) {
    StartupComponents();
    TKORVELEngine& engine = *GetDefaultEngine();
    engine.SetMaxTableDataBufferSize(1 << 30);
    engine.SetMaxTableDataBufferCount(1 << 22);
    engine.SetMaxTableIndexBufferSize(1 << 30);
    engine.SetMaxTableIndexBufferCount(1 << 20);
    database_ = std::make_unique<TKORVELDatabase>(nullptr);
    database_->SetDatabaseName("Bench");
    database_->SetDirectory(path_);
    // Tables stay open between statements, as SQLite's file stays open.
    database_->SetKeepTablesOpen(true);
    database_->Open();
    (void)database_->Execute(
        "CREATE TABLE Ins (Id INTEGER, Amount INTEGER, Note VARCHAR(80), PRIMARY KEY (Id))");
    bench::CreateGoalTable(*database_->Handle(), "Claim", false);
    {
      TDataCursor writer(*database_->Handle());
      writer.SetTableName("Claim");
      writer.OpenCursor();
      bench::BulkAppend(writer, kIterateRows, {0}, [&](std::int32_t i, std::vector<std::uint8_t>& image) {
        bench::FillGoalImage(writer, image.data(), i);
      });
      writer.CloseCursor(false);
    }
    bench::CreateGoalSqlite(sqlite_, false);
    bench::InsertGoalRows(sqlite_, kIterateRows);
    sqlite_.Exec("CREATE TABLE ins(id INTEGER PRIMARY KEY, amount INTEGER, note TEXT)");
    sqlite_.Exec("PRAGMA locking_mode=EXCLUSIVE");
    for (std::int32_t i = 0; i < kScriptStatements; ++i) script_ += kInsert;
  }
  ~Databases() {
    try {
      database_.reset();
      ShutdownComponents();
      bench::RemoveTree(path_);
    } catch (...) {
    }
  }

  std::string path_;
  std::unique_ptr<TKORVELDatabase> database_;
  bench::TSqliteDatabase sqlite_;
  std::string script_;
};

void BM_QueryInsertScript(benchmark::State& state) {
  Databases& databases = Databases::Get();
  TKORVELQuery query(nullptr);
  query.SetDatabaseName("Bench");
  query.SetSQLText(databases.Script());
  std::int32_t next = 0;
  query.OnGetParams = [&](TKORVELQuery& q) {
    ++next;
    q.Params()[0]->SetAsInteger(next);
    q.Params()[1]->SetAsInteger(bench::GoalAmountOf(next));
    q.Params()[2]->SetAsString(bench::GoalNoteOf(next));
  };
  std::int32_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)databases.Database().Execute("DELETE FROM Ins");
    next = 0;
    state.ResumeTiming();
    databases.Database().StartTransaction();
    query.ExecSQL();
    databases.Database().Commit(false);
    rows = query.RowsAffected();
  }
  if (rows != kScriptStatements) state.SkipWithError("wrong row count");
}

// The same script through raw statement handles (one per statement, as the
// query makes them): what the component adds over the SQL engine.
void BM_StatementInsertScript(benchmark::State& state) {
  Databases& databases = Databases::Get();
  TKORVELDatabase& database = databases.Database();
  const std::string statementText = "INSERT INTO Ins (Id, Amount, Note) VALUES (?, ?, ?)";
  std::int32_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)database.Execute("DELETE FROM Ins");
    state.ResumeTiming();
    rows = 0;
    database.StartTransaction();
    for (std::int32_t next = 1; next <= kScriptStatements; ++next) {
      TQueryStatement statement(*database.Handle());
      statement.PrepareStatement(statementText);
      const std::int32_t amount = bench::GoalAmountOf(next);
      const std::string note = bench::GoalNoteOf(next);
      const TStatementParam params[3] = {
          {dtInteger, 0, 0, false, {reinterpret_cast<const std::uint8_t*>(&next), 4}},
          {dtInteger, 0, 0, false, {reinterpret_cast<const std::uint8_t*>(&amount), 4}},
          {dtString, 0, 0, false, {reinterpret_cast<const std::uint8_t*>(note.data()), note.size()}}};
      statement.ExecuteStatement(params, false);
      rows += statement.RowsAffected();
    }
    database.Commit(false);
  }
  if (rows != kScriptStatements) state.SkipWithError("wrong row count");
}

void BM_SqliteInsertScript(benchmark::State& state) {
  Databases& databases = Databases::Get();
  bench::TSqliteDatabase& db = databases.Sqlite();
  const std::string& script = databases.Script();
  std::int32_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    db.Exec("DELETE FROM ins");
    state.ResumeTiming();
    rows = 0;
    db.Exec("BEGIN");
    const char* tail = script.c_str();
    std::int32_t next = 0;
    while (*tail != 0) {
      sqlite3_stmt* insert = nullptr;
      const char* rest = nullptr;
      db.Check(sqlite3_prepare_v2(db.Handle(), tail, -1, &insert, &rest));
      tail = rest;
      if (insert == nullptr) continue;
      ++next;
      const std::string note = bench::GoalNoteOf(next);
      sqlite3_bind_int(insert, 1, next);
      sqlite3_bind_int(insert, 2, bench::GoalAmountOf(next));
      sqlite3_bind_text(insert, 3, note.c_str(), static_cast<int>(note.size()), SQLITE_TRANSIENT);
      db.Check(sqlite3_step(insert));
      rows += sqlite3_changes(db.Handle());
      sqlite3_finalize(insert);
    }
    db.Exec("COMMIT");
  }
  if (rows != kScriptStatements) state.SkipWithError("wrong row count");
}

void BM_QueryIterate(benchmark::State& state) {
  Databases::Get();
  TKORVELQuery query(nullptr);
  query.SetDatabaseName("Bench");
  query.SetRequestLive(true);
  query.SetSQLText("SELECT * FROM Claim");
  std::int64_t rows = 0;
  for (auto _ : state) {
    query.Open();
    TField* id = query.FieldByName("Id");
    TField* note = query.FieldByName("Note");
    rows = 0;
    while (!query.Eof()) {
      benchmark::DoNotOptimize(id->AsInteger());
      benchmark::DoNotOptimize(note->AsString());
      ++rows;
      query.Next();
    }
    query.Close();
  }
  if (rows != kIterateRows) state.SkipWithError("wrong row count");
}

// The same rows through the statement's result cursor: what the data set
// adds over the cursor.
void BM_CursorIterate(benchmark::State& state) {
  Databases& databases = Databases::Get();
  TQueryStatement statement(*databases.Database().Handle());
  statement.SetRequestLive(true);
  statement.PrepareStatement("SELECT * FROM Claim");
  std::int64_t rows = 0;
  std::vector<std::uint8_t> record;
  char note[bench::kGoalNoteLength + 1] = {};
  for (auto _ : state) {
    statement.ExecuteStatement({}, false);
    TDataCursor& cursor = *statement.ResultCursor();
    record.resize(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.SetToBegin();
    rows = 0;
    bool isNull = false;
    std::int32_t id = 0;
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
      cursor.GetFieldValue(bench::kGoalId, record.data(), isNull, &id);
      cursor.GetFieldValue(bench::kGoalNote, record.data(), isNull, note);
      benchmark::DoNotOptimize(id);
      benchmark::DoNotOptimize(std::string(note));
      ++rows;
    }
  }
  if (rows != kIterateRows) state.SkipWithError("wrong row count");
}

void BM_SqliteIterate(benchmark::State& state) {
  bench::TSqliteDatabase& db = Databases::Get().Sqlite();
  sqlite3_stmt* select = db.Prepare("SELECT id, note FROM t");
  std::int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int(select, 0));
      benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)),
                                           static_cast<std::size_t>(sqlite3_column_bytes(select, 1))));
      ++rows;
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  if (rows != kIterateRows) state.SkipWithError("wrong row count");
}

#define KORVEL_PAIRED(name, unit)            \
  BENCHMARK(name)                            \
      ->Unit(unit)                           \
      ->MinWarmUpTime(bench::kWarmUpSeconds) \
      ->Repetitions(bench::kRepetitions)
KORVEL_PAIRED(BM_QueryInsertScript, benchmark::kMillisecond);
KORVEL_PAIRED(BM_StatementInsertScript, benchmark::kMillisecond);
KORVEL_PAIRED(BM_SqliteInsertScript, benchmark::kMillisecond);
KORVEL_PAIRED(BM_QueryIterate, benchmark::kMillisecond);
KORVEL_PAIRED(BM_CursorIterate, benchmark::kMillisecond);
KORVEL_PAIRED(BM_SqliteIterate, benchmark::kMillisecond);

}  // namespace
}  // namespace korvel

KORVEL_BENCH_RATIO_MAIN({"BM_QueryInsertScript", "BM_SqliteInsertScript"},
                        {"BM_QueryIterate", "BM_SqliteIterate"},
                        {"BM_QueryInsertScript", "BM_StatementInsertScript"},
                        {"BM_QueryIterate", "BM_CursorIterate"});
