#!/usr/bin/env bash
# Execution service: uploading a 5,000-case JUnit report (wall time per upload
# and the service's peak RSS), then the stability view (a run's detail: every
# case with its stability, flakiness and previous result) of a suite holding
# 100,000 stored cases. Failures (1 in 100 cases) file their intake entries in
# a real kav-planning.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
CASES="${CASES:-5000}"
UPLOADS="${UPLOADS:-20}"

start_service kav-planning
planning_base=$base
PLANNING_SERVICE_URL=$planning_base start_service kav-execution
exec_pid=$pid

# One upload body: a JUnit report of $CASES cases in 50 classes. Which cases
# fail (1 in 100) shifts with the upload; one in 1,000 fails every other
# upload and turns flaky. A third argument of "pass" makes every case pass.
report() {
  awk -v n="$CASES" -v u="$1" -v project="${2:-bench}" -v mode="${3:-}" 'BEGIN {
    printf "{\"project_name\": \"%s\", ", project
    printf "\"suite_name\": \"unit\", \"story_id\": \"EPIC-1-S01\", "
    printf "\"microservice_id\": \"api\", \"timestamp\": \"2024-05-%02dT10:00:00Z\", \"result_id\": \"%s-%d\", ", u, project, u
    printf "\"junit_xml\": \"<?xml version=\\\"1.0\\\"?><testsuites><testsuite name=\\\"unit\\\">"
    for (i = 0; i < n; i++) {
      printf "<testcase classname=\\\"pkg.Module%d\\\" name=\\\"test_%d\\\" time=\\\"0.%04d\\\">", i % 50, i, i % 9999
      if (mode != "pass" && ((i + u) % 100 == 0 || (i % 1000 == 1 && u % 2 == 0))) printf "<failure message=\\\"expected %d but was %d\\\">trace line</failure>", i, i + 1
      printf "</testcase>"
    }
    printf "</testsuite></testsuites>\"}"
  }'
}

hwm() { awk '/VmHWM/ {print $2 " kB"}' "/proc/$exec_pid/status"; }
upload() {
  curl -s -o "$tmp/reply.json" -w '%{time_total}' -H "X-Internal-Key: bench-key" -H "Content-Type: application/json" \
    --data-binary @"$tmp/body.json" "$base/api/test-results"
}
echo "kav-execution peak RSS before uploads: $(hwm)"
report 1 >"$tmp/body.json"
echo "report size: $(wc -c <"$tmp/body.json") bytes, $CASES cases"
report 1 allpass pass >"$tmp/body.json"
printf 'upload, every case passing (no Planning calls): %6.3f s\n' "$(upload)"

for u in $(seq 1 "$UPLOADS"); do
  report "$u" >"$tmp/body.json"
  t=$(upload)
  if [ "$u" -le 3 ] || [ "$u" -eq "$UPLOADS" ]; then
    printf 'upload %2d: %6.3f s  reply %s  peak RSS %s\n' "$u" "$t" "$(cat "$tmp/reply.json")" "$(hwm)"
  fi
done
run_id=$(jq -r .result_id "$tmp/reply.json")
db="$tmp/db/execution/execution.db"
echo "stored: $(sqlite3 "$db" 'SELECT COUNT(*) FROM test_cases') cases in $(sqlite3 "$db" 'SELECT COUNT(*) FROM test_runs') runs," \
  "$(sqlite3 "$db" 'SELECT COUNT(*) FROM test_cases WHERE run_id = '"$run_id"' AND is_flaky = 1') flaky in the last run;" \
  "intake entries in Planning: $(curl -s -H "X-Internal-Key: bench-key" "$planning_base/intake?project=bench&type=bug" | jq '.intake | length')"

hyperfine -N --warmup 2 --runs 20 --style basic \
  -n "stability view: GET test-results/{id} ($CASES cases, each with its previous result)" \
  "curl -sf -o /dev/null -H 'X-Internal-Key: bench-key' $base/api/projects/bench/test-results/$run_id" \
  -n "runs list: GET test-results?per_page=20" \
  "curl -sf -o /dev/null -H 'X-Internal-Key: bench-key' $base/api/projects/bench/test-results?per_page=20" 2>&1 |
  grep -E 'Benchmark|Time|Range'
echo "kav-execution peak RSS at the end: $(hwm)"
