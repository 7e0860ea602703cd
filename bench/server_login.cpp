// A session's life on the database server against the same on PostgreSQL,
// in one binary so the figure is a ratio:
//   * ours: our client (a remote TDataSession) connects over loopback to our
//     server running in this process, logs in, opens a configured database
//     and logs out (the server frees the session);
//   * peer: PQconnectdb to a local PostgreSQL server over loopback (TCP, no
//     SSL, trust authentication), SELECT 1, PQfinish.
// Neither side writes data: ours opens an existing directory (its lock file
// only), PostgreSQL runs one read-only statement; both run with their
// default durability. Our frames are plain (the login block is enciphered
// as always); PostgreSQL's connection has no SSL. 1,000 rounds each, after a
// warm-up of the same rounds. Goal: ours <= 0.5 x PostgreSQL.
//
// The peer needs a running PostgreSQL: scripts/bench_server_login.sh starts
// one from Debian's package in a temporary directory, sets KORVEL_BENCH_PG to
// its connection string, runs this and stops it. Without the variable the
// peer's benchmark reports an error and only our side runs.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_ratio.h"
#include "bench/server_bench.h"
#include "server/data_server.h"
#include "server/socket_listener.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"

namespace {

using namespace korvel;
namespace fs = std::filesystem;

constexpr int kRounds = 1000;

// Our server with one user and one database.
struct TOurServer {
  korvel::bench::TBenchServer Bench{"login", 100};
  std::int32_t Port = Bench.Port;
};

void OurRound(TDataEngine& clientEngine, std::int32_t port) {
  TDataSession session(clientEngine);
  session.SetSessionType(kSessionRemote);
  session.SetRemoteAddress("127.0.0.1");
  session.SetRemotePort(port);
  session.SetRemoteUser("bench");
  session.SetRemotePassword("secret");
  session.ConnectRemote();
  session.LoginRemote();
  TDataDirectory& directory = session.OpenDirectory("Db", "", true, false, 0);
  benchmark::DoNotOptimize(directory.RemoteHandle());
  session.DisconnectRemote();
}

void BM_OurConnectLoginOpenLogout(benchmark::State& state) {
  TOurServer server;
  TDataEngine clientEngine;
  for (int i = 0; i < 100; ++i) OurRound(clientEngine, server.Port);
  for (auto _ : state) OurRound(clientEngine, server.Port);
}
BENCHMARK(BM_OurConnectLoginOpenLogout)->Iterations(kRounds)->Unit(benchmark::kMicrosecond);

bool PostgresRound(const char* conninfo) {
  PGconn* connection = PQconnectdb(conninfo);
  bool ok = PQstatus(connection) == CONNECTION_OK;
  if (ok) {
    PGresult* result = PQexec(connection, "SELECT 1");
    ok = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
    PQclear(result);
  }
  PQfinish(connection);
  return ok;
}

void BM_PostgresConnectSelectFinish(benchmark::State& state) {
  const char* conninfo = std::getenv("KORVEL_BENCH_PG");
  if (conninfo == nullptr || *conninfo == 0) {
    state.SkipWithError("KORVEL_BENCH_PG is not set (scripts/bench_server_login.sh sets it)");
    return;
  }
  for (int i = 0; i < 100; ++i) {
    if (!PostgresRound(conninfo)) {
      state.SkipWithError("PostgreSQL does not answer");
      return;
    }
  }
  for (auto _ : state) {
    if (!PostgresRound(conninfo)) {
      state.SkipWithError("PostgreSQL round failed");
      return;
    }
  }
}
BENCHMARK(BM_PostgresConnectSelectFinish)->Iterations(kRounds)->Unit(benchmark::kMicrosecond);

}  // namespace

KORVEL_BENCH_RATIO_MAIN({"BM_OurConnectLoginOpenLogout", "BM_PostgresConnectSelectFinish"})
