#!/usr/bin/env bash
# The mixed-sessions run at length: a server with remote sessions and local
# programs on one directory, each worker a process of its own doing appends,
# locked increments, deletes, memo rewrites and transactions, every outcome
# held against the tables afterwards (server/tests/mixed_sessions_test.cpp).
# Runs each seed with and without kills and prints one figure line per run.
#
#   scripts/mixed_sessions.sh                    # seeds 1..10, 20 s each
#   KORVEL_MIX_SEEDS="1 2 3" KORVEL_MIX_MS=60000 scripts/mixed_sessions.sh
#   KORVEL_MIX_REMOTE=4 KORVEL_MIX_LOCAL=3 KORVEL_MIX_KILL_MS=10000 scripts/mixed_sessions.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build="${KORVEL_MIX_BUILD:-build/asan}"
if [ ! -x "$build/server/server_tests" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON \
    -DKORVEL_BENCH=OFF >/dev/null
  cmake --build "$build" -j "${KORVEL_MIX_JOBS:-4}" --target server_tests
fi
export KORVEL_MIX_MS="${KORVEL_MIX_MS:-20000}"
export KORVEL_MIX_KILL_MS="${KORVEL_MIX_KILL_MS:-3000}"
failed=0
for seed in ${KORVEL_MIX_SEEDS:-1 2 3 4 5 6 7 8 9 10}; do
  status=0
  out=$(KORVEL_MIX_SEED="$seed" "$build/server/server_tests" \
    --gtest_filter='MixedSessionsThreads.*' 2>&1) || status=$?
  echo "$out" | grep -E '^\[ *(FAILED|OK) \]|mixed load|Failure|unexpected|counter |item |verify' || true
  [ "$status" -eq 0 ] || failed=1
done
exit "$failed"
