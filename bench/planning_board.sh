#!/usr/bin/env bash
# kav-planning's project management board:
#   1. GET /api/projects/{p}/pm/board for a project of 2,000 epics and 20,000
#      stories (statuses spread over the four columns, 100 milestones), beside
#      a neighbour of the same size and a small project of 20 epics (wrk -t1 -c1:
#      time per request);
#   2. how the board's time grows with the cards shown: the small project's
#      board must not grow with its neighbours' rows;
#   3. the query plans of the board's reads.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
db="$tmp/planning.db"
start_service kav-planning --db "$db"

# Project $1 with $2 epics of 10 stories each, a milestone per 20 epics.
grow() {
  db_sql <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
INSERT INTO epics (project_name, epic_id, name, priority, done) SELECT '$1', 'EPIC-' || i, 'Epic ' || i, i % 9,
  CASE WHEN i % 10 = 0 THEN 1 ELSE 0 END FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2 * 10)
INSERT INTO stories (project_name, epic_id, story_id, title, status, priority, effort, type, user_story)
SELECT '$1', 'EPIC-' || ((i - 1) / 10 + 1), 'EPIC-' || ((i - 1) / 10 + 1) || '-S' || printf('%02d', (i - 1) % 10 + 1),
  'Story ' || i, CASE i % 4 WHEN 0 THEN 'completed' WHEN 1 THEN 'pending' WHEN 2 THEN 'approved' ELSE 'in_review' END,
  i % 5, 'M', 'feature', 'As a user I want feature ' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i <= $2 / 20)
INSERT INTO milestones (project_name, name, abbreviation, created_at, tags) SELECT '$1', 'Milestone ' || i,
  'M' || i, '2026-01-01 00:00', '["ui"]' FROM n;
INSERT INTO milestone_epics (milestone_id, epic_id, project_name)
SELECT m.id, e.epic_id, '$1' FROM epics e JOIN milestones m ON m.project_name = '$1'
  AND m.abbreviation = 'M' || ((CAST(substr(e.epic_id, 6) AS INTEGER) - 1) / 20 + 1) WHERE e.project_name = '$1';
SQL
}

board() { echo "$base/api/projects/$1/pm/board${2:-}"; }
CONNECTIONS=1
grow small 20
echo "== the small project alone (20 epics, 200 stories; wrk -t1 -c$CONNECTIONS, $DUR each)"
run "board of small" -H "X-Internal-Key: bench-key" "$(board small)"
grow bench 2000
grow neighbour 2000
echo "== with two projects of 2,000 epics and 20,000 stories beside it"
run "board of small" -H "X-Internal-Key: bench-key" "$(board small)"
run "board of bench (all cards)" -H "X-Internal-Key: bench-key" "$(board bench)"
run "board of bench, one milestone" -H "X-Internal-Key: bench-key" "$(board bench "?milestone_id=3")"
run "board of bench, tag ui" -H "X-Internal-Key: bench-key" "$(board bench "?tags=ui")"
printf '  reply sizes: small %s bytes, bench %s bytes, one milestone %s bytes\n' \
  "$(curl -s -H 'X-Internal-Key: bench-key' "$(board small)" | wc -c)" \
  "$(curl -s -H 'X-Internal-Key: bench-key' "$(board bench)" | wc -c)" \
  "$(curl -s -H 'X-Internal-Key: bench-key' "$(board bench "?milestone_id=3")" | wc -c)"
echo "== query plans"
plan() { printf '  %s\n' "$1"; sqlite3 "$db" "EXPLAIN QUERY PLAN $1" | sed 's/^/      /'; }
plan "SELECT * FROM epics WHERE project_name = 'small' AND active = 1 ORDER BY COALESCE(priority, 999), epic_id"
plan "SELECT * FROM stories WHERE project_name = 'small' AND active = 1 ORDER BY COALESCE(priority, 999), story_id"
plan "SELECT me.epic_id, m.id, m.abbreviation FROM milestone_epics me JOIN milestones m ON m.id = me.milestone_id
      WHERE m.project_name = 'small' AND m.active = 1 ORDER BY m.created_at, m.id, me.id"
