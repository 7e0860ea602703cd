#!/usr/bin/env bash
# Checks the naming rule of .clang-tidy on our own sources (not build/, not
# third-party headers) in parallel:
#   scripts/tidy.sh          report, fail on any finding
#   scripts/tidy.sh --fix    rename in place (declarations and every use
#                            clang-tidy sees), then report what is left
# Extra arguments are path filters, e.g. scripts/tidy.sh storage/table
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
filters=()
for arg in "$@"; do
  case "$arg" in
    --fix) fix=1 ;;
    *) filters+=("$arg") ;;
  esac
done

tidy=$(command -v clang-tidy || command -v clang-tidy-14 || true)
if [ -z "$tidy" ]; then
  echo "tidy: clang-tidy is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi

# A configure-only tree gives the compile commands; nothing is built.
build=build/tidy
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_BENCH=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

root=$PWD
mapfile -t files < <(python3 - "$build/compile_commands.json" "$root" "${filters[@]}" <<'PY'
import json, os, sys
db, root, filters = sys.argv[1], sys.argv[2], sys.argv[3:]
seen = set()
for entry in json.load(open(db)):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if path.startswith("build/") or path.startswith(".."):
        continue
    if filters and not any(path.startswith(f.rstrip("/")) for f in filters):
        continue
    if path not in seen:
        seen.add(path)
        print(path)
PY
)
if [ ${#files[@]} -eq 0 ]; then echo "tidy: no files"; exit 0; fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
jobs=$(nproc)

if [ $fix -eq 1 ]; then
  # Each file's fixes are exported, then applied once: a header seen from
  # several files is renamed once.
  printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} sh -c \
    '"$0" -p "$1" --quiet --export-fixes="$2/$(echo {} | tr / _).yaml" {} >/dev/null 2>&1 || true' \
    "$tidy" "$build" "$out"
  replace=$(command -v clang-apply-replacements || command -v clang-apply-replacements-14 || true)
  if [ -z "$replace" ]; then
    echo "tidy: clang-apply-replacements is missing (package clang-tools)" >&2
    exit 1
  fi
  "$replace" "$out"
  rm -f "$out"/*.yaml
fi

# A file whose preprocessed text and settings are unchanged since an earlier
# run takes that run's findings from the cache (scripts/tidy_cached.py).
python3 scripts/tidy_cached.py "$tidy" "$build" "$root" "$jobs" "$out" "${files[@]}"

# One line per finding, headers reported once however often included.
findings=$(cat "$out"/*.log | grep -E ': warning: .*\[readability-identifier-naming\]' |
  sed "s#^$root/##" | sort -u || true)
if [ -z "$findings" ]; then
  echo "tidy: naming fine (${#files[@]} files)"
  exit 0
fi
echo "$findings"
echo
echo "tidy: $(echo "$findings" | wc -l) naming findings, by folder:"
echo "$findings" | cut -d: -f1 | awk -F/ '{ d = $1; if ($1 == "storage") d = $1 "/" $2; print d }' |
  sort | uniq -c | sort -rn
exit 1
