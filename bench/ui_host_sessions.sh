#!/usr/bin/env bash
# kav-ui-host with the stand-in claude tool: the time from a session start to
# the tool's first line, and the status-poll rate with 20 live sessions each
# printing 10,000 lines, with the host's resident memory.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export SKILLS_SERVICE_URL=http://127.0.0.1:9
mkdir -p "$tmp/home" "$tmp/work" && echo '{}' >"$tmp/home/.claude.json"
export HOME="$tmp/home"
start_service kav-core
export CORE_SERVICE_URL=$base
curl -fs -X POST -H "X-Internal-Key: bench-key" -H 'Content-Type: application/json' \
  -d "{\"name\": \"bench\", \"path\": \"$tmp/work\"}" "$base/projects" >/dev/null
start_service kav-execution
export EXECUTION_SERVICE_URL=$base
PATH="$B/tests/fakebin:$PATH" start_service kav-ui-host
"$B/bench/bench_session_host" "$base" bench "$pid" "${SESSIONS:-20}" "${LINES:-10000}"
