#!/usr/bin/env bash
# Throughput of one service by credential kind, with wrk -t1 -c8:
#   /health (no credential), a GET with the service key, the same GET with a
#   personal access token (verified against platform.db on every request).
# SERVICE=core (default: GET /projects/bench, one indexed row) or
# SERVICE=learning-center (GET /docs/cli/login, served from memory).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
token=$("$B/bench/bench_make_token" "$tmp/db/platform/platform.db")
SERVICE="${SERVICE:-core}"
start_service "kav-$SERVICE"
if [ "$SERVICE" = core ]; then
  curl -fs -X POST -H "X-Internal-Key: bench-key" -H 'Content-Type: application/json' \
    -d '{"name": "bench", "path": "/tmp"}' "$base/projects" >/dev/null
  url="$base/projects/bench"
else
  url="$base/docs/cli/login"
fi
echo "== kav-$SERVICE, GET ${url#$base}"
run "/health" "$base/health"
run "GET, service key" -H "X-Internal-Key: bench-key" "$url"
run "GET, personal access token" -H "Authorization: Bearer $token" "$url"
