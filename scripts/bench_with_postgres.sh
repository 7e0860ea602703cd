#!/usr/bin/env bash
# Runs one of the server benchmarks (its target name first, then the
# benchmark's own arguments) against a PostgreSQL server of its own: initdb
# in a temporary directory (as the postgres user), the server on a free
# loopback port with trust authentication, no SSL and room for the
# benchmarks' 256 clients, the benchmark with
# KORVEL_BENCH_PG pointing at it, then the server stopped and the directory
# removed, also when something fails.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 bench_target [benchmark arguments]" >&2
  exit 2
fi
target=$1
shift
cd "$(dirname "$0")/.."

scripts/setup.sh postgresql

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKORVEL_TESTS=OFF -DKORVEL_BENCH=ON >/dev/null
cmake --build "$build" -j "${KORVEL_JOBS:-$(nproc)}" --target "$target"

pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
as_postgres() {
  if [ "$(id -un)" = postgres ]; then "$@"; elif [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else sudo -u postgres "$@"; fi
}

work=$(mktemp -d /tmp/korvel_pg.XXXXXX)
chmod 755 "$work"
chown postgres "$work" 2>/dev/null || sudo chown postgres "$work"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

stop() {
  as_postgres "$pgbin/pg_ctl" -D "$work/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$work" 2>/dev/null || sudo rm -rf "$work"
}
trap stop EXIT

as_postgres "$pgbin/initdb" -D "$work/data" -A trust -U postgres >/dev/null
as_postgres "$pgbin/pg_ctl" -D "$work/data" -l "$work/server.log" -w \
  -o "-p $port -k $work -c listen_addresses=127.0.0.1 -c ssl=off -c max_connections=300" start >/dev/null

KORVEL_BENCH_PG="host=127.0.0.1 port=$port user=postgres dbname=postgres sslmode=disable" \
  "$build/bench/$target" --benchmark_repetitions=3 "$@"
