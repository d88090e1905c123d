#!/usr/bin/env bash
# Platform service: the super-admin export of its data tables holding 100,000
# rows (70,000 run-log rows, 20,000 registered databases, 10,000 wizard
# drafts), and the import of that export into a fresh installation. Prints the
# time of each request and the service's peak resident memory (VmHWM) before
# and after it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export JWT_SECRET=bench-jwt-secret-0123456789abcdef
hwm() { awk '/VmHWM/ {print $2 " kB"}' "/proc/$1/status"; }

start_service kav-platform
src_pid=$pid src_base=$base
db="$tmp/db/platform/platform.db"
sqlite3 "$db" "
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70000)
    INSERT INTO scheduled_job_runs (job_name, run_date, status, notes)
    SELECT 'skill-' || (i % 50), date('2000-01-01', '+' || (i / 50) || ' days'), 'success', 'finished in ' || i || ' ms' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
    INSERT INTO project_databases (project_name, name, db_type, origin, path)
    SELECT 'project-' || (i % 200), 'db-' || i, 'local_git', 'git', 'db/db-' || i || '/db.db' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
    INSERT INTO wizard_drafts (session_token, state_json, updated_at)
    SELECT 'draft-' || i, '{\"step\": ' || (i % 7) || ', \"name\": \"project ' || i || '\"}', '2026-01-01 00:00:00' FROM n;"

echo "export: peak RSS before $(hwm "$src_pid")"
curl -s -o "$tmp/export.json" -w "export: %{time_total} s, %{size_download} bytes\n" \
  -H "X-Internal-Key: $INTERNAL_SERVICE_KEY" "$src_base/admin/export"
echo "export: peak RSS after  $(hwm "$src_pid")"

# A fresh installation beside it.
export KAV_DB_DIR="$tmp/db2"
start_service kav-platform
echo "import: peak RSS before $(hwm "$pid")"
curl -s -o "$tmp/import.json" -w "import: %{time_total} s, HTTP %{http_code}\n" -X POST \
  -H "X-Internal-Key: $INTERNAL_SERVICE_KEY" -H "Content-Type: application/json" --data-binary "@$tmp/export.json" "$base/admin/import"
echo "import: peak RSS after  $(hwm "$pid")"
echo "import: $(tr -d '\n' <"$tmp/import.json" | grep -o '"tables": .*')"
echo "rows now: $(sqlite3 "$tmp/db2/platform/platform.db" 'SELECT (SELECT count(*) FROM scheduled_job_runs) + (SELECT count(*) FROM project_databases) + (SELECT count(*) FROM wizard_drafts)')"
