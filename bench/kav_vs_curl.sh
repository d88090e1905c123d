#!/usr/bin/env bash
# `kav get-story` end to end (process start to JSON printed) against curl of
# the same route, in one hyperfine run. Goal: kav no slower than curl.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
B="$ROOT/build"
tmp="$(mktemp -d)"
trap 'kill $pid 2>/dev/null || true; rm -rf "$tmp"' EXIT
export DEPLOY_PROFILE=saas KAV_DB_DIR="$tmp/db" KAV_INSTALL_ROOT="$tmp" INTERNAL_SERVICE_KEY=bench-key
port=$((20000 + RANDOM % 20000))
"$B/bin/kav-planning" --port "$port" --host 127.0.0.1 >"$tmp/svc.log" 2>&1 &
pid=$!
for _ in $(seq 1 50); do curl -fs "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
export PLANNING_SERVICE_URL="http://127.0.0.1:$port"
"$B/bin/kav" add-epic --project=bench --epic=EPIC-1 --name=Bench >/dev/null
"$B/bin/kav" add-story --project=bench --epic=EPIC-1 --story=EPIC-1-S01 --title="A story" >/dev/null
cd "$tmp"
hyperfine -N --warmup 20 --runs 300 \
  -n "kav get-story" "$B/bin/kav get-story --project=bench --story=EPIC-1-S01" \
  -n "curl" "curl -fsS -H 'X-Internal-Key: bench-key' http://127.0.0.1:$port/stories/EPIC-1-S01?project=bench"
