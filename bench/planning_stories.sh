#!/usr/bin/env bash
# kav-planning with many stories in one project:
#   1. throughput and p50/p99 of GET /stories/{id} and GET /context with 10,000
#      stories, service key and personal access token (wrk -t1 -c8); the
#      project belongs to a tenant and the token's user is a member of it, so
#      every token request passes the tenant gate (Core answers; cached);
#   2. the cost of GET /stories?project= as the project grows from 1,000 to
#      100,000 stories (median of 5 calls, and per story returned), next to a
#      small project whose listing must not grow with its neighbour;
#   3. the query plans of those reads;
#   4. the gate's project lookup at Core: a cache hit against a miss.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
# Infrastructure does not run here: the story context's lookup fails fast on a closed port.
export INFRASTRUCTURE_SERVICE_URL=http://127.0.0.1:9
db="$tmp/planning.db"
start_core_with_tenant_project
curl -fs -X POST -H "X-Internal-Key: bench-key" -H 'Content-Type: application/json' -d '{"name": "small"}' \
  "$base/projects" >/dev/null
start_service kav-planning --db "$db"

# Grows project $1 to $2 stories: 20 stories per epic, a dependency on the
# previous story, a comment on every tenth.
grow() {
  sqlite3 "$db" <<SQL
WITH RECURSIVE n(i) AS (SELECT (SELECT COUNT(*) FROM stories WHERE project_name = '$1') + 1
                        UNION ALL SELECT i + 1 FROM n WHERE i < $2)
INSERT INTO stories (project_name, epic_id, story_id, title, status, priority, dependencies, user_story)
SELECT '$1', 'EPIC-' || ((i - 1) / 20 + 1), 'EPIC-' || ((i - 1) / 20 + 1) || '-S' || printf('%02d', (i - 1) % 20 + 1),
       'Story number ' || i, CASE i % 4 WHEN 0 THEN 'completed' WHEN 1 THEN 'pending' WHEN 2 THEN 'approved'
       ELSE 'in_review' END, i % 7, CASE WHEN (i - 1) % 20 > 0 THEN 'EPIC-' || ((i - 1) / 20 + 1) || '-S' ||
       printf('%02d', (i - 1) % 20) END, 'As a user I want feature ' || i || ' so that things work.'
FROM n;
INSERT OR IGNORE INTO epics (project_name, epic_id, name, priority)
SELECT DISTINCT '$1', epic_id, 'Epic ' || epic_id, 1 FROM stories WHERE project_name = '$1';
INSERT INTO story_comments (story_id, author, body, created_at, project_name)
SELECT story_id, 'reviewer', 'Looks fine', '2025-01-01 10:00:00', '$1' FROM stories
WHERE project_name = '$1' AND id % 10 = 0 AND story_id NOT IN (SELECT story_id FROM story_comments);
SQL
}

median_ms() {
  for _ in 1 2 3 4 5; do
    curl -s -o /dev/null -w '%{time_total}\n' -H "X-Internal-Key: bench-key" "$1"
  done | sort -n | sed -n 3p | awk '{printf "%.1f", $1 * 1000}'
}

listing() {
  grow bench "$1"
  local ms small
  ms=$(median_ms "$base/stories?project=bench")
  small=$(median_ms "$base/stories?project=small")
  listing_rows+=("$(printf '  %8d %12s %14.2f %16s' "$1" "$ms" "$(echo "$ms * 1000 / $1" | bc -l)" "$small")")
}

listing_rows=()
grow small 100
listing 1000
listing 10000
echo "== 10,000 stories in one project (wrk -t1 -c8, $DUR each)"
story="$base/stories/EPIC-250-S10?project=bench"
context="$base/context?project=bench&story=EPIC-250-S10"
run "GET /stories/{id}, service key" -H "X-Internal-Key: bench-key" "$story"
run "GET /stories/{id}, token" -H "Authorization: Bearer $token" "$story"
run "GET /context, service key" -H "X-Internal-Key: bench-key" "$context"
run "GET /context, token" -H "Authorization: Bearer $token" "$context"
listing 100000
echo "== GET /stories?project= as the project grows (median of 5)"
printf '  %8s %12s %14s %16s\n' stories "bench ms" "us per story" "small (100) ms"
printf '%s\n' "${listing_rows[@]}"

echo "== the gate's project lookup at Core (in-process)"
"$B/bench/bench_tenant_lookup" bench --benchmark_min_time=1 2>/dev/null | grep -E "^BM_"

echo "== query plans"
plan() { printf '  %s\n' "$1"; sqlite3 "$db" "EXPLAIN QUERY PLAN $1" | sed 's/^/      /'; }
plan "SELECT * FROM stories WHERE project_name = 'bench' AND story_id = 'EPIC-250-S10'"
plan "SELECT story_id, title FROM stories WHERE project_name = 'bench' ORDER BY COALESCE(priority, 999), story_id"
plan "SELECT id FROM story_comments WHERE story_id = 'EPIC-250-S10' AND (project_name = 'bench' OR project_name IS NULL)"
plan "SELECT story_id, status FROM stories WHERE project_name = 'bench' AND story_id IN ('EPIC-250-S09')"
