#!/usr/bin/env bash
# The driver across manager restarts: the `make run` stack (scripts/stack.sh) with DEVICES devices connected
# (uitd-sim, one frame a second each), then the stand-in manager stopped and started again RESTARTS times in
# a row. After each restart, once the link is back (every stream open) and the manager's start has been
# served, one line: the driver's threads, open descriptors, RSS and open device connections. They must stay
# flat: a restart leaves no thread, descriptor or connection behind, and keeps the devices connected.
# Usage: bench/link/manager_restarts.sh [release build dir]; DEVICES (default 1000), RESTARTS (default 10).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build-release}" && pwd)
devices=${DEVICES:-1000}
restarts=${RESTARTS:-10}
DRIVER_ENV=()
# shellcheck source=scripts/stack.sh
source "$ROOT/scripts/stack.sh"
trap stack_stop EXIT
trap 'exit 130' INT TERM
DEVICE_PORT=$(pick_port "$DEVICE_PORT")
stack_start

metric() { curl -sf "http://127.0.0.1:$DIAG_PORT/metrics" | awk -v m="$1" '$1 == m { print $2 }'; }
# Waits until every stream is open and the manager has printed its start reply `n` times in all.
link_back() {
  local n=$1
  for _ in $(seq 1 300); do
    if [ "$(metric gbt_link_up)" = 1 ] && [ "$(grep -c '"reply":{"code":200' "$STACK_DIR/manager.out" || true)" -ge "$n" ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "manager_restarts: the link did not come back" >&2
  return 1
}
reading() {
  local threads fds rss
  threads=$(ls "/proc/$DRIVER_PID/task" | wc -l)
  fds=$(ls "/proc/$DRIVER_PID/fd" | wc -l)
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$DRIVER_PID/status")
  echo "$1 threads=$threads fds=$fds rss_kb=$rss connections=$(metric gbt_device_connections_open)"
}

"$BUILD/tools/uitd-sim/uitd-sim" --port "$DEVICE_PORT" --devices "$devices" --frames 100000 --rate 1 --kind state \
  --address 200000000001 --centre 000000000001 --threads 1 > /dev/null &
STACK_PIDS+=($!)
for _ in $(seq 1 300); do [ "$(metric gbt_device_connections_open)" = "$devices" ] && break; sleep 0.1; done
link_back 1
reading "restart=0"
for r in $(seq 1 "$restarts"); do
  manager_stop
  manager_start
  link_back $(( r + 1 ))
  reading "restart=$r"
done
