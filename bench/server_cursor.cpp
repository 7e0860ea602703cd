// A cursor through our server against PostgreSQL over loopback, in one
// binary so each figure is a ratio:
//   * FindKey plus the record, warm table: ours, a remote cursor's FIND
//     (350) on the integer primary key with the record in the reply;
//     PostgreSQL, a prepared "SELECT * FROM t WHERE id = $1" (primary key).
//   * A scan of every row: ours in record blocks of 100 (1290, then 1270
//     until a short block); PostgreSQL "SELECT * FROM t" (whole result).
//   * 8 clients doing lookups at once: ours, 8 sessions with a cursor each;
//     PostgreSQL, 8 connections with the prepared lookup; the figure is the
//     time for all 8 x 2,000 lookups (ratio < 1: more throughput than the peer).
// Both tables: id integer primary key, name of 40 characters, the same rows;
// neither side writes during the measurement; both with default durability
// (ours loads its table with buffered writes and a flush, PostgreSQL with
// one COPY-like INSERT ... SELECT in a transaction). Our frames are plain,
// PostgreSQL has no SSL; both on 127.0.0.1.
//
// Rows: 1,000,000 (KORVEL_BENCH_ROWS caps it for a quick run). The peer
// needs KORVEL_BENCH_PG (scripts/bench_server_cursor.sh starts a PostgreSQL
// of its own and sets it); without it only our side runs.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/server_bench.h"
#include "cursor/core/data_cursor.h"
#include "cursor/keys/index_key_builder.h"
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

constexpr int kClients = 8;
constexpr int kLookupsPerClient = 2000;
constexpr std::int32_t kBlock = 100;

std::int32_t RowCount() { return korvel::bench::Rows(1000000); }

// Our server with the table loaded, and the keys of every id.
struct TOurServer {
  std::vector<std::vector<std::uint8_t>> Keys;  // index = id - 1
  korvel::bench::TBenchServer Bench{"cursor", 100, [this](const fs::path& db) {
    korvel::bench::WriteIdNameTable(db, RowCount(), [this](TDataCursor& cursor, const std::vector<std::uint8_t>& record) {
      const std::vector<FieldDescriptor> fields{cursor.TableFieldDefByNumber(1), cursor.TableFieldDefByNumber(2)};
      std::vector<std::uint8_t> key(kKeyBufferSize, 0);
      BuildIndexKey(cursor.KeyLayout(), fields, std::span<const std::uint8_t>(record.data(), record.size()), key);
      key.resize(cursor.KeyLength());
      Keys.push_back(std::move(key));
    });
  }};
  std::int32_t Port = Bench.Port;
};

TOurServer& OurServer() {
  static TOurServer server;
  return server;
}

struct TOurClient {
  TDataEngine Engine;
  TDataSession Session{Engine};
  std::unique_ptr<TRemoteCursor> Cursor;
  explicit TOurClient(std::int32_t port) {
    TDataDirectory& directory = korvel::bench::OpenBenchDatabase(Session, port);
    Cursor = std::make_unique<TRemoteCursor>(directory);
    Cursor->Open("t", false, true);
  }
  ~TOurClient() {
    Cursor.reset();
    Session.DisconnectRemote();
  }
};

void OurLookups(TOurClient& client, std::mt19937& random, int n) {
  TOurServer& server = OurServer();
  std::vector<std::uint8_t> record(client.Cursor->RecordSize());
  for (int i = 0; i < n; ++i) {
    const auto id = static_cast<std::size_t>(random() % server.Keys.size());
    if (!client.Cursor->FindKey(server.Keys[id], 0, false, 1, record.data())) std::abort();
  }
}

void BM_OurFindKey(benchmark::State& state) {
  TOurClient client(OurServer().Port);
  std::mt19937 random(7);
  OurLookups(client, random, 1000);
  for (auto _ : state) OurLookups(client, random, 1);
}
BENCHMARK(BM_OurFindKey)->Iterations(20000)->Unit(benchmark::kMicrosecond);

std::int64_t OurScan(TOurClient& client) {
  std::vector<std::uint8_t> records;
  std::vector<std::uint8_t> marks;
  std::int64_t rows = 0;
  TBlockRead read = client.Cursor->ReadFirstRecordBlock(kBlock, records, marks);
  rows += read.Count;
  while (read.Count == kBlock) {
    read = client.Cursor->ReadNextRecordBlock(kBlock, records, marks);
    rows += read.Count;
  }
  return rows;
}

void BM_OurScanInBlocks(benchmark::State& state) {
  TOurClient client(OurServer().Port);
  if (OurScan(client) != RowCount()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(OurScan(client));
}
BENCHMARK(BM_OurScanInBlocks)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_OurEightClients(benchmark::State& state) {
  std::vector<std::unique_ptr<TOurClient>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<TOurClient>(OurServer().Port));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        std::mt19937 random(static_cast<std::uint32_t>(c + 1));
        OurLookups(*clients[static_cast<std::size_t>(c)], random, kLookupsPerClient);
      });
    }
    for (auto& thread : threads) thread.join();
  }
}
BENCHMARK(BM_OurEightClients)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- PostgreSQL.

using korvel::bench::PgInfo;

void PgLoad() { korvel::bench::PgLoadIdNameTable(RowCount()); }
PGconn* PgConnect() { return korvel::bench::PgConnectWithLookup(); }
void PgLookups(PGconn* connection, std::mt19937& random, int n) {
  korvel::bench::PgLookups(connection, random, RowCount(), n);
}

void BM_PostgresPreparedSelect(benchmark::State& state) {
  if (PgInfo() == nullptr) {
    state.SkipWithError("KORVEL_BENCH_PG is not set (scripts/bench_server_cursor.sh sets it)");
    return;
  }
  PgLoad();
  PGconn* connection = PgConnect();
  std::mt19937 random(7);
  PgLookups(connection, random, 1000);
  for (auto _ : state) PgLookups(connection, random, 1);
  PQfinish(connection);
}
BENCHMARK(BM_PostgresPreparedSelect)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_PostgresSelectAll(benchmark::State& state) {
  if (PgInfo() == nullptr) {
    state.SkipWithError("KORVEL_BENCH_PG is not set");
    return;
  }
  PgLoad();
  PGconn* connection = PgConnect();
  auto scan = [&] {
    PGresult* result = PQexec(connection, "SELECT * FROM t");
    const int n = PQntuples(result);
    PQclear(result);
    return n;
  };
  if (scan() != RowCount()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(scan());
  PQfinish(connection);
}
BENCHMARK(BM_PostgresSelectAll)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PostgresEightClients(benchmark::State& state) {
  if (PgInfo() == nullptr) {
    state.SkipWithError("KORVEL_BENCH_PG is not set");
    return;
  }
  PgLoad();
  std::vector<PGconn*> connections;
  for (int c = 0; c < kClients; ++c) connections.push_back(PgConnect());
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        std::mt19937 random(static_cast<std::uint32_t>(c + 1));
        PgLookups(connections[static_cast<std::size_t>(c)], random, kLookupsPerClient);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  for (PGconn* connection : connections) PQfinish(connection);
}
BENCHMARK(BM_PostgresEightClients)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

KORVEL_BENCH_RATIO_MAIN({"BM_OurFindKey", "BM_PostgresPreparedSelect"},
                        {"BM_OurScanInBlocks", "BM_PostgresSelectAll"},
                        {"BM_OurEightClients", "BM_PostgresEightClients"})
