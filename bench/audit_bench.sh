#!/usr/bin/env bash
# Audit log benchmark: `ai-korvel audit --verify` and `ai-korvel audit --tail 20` on a log of
# 100,000 hash-chained entries, against `wc -l` and `tail -n 20` on the same file.
#
# Usage: bench/audit_bench.sh
# Environment:
#   KORVEL_BIN   the binary (default build/check/ai-korvel, the strict release tree)
#   WRITER       the log writer (default build/check/bench/audit_bench, from bench/audit_bench.cpp)
#   ENTRIES      entries in the log (default 100000)
#   RUNS         timed runs per command; the fastest is reported (default 3)
# The log is written in the binary's own format under a fresh temporary HOME. Wall and CPU time
# come from bench/measure.py (wait4 of the one child); peak RSS from one more run under
# /usr/bin/time -f %M (measure.py's child is a fork of python, whose pages would count too). The peers only count or
# print lines (no parsing, no hashing): they are a floor, not an equal.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${KORVEL_BIN:-$repo/build/check/ai-korvel}
writer=${WRITER:-$repo/build/check/bench/audit_bench}
entries=${ENTRIES:-100000}
runs=${RUNS:-3}

[ -x "$bin" ] || { echo "no binary at $bin: build the release tree first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time not found (package time)" >&2; exit 1; }
[ -x "$writer" ] || { echo "no writer at $writer: build with -DKORVEL_BUILD_BENCH=ON" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/audit-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config" "$work/ki"
log=$("$writer" "$work/home" "$entries")
lines=$(wc -l <"$log")
bytes=$(stat -c %s "$log")

# best NAME CMD...: runs CMD $runs times; sets wall and cpu of the fastest run, keeps its output
# in $work/NAME.out, then sets rss (KiB) from one run under /usr/bin/time.
best() {
  local name=$1 run w c r code
  shift
  wall=""
  for ((run = 1; run <= runs; run++)); do
    read -r w c r code < <(env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
      ANTIGRAVITY_KI_DIR="$work/ki" NO_COLOR=1 \
      python3 "$repo/bench/measure.py" "$work/run.out" "$@")
    if [ "$code" != 0 ]; then
      echo "$name failed (exit $code):" >&2
      tail -20 "$work/run.out" >&2
      exit 1
    fi
    if [ -z "$wall" ] || awk -v a="$w" -v b="$wall" 'BEGIN { exit !(a < b) }'; then
      wall=$w cpu=$c
      cp "$work/run.out" "$work/$name.out"
    fi
  done
  env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    ANTIGRAVITY_KI_DIR="$work/ki" NO_COLOR=1 \
    /usr/bin/time -o "$work/rss" -f %M "$@" >/dev/null 2>&1
  rss=$(tail -1 "$work/rss")
}

best verify "$bin" audit --verify
v_wall=$wall v_cpu=$cpu v_rss=$rss
best tail "$bin" audit --tail 20
t_wall=$wall t_cpu=$cpu t_rss=$rss
best wc wc -l "$log"
w_wall=$wall w_cpu=$cpu w_rss=$rss
best ptail tail -n 20 "$log"
p_wall=$wall p_cpu=$cpu p_rss=$rss

verdict=$(grep -o 'Chain verified — [0-9]* entries\|TAMPER DETECTED at entry index #[0-9]*' \
  "$work/verify.out" | head -1 || echo "no verdict line")
tail_rows=$(grep -cE '[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}' \
  "$work/tail.out" || true)

python3 - "$lines" "$bytes" "$runs" "$verdict" "$tail_rows" \
  "$v_wall" "$v_cpu" "$v_rss" "$w_wall" "$w_cpu" "$w_rss" \
  "$t_wall" "$t_cpu" "$t_rss" "$p_wall" "$p_cpu" "$p_rss" <<'PY'
import sys
lines, size, runs, verdict, tail_rows = sys.argv[1:6]
v, w, t, p = (tuple(map(float, sys.argv[i:i + 3])) for i in (6, 9, 12, 15))
print(f"audit.log: {lines} lines, {int(size) / 1e6:.1f} MB; fastest of {runs} run(s)")
print(f"{'command':<28}{'wall s':>9}{'cpu s':>9}{'peak RSS MB':>13}  result")
for name, (wall, cpu, rss), note in (
        ("ai-korvel audit --verify", v, verdict),
        ("wc -l", w, "peer"),
        ("ai-korvel audit --tail 20", t, f"{tail_rows} rows"),
        ("tail -n 20", p, "peer")):
    print(f"{name:<28}{wall:>9.4f}{cpu:>9.4f}{rss / 1024:>13.1f}  {note}")
print(f"audit --verify / wc -l:    wall {v[0] / w[0]:.1f}x, peak RSS {v[2] / w[2]:.1f}x")
print(f"audit --tail 20 / tail -n 20: wall {t[0] / p[0]:.1f}x, peak RSS {t[2] / p[2]:.1f}x")
PY
