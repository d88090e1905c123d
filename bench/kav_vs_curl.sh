#!/usr/bin/env bash
# `kav get-story` end to end (process start to JSON printed) against curl of
# the same route, in one hyperfine run. Goal: kav no slower than curl.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_service kav-planning
export PLANNING_SERVICE_URL="$base"
"$B/bin/kav" add-epic --project=bench --epic=EPIC-1 --name=Bench >/dev/null
"$B/bin/kav" add-story --project=bench --epic=EPIC-1 --story=EPIC-1-S01 --title="A story" >/dev/null
cd "$tmp"
hyperfine -N --warmup 20 --runs 300 \
  -n "kav get-story" "$B/bin/kav get-story --project=bench --story=EPIC-1-S01" \
  -n "curl" "curl -fsS -H 'X-Internal-Key: bench-key' $base/stories/EPIC-1-S01?project=bench"
