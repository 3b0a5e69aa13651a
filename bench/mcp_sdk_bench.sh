#!/usr/bin/env bash
# MCP benchmark: `ai-korvel start-mcp` against the reference filesystem MCP server, both driven
# over stdio by the official SDK client (bench/mcp_sdk_bench.mjs).
#
# Usage: bench/mcp_sdk_bench.sh [TREE]
#   Without TREE the dev corpus is used (bench/dev_corpus.sh builds it once). The tree is copied
#   and the copy is indexed with `power-up` in a fresh temporary HOME; both servers serve the copy.
# Environment:
#   KORVEL_BIN  the binary (default build/release/ai-korvel, built when missing)
#   FILES       files read through each server (default 200), chosen at random among the indexed
#               files whose whole content the index holds (it keeps only the start of long files),
#               so both servers answer with the same text
#   QUERIES     search_symbols calls (default 500): indexed symbol names, each as a quoted phrase
#   SPAWNS      fresh spawns per server for connect + initialize (default 10)
#   SEED        seed of the random choice (default 1)
# Goals: get_file_content p50 <= 0.5x read_text_file; search_symbols p50 < 1 ms on a
# 50,000-row index; connect + initialize <= 0.1x the reference server's.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${KORVEL_BIN:-$repo/build/release/ai-korvel}
files=${FILES:-200}
queries=${QUERIES:-500}
spawns=${SPAWNS:-10}
seed=${SEED:-1}

if [ ! -x "$bin" ]; then "$repo/scripts/build" release; fi
for tool in node python3; do
  command -v "$tool" >/dev/null || { echo "$tool not found: run scripts/setup" >&2; exit 1; }
done
if [ ! -f "$repo/tests/npm/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js" ]; then
  echo "the reference filesystem server is not installed in tests/npm: run scripts/setup" >&2
  exit 1
fi

source=${1:-$("$repo/bench/dev_corpus.sh")}
[ -d "$source" ] || { echo "not a folder: $source" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mcp-sdk-bench.XXXXXX")
work=$(cd "$work" && pwd -P)
trap 'rm -rf "$work"' EXIT
tree=$work/$(basename "$source")
cp -R "$source" "$tree"
rm -rf "$tree/.korvel" "$tree/Korvel.toml"
mkdir -p "$work/home" "$work/config" "$work/ki"
env_vars=(PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config"
  ANTIGRAVITY_KI_DIR="$work/ki" NO_COLOR=1)

echo "indexing $tree" >&2
(cd "$tree" && env -i "${env_vars[@]}" "$bin" power-up "$tree" >"$work/power-up.out" 2>&1) || {
  echo "power-up failed:" >&2
  tail -20 "$work/power-up.out" >&2
  exit 1
}

python3 - "$tree" "$files" "$queries" "$spawns" "$seed" "$bin" "$work/plan.json" "${env_vars[@]}" <<'PY'
import json, os, random, sqlite3, sys
tree, files, queries, spawns, seed, binary, plan_path, *env = sys.argv[1:]
db = sqlite3.connect(f"file:{tree}/.korvel/index.sqlite?mode=ro", uri=True)
rows = db.execute("SELECT count(*) FROM memory_units").fetchone()[0]
file_rows = db.execute("SELECT count(*) FROM memory_units WHERE unit_type = 'file'").fetchone()[0]
# The same text from both servers: the index keeps only the start of a long file, and
# get_file_content cuts after 16384 characters, while the reference always reads the whole file.
candidates = [p for (p, size) in db.execute(
    "SELECT file_path, length(CAST(content AS BLOB)) FROM memory_units WHERE unit_type = 'file' "
    "AND length(CAST(content AS BLOB)) <= 16384 ORDER BY file_path")
    if os.path.isfile(p) and os.path.getsize(p) == size]
names = [n for (n,) in db.execute(
    "SELECT DISTINCT symbol_name FROM memory_units WHERE symbol_name IS NOT NULL AND length(symbol_name) >= 3 "
    "ORDER BY symbol_name")]
rng = random.Random(int(seed))
picked = rng.sample(candidates, min(int(files), len(candidates)))
searches = ['"' + n.replace('"', '""') + '"' for n in rng.choices(names, k=int(queries))] if names else []
plan = {
    "binary": binary, "tree": tree, "env": dict(e.split("=", 1) for e in env),
    "files": picked, "queries": searches, "spawns": int(spawns), "rows": rows, "fileRows": file_rows,
}
with open(plan_path, "w") as out:
    json.dump(plan, out)
PY

node "$repo/bench/mcp_sdk_bench.mjs" "$work/plan.json"
