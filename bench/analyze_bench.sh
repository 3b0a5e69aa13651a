#!/usr/bin/env bash
# Change-impact benchmark: `ai-korvel analyze --parent P` on a parent workspace of ~20,000
# symbols with one linked child workspace that calls some of them.
#
# Usage: bench/analyze_bench.sh
# Environment:
#   KORVEL_BIN  the binary (default build/check/ai-korvel, the strict release tree)
#   FILES       Python source files in the parent (default 400)
#   FUNCS       functions per parent file (default 50)
#   CHANGED     parent files whose signatures change before the third run (default 20)
# Everything runs under a fresh temporary HOME and configuration folder. Three timed runs:
#   1. first analyze   every symbol's snapshot is stored
#   2. second analyze  every snapshot is compared, nothing changed
#   3. after editing the signatures of every function of CHANGED files and re-running power-up
#      on the parent: the changed names are found and the child's files are scanned.
# No peer tool does this, so only the figures are printed (wall time and peak RSS of analyze).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${KORVEL_BIN:-$repo/build/check/ai-korvel}
files=${FILES:-400}
funcs=${FUNCS:-50}
changed=${CHANGED:-20}

[ -x "$bin" ] || { echo "no binary at $bin: build the release tree first" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 not found" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time not found (package time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/analyze-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config" "$work/ki"
parent_name=benchparent
child_name=benchchild
parent="$work/$parent_name"
child="$work/$child_name"

# Parent: FILES modules of FUNCS functions each; child: modules that call every 10th function of
# every 4th parent module. SIG_EXTRA adds a parameter to the functions of the first N modules.
gen=$work/gen.py
cat >"$gen" <<'PY'
import os, sys
parent, child, files, funcs, extra = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
os.makedirs(parent, exist_ok=True)
for f in range(files):
    lines = [f'"""Module {f} of the generated parent."""', ""]
    for n in range(funcs):
        params = "a, b" + (", c=None" if f < extra else "")
        lines += [f"def mod{f}_func{n}({params}):", f'    """Function {n} of module {f}."""',
                  f"    return a + b + {n}", ""]
    with open(os.path.join(parent, f"mod{f}.py"), "w") as out:
        out.write("\n".join(lines))
if child != "-":
    os.makedirs(child, exist_ok=True)
    for f in range(0, files, 4):
        calls = [f"    total += mod{f}_func{n}(1, 2)" for n in range(0, funcs, 10)]
        body = [f"def use_mod{f}():", "    total = 0", *calls, "    return total", ""]
        with open(os.path.join(child, f"use{f}.py"), "w") as out:
            out.write("\n".join(body))
PY
python3 "$gen" "$parent" "$child" "$files" "$funcs" 0

# run OUT ARGS...: prints "wall_s cpu_s peak_rss_kib exit_code". Peak RSS comes from
# /usr/bin/time (measure.py's child starts as a fork of python, whose pages would count too);
# the extra exec costs about a millisecond of seconds-long runs.
run() {
  local out=$1 w c r code
  shift
  read -r w c r code < <(env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    ANTIGRAVITY_KI_DIR="$work/ki" NO_COLOR=1 python3 "$repo/bench/measure.py" "$out" \
    /usr/bin/time -o "$work/rss" -f %M "$bin" "$@")
  echo "$w $c $(tail -1 "$work/rss") $code"
}

must() {  # must LABEL ARGS...: runs the binary, stops on failure, sets wall and rss
  local label=$1 cpu code
  shift
  read -r wall cpu rss code < <(run "$work/$label.out" "$@")
  if [ "$code" != 0 ]; then
    echo "$label failed (exit $code):" >&2
    tail -20 "$work/$label.out" >&2
    exit 1
  fi
}

must powerup_parent power-up "$parent"
powerup_wall=$wall
must powerup_child power-up "$child"
must link link-deps --parent "$parent_name" --child "$child_name"

must analyze1 analyze --parent "$parent_name"
a1_wall=$wall a1_rss=$rss
must analyze2 analyze --parent "$parent_name"
a2_wall=$wall a2_rss=$rss

python3 "$gen" "$parent" - "$files" "$funcs" "$changed"
must repower_parent power-up "$parent"
repower_wall=$wall
must analyze3 analyze --parent "$parent_name"
a3_wall=$wall a3_rss=$rss

grab() { grep -o "$2" "$work/$1.out" | head -1 || true; }
symbols=$(grab analyze1 '[0-9]* symbols loaded')
m1=$(grab analyze1 '[0-9]* mutation(s)')
m2=$(grab analyze2 '[0-9]* mutation(s)')
m3=$(grab analyze3 '[0-9]* mutation(s)')
risk3=$(grab analyze3 '[0-9]* at-risk file(s)')
[ -n "$risk3" ] || risk3="no at-risk line"

echo "parent: $files files x $funcs functions ($symbols); child: $(find "$child" -name "*.py" | wc -l) files"
echo "power-up parent ${powerup_wall}s; re-power-up after editing $changed files ${repower_wall}s"
printf '%-44s%9s%14s  %s\n' "run" "wall s" "peak RSS MB" "result"
for row in "1st analyze (stores snapshots)|$a1_wall|$a1_rss|$m1" \
  "2nd analyze (compares, unchanged)|$a2_wall|$a2_rss|$m2" \
  "3rd analyze (after signature edits)|$a3_wall|$a3_rss|$m3, $risk3"; do
  IFS='|' read -r name w r note <<<"$row"
  printf '%-44s%9.3f%14.1f  %s\n' "$name" "$w" "$(awk -v k="$r" 'BEGIN { print k / 1024 }')" "$note"
done
