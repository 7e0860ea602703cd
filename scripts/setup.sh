#!/usr/bin/env bash
# Installs the Debian packages the build needs, and any named as arguments.
# Idempotent: apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build g++ pkg-config
  zlib1g-dev libicu-dev libsqlite3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-tidy ccache
  qt6-base-dev xvfb xauth
  # libpq for the client/server benchmark's peer (bench_server_login); the
  # PostgreSQL server itself is asked for by that benchmark's script alone.
  libpq-dev
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
