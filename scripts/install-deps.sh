#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need,
# and the `claude` tool the agent runner's end-to-end test drives.
# Idempotent: when everything is present it changes nothing and exits quickly.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

# The agent runner starts the `claude` tool; one test runs a real session
# through it. Pinned, in a git-ignored folder of this checkout. A machine that
# cannot reach the registry goes on without it (that test says why it skips).
CLAUDE_VERSION=2.1.328
CLAUDE_DIR="$ROOT/.tools/claude-code"
install_claude() {
  if [ -x "$CLAUDE_DIR/node_modules/.bin/claude" ] &&
    grep -q "\"version\": \"$CLAUDE_VERSION\"" "$CLAUDE_DIR/node_modules/@anthropic-ai/claude-code/package.json" 2>/dev/null; then
    return 0
  fi
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: npm not found; the real claude tool is not installed" >&2
    return 0
  fi
  echo "install-deps: installing @anthropic-ai/claude-code@$CLAUDE_VERSION into .tools/" >&2
  mkdir -p "$CLAUDE_DIR"
  npm install --prefix "$CLAUDE_DIR" --no-audit --no-fund --loglevel=error \
    "@anthropic-ai/claude-code@$CLAUDE_VERSION" >&2 ||
    echo "install-deps: could not install the claude tool; its test will be skipped" >&2
}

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
  install_claude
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
install_claude
