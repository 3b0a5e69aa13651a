#!/usr/bin/env bash
# Indexing benchmark: `ai-korvel power-up` against Universal Ctags (`ctags -R`) on the same tree,
# a first power-up (no index yet) and a re-run over the tree it indexed (nothing changed).
#
# Usage: bench/powerup_bench.sh [TREE...]
#   With no TREE, a copy of Debian's Python standard library (/usr/lib/python3.11) and of the
#   JavaScript of npm (/usr/lib/node_modules/npm) is benchmarked; the dev corpus is
#   `bench/powerup_bench.sh "$(bench/dev_corpus.sh)"`. Given trees are copied too, so the
#   originals are never written.
# Environment:
#   KORVEL_BIN         the binary (default build/release/ai-korvel, built with scripts/build release)
#   KORVEL_BIN_BEFORE  a second binary (an earlier build, say), run in the same rounds and printed
#                      beside the first
#   RUNS               rounds; each runs every tool once, in turns (default 3)
#   COPIES             copies of the sources in the tree (default 1), to see how time and memory grow
#   CPUS               a CPU list for taskset (say 0,1): every tool runs pinned to it
# Every first power-up starts clean: a fresh temporary HOME and configuration folder and no
# project folder. Its re-run follows at once with the same HOME, so it finds every file indexed.
# Wall time is the fastest round's; peak RSS is the largest maximum resident set size (wait4 of
# the tool's process) over the rounds. Goals: a first power-up within 1.5x the wall time of
# ctags; at most 100 MB resident, first run and re-run; a re-run at most 0.3x the first run.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${KORVEL_BIN:-$repo/build/release/ai-korvel}
before=${KORVEL_BIN_BEFORE:-}
runs=${RUNS:-3}
copies=${COPIES:-1}
cpus=${CPUS:-}
measure=$repo/bench/measure.py

if [ ! -x "$bin" ]; then "$repo/scripts/build" release; fi
if [ -n "$before" ] && [ ! -x "$before" ]; then
  echo "KORVEL_BIN_BEFORE is not an executable: $before" >&2
  exit 1
fi
command -v ctags >/dev/null || { echo "ctags not found: run scripts/setup --tests" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 not found: run scripts/setup --tests" >&2; exit 1; }
pin=()
if [ -n "$cpus" ]; then
  command -v taskset >/dev/null || { echo "taskset not found" >&2; exit 1; }
  pin=(taskset -c "$cpus")
fi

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
    rm -rf "$tree/$(basename "$source")-$copy/.korvel" "$tree/$(basename "$source")-$copy/Korvel.toml"
  done
done
# Read every file once so the first timed run does not pay for a cold page cache alone.
find "$tree" -type f -exec cat {} + >/dev/null
results=$work/results

# One timed run in the tree with the temporary HOME; appends "label wall rss" to $results and
# keeps the run's output in $work/<label>.out.
run_once() {
  local label=$1
  shift
  local wall cpu rss code
  read -r wall cpu rss code < <(cd "$tree" && python3 "$measure" "$work/$label.out" \
    "${pin[@]}" env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    ANTIGRAVITY_KI_DIR="$work/ki" NO_COLOR=1 "$@")
  if [ "$code" != 0 ]; then
    echo "$label failed (exit $code):" >&2
    tail -20 "$work/$label.out" >&2
    exit 1
  fi
  echo "$label $wall $rss" >>"$results"
}

fresh_state() {
  rm -rf "$tree/.korvel" "$tree/Korvel.toml" "$work/home" "$work/config" "$work/ki"
  mkdir -p "$work/home" "$work/config" "$work/ki"
}

# A tool's turn in a round: ctags, or a first power-up and its re-run.
turn() {
  fresh_state
  case $1 in
    ctags)
      rm -f "$work/tags"
      run_once ctags ctags -R -f "$work/tags" .
      ;;
    korvel | before)
      local binary=$bin
      [ "$1" = before ] && binary=$before
      run_once "$1-fresh" "$binary" power-up "$tree"
      run_once "$1-rerun" "$binary" power-up "$tree"
      ;;
  esac
}

tools=(ctags korvel)
if [ -n "$before" ]; then tools+=(before); fi
for ((run = 1; run <= runs; run++)); do
  # The tools take turns: each round starts with a different one, so a burst of load on a
  # shared machine does not fall on one tool alone.
  for ((i = 0; i < ${#tools[@]}; i++)); do
    turn "${tools[(i + run - 1) % ${#tools[@]}]}"
  done
  echo "  round $run/$runs done" >&2
done

file_count=$(find "$tree" -type f -not -path '*/.korvel/*' -not -name Korvel.toml | wc -l)
byte_count=$(find "$tree" -type f -not -path '*/.korvel/*' -not -name Korvel.toml -printf '%s\n' |
  awk '{ s += $1 } END { print s + 0 }')
tag_count=$(grep -vc '^!_' "$work/tags" 2>/dev/null || true)
indexed=$(grep -o 'Indexed [0-9]* file(s), [0-9]* symbol(s)' "$work/korvel-fresh.out" ||
  echo "no index line")
reindexed=$(grep -o 'Indexed [0-9]* file(s), [0-9]* symbol(s)' "$work/korvel-rerun.out" ||
  echo "no index line")

python3 - "$results" "$tree" "$file_count" "$byte_count" "$runs" "$copies" "${cpus:-all}" \
  "$(nproc)" "$indexed" "$reindexed" "$tag_count" <<'PY'
import sys
(results, tree, files, size, runs, copies, cpus, ncpu, indexed, reindexed, tags) = sys.argv[1:]
walls, peaks = {}, {}
for line in open(results):
    label, wall, rss = line.split()
    walls[label] = min(walls.get(label, float("inf")), float(wall))
    peaks[label] = max(peaks.get(label, 0.0), int(rss) / 1024)
files, mb = int(files), int(size) / 1e6
print(f"tree: {tree} (sources x{copies}: {files} files, {mb:.1f} MB); CPUs: {cpus} of {ncpu}; "
      f"{runs} round(s): fastest wall, largest peak RSS")
print(f"power-up: {indexed} (re-run: {reindexed}); ctags: {tags} tags")
print(f"{'tool':<28}{'wall s':>8}{'files/s':>9}{'peak RSS MB':>13}{'wall/ctags':>12}"
      f"{'RSS/ctags':>11}")
rows = [("ctags -R", "ctags"), ("ai-korvel power-up (first)", "korvel-fresh"),
        ("ai-korvel power-up (re-run)", "korvel-rerun")]
if "before-fresh" in walls:
    rows += [("  before (first)", "before-fresh"), ("  before (re-run)", "before-rerun")]
c_wall, c_rss = walls["ctags"], peaks["ctags"]
for name, label in rows:
    wall, rss = walls[label], peaks[label]
    print(f"{name:<28}{wall:>8.2f}{files / wall:>9.0f}{rss:>13.1f}{wall / c_wall:>11.2f}x"
          f"{rss / c_rss:>10.2f}x")
def goal(text, met):
    print(f"{text}: {'met' if met else 'missed'}")
fresh, rerun = walls["korvel-fresh"], walls["korvel-rerun"]
goal(f"first power-up / ctags wall time {fresh / c_wall:.2f}x (goal <= 1.50x)", fresh / c_wall <= 1.5)
goal(f"re-run / first power-up wall time {rerun / fresh:.2f}x (goal <= 0.30x)", rerun / fresh <= 0.3)
worst = max(peaks["korvel-fresh"], peaks["korvel-rerun"])
goal(f"power-up peak RSS {worst:.1f} MB, first run and re-run (goal <= 100 MB)", worst <= 100)
PY
