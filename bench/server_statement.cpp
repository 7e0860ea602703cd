// SQL statements through our server against PostgreSQL over loopback, in
// one binary so each figure is a ratio:
//   * A prepared point SELECT run again and again: ours, a statement handle
//     of a remote session prepared once with "SELECT * FROM t WHERE id = ?"
//     (a live result) and executed with a new id each time, its one row read
//     through the result cursor; PostgreSQL, a prepared
//     "SELECT * FROM t WHERE id = $1". Goal: ratio <= 1.0.
//   * Fetching a whole result: ours "SELECT * FROM t" (live) read row by
//     row through the client's result cursor, which fetches it in blocks of
//     records; PostgreSQL the same statement, whole result. Goal: ratio <=
//     1.5.
//   * 8, 64 and 256 clients doing point SELECTs at once for a fixed time
//     (30 s; KORVEL_BENCH_SECONDS shortens it), each with its own session
//     (connection) and prepared statement; side by side they show whether
//     throughput grows with the clients as the peer's does. The figure is the time per
//     lookup of the whole system (the run's time over all lookups done), so
//     the ratio is the peer's throughput over ours (ratio <= 1: at least
//     the peer's throughput); each side also reports "lookups_per_s" and
//     the 99th percentile of one lookup as "p99_us" (goal < 2 ms).
// Both tables: id integer primary key, name of 40 characters, the same
// 100,000 rows; nothing writes during the measurement. Our frames are
// plain, PostgreSQL has no SSL; both on 127.0.0.1.
//
// KORVEL_BENCH_ROWS caps the rows for a quick run. The peer needs
// KORVEL_BENCH_PG (scripts/bench_server_statement.sh starts a PostgreSQL of
// its own and sets it); without it only our side runs.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/server_bench.h"
#include "cursor/core/data_cursor.h"
#include "foundation/native_value.h"
#include "server/config_body.h"
#include "server/data_server.h"
#include "server/socket_listener.h"
#include "sql/query_statement.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/table/data_table.h"

namespace {

using namespace korvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The numbers of clients of the many-clients runs (the peer needs
// max_connections above the largest: the scripts start it so).
constexpr int kManyClients[] = {8, 64, 256};
constexpr double kDefaultSeconds = 30;
// Lookups each client does before the clock starts.
constexpr int kWarmUpLookups = 20;

std::int32_t RowCount() { return korvel::bench::Rows(100000); }

// How long the many-clients runs last.
double RunSeconds() {
  const char* text = std::getenv("KORVEL_BENCH_SECONDS");
  if (text == nullptr || *text == 0) return kDefaultSeconds;
  const double seconds = std::strtod(text, nullptr);
  return seconds > 0 ? seconds : kDefaultSeconds;
}

double P99(std::vector<double> times);

// Every client runs `lookup` (client number, its random source) again and
// again until the time is up; each lookup's time is kept. The iteration's
// time is the run's time per lookup of all clients together.
template <class Lookup>
void RunClientsForFixedTime(benchmark::State& state, int clients, Lookup lookup) {
  std::vector<double> all;
  std::int64_t total = 0;
  double elapsed = 0;
  for (auto _ : state) {
    std::mutex lock;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(RunSeconds()));
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        std::mt19937 random(static_cast<std::uint32_t>(c + 1));
        std::vector<double> times;
        for (auto now = Clock::now(); now < end; now = Clock::now()) {
          lookup(c, random);
          times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - now).count());
        }
        std::lock_guard guard(lock);
        all.insert(all.end(), times.begin(), times.end());
      });
    }
    for (auto& thread : threads) thread.join();
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    total = static_cast<std::int64_t>(all.size());
    state.SetIterationTime(total > 0 ? elapsed / static_cast<double>(total) : elapsed);
  }
  state.counters["lookups"] = static_cast<double>(total);
  state.counters["lookups_per_s"] = elapsed > 0 ? static_cast<double>(total) / elapsed : 0;
  state.counters["p99_us"] = P99(all);
}

// Our server with the table loaded; canned results in its own scratch.
struct TOurServer {
  korvel::bench::TBenchServer Bench{"statement", 1000,
                                    [](const fs::path& db) { korvel::bench::WriteIdNameTable(db, RowCount()); },
                                    true};
  std::int32_t Port = Bench.Port;
};

TOurServer& OurServer() {
  static TOurServer server;
  return server;
}

// One remote session with its point SELECT prepared.
struct TOurClient {
  TDataEngine Engine;
  TDataSession Session{Engine};
  std::unique_ptr<TQueryStatement> Lookup;
  explicit TOurClient(std::int32_t port) {
    TDataDirectory& directory = korvel::bench::OpenBenchDatabase(Session, port);
    Lookup = std::make_unique<TQueryStatement>(directory);
    Lookup->SetRequestLive(true);
    Lookup->PrepareStatement("SELECT * FROM t WHERE id = ?");
  }
  ~TOurClient() {
    Lookup.reset();
    Session.DisconnectRemote();
  }

  void Find(std::int32_t id, std::vector<std::uint8_t>& record) {
    const TStatementParam param{dtInteger, 0, 0, false,
                                {reinterpret_cast<const std::uint8_t*>(&id), sizeof id}};
    Lookup->ExecuteStatement({&param, 1}, false);
    TDataCursor* cursor = Lookup->ResultCursor();
    record.resize(cursor->RecordSize());
    if (cursor->GetNextRecord(record.data()) != KORVEL_NONE) std::abort();
  }
};

void OurLookups(TOurClient& client, std::mt19937& random, int n, std::vector<double>* times = nullptr) {
  std::vector<std::uint8_t> record;
  for (int i = 0; i < n; ++i) {
    const auto id = static_cast<std::int32_t>(1 + random() % static_cast<std::uint32_t>(RowCount()));
    const auto start = Clock::now();
    client.Find(id, record);
    if (times != nullptr) times->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

double P99(std::vector<double> times) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  return times[std::min(times.size() - 1, times.size() * 99 / 100)];
}

void BM_OurPreparedPointSelect(benchmark::State& state) {
  TOurClient client(OurServer().Port);
  std::mt19937 random(7);
  OurLookups(client, random, 500);
  for (auto _ : state) OurLookups(client, random, 1);
}
BENCHMARK(BM_OurPreparedPointSelect)->Iterations(10000)->Unit(benchmark::kMicrosecond);

std::int64_t OurFetchAll(TOurClient& client, TQueryStatement& all) {
  all.ExecuteStatement({}, false);
  TDataCursor* cursor = all.ResultCursor();
  std::vector<std::uint8_t> record(cursor->RecordSize());
  std::int64_t rows = 0;
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == KORVEL_NONE) ++rows;
  (void)client;
  return rows;
}

void BM_OurFetchWholeResult(benchmark::State& state) {
  TOurClient client(OurServer().Port);
  TQueryStatement all(client.Lookup->Directory());
  all.SetRequestLive(true);
  all.PrepareStatement("SELECT * FROM t");
  if (OurFetchAll(client, all) != RowCount()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(OurFetchAll(client, all));
}
BENCHMARK(BM_OurFetchWholeResult)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_OurManyClients(benchmark::State& state) {
  const int clientCount = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<TOurClient>> clients;
  for (int c = 0; c < clientCount; ++c) clients.push_back(std::make_unique<TOurClient>(OurServer().Port));
  std::mt19937 warm(99);
  for (auto& client : clients) OurLookups(*client, warm, kWarmUpLookups);
  std::vector<std::vector<std::uint8_t>> records(static_cast<std::size_t>(clientCount));
  RunClientsForFixedTime(state, clientCount, [&](int c, std::mt19937& random) {
    const auto id = static_cast<std::int32_t>(1 + random() % static_cast<std::uint32_t>(RowCount()));
    clients[static_cast<std::size_t>(c)]->Find(id, records[static_cast<std::size_t>(c)]);
  });
}
void ManyClientCounts(benchmark::internal::Benchmark* benchmark) {
  for (const int clients : kManyClients) benchmark->Arg(clients);
}
BENCHMARK(BM_OurManyClients)
    ->Apply(ManyClientCounts)
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// ---- PostgreSQL.

using korvel::bench::PgInfo;

void PgLoad() { korvel::bench::PgLoadIdNameTable(RowCount()); }
PGconn* PgConnect() { return korvel::bench::PgConnectWithLookup(); }
void PgLookups(PGconn* connection, std::mt19937& random, int n, std::vector<double>* times = nullptr) {
  korvel::bench::PgLookups(connection, random, RowCount(), n, times);
}

void BM_PostgresPreparedPointSelect(benchmark::State& state) {
  if (PgInfo() == nullptr) {
    state.SkipWithError("KORVEL_BENCH_PG is not set (scripts/bench_server_statement.sh sets it)");
    return;
  }
  PgLoad();
  PGconn* connection = PgConnect();
  std::mt19937 random(7);
  PgLookups(connection, random, 500);
  for (auto _ : state) PgLookups(connection, random, 1);
  PQfinish(connection);
}
BENCHMARK(BM_PostgresPreparedPointSelect)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_PostgresFetchWholeResult(benchmark::State& state) {
  if (PgInfo() == nullptr) {
    state.SkipWithError("KORVEL_BENCH_PG is not set");
    return;
  }
  PgLoad();
  PGconn* connection = PgConnect();
  auto fetch = [&] {
    PGresult* result = PQexec(connection, "SELECT * FROM t");
    const int n = PQntuples(result);
    PQclear(result);
    return n;
  };
  if (fetch() != RowCount()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(fetch());
  PQfinish(connection);
}
BENCHMARK(BM_PostgresFetchWholeResult)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PostgresManyClients(benchmark::State& state) {
  if (PgInfo() == nullptr) {
    state.SkipWithError("KORVEL_BENCH_PG is not set");
    return;
  }
  PgLoad();
  const int clientCount = static_cast<int>(state.range(0));
  std::vector<PGconn*> connections;
  for (int c = 0; c < clientCount; ++c) connections.push_back(PgConnect());
  std::mt19937 warm(99);
  for (PGconn* connection : connections) PgLookups(connection, warm, kWarmUpLookups);
  RunClientsForFixedTime(state, clientCount, [&](int c, std::mt19937& random) {
    PgLookups(connections[static_cast<std::size_t>(c)], random, 1);
  });
  for (PGconn* connection : connections) PQfinish(connection);
}
BENCHMARK(BM_PostgresManyClients)
    ->Apply(ManyClientCounts)
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

}  // namespace

KORVEL_BENCH_RATIO_MAIN({"BM_OurPreparedPointSelect", "BM_PostgresPreparedPointSelect"},
                        {"BM_OurFetchWholeResult", "BM_PostgresFetchWholeResult"},
                        {"BM_OurManyClients", "BM_PostgresManyClients"})
