# Shared set-up of the benchmark scripts (sourced): a temporary data folder
# with its own service key, and services on random ports, stopped and removed
# on exit.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
B="$ROOT/build"
DUR="${DUR:-5s}"
# DATA_DIR=/dev/shm puts the databases on tmpfs: the service's own cost without the disk's fsync.
tmp="$(mktemp -d -p "${DATA_DIR:-/tmp}")"
pid=""
pids=()
trap '[ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null; rm -rf "$tmp"' EXIT
export DEPLOY_PROFILE=saas KAV_DB_DIR="$tmp/db" KAV_INSTALL_ROOT="$tmp" INTERNAL_SERVICE_KEY=bench-key
unset PLANNING_DB PLATFORM_DB

# start_service BINARY [ARGS...]: sets port, pid and base, and waits for /health.
# Every service started is stopped on exit.
start_service() {
  local binary=$1
  shift
  port=$((20000 + RANDOM % 20000))
  "$B/bin/$binary" --port "$port" --host 127.0.0.1 "$@" >"$tmp/$binary.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  base="http://127.0.0.1:$port"
  for _ in $(seq 1 50); do curl -fs "$base/health" >/dev/null && return 0; sleep 0.1; done
  echo "$binary did not start; see $tmp/$binary.log" >&2
  return 1
}

# run NAME WRK-ARGS...: one wrk run (-t1, $CONNECTIONS connections, $DUR),
# printed as one line of req/s, p50 and p99.
run() {
  local name=$1; shift
  printf '  %-44s ' "$name"
  wrk -t1 -c"${CONNECTIONS:-8}" -d"$DUR" --latency "$@" |
    awk '/Requests\/sec/ {rps=$2} /50%/ {p50=$2} /99%/ {p99=$2} /Non-2xx/ {bad=$5}
         END {printf "%10s req/s  p50 %8s  p99 %8s%s\n", rps, p50, p99, bad ? "  NON-2xx: " bad : ""}'
}

# start_core_with_tenant_project: a token of a user in tenant bench-tenant
# ($token, $tenant), and kav-core knowing project "bench" of that tenant
# ($CORE_SERVICE_URL), so token requests pass the tenant gate.
start_core_with_tenant_project() {
  read -r token tenant < <("$B/bench/bench_make_token" "$tmp/db/platform/platform.db" bench-tenant)
  start_service kav-core
  export CORE_SERVICE_URL=$base
  curl -fs -X POST -H "X-Internal-Key: bench-key" -H 'Content-Type: application/json' \
    -d "{\"name\": \"bench\", \"tenant_id\": $tenant}" "$base/projects" >/dev/null
}

# db_sql: runs the SQL on standard input against "$db", waiting for the service's locks.
db_sql() { sqlite3 -cmd ".timeout 10000" "$db"; }
