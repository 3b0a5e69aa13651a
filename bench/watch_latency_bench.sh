#!/usr/bin/env bash
# Save-to-rows latency through the real watcher: `ai-korvel watch` runs on a tree of FILES small
# source files already indexed by `power-up`; a file is saved and the local index is polled
# (read-only) until rows with the new content's hash appear. Saves go to different files, spaced
# beyond the debounce window (300 ms), so neither the debounce nor the loop guard holds one back.
#
# Usage: bench/watch_latency_bench.sh
# Environment:
#   KORVEL_BIN  the binary (default build/release/ai-korvel, built with scripts/build release)
#   FILES       source files in the tree (default 10000)
#   SAVES       timed saves (default 50)
#   SPACING_MS  pause after each save's rows appeared (default 400)
# Prints median, p90 and p99 of the latency beside the goal (< 50 ms). There is no peer.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${KORVEL_BIN:-$repo/build/release/ai-korvel}
files=${FILES:-10000}
saves=${SAVES:-50}
spacing=${SPACING_MS:-400}

if [ ! -x "$bin" ]; then "$repo/scripts/build" release; fi
command -v python3 >/dev/null || { echo "python3 not found: run scripts/setup" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/watch-bench.XXXXXX")
watcher=""
cleanup() {
  if [ -n "$watcher" ] && kill -0 "$watcher" 2>/dev/null; then
    kill -INT "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
tree="$work/tree"
mkdir -p "$tree" "$work/home"

# 100 folders of small Python modules, a class and two functions each.
python3 - "$tree" "$files" <<'PY'
import os, sys
tree, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(tree, f"pkg{i % 100:03d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"mod{i:05d}.py"), "w") as out:
        out.write(f"class Thing{i}:\n    def run(self):\n        return {i}\n\n"
                  f"def helper_{i}(x):\n    return x + {i}\n\n"
                  f"def other_{i}():\n    return helper_{i}(1)\n")
PY

run_env=(env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config"
         ANTIGRAVITY_KI_DIR="$work/ki" NO_COLOR=1)
(cd "$tree" && "${run_env[@]}" "$bin" power-up "$tree" >"$work/powerup.out" 2>&1) || {
  cat "$work/powerup.out" >&2
  exit 1
}

(cd "$tree" && exec "${run_env[@]}" "$bin" watch >"$work/watch.out" 2>"$work/watch.err") &
watcher=$!

python3 - "$tree" "$work/watch.out" "$saves" "$spacing" "$files" <<'PY'
import hashlib, os, sqlite3, statistics, sys, time
tree, out_path, saves, spacing, files = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])

deadline = time.monotonic() + 300
while "Brain synced --" not in open(out_path, encoding="utf-8", errors="replace").read():
    if time.monotonic() > deadline:
        sys.exit("the watcher did not start: " + open(out_path).read())
    time.sleep(0.05)

db = sqlite3.connect(f"file:{os.path.join(tree, '.korvel', 'index.sqlite')}?mode=ro", uri=True)
db.execute("PRAGMA busy_timeout = 1000")
indexed = db.execute("SELECT COUNT(DISTINCT file_path) FROM memory_units WHERE unit_type = 'file'").fetchone()[0]

def save(index, tag):
    """Writes new content to one file; returns its path and hash, and the instant of the write."""
    path = os.path.join(tree, f"pkg{index % 100:03d}", f"mod{index:05d}.py")
    body = (f"class Thing{index}:\n    def run(self):\n        return {index}\n\n"
            f"def changed_{tag}(x):\n    return x * {index}\n").encode()
    start = time.monotonic()
    with open(path, "wb") as out:
        out.write(body)
    return path, hashlib.sha256(body).hexdigest(), start

def wait_rows(path, digest, limit=30.0):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        try:
            row = db.execute("SELECT 1 FROM memory_units WHERE file_path = ? AND sha256 = ? LIMIT 1",
                             (path, digest)).fetchone()
        except sqlite3.OperationalError:
            row = None
        if row:
            return time.monotonic()
        time.sleep(0.0005)
    return None

# The file watch may still be setting up after the first brain sync: one untimed save first.
warm_path, warm_digest, _ = save(files - 1, "warm")
if wait_rows(warm_path, warm_digest, 60.0) is None:
    sys.exit("the watcher never indexed the warm-up save")
time.sleep(spacing / 1000)

latencies, missed = [], 0
step = max(1, (files - 1) // max(1, saves))
for n in range(saves):
    path, digest, start = save((n * step) % (files - 1), f"s{n}")
    seen = wait_rows(path, digest)
    if seen is None:
        missed += 1
    else:
        latencies.append((seen - start) * 1000)
    time.sleep(spacing / 1000)

if not latencies:
    sys.exit("no save reached the index")
latencies.sort()
def pct(p):
    return latencies[min(len(latencies) - 1, int(round(p / 100 * (len(latencies) - 1))))]
median = statistics.median(latencies)
print(f"watch save-to-rows latency: {indexed} indexed files, {len(latencies)} saves"
      + (f" ({missed} not indexed within 30 s)" if missed else ""))
print(f"  median {median:.1f} ms   p90 {pct(90):.1f} ms   p99 {pct(99):.1f} ms   max {latencies[-1]:.1f} ms")
print(f"  goal: median < 50 ms -> {'met' if median < 50 else 'NOT met'}"
      f"; p99 {'<' if pct(99) < 50 else '>='} 50 ms")
PY
