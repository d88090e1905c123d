#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it changes nothing and exits quickly.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  sqlite3 libsqlite3-dev libsqlitecpp-dev
  nlohmann-json3-dev libcpp-httplib-dev
  libssl-dev libjwt-dev libcrypt-dev
  libyaml-dev libpugixml-dev libzip-dev libdtl-dev
  libhowardhinnant-date-dev tzdata libgd-dev uuid-dev
  libfmt-dev libspdlog-dev libsecret-1-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  hyperfine wrk curl unzip procps iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# A fresh machine may have empty package lists; refresh them when a package is unknown.
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
