#!/usr/bin/env bash
# Installs the Debian packages the build needs. Idempotent: apt-get update
# runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build g++ pkg-config
  zlib1g-dev libicu-dev libsqlite3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-tidy ccache
  qt6-base-dev xvfb xauth
  # The client/server benchmark's peer (bench_server_login; never the tests).
  libpq-dev postgresql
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
