#!/usr/bin/env bash
# How long the real watcher takes to bring the index up to date after one `sed -i` changes every
# file of a tree, beside `power-up` of the same tree in the same run (the peer): a tree of FILES
# small Python modules is powered up (timed, fresh HOME), `ai-korvel watch` starts on it, one
# `sed -i` rewrites every file, and the local index is polled (read-only) until every file row
# carries its file's new hash. Convergence counts from the start of `sed`.
#
# Usage: bench/watch_converge_bench.sh
# Environment:
#   KORVEL_BIN  the binary (default build/release/ai-korvel, built with scripts/build release)
#   FILES       source files in the tree (default 10000)
#   RUNS        power-ups timed, the fastest counts (default 3)
# Prints the power-up time, the sed time, the convergence time, the ratio to power-up and the
# goal: convergence <= 2 x power-up + the debounce window (300 ms).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${KORVEL_BIN:-$repo/build/release/ai-korvel}
files=${FILES:-10000}
runs=${RUNS:-3}

if [ ! -x "$bin" ]; then "$repo/scripts/build" release; fi
command -v python3 >/dev/null || { echo "python3 not found: run scripts/setup" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/watch-converge.XXXXXX")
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
mkdir -p "$tree"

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

run_env() {
  env -i PATH="$PATH" HOME="$1" XDG_CONFIG_HOME="$1/.config" ANTIGRAVITY_KI_DIR="$1/ki" NO_COLOR=1 \
    "${@:2}"
}

# The peer: power-up of the same tree, fastest of RUNS, each with a fresh HOME and index.
best=""
for run in $(seq 1 "$runs"); do
  rm -rf "$tree/.korvel" "$tree/Korvel.toml" "$work/home$run"
  mkdir -p "$work/home$run"
  start=$(date +%s.%N)
  (cd "$tree" && run_env "$work/home$run" "$bin" power-up "$tree" >"$work/powerup.out" 2>&1) || {
    cat "$work/powerup.out" >&2
    exit 1
  }
  took=$(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$(date +%s.%N)")
  if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)" "$took" "$best"; then
    best=$took
  fi
done

mkdir -p "$work/home"
(cd "$tree" && exec env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
   ANTIGRAVITY_KI_DIR="$work/home/ki" NO_COLOR=1 "$bin" watch >"$work/watch.out" 2>"$work/watch.err") &
watcher=$!

python3 - "$tree" "$work/watch.out" "$files" "$best" <<'PY'
import hashlib, os, sqlite3, subprocess, sys, time
tree, out_path, files, powerup = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])

deadline = time.monotonic() + 600
while "Brain synced --" not in open(out_path, encoding="utf-8", errors="replace").read():
    if time.monotonic() > deadline:
        sys.exit("the watcher did not start: " + open(out_path).read())
    time.sleep(0.05)
# The file watch is set up before the first brain sync; a moment for the kernel to settle.
time.sleep(0.5)

paths = sorted(os.path.join(root, name) for root, _, names in os.walk(tree)
               if "/.korvel" not in root for name in names if name.endswith(".py"))
start = time.monotonic()
subprocess.run(["find", tree, "-path", os.path.join(tree, ".korvel"), "-prune", "-o",
                "-name", "*.py", "-exec", "sed", "-i", "s/return/return /", "{}", "+"], check=True)
sed_done = time.monotonic()
expected = {}
for path in paths:
    with open(path, "rb") as f:
        expected[path] = hashlib.sha256(f.read()).hexdigest()

db = sqlite3.connect(f"file:{os.path.join(tree, '.korvel', 'index.sqlite')}?mode=ro", uri=True)
db.execute("PRAGMA busy_timeout = 1000")
behind = len(expected)
until = time.monotonic() + 900
while time.monotonic() < until:
    try:
        stored = dict(db.execute(
            "SELECT file_path, sha256 FROM memory_units WHERE unit_type = 'file'").fetchall())
    except sqlite3.OperationalError:
        stored = {}
    behind = sum(1 for path, digest in expected.items() if stored.get(path) != digest)
    if behind == 0:
        break
    time.sleep(0.05)
converged = time.monotonic()
if behind:
    sys.exit(f"{behind} of {len(expected)} files never reached the index")

overflowed = "queue overflowed" in open(out_path, encoding="utf-8", errors="replace").read()
goal = 2 * powerup + 0.3
took = converged - start
print(f"watch convergence after one sed -i over {len(expected)} files"
      + (" (the kernel's queue overflowed: recovered by a rescan)" if overflowed else ""))
print(f"  power-up of the same tree (peer, fastest run): {powerup:.2f} s")
print(f"  sed -i itself:                                  {sed_done - start:.2f} s")
print(f"  converged (from the start of sed):              {took:.2f} s   ratio {took / powerup:.2f}x power-up")
print(f"  goal: <= 2 x power-up + 0.3 s = {goal:.2f} s -> {'met' if took <= goal else 'NOT met'}")
PY
