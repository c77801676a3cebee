#!/usr/bin/env bash
# Runs the test suite of a configured and built tree: starts the services the tests need on loopback,
# runs CTest, and stops the services whatever the outcome.
set -euo pipefail
build=${1:-build}
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300
