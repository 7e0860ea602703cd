#!/usr/bin/env bash
# The server's load tests at full size, on loopback: 200 clients doing
# mixed requests for 60 s (then every count back to 0), a reconnect storm
# of 50 clients with 20 killed sockets each, slow senders, a burst of failed
# logins and a stop under load. CI runs the same tests small. Prints the
# figures the tests print. The mixed load runs two rounds back to back:
# the second must end with resident memory within 10% of the first's end
# (the sanitizers' own bookkeeping grows, so read that figure from a build
# without them, as the second line below makes).
#
#   scripts/server_load.sh                 # full size, ASan build
#   KORVEL_LOAD_BUILD=build/load scripts/server_load.sh   # no sanitizer
#   KORVEL_LOAD_BUILD=build/tsan scripts/server_load.sh
#   KORVEL_LOAD_CLIENTS=50 KORVEL_LOAD_SECONDS=20 scripts/server_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build="${KORVEL_LOAD_BUILD:-build/asan}"
if [ ! -x "$build/server/server_tests" ]; then
  if [ "$build" = build/asan ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON \
      -DKORVEL_BENCH=OFF >/dev/null
  else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_UNITY=ON \
      -DKORVEL_UNITY_TESTS=ON -DKORVEL_BENCH=OFF >/dev/null
  fi
  cmake --build "$build" -j "${KORVEL_LOAD_JOBS:-4}" --target server_tests
fi
# 200 clients, each with its socket and the server's thread for it.
ulimit -n 4096 2>/dev/null || true
export KORVEL_LOAD_CLIENTS="${KORVEL_LOAD_CLIENTS:-200}"
export KORVEL_LOAD_SECONDS="${KORVEL_LOAD_SECONDS:-60}"
export KORVEL_LOAD_ROUNDS="${KORVEL_LOAD_ROUNDS:-2}"
export KORVEL_LOAD_STORM_CLIENTS="${KORVEL_LOAD_STORM_CLIENTS:-50}"
export KORVEL_LOAD_KILLS="${KORVEL_LOAD_KILLS:-20}"
/usr/bin/time -v "$build/server/server_tests" --gtest_filter='ServerLoadThreads.*' 2>&1 |
  grep -E '^\[|mixed load|Maximum resident|Elapsed'
