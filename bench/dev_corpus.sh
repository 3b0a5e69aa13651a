#!/usr/bin/env bash
# Prints the path of the benchmark dev corpus (Rust, TypeScript, Python, JavaScript sources from
# Debian packages), building it first when the cache does not hold it yet.
# Environment:
#   KORVEL_BENCH_CACHE  where the corpus is kept (default ~/.cache/korvel-bench)
#   CORPUS_SCRIPT       the corpus builder (default /work/shared/corpus/make-dev-corpus.sh)
# A build that fails or is interrupted leaves only a ".partial" folder, never a corpus that
# looks complete.
set -euo pipefail
cache=${KORVEL_BENCH_CACHE:-$HOME/.cache/korvel-bench}
corpus_script=${CORPUS_SCRIPT:-/work/shared/corpus/make-dev-corpus.sh}
corpus=$cache/dev-corpus
if [ ! -d "$corpus" ]; then
  echo "building the dev corpus in $corpus" >&2
  mkdir -p "$cache"
  rm -rf "$corpus.partial"
  "$corpus_script" "$corpus.partial" >&2
  mv "$corpus.partial" "$corpus"
fi
echo "$corpus"
