#pragma once

// What the client/server benchmarks share: our server on loopback in a
// scratch directory that goes with it, the "t" table of ids and names they
// read, and PostgreSQL's side of the same table.
//
// Our server: user "bench" (password "secret") with every right on the
// database "Db" (the scratch directory's "db" folder), both ports on
// 127.0.0.1 with ports chosen by the system. The peer is reached through
// KORVEL_BENCH_PG (the benchmark scripts start a PostgreSQL of their own and
// set it).
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "server/config_body.h"
#include "server/data_server.h"
#include "server/socket_listener.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/table/data_table.h"

namespace korvel::bench {

inline FieldDescriptor BenchField(std::int16_t number, const char* name, std::uint8_t type,
                                  std::uint16_t size) {
  FieldDescriptor field;
  field.Number = number;
  field.Name = name;
  field.DataType = type;
  field.DeclaredSize = size;
  return field;
}

// Our server. `prepare` writes the database's folder before the server
// starts; a server with `ownTemp` keeps its temporary files (canned results)
// under the scratch directory too.
struct TBenchServer {
  std::filesystem::path Scratch;
  TDataEngine Engine;
  TDataServer* Server = nullptr;
  std::int32_t Port = 0;

  TBenchServer(const std::string& name, std::int32_t maxConnections,
               const std::function<void(const std::filesystem::path& db)>& prepare = {},
               bool ownTemp = false) {
    namespace fs = std::filesystem;
    Scratch = fs::temp_directory_path() / ("korvel_bench_" + name + "_" + std::to_string(::getpid()));
    fs::create_directories(Scratch / "db");
    if (prepare) prepare(Scratch / "db");
    TServerSettings settings;
    settings.ConfigFileName = (Scratch / "server.scf").string();
    settings.MainAddress = "127.0.0.1";
    settings.MainPort = 0;
    settings.AdminAddress = "127.0.0.1";
    settings.AdminPort = 0;
    // The same memory for pages as the peer's default shared buffers
    // (128 MB): with the engine's small default caches nearly every random
    // lookup of a 100,000-row table read its pages again, which the peer
    // holds in memory.
    Engine.SetMaxTableDataBufferSize(64 << 20);
    Engine.SetMaxTableDataBufferCount(1 << 20);
    Engine.SetMaxTableIndexBufferSize(64 << 20);
    Engine.SetMaxTableIndexBufferCount(1 << 20);
    Engine.SetServerEngine(true);
    Engine.SetServerFactory(MakeDataServerFactory(SocketListeners()));
    Engine.StartEngine("korvel.lck", settings);  // a file name, kept in each database folder
    Server = dynamic_cast<TDataServer*>(Engine.Server());
    TConfiguration& configuration = Server->Configuration();
    {
      // The server takes as many connections as the user may open.
      TConfigSettings config = configuration.GetConfig();
      config.MaxConnections = static_cast<std::uint16_t>(maxConnections);
      if (ownTemp) {
        fs::create_directories(Scratch / "temp");
        config.TempDirectory = (Scratch / "temp").string();
      }
      configuration.SetConfig(config);
    }
    (void)configuration.AddUser("bench", "secret", maxConnections, false, "");
    (void)configuration.AddDatabase("Db", "", (Scratch / "db").string());
    (void)configuration.AddDatabaseUser("Db", "bench", kAllRights);
    Engine.StartMainServer();
    Port = Server->MainPort();
  }
  ~TBenchServer() {
    Engine.StopEngine();
    std::error_code ec;
    std::filesystem::remove_all(Scratch, ec);
  }
  TBenchServer(const TBenchServer&) = delete;
  TBenchServer& operator=(const TBenchServer&) = delete;
};

// `session` connected to our server on `port` as user "bench", with the
// database "Db" opened.
inline TDataDirectory& OpenBenchDatabase(TDataSession& session, std::int32_t port) {
  session.SetSessionType(kSessionRemote);
  session.SetRemoteAddress("127.0.0.1");
  session.SetRemotePort(static_cast<std::uint16_t>(port));
  session.SetRemoteUser("bench");
  session.SetRemotePassword("secret");
  session.ConnectRemote();
  session.LoginRemote();
  return session.OpenDirectory("Db", "", true, false, 0);
}

// Table "t" in `folder`: id integer (primary key) and name of 40 characters,
// rows 1..rows named "name <id>", written by a local engine. `each` sees the
// cursor and every record right after its append.
inline void WriteIdNameTable(const std::filesystem::path& folder, std::int32_t rows,
                             const std::function<void(TDataCursor&, const std::vector<std::uint8_t>&)>& each = {}) {
  TDataEngine engine;
  engine.StartEngine("korvel.lck");
  TDataSession session(engine);
  TDataDirectory& directory = session.OpenDirectory("db", folder.string(), false, false, 0);
  TTableDefinition definition;
  definition.Fields = {BenchField(1, "id", field_type::kInteger, 0),
                       BenchField(2, "name", field_type::kString, 40)};
  IndexDescriptor primary;
  primary.Unique = true;
  primary.KeyFieldCount = 1;
  primary.FieldNumbers[0] = 1;
  std::uint32_t size = 0;
  (void)SumKeySize(primary, definition.Fields, size);
  primary.KeySize = static_cast<std::uint16_t>(size);
  definition.PrimaryIndex = primary;
  TDataTable& table = directory.CreateTable("t", false, definition);
  directory.CloseTable(&table, false, false, false, false);
  TDataCursor cursor(directory);
  cursor.SetTableName("t");
  cursor.OpenCursor();
  std::vector<std::uint8_t> record(cursor.RecordSize());
  char name[41] = {};
  for (std::int32_t id = 1; id <= rows; ++id) {
    cursor.InitRecordBuffer(record.data());
    cursor.SetFieldValue(1, record.data(), false, false, &id);
    std::snprintf(name, sizeof name, "name %d", id);
    cursor.SetFieldValue(2, record.data(), false, false, name);
    cursor.AppendRecord(record.data(), false, false, false, false, false);
    if (each) each(cursor, record);
  }
  cursor.FlushBuffers(TFlushFlags{true, true, true, true, true});
  cursor.CloseCursor();
}

// ---- PostgreSQL's side.

inline const char* PgInfo() {
  const char* info = std::getenv("KORVEL_BENCH_PG");
  return info != nullptr && *info != 0 ? info : nullptr;
}

// A connection with "lookup" prepared: SELECT * FROM t WHERE id = $1.
inline PGconn* PgConnectWithLookup() {
  PGconn* connection = PQconnectdb(PgInfo());
  if (PQstatus(connection) != CONNECTION_OK) std::abort();
  PGresult* result = PQprepare(connection, "lookup", "SELECT * FROM t WHERE id = $1", 1, nullptr);
  if (PQresultStatus(result) != PGRES_COMMAND_OK) std::abort();
  PQclear(result);
  return connection;
}

// The same table "t" as WriteIdNameTable's, made once per process.
inline void PgLoadIdNameTable(std::int32_t rows) {
  static bool loaded = false;
  if (loaded) return;
  PGconn* connection = PQconnectdb(PgInfo());
  const std::string count = std::to_string(rows);
  // VACUUM cannot run in the implicit transaction of a multi-statement
  // string: two calls.
  const std::string sql = "DROP TABLE IF EXISTS t; CREATE TABLE t (id integer PRIMARY KEY, name varchar(40));"
                          "INSERT INTO t SELECT g, 'name ' || g FROM generate_series(1, " + count + ") g;";
  for (const std::string& statement : {sql, std::string("VACUUM ANALYZE t")}) {
    PGresult* result = PQexec(connection, statement.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK) std::abort();
    PQclear(result);
  }
  PQfinish(connection);
  loaded = true;
}

// n prepared lookups of random ids in 1..rows; with `times`, each one's
// time in microseconds.
inline void PgLookups(PGconn* connection, std::mt19937& random, std::int32_t rows, int n,
                      std::vector<double>* times = nullptr) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(1 + random() % static_cast<std::uint32_t>(rows));
    const char* values[] = {id.c_str()};
    const auto start = Clock::now();
    PGresult* result = PQexecPrepared(connection, "lookup", 1, values, nullptr, nullptr, 0);
    if (PQntuples(result) != 1) std::abort();
    PQclear(result);
    if (times != nullptr) {
      times->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
}

}  // namespace korvel::bench
