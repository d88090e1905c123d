#!/usr/bin/env bash
# Starts, stops and lists the local stack named in scripts/services.list.
#   stack.sh up | down | status
# Databases live under db/ (git-ignored), logs under logs/, pid files under run/.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${KAV_BIN_DIR:-$ROOT/build/bin}"
LIST="$ROOT/scripts/services.list"
RUN="$ROOT/run"
LOGS="$ROOT/logs"
HOST="${KAV_STACK_HOST:-127.0.0.1}"

# Under DEPLOY_PROFILE=desktop every service listens 1000 above its listed
# port, where the services and kav look for their peers in that profile.
SHIFT=0
[ "$(echo "${DEPLOY_PROFILE:-}" | tr '[:upper:]' '[:lower:]' | tr -d ' ')" = desktop ] && SHIFT=1000

services() { grep -v -E '^\s*(#|$)' "$LIST" | awk -v s="$SHIFT" '{ $3 += s; print }' || true; }

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

ensure_secrets() {
  # One shared service key and one token-signing secret for the stack, kept in
  # .env (owner-only). `kav` finds the key by walking up from the working
  # directory; the services get the signing secret from their environment.
  local envfile="$ROOT/.env" name
  for name in INTERNAL_SERVICE_KEY JWT_SECRET; do
    if ! grep -q "^$name=" "$envfile" 2>/dev/null; then
      (umask 077 && printf '%s=%s\n' "$name" "$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')" >>"$envfile")
    fi
  done
  chmod 600 "$envfile"
  if [ -z "${JWT_SECRET:-}" ]; then
    JWT_SECRET="$(grep -m1 '^JWT_SECRET=' "$envfile" | cut -d= -f2-)"
    export JWT_SECRET
  fi
}

wait_healthy() {
  local port=$1 i
  for i in $(seq 1 100); do
    if curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

up() {
  mkdir -p "$RUN" "$LOGS"
  ensure_secrets
  local failed=0
  while read -r name binary port rest; do
    local pidfile="$RUN/$name.pid"
    if alive "$pidfile"; then
      echo "  $name already running (pid $(cat "$pidfile"))"
      continue
    fi
    (cd "$ROOT" && exec nohup "$BIN/$binary" --port "$port" --host "$HOST" $rest \
      >>"$LOGS/$name.log" 2>&1 </dev/null) &
    echo $! >"$pidfile"
  done < <(services)
  echo "Kavrin local stack:"
  while read -r name binary port rest; do
    if wait_healthy "$port"; then
      printf '  %-16s http://localhost:%s\n' "$name" "$port"
    else
      printf '  %-16s FAILED to start; see logs/%s.log\n' "$name" "$name"
      failed=1
    fi
  done < <(services)
  [ -n "$(services)" ] || echo "  (no services are registered in scripts/services.list yet)"
  cat <<TXT

Call the CLI from anywhere inside this checkout (it reads the service key from .env):
  $BIN/kav context-show
  $BIN/kav list-projects
Stop everything with: make down
TXT
  return $failed
}

down() {
  shopt -s nullglob
  for pidfile in "$RUN"/*.pid; do
    local pid
    pid=$(cat "$pidfile")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
      echo "  stopped $(basename "$pidfile" .pid)"
    fi
    rm -f "$pidfile"
  done
}

status() {
  while read -r name binary port rest; do
    if alive "$RUN/$name.pid"; then
      printf '  %-16s running  http://localhost:%s (pid %s)\n' "$name" "$port" "$(cat "$RUN/$name.pid")"
    else
      printf '  %-16s stopped\n' "$name"
    fi
  done < <(services)
}

case "${1:-}" in
  up) up ;;
  down) down ;;
  status) status ;;
  *) echo "usage: $0 up|down|status" >&2; exit 2 ;;
esac
