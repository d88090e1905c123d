#!/usr/bin/env bash
# Throughput of one service by credential kind, with wrk -t1 -c8:
#   /health (no credential), a GET with the service key, the same GET with a
#   personal access token (verified against platform.db on every request).
# SERVICE=core (default: GET /projects/bench, one indexed row) or
# SERVICE=learning-center (GET /docs/cli/login, which reads the content folder).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
B="$ROOT/build"
DUR="${DUR:-5s}"
tmp="$(mktemp -d)"
trap 'kill $pid 2>/dev/null || true; rm -rf "$tmp"' EXIT
export DEPLOY_PROFILE=saas KAV_DB_DIR="$tmp/db" KAV_INSTALL_ROOT="$tmp" INTERNAL_SERVICE_KEY=bench-key
port=$((20000 + RANDOM % 20000))
token=$("$B/bench/bench_make_token" "$tmp/db/platform/platform.db")
SERVICE="${SERVICE:-core}"
"$B/bin/kav-$SERVICE" --port "$port" --host 127.0.0.1 >"$tmp/svc.log" 2>&1 &
pid=$!
for _ in $(seq 1 50); do curl -fs "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
if [ "$SERVICE" = core ]; then
  curl -fs -X POST -H "X-Internal-Key: bench-key" -H 'Content-Type: application/json' \
    -d '{"name": "bench", "path": "/tmp"}' "http://127.0.0.1:$port/projects" >/dev/null
  url="http://127.0.0.1:$port/projects/bench"
else
  url="http://127.0.0.1:$port/docs/cli/login"
fi
echo "== kav-$SERVICE, GET ${url#http://127.0.0.1:$port}"
run() {
  local name=$1; shift
  printf '%-28s ' "$name"
  wrk -t1 -c8 -d"$DUR" --latency "$@" | awk '/Requests\/sec/ {rps=$2} /50%/ {p50=$2} /99%/ {p99=$2} END {printf "%10s req/s  p50 %s  p99 %s\n", rps, p50, p99}'
}
run "/health" "http://127.0.0.1:$port/health"
run "GET, service key" -H "X-Internal-Key: bench-key" "$url"
run "GET, personal access token" -H "Authorization: Bearer $token" "$url"
