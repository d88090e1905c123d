#!/usr/bin/env bash
# kav-planning's document context for an epic: time per request (wrk -t1 -c4)
# as the number of bound documents of 20 KB each grows, with the default
# budgets (20,000 characters in all, 4,000 per document) and with budgets
# large enough to take every document whole.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
db="$tmp/planning.db"
start_service kav-planning --db "$db"

# Binds documents until epic EPIC-1 of project bench has $1 of them; the text
# mixes in a two-byte character so the budget counts characters, not bytes.
grow() {
  db_sql <<SQL
INSERT OR IGNORE INTO epics (project_name, epic_id, name) VALUES ('bench', 'EPIC-1', 'Epic');
WITH RECURSIVE n(i) AS (SELECT (SELECT COUNT(*) FROM epic_doc_bindings WHERE project_name = 'bench') + 1
                        UNION ALL SELECT i + 1 FROM n WHERE i < $1)
INSERT INTO custom_docs (project_name, doc_type, name, content_type, content, created_at, updated_at, category)
SELECT 'bench', 'note', 'Document ' || printf('%04d', i), 'markdown',
       substr(replace(hex(zeroblob(10000)), '00', 'lorem ipsüm '), 1, 20000), 't', 't', 'cat ' || (i % 5)
FROM n;
INSERT INTO epic_doc_bindings (epic_id, custom_doc_id, project_name, created_at)
SELECT 'EPIC-1', id, 'bench', 't' FROM custom_docs
WHERE project_name = 'bench' AND id NOT IN (SELECT custom_doc_id FROM epic_doc_bindings);
SQL
}

CONNECTIONS=4
echo "== GET /epics/EPIC-1/doc-context (wrk -t1 -c$CONNECTIONS, $DUR each)"
for n in 10 25 50 100 200; do
  grow "$n"
  run "$n docs, default budgets" -H "X-Internal-Key: bench-key" "$base/epics/EPIC-1/doc-context?project=bench"
  run "$n docs, every document whole" -H "X-Internal-Key: bench-key" \
    "$base/epics/EPIC-1/doc-context?project=bench&total_budget=100000000&per_doc_budget=100000"
done
echo "== reply size with 200 documents"
printf '  default %s bytes, whole %s bytes\n' \
  "$(curl -s -H 'X-Internal-Key: bench-key' "$base/epics/EPIC-1/doc-context?project=bench" | wc -c)" \
  "$(curl -s -H 'X-Internal-Key: bench-key' \
      "$base/epics/EPIC-1/doc-context?project=bench&total_budget=100000000&per_doc_budget=100000" | wc -c)"
echo "== query plan"
sqlite3 "$db" "EXPLAIN QUERY PLAN SELECT d.id, d.name, d.content_type, d.content FROM epic_doc_bindings b
  JOIN custom_docs d ON d.id = b.custom_doc_id WHERE b.epic_id = 'EPIC-1' AND b.project_name = 'bench'
  AND d.project_name = 'bench' ORDER BY d.category, d.name, d.id" | sed 's/^/    /'
