#!/usr/bin/env bash
# Gamification service: event ingestion throughput for one user (wrk POST,
# one connection and eight), then that user's badge page (GET /api/badges)
# over the whole catalog, with every badge holding progress and half of them
# awarded.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
token=$("$B/bench/bench_make_token" "$tmp/db/platform/platform.db")
start_service kav-gamification
db="$tmp/db/badges/badges.db"
sql() { sqlite3 -cmd ".timeout 10000" "$db" "$@"; }

cat >"$tmp/event.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"event_type": "learning_center_page_opened", "metadata": {"page": "cli/login"}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA
run() {
  local name=$1; shift
  printf '%-40s ' "$name"
  wrk -t1 -d"$DUR" --latency "$@" | awk '/Requests\/sec/ {rps=$2} /50%/ {p50=$2} /99%/ {p99=$2} /Non-2xx/ {bad=$5} END {printf "%10s req/s  p50 %s  p99 %s%s\n", rps, p50, p99, bad ? "  NON-2xx: " bad : ""}'
}
run "POST /api/badges/events, 1 connection" -c1 -s "$tmp/event.lua" "$base/api/badges/events"
run "POST /api/badges/events, 8 connections" -c8 -s "$tmp/event.lua" "$base/api/badges/events"
echo "events counted: $(sql "SELECT stat_value FROM user_stats WHERE stat_key = 'learning_center_page_opened'")"

# A well-travelled user: progress on every badge, every other badge awarded.
user=$(sql "SELECT user_id FROM user_stats LIMIT 1")
sql "
  INSERT INTO user_badge_progress (user_id, badge_code, current_count) SELECT $user, code, threshold FROM badge_definitions
    WHERE true ON CONFLICT (user_id, badge_code) DO UPDATE SET current_count = excluded.current_count;
  INSERT OR IGNORE INTO user_badges_earned (user_id, badge_code, earned_at)
    SELECT $user, code, '2026-01-01T00:00:00Z' FROM badge_definitions WHERE id % 2 = 0;"
echo "badges awarded: $(sql "SELECT COUNT(*) FROM user_badges_earned WHERE user_id = $user") of $(sql 'SELECT COUNT(*) FROM badge_definitions')"
run "GET /api/badges (whole catalog), 1 conn" -c1 -H "Authorization: Bearer $token" "$base/api/badges"
run "GET /api/badges (whole catalog), 8 conns" -c8 -H "Authorization: Bearer $token" "$base/api/badges"
printf '%-40s %s bytes\n' "badge page size" "$(curl -s -H "Authorization: Bearer $token" "$base/api/badges" | wc -c)"
