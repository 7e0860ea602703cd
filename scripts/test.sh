#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite. The benchmarks are left out of this tree: they
# run only in Release, where .ci/run builds them.
#   scripts/test.sh [CMAKE_OPTION...]   e.g. -DKORVEL_UNITY_TESTS=ON
# With the test programs batched (KORVEL_UNITY_TESTS, as .ci/run builds
# them), a batch whose test files clash (two file-local names alike) is
# named, its files are compiled alone, and the run goes on; an error that
# remains with every file alone fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

build=build/asan
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DKORVEL_SANITIZE=ON \
  -DKORVEL_BENCH=OFF "$@" >/dev/null

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake --build "$build" -j "$(nproc)" -- -k 0 2>&1 | tee "$log"; then
  apart=$(sed -nE 's#^FAILED: .*/([A-Za-z0-9_]+)\.dir/Unity/unity_(batch[0-9]+)_cxx\.cxx\.o.*#\1:\2#p' "$log" | sort -u)
  if [ -z "$apart" ]; then
    exit 1
  fi
  echo "test: these batches of test files do not compile together; their files are compiled alone" \
    "(rename the clashing file-local names, or list the file in its folder's UNITY_SKIP):" >&2
  echo "$apart" >&2
  previous=$(sed -n 's/^KORVEL_UNITY_TESTS_APART:STRING=//p' "$build/CMakeCache.txt")
  apart=$(printf '%s\n%s\n' "$previous" "$apart" | tr ';' '\n' | sed '/^$/d' | sort -u | paste -sd';')
  cmake -S . -B "$build" "-DKORVEL_UNITY_TESTS_APART=$apart" >/dev/null
  cmake --build "$build" -j "$(nproc)"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest -j "$(nproc)" --output-on-failure --timeout 300
