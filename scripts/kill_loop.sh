#!/usr/bin/env bash
# The kill loops at length. A real writer is killed with SIGKILL at random
# moments, again and again, and after each kill the table must open without
# a repair and hold exactly the commits the writer reported (or the one it
# was killed in):
#   - crash:  a table committing records with BLOB values, the process
#             killed, and the same writer on a disk cut at random writes
#             (storage_tests, CrashStreamKill.*);
#   - cursor: direct table writes through a cursor in transactions
#             (cursor_tests, KilledCursorWriter.*);
#   - sql:    SQL transactions with prepared statements and memos
#             (sql_tests, KilledSqlWriter.*);
#   - server: the server process killed under two remote clients
#             committing SQL transactions (server_tests, KilledServerThreads.*).
# CI runs a few rounds of each; this runs as many as asked and prints the
# figures.
#
#   scripts/kill_loop.sh                  # 500 kills of each loop
#   scripts/kill_loop.sh 2000
#   scripts/kill_loop.sh 200 sql server   # only those loops
set -euo pipefail
cd "$(dirname "$0")/.."

rounds="${1:-500}"
shift || true
loops=("$@")
[ "${#loops[@]}" -gt 0 ] || loops=(crash cursor sql server)
build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON \
  -DKORVEL_BENCH=OFF >/dev/null
failed=0
for loop in "${loops[@]}"; do
  case "$loop" in
    crash) target=storage_tests program=storage/storage_tests filter='CrashStreamKill.*' ;;
    cursor) target=cursor_tests program=cursor/cursor_tests filter='KilledCursorWriter.*' ;;
    sql) target=sql_tests program=sql/sql_tests filter='KilledSqlWriter.*' ;;
    server) target=server_tests program=server/server_tests filter='KilledServerThreads.*' ;;
    *) echo "unknown loop $loop (crash, cursor, sql, server)" >&2; exit 2 ;;
  esac
  cmake --build "$build" -j "${KORVEL_KILL_LOOP_JOBS:-4}" --target "$target"
  KORVEL_KILL_LOOP_ROUNDS="$rounds" "$build/$program" --gtest_filter="$filter" || failed=1
done
exit "$failed"
