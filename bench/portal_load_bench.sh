#!/usr/bin/env bash
# Portal load benchmark: a bounded keep-alive load (bench/portal_load: CONNECTIONS client
# threads, each sending REQUESTS GETs on one persistent connection) against `ai-korvel
# start-portal` on loopback, for the health route, the project list of a 10,000-project registry,
# the administration statistics and the audit view over an audit log of 1,000,000 lines. Prints
# requests/s, p50/p99 and errors per route, and the server's peak RSS with a 10,000-line log and
# with the 1,000,000-line one (it should stay flat: the log is read in bounded chunks).
#
# Peer, same run, same client: Python's http.server (HTTP/1.1, keep-alive) serving the same
# health and project-list answers as static files.
#
# Usage: bench/portal_load_bench.sh
# Environment: KORVEL_BUILD (default build/check), CONNECTIONS (8), REQUESTS (2000 per
# connection; the audit view uses a tenth), PROJECTS (10000), AUDIT_LINES (1000000).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVEL_BUILD:-$repo/build/check}
connections=${CONNECTIONS:-8}
requests=${REQUESTS:-2000}
projects=${PROJECTS:-10000}
audit_lines=${AUDIT_LINES:-1000000}
if [ ! -x "$build/ai-korvel" ] || [ ! -x "$build/bench/portal_load" ]; then
  (cd "$repo" && scripts/build check)
fi
command -v python3 >/dev/null || { echo "python3 not found: run scripts/setup" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/portal-load.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home/.korvel" "$work/config" "$work/cwd/portal" "$work/peer"
export HOME=$work/home XDG_CONFIG_HOME=$work/config NO_COLOR=1
chmod 700 "$HOME/.korvel"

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
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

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
peak_rss_kb() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server_pid/status"; }
load() {  # PORT PATH REQUESTS
  "$build/bench/portal_load" "$1" "$2" "$connections" "$3"
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

echo "portal load: $connections keep-alive connections; $projects projects; audit logs of 10000 and $audit_lines lines"
write_log 10000 "$HOME/.korvel/audit.log"
start_server
small=$(load "$port" /api/v1/admin/audit $((requests / 10)))
rss_small=$(peak_rss_kb)
stop_server

write_log "$audit_lines" "$HOME/.korvel/audit.log"
start_server
declare -A results
for route in /api/v1/health /api/v1/dev/projects /api/v1/admin/stats /api/v1/admin/audit; do
  n=$requests
  case "$route" in /api/v1/admin/*) n=$((requests / 10)) ;; esac
  results[$route]=$(load "$port" "$route" "$n")
done
curl_body() { python3 -c 'import sys,urllib.request; sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1]).read())' "$1"; }
curl_body "http://127.0.0.1:$port/api/v1/health" >"$work/peer/health"
curl_body "http://127.0.0.1:$port/api/v1/dev/projects" >"$work/peer/projects"
rss_large=$(peak_rss_kb)
stop_server

peer_port=$(free_port)
(cd "$work/peer" && exec python3 -m http.server --protocol HTTP/1.1 --bind 127.0.0.1 "$peer_port" >/dev/null 2>&1) &
peer_pid=$!
for _ in $(seq 100); do
  python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),0.2)' "$peer_port" 2>/dev/null && break
  sleep 0.05
done
peer_health=$(load "$peer_port" /health "$((requests / 4))")
peer_projects=$(load "$peer_port" /projects "$((requests / 4))")
kill "$peer_pid"; wait "$peer_pid" 2>/dev/null || true

printf '\n%-28s %10s %9s %9s %7s\n' "route" "req/s" "p50 ms" "p99 ms" "errors"
for route in /api/v1/health /api/v1/dev/projects /api/v1/admin/stats /api/v1/admin/audit; do
  r=${results[$route]}
  printf '%-28s %10s %9s %9s %7s\n' "$route" "$(field rps "$r")" "$(field p50_ms "$r")" \
    "$(field p99_ms "$r")" "$(field errors "$r")"
done
for pair in "health:$peer_health" "projects:$peer_projects"; do
  name=${pair%%:*}; r=${pair#*:}
  printf '%-28s %10s %9s %9s %7s\n' "peer http.server /$name" "$(field rps "$r")" \
    "$(field p50_ms "$r")" "$(field p99_ms "$r")" "$(field errors "$r")"
done
ratio() { python3 -c 'import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f"{a/b:.2f}x" if b else "n/a")' "$1" "$2"; }
echo
echo "health p50 vs peer: $(ratio "$(field p50_ms "${results[/api/v1/health]}")" "$(field p50_ms "$peer_health")")" \
  " projects p50 vs peer: $(ratio "$(field p50_ms "${results[/api/v1/dev/projects]}")" "$(field p50_ms "$peer_projects")")"
echo "audit view, 10000-line log: p50 $(field p50_ms "$small") ms; $audit_lines lines: p50 $(field p50_ms "${results[/api/v1/admin/audit]}") ms"
echo "server peak RSS: ${rss_small} kB with 10000 lines, ${rss_large} kB with $audit_lines lines"
