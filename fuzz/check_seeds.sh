#!/usr/bin/env bash
# Checks that every fuzz target (fuzz/*_fuzz.cpp) has seed inputs:
#   fuzz/check_seeds.sh SEED_DIR         the seeds already written there
#   fuzz/check_seeds.sh --write WRITER   runs the seed writer into a scratch
#                                        folder first (the default test run)
# A target without seeds makes libFuzzer stop at once and a replay pass
# without reading anything.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")" && pwd)

scratch=
cleanup() { [ -n "$scratch" ] && rm -rf "$scratch"; }
trap cleanup EXIT
if [ "${1:-}" = "--write" ]; then
  scratch=$(mktemp -d)
  # The writer starts an engine, which leaves its lock file where it runs.
  writer=$(realpath "$2")
  (cd "$scratch" && "$writer" "$scratch/seeds" >/dev/null)
  seeds="$scratch/seeds"
else
  seeds=$1
fi

missing=0
for src in "$source_dir"/*_fuzz.cpp; do
  target=$(basename "$src" .cpp)
  if [ -z "$(ls -A "$seeds/$target" 2>/dev/null)" ]; then
    echo "no seed inputs for $target in $seeds" >&2
    missing=1
  fi
done
exit $missing
