#!/usr/bin/env bash
# Execution service: token ingestion throughput (wrk POST, one connection and
# eight), then the project token summary over 100,000 token events, over HTTP
# and in-process with the query plan of each statement it runs.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
EVENTS="${EVENTS:-100000}"
start_service kav-execution
db="$tmp/db/execution/execution.db"

cat >"$tmp/ingest.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"project_name": "ingest", "skill_name": "build", "input_tokens": "120", "output_tokens": 30, "cache_tokens": 7}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Internal-Key"] = "bench-key"
LUA
run() {
  local name=$1; shift
  printf '%-36s ' "$name"
  wrk -t1 -d"$DUR" --latency "$@" | awk '/Requests\/sec/ {rps=$2} /50%/ {p50=$2} /99%/ {p99=$2} /Non-2xx/ {bad=$5} END {printf "%10s req/s  p50 %s  p99 %s%s\n", rps, p50, p99, bad ? "  NON-2xx: " bad : ""}'
}
run "POST /api/token-usage, 1 connection" -c1 -s "$tmp/ingest.lua" "$base/api/token-usage"
run "POST /api/token-usage, 8 connections" -c8 -s "$tmp/ingest.lua" "$base/api/token-usage"
echo "rows stored: $(sqlite3 -cmd ".timeout 10000" "$db" 'SELECT COUNT(*) FROM token_events')"

"$B/bench/bench_token_summary" "$db" seed "$EVENTS" bench
summary="$base/api/projects/bench/tokens/summary"
run "GET tokens/summary ($EVENTS events), 1 conn" -c1 -H "X-Internal-Key: bench-key" "$summary"
run "GET tokens/summary, epic scope, 1 conn" -c1 -H "X-Internal-Key: bench-key" "$summary?scope=epic"
"$B/bench/bench_token_summary" "$db" time bench 20
