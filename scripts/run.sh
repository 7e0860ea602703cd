#!/usr/bin/env bash
# Installs what is missing, builds the utility (Release) and starts it.
#
# On a first run, when no settings exist yet, it makes an example claim
# database and 835 file in a folder it names (KORVEL_EXAMPLE_DIR, else
# ~/wendlequay-example) and points the settings (the current user's registry
# store) at them. Without a display it says how to start the utility under
# a virtual one instead.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target wendlequay wendlequay_example

program="$PWD/$build/app/wendlequay"
example_dir="${KORVEL_EXAMPLE_DIR:-$HOME/wendlequay-example}"

status=0
"$build/app/wendlequay_example" "$example_dir" || status=$?
case $status in
  0) echo "Open $example_dir/example.835 with \"Open File\", then press \"Fix\"." ;;
  2) ;;  # settings exist: the utility uses them
  *) echo "run: could not make the example (see above)" >&2; exit 1 ;;
esac

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: there is no display to show the window on."
  echo "Start the utility on a virtual one with:"
  echo "    xvfb-run -a $program"
  echo "or, from a desktop session, run $program"
  exit 0
fi

exec "$program"
