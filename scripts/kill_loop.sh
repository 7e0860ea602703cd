#!/usr/bin/env bash
# A long run of the killed-writer test: a real writer process committing
# records with BLOB values is killed with SIGKILL at random moments, and
# after each kill the table must open without repair with every reported
# commit intact. CI runs a short version; this one runs as many kills as
# asked and prints the figures.
#
#   scripts/kill_loop.sh          # 500 kills
#   scripts/kill_loop.sh 2000
set -euo pipefail
cd "$(dirname "$0")/.."

rounds="${1:-500}"
build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON \
  -DKORVEL_BENCH=OFF >/dev/null
cmake --build "$build" -j "${KORVEL_KILL_LOOP_JOBS:-4}" --target storage_tests
KORVEL_KILL_LOOP_ROUNDS="$rounds" "$build/storage/storage_tests" \
  --gtest_filter='CrashStreamKill.*'
