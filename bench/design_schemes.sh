#!/usr/bin/env bash
# kav-design: listing a project's 1,000 colour schemes (another project holds
# 1,000 more), through the service key and through a personal access token
# that passes the tenant gate (wrk -t1 -c8). Then the listing's query plan.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_core_with_tenant_project
db="$tmp/design.db"
start_service kav-design --db "$db"
for p in bench other; do
  db_sql <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO color_schemes (project_name, custom_doc_id, name, created_at, updated_at)
SELECT '$p', i, printf('Scheme %04d', (i * 7919) % 1000), '2026-12-01 00:00:00', '2026-12-01 00:00:00' FROM n;
SQL
done

list="$base/api/projects/bench/design/color-schemes"
echo "== 1,000 colour schemes in the project (wrk -t1 -c${CONNECTIONS:-8}, $DUR each)"
run "list, service key" -H "X-Internal-Key: bench-key" "$list"
run "list, token" -H "Authorization: Bearer $token" "$list"
echo "== query plan of the listing"
sqlite3 "$db" "EXPLAIN QUERY PLAN SELECT id, custom_doc_id, name, created_at, updated_at FROM color_schemes
  WHERE project_name = 'bench' ORDER BY name, id" | sed 's/^/  /'
