#!/usr/bin/env bash
# Runs the local-versus-remote differentials of the table component and of
# the directory's own operations over many seeds (CI runs a few): scripts/table_differential.sh [first-seed] [count]
# [steps]. Builds server_tests in the sanitizer tree first. A mismatch
# prints the seed, the step and the script cut down to what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."

first=${1:-100}
count=${2:-200}
steps=${3:-150}
build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON \
  -DKORVEL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target server_tests

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
# Seeds in batches, so that each run stays short and a failure names its batch.
batch=25
for ((start = first; start < first + count; start += batch)); do
  end=$((start + batch - 1))
  ((end >= first + count)) && end=$((first + count - 1))
  echo "seeds $start-$end"
  KORVEL_DIFF_SEEDS="$start-$end" KORVEL_DIFF_STEPS="$steps" "$build/server/server_tests" \
    --gtest_filter='RemoteTableDifferentialThreads.RandomScripts*:RemoteDirectoryDifferentialThreads.Random*' \
    --gtest_brief=1
done
