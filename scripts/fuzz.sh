#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them:
#   scripts/fuzz.sh index_page_fuzz [seconds]
# Without a name it lists the targets.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
if ! dpkg-query -W -f='${Status}' clang libclang-rt-14-dev 2>/dev/null | grep -q 'install ok installed'; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev
fi

build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEL_FUZZ=ON -DKORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ $# -eq 0 ]; then
  ls "$build"/fuzz/ | grep '_fuzz$'
  exit 0
fi
corpus="$build/corpus/$1"
mkdir -p "$corpus"
"$build/fuzz/$1" -max_total_time="${2:-60}" "$corpus"
