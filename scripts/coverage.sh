#!/usr/bin/env bash
# Line and branch coverage of the lower layers (platform, foundation,
# storage) by their own test programs, with gcovr. Exception branches and
# branches the compiler marks unreachable are left out: they are the
# unwinding edges of every call, not decisions of the code.
#
#   scripts/coverage.sh            # summary on stdout
#   KORVEL_COVERAGE_JOBS=2 scripts/coverage.sh
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${KORVEL_COVERAGE_JOBS:-$(nproc)}"
build=build/coverage
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="--coverage -O0" \
  -DCMAKE_EXE_LINKER_FLAGS="--coverage" >/dev/null
cmake --build "$build" -j "$jobs" --target platform_tests foundation_tests storage_tests \
  session_lock_helper

find "$build" -name '*.gcda' -delete
(cd "$build" && ctest -j "$jobs" --timeout 600 -R '^(platform|foundation|storage)_tests\.' \
  --output-on-failure)

gcovr --root . --object-directory "$build" \
  --filter 'platform/' --filter 'foundation/' --filter 'storage/' \
  --exclude '.*/tests/.*' \
  --exclude-throw-branches --exclude-unreachable-branches \
  --gcov-ignore-parse-errors \
  --print-summary --txt "$build/coverage.txt" -j "$jobs"
