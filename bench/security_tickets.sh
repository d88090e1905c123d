#!/usr/bin/env bash
# kav-security: listing the tickets of a project that holds 50,000 of them
# (another project holds 50,000 more), with and without filters, through the
# service key and through a personal access token that passes the tenant gate
# (wrk -t1 -c8). Then the query plan of the default listing.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_core_with_tenant_project
curl -fs -X POST -H "X-Internal-Key: bench-key" -H 'Content-Type: application/json' \
  -d "{\"name\": \"other\", \"tenant_id\": $tenant}" "$base/projects" >/dev/null
db="$tmp/security.db"
start_service kav-security --db "$db"
for p in bench other; do
  db_sql <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
INSERT INTO security_tickets (project_name, source, status, severity, title, description, created_at, updated_at,
                              date_filed, service_id, phase_id)
SELECT '$p', CASE i % 3 WHEN 0 THEN 'scan' WHEN 1 THEN 'manual' ELSE 'break-out' END,
       CASE i % 5 WHEN 0 THEN 'pending' WHEN 1 THEN 'in_review' WHEN 2 THEN 'complete' WHEN 3 THEN 'skipped'
       ELSE 'needs-manual-review' END,
       CASE i % 7 WHEN 0 THEN 'critical' WHEN 1 THEN 'high' WHEN 2 THEN 'medium' WHEN 3 THEN 'low' ELSE 'info' END,
       'Ticket ' || i, 'Something to fix in module ' || (i % 97),
       printf('2026-%02d-%02d %02d:%02d:00', i % 12 + 1, i % 28 + 1, i % 24, i % 60),
       '2026-12-01 00:00:00', '2026-12-01 00:00:00', i % 10 + 1, i % 4 + 1
FROM n;
SQL
done


list="$base/api/projects/bench/security-tickets"
echo "== 50,000 tickets in the project (wrk -t1 -c8, $DUR each)"
run "first page, service key" -H "X-Internal-Key: bench-key" "$list"
run "first page, token" -H "Authorization: Bearer $token" "$list"
run "status=pending" -H "X-Internal-Key: bench-key" "$list?status=pending"
run "status=complete (complete + skipped)" -H "X-Internal-Key: bench-key" "$list?status=complete"
run "service_id=3&phase_id=3 (2,500 match)" -H "X-Internal-Key: bench-key" "$list?service_id=3&phase_id=3"
run "service_id=3&phase_id=2 (none match)" -H "X-Internal-Key: bench-key" "$list?service_id=3&phase_id=2"
run "offset=40000, limit=100" -H "X-Internal-Key: bench-key" "$list?offset=40000&limit=100"
run "metrics" -H "X-Internal-Key: bench-key" "$base/api/projects/bench/security/metrics"
echo "== query plan of the first page"
sqlite3 "$db" "EXPLAIN QUERY PLAN SELECT id FROM security_tickets WHERE project_name = 'bench' ORDER BY
  CASE severity WHEN 'critical' THEN 1 WHEN 'high' THEN 2 WHEN 'medium' THEN 3 WHEN 'low' THEN 4 ELSE 5 END,
  created_at DESC, id DESC LIMIT 50 OFFSET 0" | sed 's/^/  /'
