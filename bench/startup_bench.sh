#!/usr/bin/env bash
# Start-up benchmark: `ai-korvel --version`, `ai-korvel help` and a parse error
# (`ai-korvel --bogus`, exit code 2) against `git --version`, each run directly (no shell) by
# hyperfine, or by a timed loop when hyperfine is missing.
#
# Usage: bench/startup_bench.sh
# Environment:
#   KORVEL_BIN  the binary (default build/release/ai-korvel, built when missing)
#   RUNS        runs per command (default 300), after 30 warm-up runs
#   HYPERFINE   the hyperfine program (default hyperfine); "none" uses the timed loop
#   KORVEL_BASELINE  optional: an earlier build, measured in the same run ("baseline" rows), to
#               show a change's before and after side by side
# The commands run with a fresh temporary HOME and configuration folder. Goal: each ai-korvel
# start-up within 1.5x the mean time of `git --version`. After the times, each binary's shared
# libraries mapped by `--version` and the dynamic loader's symbol relocations (LD_DEBUG): the
# libraries only some commands need (libgit2, libnotify, libcurl, libcrypto, ICU, SQLite) are
# opened on first use, so they should not be among them.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${KORVEL_BIN:-$repo/build/release/ai-korvel}
runs=${RUNS:-300}
hyperfine=${HYPERFINE:-hyperfine}

if [ ! -x "$bin" ]; then "$repo/scripts/build" release; fi
for tool in git python3; do
  command -v "$tool" >/dev/null || { echo "$tool not found: run scripts/setup" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/startup-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config"
export HOME=$work/home XDG_CONFIG_HOME=$work/config NO_COLOR=1

names=("git --version" "ai-korvel --version" "ai-korvel help" "ai-korvel --bogus")
commands=("git --version" "$bin --version" "$bin help" "$bin --bogus")
if [ -n "${KORVEL_BASELINE:-}" ]; then
  [ -x "$KORVEL_BASELINE" ] || { echo "KORVEL_BASELINE: $KORVEL_BASELINE is not executable" >&2; exit 1; }
  names+=("baseline --version" "baseline help" "baseline --bogus")
  commands+=("$KORVEL_BASELINE --version" "$KORVEL_BASELINE help" "$KORVEL_BASELINE --bogus")
fi

if [ "$hyperfine" != none ] && command -v "$hyperfine" >/dev/null; then
  method="hyperfine -N, $runs runs after 30 warm-up runs"
  "$hyperfine" -N -i --warmup 30 --runs "$runs" --style none --export-json "$work/times.json" \
    "${commands[@]}" >/dev/null
else
  method="timed loop of $runs runs after 30 warm-up runs (no hyperfine)"
  python3 - "$runs" "$work/times.json" "${commands[@]}" <<'PY'
import json, shlex, statistics, subprocess, sys, time
runs, out, *commands = sys.argv[1:]
results = []
for command in commands:
    argv = shlex.split(command)
    for _ in range(30):
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times = []
    for _ in range(int(runs)):
        start = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    results.append({"command": command, "mean": statistics.mean(times), "stddev": statistics.stdev(times),
                    "median": statistics.median(times), "min": min(times), "times": times})
json.dump({"results": results}, open(out, "w"))
PY
fi

python3 - "$work/times.json" "$method" "${names[@]}" <<'PY'
import json, sys
path, method, *names = sys.argv[1:]
results = json.load(open(path))["results"]
print(f"start-up, {method}; times in ms")
# The goal is on the mean; the ratio of the minima shows the same comparison with less of the
# noise of a busy machine.
print(f"{'command':<22}{'mean':>8}{'± sd':>8}{'median':>8}{'min':>8}{'mean ratio':>12}"
      f"{'min ratio':>11}  goal")
peer, peer_min = results[0]["mean"], results[0]["min"]
for name, r in zip(names, results):
    ratio = r["mean"] / peer
    goal = "" if name.startswith("git") else f"<= 1.5x: {'met' if ratio <= 1.5 else 'missed'}"
    print(f"{name:<22}{r['mean'] * 1e3:>8.2f}{r['stddev'] * 1e3:>8.2f}{r['median'] * 1e3:>8.2f}"
          f"{r['min'] * 1e3:>8.2f}{ratio:>11.2f}x{r['min'] / peer_min:>10.2f}x  {goal}")
PY

echo "mapped at start by --version (LD_DEBUG): shared libraries, symbol relocations, libraries"
binaries=("ai-korvel" "$bin")
if [ -n "${KORVEL_BASELINE:-}" ]; then binaries+=("baseline" "$KORVEL_BASELINE"); fi
for ((i = 0; i < ${#binaries[@]}; i += 2)); do
  libs=$(LD_DEBUG=libs "${binaries[i + 1]}" --version 2>&1 >/dev/null |
    sed -n 's|.*calling init: .*/||p' | sort -u)
  relocations=$(LD_DEBUG=statistics "${binaries[i + 1]}" --version 2>&1 >/dev/null |
    sed -n 's/.*final number of relocations: *//p' | head -n 1)
  printf '%-22s%8s%8s  %s\n' "${binaries[i]}" "$(printf '%s\n' "$libs" | grep -c .)" \
    "${relocations:-?}" "$(printf '%s' "$libs" | tr '\n' ' ')"
done
