#!/usr/bin/env bash
# Builds the archive reader's fuzz target with clang and runs it for a bounded time.
# Usage: tests/fuzz/run_fuzz.sh [SECONDS]   (default 60). Exits non-zero on any crash.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${FERRULE_FUZZ_BUILD:-$root/build-fuzz}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DFERRULE_FUZZ=ON -DFERRULE_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target bfs_reader_fuzz

# Fuzz a working copy of the corpus, so that new inputs do not land in the source tree.
work="$(mktemp -d "${TMPDIR:-/tmp}/bfs-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$build/fuzz-artifacts"
cp "$root/tests/fuzz/corpus/"* "$work/corpus/"

TMPDIR="$work" "$build/bin/bfs_reader_fuzz" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/" "$work/corpus"
