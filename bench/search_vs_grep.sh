#!/usr/bin/env bash
# Search benchmark: `search` on an index of a real tree of 10,000+ files beside `grep -rn` for the
# same words on the same tree (bench/search_vs_grep.cpp measures; this prepares the tree).
#
# Usage: bench/search_vs_grep.sh [TREE]
#   Without TREE the dev corpus is used (bench/dev_corpus.sh). The tree is copied, as many times
#   side by side as it takes to hold MIN_FILES files, and the copy is indexed with `power-up`
#   under a temporary HOME; the original is never written.
# Environment:
#   KORVEL_BUILD  the build holding ai-korvel and bench/ (default build/check, built when missing)
#   MIN_FILES     files the indexed tree holds at least (default 10000)
#   ROUNDS        rounds over the words (default 20)
#   WORDS         the words searched (default: parse request buffer token config)
# Goal: the in-process search under 1 ms per query (p50).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVEL_BUILD:-$repo/build/check}
min_files=${MIN_FILES:-10000}
if [ ! -x "$build/ai-korvel" ] || [ ! -x "$build/bench/search_vs_grep" ]; then
  (cd "$repo" && scripts/build check)
fi
command -v grep >/dev/null || { echo "grep not found" >&2; exit 1; }

source=${1:-$("$repo/bench/dev_corpus.sh")}
work=$(mktemp -d "${TMPDIR:-/tmp}/search-vs-grep.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
# shellcheck source=bench/indexed_tree.sh
. "$repo/bench/indexed_tree.sh"
index_copies "$source" "$work" "$min_files" "$build/ai-korvel"
# Read every file once so grep's first calls do not pay for a cold page cache alone.
find "$tree" -type f -exec cat {} + >/dev/null
# shellcheck disable=SC2086
HOME="$work/home" XDG_CONFIG_HOME="$work/config" ANTIGRAVITY_KI_DIR="$work/ki" NO_COLOR=1 \
  "$build/bench/search_vs_grep" "$tree" "${ROUNDS:-20}" ${WORDS:-}
