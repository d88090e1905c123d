#!/usr/bin/env bash
# kav-planning's merged guidelines and standards for a project with 500 rules
# across tiers (wrk -t1 -c8): req/s and p99, with the service key and with a
# personal access token whose user belongs to the project's tenant (every
# request passes the tenant gate; Core answers, cached).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
db="$tmp/planning.db"
start_core_with_tenant_project
start_service kav-planning --db "$db"

# 250 guidelines (100 global, 50 of the tenant, 75 of the project, 25 of another
# project; a third of the names shared across tiers, one in ten disabled, every
# other one in bucket 1) and 250 standards (the same spread, with 100 domain
# rules over python and docker instead of the tenant's and the other project's).
db_sql <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250)
INSERT INTO guidelines (tier, project_name, name, body, enabled, created_at, updated_at, tenant_id, skill_category)
SELECT CASE WHEN i <= 100 THEN 'global' WHEN i <= 150 THEN 'tenant' ELSE 'project' END,
       CASE WHEN i > 225 THEN 'other' WHEN i > 150 THEN 'bench' END,
       'Rule ' || (i % 120), 'Body of guideline ' || i || ': ' || substr(hex(zeroblob(200)), 1, 400),
       CASE WHEN i % 10 = 0 THEN 0 ELSE 1 END, 't', 't',
       CASE WHEN i > 100 AND i <= 150 THEN '$tenant' END,
       CASE WHEN i % 7 = 0 THEN 'orchestrate-security' END
FROM n;
INSERT INTO guideline_buckets (guideline_id, bucket_id) SELECT id, 1 FROM guidelines WHERE id % 2 = 0;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250)
INSERT INTO standards (tier, project_name, domain, name, body, enabled, created_at, updated_at)
SELECT CASE WHEN i <= 75 THEN 'global' WHEN i <= 150 THEN 'project' ELSE 'domain' END,
       CASE WHEN i > 75 AND i <= 150 THEN 'bench' END,
       CASE WHEN i > 150 THEN CASE i % 2 WHEN 0 THEN 'python' ELSE 'docker' END END,
       'Standard ' || CASE WHEN i > 150 THEN (i - 150) / 2 ELSE i % 90 END, 'Body of standard ' || i || ': ' || substr(hex(zeroblob(200)), 1, 400),
       CASE WHEN i % 10 = 0 THEN 0 ELSE 1 END, 't', 't'
FROM n;
SQL

guidelines="$base/guidelines/merged?project=bench&tenant_id=$tenant"
standards="$base/standards/merged?project=bench&domain=python&domain=docker"
echo "== 500 rules across tiers (wrk -t1 -c8, $DUR each)"
printf '  merged guidelines: %s rules; merged standards: %s rules\n' \
  "$(curl -s -H 'X-Internal-Key: bench-key' "$guidelines" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["guidelines"]))')" \
  "$(curl -s -H 'X-Internal-Key: bench-key' "$standards" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["standards"]))')"
run "GET /guidelines/merged, service key" -H "X-Internal-Key: bench-key" "$guidelines"
run "GET /guidelines/merged, token" -H "Authorization: Bearer $token" "$guidelines"
run "GET /guidelines/merged?bucket=1, service key" -H "X-Internal-Key: bench-key" "$guidelines&bucket=1"
run "GET /standards/merged, service key" -H "X-Internal-Key: bench-key" "$standards"
run "GET /standards/merged, token" -H "Authorization: Bearer $token" "$standards"
echo "== query plans"
plan() { printf '  %s\n' "$1"; sqlite3 "$db" "EXPLAIN QUERY PLAN $1" | sed 's/^/      /'; }
plan "SELECT r.* FROM guidelines r WHERE r.tier = 'project' AND r.project_name = 'bench' AND r.enabled = 1 ORDER BY r.name, r.id"
plan "SELECT r.* FROM standards r WHERE r.tier = 'domain' AND r.domain = 'python' AND r.enabled = 1 ORDER BY r.name, r.id"
