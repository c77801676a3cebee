#!/usr/bin/env bash
# Runs every benchmark program of a release tree and prints their figures.
set -euo pipefail
build=${1:-build-release}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
