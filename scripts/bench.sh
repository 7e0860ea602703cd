#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them; pass a benchmark name
# (for example "compression") to build and run only bench_<name>.
# KORVEL_BENCH_ROWS=N caps the row counts of the table benchmarks at N for
# a quick run; each paired benchmark ends with "ratio ours / peer" lines.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKORVEL_TESTS=OFF -DKORVEL_BENCH=ON >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$build" -j "$(nproc)" --target "bench_$1"
else
  cmake --build "$build" -j "$(nproc)"
fi

for exe in "$build"/bench/bench_*; do
  name=$(basename "$exe"); name=${name#bench_}
  if [ $# -gt 0 ] && [ "$1" != "$name" ]; then continue; fi
  echo "== $name"
  "$exe" --benchmark_min_time=0.2
done
