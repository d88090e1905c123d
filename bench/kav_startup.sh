#!/usr/bin/env bash
# Start-up cost of `kav`: `kav context-show` against an empty C++ program.
# Goal: kav under twice the empty program's time.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
B="$ROOT/build"
export DEPLOY_PROFILE=saas KAV_INSTALL_ROOT="$(mktemp -d)"
trap 'rm -rf "$KAV_INSTALL_ROOT"' EXIT
hyperfine -N --warmup 20 --runs 300 \
  -n empty "$B/bench/bench_empty" \
  -n "kav context-show" "$B/bin/kav context-show" \
  -n "kav (help)" "$B/bin/kav --help"
