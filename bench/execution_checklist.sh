#!/usr/bin/env bash
# Execution service: the Project Start checklist, which asks eight detectors
# at Core, Infrastructure, Skills, Planning and Platform on every call. First
# with every peer up, then with Skills taking connections and never answering
# (each detector waits at most 3 s, and all are asked at once).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

start_service kav-core
export CORE_SERVICE_URL=$base
curl -fs -X POST -H "X-Internal-Key: bench-key" -H 'Content-Type: application/json' \
  -d '{"name": "bench"}' "$CORE_SERVICE_URL/projects" >/dev/null
start_service kav-planning
export PLANNING_SERVICE_URL=$base
start_service kav-infrastructure
export INFRASTRUCTURE_SERVICE_URL=$base
start_service kav-skills
export SKILLS_SERVICE_URL=$base
start_service kav-platform
export PLATFORM_SERVICE_URL=$base
start_service kav-execution
up=$base

# A peer that accepts connections into its backlog and never reads them.
hang_port=$((20000 + RANDOM % 20000))
python3 -c "
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', $hang_port)); s.listen(512); time.sleep(3600)" &
pids+=("$!")
SKILLS_SERVICE_URL="http://127.0.0.1:$hang_port" start_service kav-execution
hanging=$base

path="/api/project-start-checklist?project=bench"
echo "warnings with every peer up: $(curl -fs -H 'X-Internal-Key: bench-key' "$up$path" |
  python3 -c 'import json,sys; print(json.load(sys.stdin).get("warnings", []))')"
run "checklist, every peer up, 1 connection" -c1 -H "X-Internal-Key: bench-key" "$up$path"
run "checklist, every peer up, 8 connections" -c8 -H "X-Internal-Key: bench-key" "$up$path"
DUR="${HANG_DUR:-15s}" run "checklist, Skills hanging, 4 connections" -c4 --timeout 10s \
  -H "X-Internal-Key: bench-key" "$hanging$path"
