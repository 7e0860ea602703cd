// BLOBs and appends through our server against PostgreSQL over loopback,
// in one binary so each figure is a ratio:
//   * A 5 MB BLOB written and read back: ours, a remote cursor opens the
//     BLOB field of a new record (640), writes the 5 MB (680), appends the
//     record (270), then opens the stored record's BLOB (640, the whole
//     value in the reply) and frees it (650); PostgreSQL, a prepared
//     "INSERT INTO b VALUES ($1, $2)" with the 5 MB as a binary bytea
//     parameter, then a prepared "SELECT data FROM b WHERE id = $1" with a
//     binary result.
//   * Appends in one transaction: ours, a transaction on the remote
//     directory (110), N appends through a remote cursor (270), commit
//     (120); PostgreSQL, BEGIN, N executions of a prepared
//     "INSERT INTO a VALUES ($1, $2)", COMMIT.
// Tables: b (id integer primary key, data BLOB / bytea), a (id integer
// primary key, name of 40 characters). Durability: ours writes through the
// server's buffers without forcing them to disk at commit; PostgreSQL runs
// with synchronous_commit off (the WAL is written, not flushed, at commit).
// Our frames are plain, PostgreSQL has no SSL; both on 127.0.0.1.
//
// Appends: 100,000 per transaction (KORVEL_BENCH_ROWS caps it for a quick
// run). The peer needs KORVEL_BENCH_PG (scripts/bench_server_tables.sh
// starts a PostgreSQL of its own and sets it); without it only our side
// runs.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/server_bench.h"
#include "cursor/core/data_cursor.h"
#include "cursor/remote/remote_cursor.h"
#include "server/config_body.h"
#include "server/data_server.h"
#include "server/socket_listener.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/table/data_table.h"

namespace {

using namespace korvel;
namespace fs = std::filesystem;

constexpr std::size_t kBlobBytes = 5 * 1024 * 1024;

std::int32_t AppendCount() { return korvel::bench::Rows(100000); }

const std::vector<std::uint8_t>& BlobBytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> data(kBlobBytes);
    std::mt19937 random(46);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    return data;
  }();
  return bytes;
}

FieldDescriptor Field(std::int16_t number, const char* name, std::uint8_t type, std::uint16_t size) {
  FieldDescriptor field;
  field.Number = number;
  field.Name = name;
  field.DataType = type;
  field.DeclaredSize = size;
  return field;
}

TTableDefinition Definition(FieldDescriptor second) {
  TTableDefinition definition;
  definition.BlobBlockSize = 4096;
  definition.Fields = {Field(1, "id", field_type::kInteger, 0), std::move(second)};
  IndexDescriptor primary;
  primary.Unique = true;
  primary.KeyFieldCount = 1;
  primary.FieldNumbers[0] = 1;
  std::uint32_t size = 0;
  (void)SumKeySize(primary, definition.Fields, size);
  primary.KeySize = static_cast<std::uint16_t>(size);
  definition.PrimaryIndex = primary;
  return definition;
}

// Our server with the two empty tables, and the same tables in a local
// directory whose cursors make the record images the client sends.
struct TOurServer {
  TDataEngine ImageEngine;
  std::unique_ptr<TDataSession> ImageSession;
  TDataCursor* ImageA = nullptr;
  TDataCursor* ImageB = nullptr;
  std::unique_ptr<korvel::bench::TBenchServer> Bench;
  std::int32_t Port = 0;

  TOurServer() {
    Bench = std::make_unique<korvel::bench::TBenchServer>(
        "tables", 100, [this](const fs::path& db) { MakeTables(db); });
    Port = Bench->Port;
  }
  ~TOurServer() { ImageSession.reset(); }

  // The tables in the server's database folder, and again in a folder of
  // images beside it whose cursors stay open.
  void MakeTables(const fs::path& db) {
    const fs::path images = db.parent_path() / "images";
    fs::create_directories(images);
    ImageEngine.StartEngine("images.lck");  // a name, placed in each directory
    ImageSession = std::make_unique<TDataSession>(ImageEngine);
    for (const fs::path& folder : {db, images}) {
      TDataDirectory& directory =
          ImageSession->OpenDirectory(folder.filename().string(), folder.string(), false, false, 0);
      for (const auto& [name, definition] :
           {std::pair{"b", Definition(Field(2, "data", field_type::kBlob, 0))},
            std::pair{"a", Definition(Field(2, "name", field_type::kString, 40))}}) {
        TDataTable& table = directory.CreateTable(name, false, definition);
        directory.CloseTable(&table, false, false, false, false);
      }
      if (folder == db) {
        ImageSession->CloseDirectory(&directory, true);
        continue;
      }
      // The directory owns its cursors.
      ImageA = new TDataCursor(directory);
      ImageA->SetTableName("a");
      ImageA->OpenCursor();
      ImageB = new TDataCursor(directory);
      ImageB->SetTableName("b");
      ImageB->OpenCursor();
    }
  }

  // A record image of table a (with the name) or b (the BLOB empty).
  std::vector<std::uint8_t> Record(std::int32_t id, const char* name) {
    TDataCursor& cursor = name != nullptr ? *ImageA : *ImageB;
    std::vector<std::uint8_t> record(cursor.RecordSize());
    cursor.InitRecordBuffer(record.data());
    cursor.SetFieldValue(1, record.data(), false, false, &id);
    if (name != nullptr) cursor.SetFieldValue(2, record.data(), false, false, name);
    return record;
  }
};

TOurServer& OurServer() {
  static TOurServer server;
  return server;
}

struct TOurClient {
  TDataEngine Engine;
  TDataSession Session{Engine};
  TDataDirectory* Directory = nullptr;
  std::unique_ptr<TRemoteCursor> Cursor;
  TOurClient(std::int32_t port, const char* table) {
    Directory = &korvel::bench::OpenBenchDatabase(Session, port);
    Cursor = std::make_unique<TRemoteCursor>(*Directory);
    Cursor->Open(table, false, false);
  }
  ~TOurClient() {
    Cursor.reset();
    Session.DisconnectRemote();
  }
};

void BM_OurBlobWriteAndRead(benchmark::State& state) {
  TOurClient client(OurServer().Port, "b");
  TRemoteCursor& cursor = *client.Cursor;
  // Keys go on rising across repetitions: each repetition adds to the
  // same table.
  static std::int32_t id = 0;
  auto round = [&] {
    std::vector<std::uint8_t> record = OurServer().Record(++id, nullptr);
    (void)cursor.OpenBlob(2, record.data(), TDataCursor::kBlobModeWrite, false);
    cursor.PutBlob(2, record.data(), 0, BlobBytes(), false);
    cursor.AppendRecord(record.data(), true);
    std::vector<std::uint8_t> stored(cursor.RecordSize());
    if (cursor.GetCurRecord(stored.data(), false) != KORVEL_NONE) std::abort();
    const std::vector<std::uint8_t> back =
        cursor.OpenBlob(2, stored.data(), TDataCursor::kBlobModeRead, false);
    if (back.size() != kBlobBytes) std::abort();
    cursor.FreeBlob(2, stored.data(), false);
  };
  round();
  for (auto _ : state) round();
}
BENCHMARK(BM_OurBlobWriteAndRead)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_OurAppendsInOneTransaction(benchmark::State& state) {
  TOurClient client(OurServer().Port, "a");
  TRemoteCursor& cursor = *client.Cursor;
  // Keys go on rising across repetitions: each repetition adds to the
  // same table.
  static std::int32_t id = 0;
  char name[41] = {};
  auto transaction = [&] {
    client.Directory->StartTransaction(false);
    for (std::int32_t i = 0; i < AppendCount(); ++i) {
      ++id;
      std::snprintf(name, sizeof name, "name %d", id);
      std::vector<std::uint8_t> record = OurServer().Record(id, name);
      cursor.AppendRecord(record.data(), false);
    }
    client.Directory->CommitTransaction(false, true, false);
  };
  for (auto _ : state) transaction();
}
BENCHMARK(BM_OurAppendsInOneTransaction)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- PostgreSQL.

using korvel::bench::PgInfo;

void PgRun(PGconn* connection, const char* sql) {
  PGresult* result = PQexec(connection, sql);
  if (PQresultStatus(result) != PGRES_COMMAND_OK) std::abort();
  PQclear(result);
}

PGconn* PgConnect() {
  static bool created = false;
  PGconn* connection = PQconnectdb(PgInfo());
  if (PQstatus(connection) != CONNECTION_OK) std::abort();
  if (!created) {
    PgRun(connection,
          "DROP TABLE IF EXISTS a; DROP TABLE IF EXISTS b;"
          "CREATE TABLE a (id integer PRIMARY KEY, name varchar(40));"
          "CREATE TABLE b (id integer PRIMARY KEY, data bytea);"
          "ALTER TABLE b ALTER COLUMN data SET STORAGE EXTERNAL;");
    created = true;
  }
  PgRun(connection, "SET synchronous_commit = off");
  for (const auto& [name, sql, count] :
       {std::tuple{"put", "INSERT INTO b VALUES ($1, $2)", 2},
        std::tuple{"get", "SELECT data FROM b WHERE id = $1", 1},
        std::tuple{"add", "INSERT INTO a VALUES ($1, $2)", 2}}) {
    PGresult* result = PQprepare(connection, name, sql, count, nullptr);
    if (PQresultStatus(result) != PGRES_COMMAND_OK) std::abort();
    PQclear(result);
  }
  return connection;
}

void BM_PostgresByteaWriteAndRead(benchmark::State& state) {
  if (PgInfo() == nullptr) {
    state.SkipWithError("KORVEL_BENCH_PG is not set (scripts/bench_server_tables.sh sets it)");
    return;
  }
  PGconn* connection = PgConnect();
  // Keys go on rising across repetitions: each repetition adds to the
  // same table.
  static std::int32_t id = 0;
  auto round = [&] {
    const std::string key = std::to_string(++id);
    const char* values[] = {key.c_str(), reinterpret_cast<const char*>(BlobBytes().data())};
    const int lengths[] = {0, static_cast<int>(kBlobBytes)};
    const int formats[] = {0, 1};
    PGresult* put = PQexecPrepared(connection, "put", 2, values, lengths, formats, 0);
    if (PQresultStatus(put) != PGRES_COMMAND_OK) std::abort();
    PQclear(put);
    PGresult* get = PQexecPrepared(connection, "get", 1, values, nullptr, nullptr, 1);
    if (PQntuples(get) != 1 || PQgetlength(get, 0, 0) != static_cast<int>(kBlobBytes)) std::abort();
    PQclear(get);
  };
  round();
  for (auto _ : state) round();
  PQfinish(connection);
}
BENCHMARK(BM_PostgresByteaWriteAndRead)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_PostgresPreparedInsertsInOneTransaction(benchmark::State& state) {
  if (PgInfo() == nullptr) {
    state.SkipWithError("KORVEL_BENCH_PG is not set");
    return;
  }
  PGconn* connection = PgConnect();
  // Keys go on rising across repetitions: each repetition adds to the
  // same table.
  static std::int32_t id = 0;
  auto transaction = [&] {
    PgRun(connection, "BEGIN");
    for (std::int32_t i = 0; i < AppendCount(); ++i) {
      const std::string key = std::to_string(++id);
      const std::string name = "name " + key;
      const char* values[] = {key.c_str(), name.c_str()};
      PGresult* result = PQexecPrepared(connection, "add", 2, values, nullptr, nullptr, 0);
      if (PQresultStatus(result) != PGRES_COMMAND_OK) std::abort();
      PQclear(result);
    }
    PgRun(connection, "COMMIT");
  };
  for (auto _ : state) transaction();
  PQfinish(connection);
}
BENCHMARK(BM_PostgresPreparedInsertsInOneTransaction)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

KORVEL_BENCH_RATIO_MAIN({"BM_OurBlobWriteAndRead", "BM_PostgresByteaWriteAndRead"},
                        {"BM_OurAppendsInOneTransaction",
                         "BM_PostgresPreparedInsertsInOneTransaction"})
