#!/usr/bin/env bash
# Focus poll benchmark: one poll of `session --track` (rank the indexed files by their change
# times, write the focus list) on an index of a real tree of 10,000+ files, beside
# `find TREE -type f -newermt ...` stat-ing the same files (bench/focus_poll_vs_find.cpp
# measures; this prepares the tree).
#
# Usage: bench/focus_poll_vs_find.sh [TREE]
#   Without TREE the dev corpus is used (bench/dev_corpus.sh). The tree is copied, as many times
#   side by side as it takes to hold MIN_FILES files, and the copy is indexed with `power-up`
#   under a temporary HOME; the original is never written.
# Environment:
#   KORVEL_BUILD  the build holding ai-korvel and bench/ (default build/check, built when missing)
#   MIN_FILES     files the indexed tree holds at least (default 10000)
#   ROUNDS        polls and find calls measured (default 20)
# Goal: one poll under 100 ms (p99).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVEL_BUILD:-$repo/build/check}
min_files=${MIN_FILES:-10000}
if [ ! -x "$build/ai-korvel" ] || [ ! -x "$build/bench/focus_poll_vs_find" ]; then
  (cd "$repo" && scripts/build check)
fi
command -v find >/dev/null || { echo "find not found" >&2; exit 1; }

source=${1:-$("$repo/bench/dev_corpus.sh")}
work=$(mktemp -d "${TMPDIR:-/tmp}/focus-poll-vs-find.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
# shellcheck source=bench/indexed_tree.sh
. "$repo/bench/indexed_tree.sh"
index_copies "$source" "$work" "$min_files" "$build/ai-korvel"
# Touch a few files so the poll and find both have recent changes to report.
mapfile -t recent < <(find "$tree" -type f -name '*.py' | head -20)
if [ ${#recent[@]} -gt 0 ]; then touch "${recent[@]}"; fi
HOME="$work/home" XDG_CONFIG_HOME="$work/config" ANTIGRAVITY_KI_DIR="$work/ki" NO_COLOR=1 \
  "$build/bench/focus_poll_vs_find" "$tree" "${ROUNDS:-20}"
