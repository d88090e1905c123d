#!/usr/bin/env bash
# Every service under 500 concurrent keep-alive clients (wrk -t2 -c500): each
# must answer every request. Prints throughput, p50 and p99, and wrk's socket
# errors (connect, read, write, time-out), which count the unanswered.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
CLIENTS="${CLIENTS:-500}"
export CORE_SERVICE_URL=http://127.0.0.1:9

load() {
  local name=$1 url=$2
  printf '  %-18s %-44s ' "$name" "${url#$base}"
  wrk -t2 -c"$CLIENTS" -d"$DUR" --timeout 30s --latency -H "X-Internal-Key: bench-key" "$url" | awk '
    /Requests\/sec/ {rps=$2} /50%/ {p50=$2} /99%/ {p99=$2} /Non-2xx/ {bad=$5}
    /Socket errors/ {err=$0; sub(/^ *Socket errors: */, "", err)}
    END {printf "%10s req/s  p50 %-8s p99 %-8s errors: %s%s\n", rps, p50, p99, err ? err : "none",
         bad ? "  NON-2xx: " bad : ""}'
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

echo "== $CLIENTS keep-alive clients, $DUR per service"
start_service kav-core
curl -fs -X POST -H "X-Internal-Key: bench-key" -H 'Content-Type: application/json' -d '{"name": "bench"}' \
  "$base/projects" >/dev/null
load core "$base/projects/bench"
start_service kav-execution
load execution "$base/api/projects/bench/skill-run-names"
start_service kav-planning
load planning "$base/epics?project=bench"
start_service kav-platform
load platform "$base/personal-access-tokens"
start_service kav-learning-center
load learning-center "$base/docs/cli/login"
