#!/usr/bin/env bash
# Indexing benchmark: `ai-korvel power-up` against Universal Ctags (`ctags -R`) on the same tree.
#
# Usage: bench/powerup_bench.sh [TREE...]
#   With no TREE, a copy of Debian's Python standard library (/usr/lib/python3.11) and of the
#   JavaScript of npm (/usr/lib/node_modules/npm) is benchmarked. Given trees are copied too,
#   so the originals are never written.
# Environment:
#   KORVEL_BIN  the binary (default build/release/ai-korvel, built with scripts/build release)
#   RUNS        timed runs per tool; the fastest is reported (default 3)
#   COPIES      copies of the sources in the tree (default 1), to see how time and memory grow
# Every run starts clean: a fresh temporary HOME and configuration folder, no project folder, so
# each power-up is a first ingest. Peak memory is the maximum resident set size of the tool's
# process (getrusage of the children). Target: power-up within 1.5x the wall time of ctags.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${KORVEL_BIN:-$repo/build/release/ai-korvel}
runs=${RUNS:-3}
copies=${COPIES:-1}

if [ ! -x "$bin" ]; then "$repo/scripts/build" release; fi
command -v ctags >/dev/null || { echo "ctags not found: run scripts/setup" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 not found: run scripts/setup" >&2; exit 1; }

if [ $# -eq 0 ]; then set -- /usr/lib/python3.11 /usr/lib/node_modules/npm; fi
for source in "$@"; do
  [ -d "$source" ] || { echo "not a folder: $source" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/powerup-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
mkdir -p "$tree"
for ((copy = 1; copy <= copies; copy++)); do
  for source in "$@"; do
    cp -R "$source" "$tree/$(basename "$source")-$copy"
  done
done

timer="$work/measure.py"
cat >"$timer" <<'PY'
# measure.py OUT CMD...: runs CMD with its output in OUT; prints "wall_s peak_rss_kib exit_code".
import resource, subprocess, sys, time
start = time.monotonic()
with open(sys.argv[1], "wb") as out:
    code = subprocess.run(sys.argv[2:], stdout=out, stderr=subprocess.STDOUT).returncode
wall = time.monotonic() - start
print(f"{wall:.3f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss} {code}")
PY

# Runs one tool $runs times in the tree with a clean environment; sets best_wall and best_rss
# (of the fastest run) and keeps that run's output in $work/<name>.out.
run_tool() {
  local name=$1
  shift
  best_wall=""
  best_rss=""
  local run wall rss code
  for ((run = 1; run <= runs; run++)); do
    rm -rf "$tree/.korvel" "$tree/Korvel.toml" "$work/tags" "$work/home" "$work/config" "$work/ki"
    mkdir -p "$work/home" "$work/config" "$work/ki"
    read -r wall rss code < <(cd "$tree" && python3 "$timer" "$work/run.out" env -i PATH="$PATH" \
      HOME="$work/home" XDG_CONFIG_HOME="$work/config" ANTIGRAVITY_KI_DIR="$work/ki" NO_COLOR=1 \
      "$@")
    if [ "$code" != 0 ]; then
      echo "$name failed (exit $code):" >&2
      tail -20 "$work/run.out" >&2
      exit 1
    fi
    if [ -z "$best_wall" ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$wall
      best_rss=$rss
      cp "$work/run.out" "$work/$name.out"
    fi
  done
}

file_count=$(find "$tree" -type f | wc -l)
byte_count=$(find "$tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')

run_tool ctags ctags -R -f "$work/tags" .
ctags_wall=$best_wall
ctags_rss=$best_rss
tag_count=$(grep -vc '^!_' "$work/tags" || true)

run_tool korvel "$bin" power-up "$tree"
korvel_wall=$best_wall
korvel_rss=$best_rss
indexed=$(grep -o 'Indexed [0-9]* file(s), [0-9]* symbol(s)' "$work/korvel.out" || echo "no index line")
index_bytes=$(stat -c %s "$tree/.korvel/index.sqlite")

python3 - "$tree" "$file_count" "$byte_count" "$runs" "$copies" "$korvel_wall" "$korvel_rss" \
  "$ctags_wall" "$ctags_rss" "$indexed" "$tag_count" "$index_bytes" <<'PY'
import sys
(tree, files, size, runs, copies, k_wall, k_rss, c_wall, c_rss, indexed, tags,
 index_bytes) = sys.argv[1:]
files, mb = int(files), int(size) / 1e6
print(f"tree: {tree} (sources x{copies}: {files} files, {mb:.1f} MB), fastest of {runs} run(s)")
print(f"{'tool':<20}{'wall s':>8}{'files/s':>9}{'MB/s':>7}{'peak RSS MB':>13}  result")
for name, wall, rss, note in (
        ("ai-korvel power-up", k_wall, k_rss,
         f"{indexed}; index.sqlite {int(index_bytes) / 1e6:.1f} MB"),
        ("ctags -R", c_wall, c_rss, f"{tags} tags")):
    wall = float(wall)
    print(f"{name:<20}{wall:>8.2f}{files / wall:>9.0f}{mb / wall:>7.1f}"
          f"{int(rss) / 1024:>13.1f}  {note}")
ratio = float(k_wall) / float(c_wall)
print(f"power-up / ctags wall time: {ratio:.2f}x (target 1.50x): {'met' if ratio <= 1.5 else 'missed'}")
PY
