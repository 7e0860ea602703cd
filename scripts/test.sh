#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite. The benchmarks are left out of this tree: they
# run only in Release, where .ci/run builds them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

build=build/asan
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DKORVEL_SANITIZE=ON \
  -DKORVEL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest -j "$(nproc)" --output-on-failure --timeout 300
