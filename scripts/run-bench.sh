#!/usr/bin/env bash
# Runs every benchmark program of a release tree and prints their figures.
set -euo pipefail
build=${1:-build-release}
root=$(cd "$(dirname "$0")/.." && pwd)

# The message-queue benchmarks publish to local brokers, started here and stopped whatever happens.
brokers="$(cd "$build" && pwd)/brokers"
trap 'bash "$root/scripts/brokers.sh" stop "$brokers"' EXIT
bash "$root/scripts/brokers.sh" start "$brokers"
# shellcheck disable=SC1091
source "$brokers/env"

for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
