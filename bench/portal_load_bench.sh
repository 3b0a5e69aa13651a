#!/usr/bin/env bash
# Portal load benchmark: a bounded keep-alive load (bench/portal_load: CONNECTIONS client
# threads, each sending its GETs on one persistent connection) against `ai-korvel start-portal`
# on loopback, for the health route, the project list of a PROJECTS-project registry, the
# administration statistics and the audit view. The same load runs twice, on a server over a
# 10,000-line audit log and on one over an AUDIT_LINES-line log, and the server's peak RSS is
# taken after each: it should stay flat, since the log is read in bounded chunks.
#
# Prints requests/s, p50/p99 and errors per route and log size, and for health and the project
# list on one connection alone (the throughput ratio shows how far requests run in parallel);
# then the peer, same run, same client, same connections and request count: Python's
# http.server (its threading server and file handler, HTTP/1.1, keep-alive, Nagle off) serving
# the portal's own health and project-list answers as static files; the ratios; and the two
# peak RSS figures.
#
# Usage: bench/portal_load_bench.sh
# Environment: KORVEL_BUILD (default build/check), CONNECTIONS (8), REQUESTS (2000 per
# connection for health and the project list), ADMIN_REQUESTS (20 per connection for the two
# administration routes, which read the whole log per request), PROJECTS (10000),
# AUDIT_LINES (1000000).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVEL_BUILD:-$repo/build/check}
connections=${CONNECTIONS:-8}
requests=${REQUESTS:-2000}
admin_requests=${ADMIN_REQUESTS:-20}
projects=${PROJECTS:-10000}
audit_lines=${AUDIT_LINES:-1000000}
if [ ! -x "$build/ai-korvel" ] || [ ! -x "$build/bench/portal_load" ]; then
  (cd "$repo" && scripts/build check)
fi
command -v python3 >/dev/null || { echo "python3 not found: run scripts/setup" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/portal-load.XXXXXX")
server_pid=
peer_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null; wait "$peer_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home/.korvel" "$work/config" "$work/cwd/portal" "$work/peer"
chmod 700 "$work/home/.korvel"
export HOME=$work/home XDG_CONFIG_HOME=$work/config NO_COLOR=1
unset KORVEL_PORTAL_BIND

"$build/bench/portal_load" seed-registry "$projects"

write_log() {  # LINES FILE: lines in the audit log's own form
  python3 - "$1" "$2" <<'PY'
import json, sys
lines, path = int(sys.argv[1]), sys.argv[2]
previous = "0" * 64
with open(path, "w") as out:
    for i in range(lines):
        digest = f"{i:064x}"
        out.write(json.dumps({
            "id": f"00000000-0000-4000-8000-{i:012x}", "timestamp": "2026-06-09T08:00:00+00:00",
            "tool": "get_file_content", "params": {"path": f"src/file_{i % 997}.rs"},
            "response_bytes": 812, "duration_ms": i % 17, "session_id": "bench-session",
            "project": "/srv/bench/project-1", "previous_hash": previous, "hash": digest,
        }, separators=(",", ":")) + "\n")
        previous = digest
PY
  chmod 600 "$2"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
fetch() {  # URL FILE: the answer's body, or the script fails on a status other than 200
  python3 -c 'import sys,urllib.request; open(sys.argv[2],"wb").write(urllib.request.urlopen(sys.argv[1]).read())' "$1" "$2"
}

start_server() {
  (cd "$work/cwd" && exec "$build/ai-korvel" start-portal --port 0 >"$work/server.out" 2>"$work/server.err") &
  server_pid=$!
  port=
  for _ in $(seq 200); do
    port=$(sed -n 's|.*Listening on  http://localhost:\([0-9]*\).*|\1|p' "$work/server.out")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { cat "$work/server.err" >&2; echo "the portal did not start" >&2; exit 1; }
}
stop_server() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=; }
peak_rss_kb() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
load() {  # PORT PATH REQUESTS
  "$build/bench/portal_load" "$1" "$2" "$connections" "$3"
}
field() { sed -n "s/.*\<$1=\([^ ]*\).*/\1/p" <<<"$2"; }
count_of() { grep -o "$1" "$2" | wc -l; }  # PATTERN FILE

routes=(/api/v1/health /api/v1/dev/projects /api/v1/admin/stats /api/v1/admin/audit)
declare -A results rss
echo "portal load: $connections keep-alive connections; $requests GETs per connection" \
  "($admin_requests for the administration routes); $projects projects"

for lines in 10000 "$audit_lines"; do
  write_log "$lines" "$HOME/.korvel/audit.log"
  echo "audit log: $lines lines, $(du -h "$HOME/.korvel/audit.log" | cut -f1)"
  start_server
  # The answers are checked once before the load: a fast wrong answer measures nothing.
  fetch "http://127.0.0.1:$port/api/v1/dev/projects" "$work/projects.json"
  fetch "http://127.0.0.1:$port/api/v1/admin/audit" "$work/audit.json"
  fetch "http://127.0.0.1:$port/api/v1/admin/stats" "$work/stats.json"
  [ "$(count_of '"id":"bench-' "$work/projects.json")" -eq 50 ] || { echo "project list is not 50 rows" >&2; exit 1; }
  [ "$(count_of '"previous_hash"' "$work/audit.json")" -eq 50 ] || { echo "audit view is not 50 entries" >&2; exit 1; }
  grep -q "\"audit_events_total\":$lines," "$work/stats.json" || { echo "audit count is not $lines" >&2; exit 1; }
  for route in "${routes[@]}"; do
    n=$requests
    case "$route" in /api/v1/admin/*) n=$admin_requests ;; esac
    results[$route@$lines]=$(load "$port" "$route" "$n")
  done
  if [ "$lines" = 10000 ]; then
    # One connection alone: the cost of a request without contention, against which the
    # throughput of the eight shows how far requests run in parallel.
    for route in /api/v1/health /api/v1/dev/projects; do
      results[$route@single]=$("$build/bench/portal_load" "$port" "$route" 1 "$requests")
    done
    fetch "http://127.0.0.1:$port/api/v1/health" "$work/peer/health"
    cp "$work/projects.json" "$work/peer/projects"
  fi
  rss[$lines]=$(peak_rss_kb "$server_pid")
  stop_server
done

peer_port=$(free_port)
# http.server's own handler with HTTP/1.1 and its Nagle switch on: left off, every answer (head
# and body sent apart) waits out the client's delayed ACK, about 40 ms, and the peer measures that
# instead of itself. Its per-request log line is dropped, as the portal writes none.
python3 - "$peer_port" "$work/peer" >/dev/null 2>&1 <<'PY' &
import functools, http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    def log_message(self, *args):
        pass
handler = functools.partial(Handler, directory=sys.argv[2])
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), handler).serve_forever()
PY
peer_pid=$!
for _ in $(seq 100); do
  python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),0.2)' "$peer_port" 2>/dev/null && break
  sleep 0.05
done
peer_health=$(load "$peer_port" /health "$requests")
peer_projects=$(load "$peer_port" /projects "$requests")
kill "$peer_pid"; wait "$peer_pid" 2>/dev/null || true; peer_pid=

row() {  # LABEL RESULT
  printf '%-44s %10s %9s %9s %7s\n' "$1" "$(field rps "$2")" "$(field p50_ms "$2")" \
    "$(field p99_ms "$2")" "$(field errors "$2")"
}
printf '\n%-44s %10s %9s %9s %7s\n' "route (audit log lines)" "req/s" "p50 ms" "p99 ms" "errors"
for lines in 10000 "$audit_lines"; do
  for route in "${routes[@]}"; do row "$route ($lines)" "${results[$route@$lines]}"; done
done
for route in /api/v1/health /api/v1/dev/projects; do row "$route (1 connection)" "${results[$route@single]}"; done
row "peer http.server /health" "$peer_health"
row "peer http.server /projects (same bytes)" "$peer_projects"

ratio() { python3 -c 'import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f"{a/b:.2f}x" if b else "n/a")' "$1" "$2"; }
health=${results[/api/v1/health@$audit_lines]}
list=${results[/api/v1/dev/projects@$audit_lines]}
echo
echo "health, portal/peer:       req/s $(ratio "$(field rps "$health")" "$(field rps "$peer_health")")," \
  "p50 $(ratio "$(field p50_ms "$health")" "$(field p50_ms "$peer_health")")," \
  "p99 $(ratio "$(field p99_ms "$health")" "$(field p99_ms "$peer_health")")"
echo "project list, portal/peer: req/s $(ratio "$(field rps "$list")" "$(field rps "$peer_projects")")," \
  "p50 $(ratio "$(field p50_ms "$list")" "$(field p50_ms "$peer_projects")")," \
  "p99 $(ratio "$(field p99_ms "$list")" "$(field p99_ms "$peer_projects")")"
echo "8 connections/1 connection, req/s: health" \
  "$(ratio "$(field rps "${results[/api/v1/health@10000]}")" "$(field rps "${results[/api/v1/health@single]}")")," \
  "project list $(ratio "$(field rps "${results[/api/v1/dev/projects@10000]}")" "$(field rps "${results[/api/v1/dev/projects@single]}")")"
echo "server peak RSS: ${rss[10000]} kB with 10000 lines, ${rss[$audit_lines]} kB with $audit_lines lines" \
  "($(ratio "${rss[$audit_lines]}" "${rss[10000]}"))"
