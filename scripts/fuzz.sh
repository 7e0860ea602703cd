#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and the seed writer,
# writes the seed inputs with the engine itself, and runs a target.
#
#   scripts/fuzz.sh                        build, write seeds, list the targets
#   scripts/fuzz.sh TARGET [SECONDS]       fuzz TARGET (default 60 s)
#   scripts/fuzz.sh TARGET SECONDS -- ARGS pass further libFuzzer flags
#   scripts/fuzz.sh --replay               check that every target has seeds,
#                                          then run every target once over its
#                                          seeds and fuzz/regressions/<target>;
#                                          fails when any target fails
#
# Environment: FUZZ_RSS_MB (memory limit per input run, default 2048),
# FUZZ_TIMEOUT (seconds per input, default 25), FUZZ_FORK (libFuzzer -fork
# jobs, default off; runs at most that many worker processes).
#
# Inputs: build/fuzz/seeds/<target> (rewritten by build/fuzz/fuzz/fuzz_seeds
# on every call), fuzz/regressions/<target> (kept reproducers, read only) and
# build/fuzz/corpus/<target> (what the run found; kept between runs).
# Crashes, leaks and time-outs go to build/fuzz/artifacts/<target>/; keep a
# small reproducer under fuzz/regressions/<target>/ once it is understood.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh
if ! dpkg-query -W -f='${Status}' clang libclang-rt-14-dev 2>/dev/null | grep -q 'install ok installed'; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev
fi

build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEL_FUZZ=ON -DKORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

# The seed writer starts an engine, which leaves its lock file in the
# working directory; run it (and the targets) where that does no harm.
work="$root/$build/work"
mkdir -p "$work"
(cd "$work" && "$root/$build/fuzz/fuzz_seeds" "$root/$build/seeds" >/dev/null)

# The largest input each target reads: its biggest seed with room to grow.
max_len() {
  case "$1" in
    index_file_fuzz) echo 400000 ;;
    encrypted_table_fuzz | table_reread_fuzz) echo 131072 ;;
    compressed_copy_fuzz) echo 262144 ;;
    data_file_fuzz | table_header_fuzz | blob_file_fuzz | inflate_fuzz) echo 65536 ;;
    index_page_fuzz) echo 16388 ;;
    remote_info_fuzz) echo 16384 ;;
    text_parse_fuzz) echo 512 ;;
    expression_tree_fuzz) echo 16384 ;;
    *) echo 65536 ;;
  esac
}

targets=$(ls "$build/fuzz/" | grep '_fuzz$')
if [ $# -eq 0 ]; then
  echo "$targets"
  exit 0
fi

if [ "$1" = "--replay" ]; then
  # A target without seeds would pass the replay having read nothing.
  bash fuzz/check_seeds.sh "$root/$build/seeds"
  # A target that fails on any input fails the replay.
  failed=0
  for t in $targets; do
    dirs=("$root/$build/seeds/$t")
    [ -d "fuzz/regressions/$t" ] && dirs+=("$root/fuzz/regressions/$t")
    echo "== $t"
    status=0
    (cd "$work" && "$root/$build/fuzz/$t" -runs=0 -max_len="$(max_len "$t")" \
      -rss_limit_mb="${FUZZ_RSS_MB:-2048}" -timeout="${FUZZ_TIMEOUT:-25}" "${dirs[@]}") \
      >"$work/replay.log" 2>&1 || status=$?
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|ERROR|SUMMARY' "$work/replay.log" || true
    if [ "$status" -ne 0 ]; then
      echo "== $t failed (exit status $status)"
      failed=1
    fi
  done
  exit $failed
fi

target=$1
seconds=${2:-60}
shift $(($# >= 2 ? 2 : 1))
[ "${1:-}" = "--" ] && shift
if ! echo "$targets" | grep -qx "$target"; then
  echo "no fuzz target $target; targets:" >&2
  echo "$targets" >&2
  exit 2
fi
corpus="$root/$build/corpus/$target"
artifacts="$root/$build/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
dirs=("$corpus" "$root/$build/seeds/$target")
[ -d "fuzz/regressions/$target" ] && dirs+=("$root/fuzz/regressions/$target")
fork=()
[ -n "${FUZZ_FORK:-}" ] && fork=(-fork="$FUZZ_FORK" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
cd "$work"
exec "$root/$build/fuzz/$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" \
  -rss_limit_mb="${FUZZ_RSS_MB:-2048}" -timeout="${FUZZ_TIMEOUT:-25}" \
  -artifact_prefix="$artifacts/" -print_final_stats=1 "${fork[@]}" "$@" "${dirs[@]}"
