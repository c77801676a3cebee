#!/usr/bin/env bash
# Runs the test suite of a configured and built tree: starts the services the tests need on loopback,
# runs CTest (extra arguments go to ctest, e.g. -L broker), and stops the services whatever the outcome.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
shift || true

brokers="$build/brokers"
trap 'bash "$root/scripts/brokers.sh" stop "$brokers"' EXIT
bash "$root/scripts/brokers.sh" start "$brokers"
# shellcheck disable=SC1091
source "$brokers/env"

cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
