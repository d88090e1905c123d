#!/usr/bin/env bash
# Runs every benchmark script in this folder.
set -euo pipefail
cd "$(dirname "$0")"
for b in ./*.sh; do
  case "$b" in ./run.sh | ./lib.sh) continue ;; esac
  echo "== $b"
  "$b"
done
