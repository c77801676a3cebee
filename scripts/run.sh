#!/usr/bin/env bash
# `make run`: the driver with a local broker and the stand-in driver manager, in the foreground until
# Ctrl-C, which stops all three.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build-release}" && pwd)
DRIVER_ENV=()
# shellcheck source=scripts/stack.sh
source "$ROOT/scripts/stack.sh"
trap stack_stop EXIT
trap 'exit 130' INT TERM
stack_start

cat <<TEXT

The driver is running (log: $STACK_DIR/driver.log).
  devices connect to   127.0.0.1:$DEVICE_PORT
  broker               127.0.0.1:$MQTT_PORT  user $MQTT_USER  password $MQTT_PASSWORD (made for this run)
  manager-sim control  http://127.0.0.1:$CONTROL_PORT
  diagnostics          http://127.0.0.1:$DIAG_PORT/debug/pprof/  and /metrics

Next, in another terminal:
  # connect 10 simulated devices, each sending 100 frames of every kind
  $BUILD/tools/uitd-sim/uitd-sim --port $DEVICE_PORT --devices 10 --frames 100 --kind mix --centre 000000000001 --rate 5
  # watch the published points
  mosquitto_sub -h 127.0.0.1 -p $MQTT_PORT -u $MQTT_USER -P $MQTT_PASSWORD -t 'data/#' -v
  # send a command to device uitd-01 through the manager (the device must be connected)
  curl -s -X POST 'http://127.0.0.1:$CONTROL_PORT/run?table=uitd&device=uitd-01&serialNo=demo-1' \\
       -d '{"name":"读用户信息传输装置软件版本","params":{"读用户信息传输装置软件版本":{}}}'

Ctrl-C stops the driver, manager-sim and mosquitto.
TEXT
tail -f "$STACK_DIR/driver.log" &
STACK_PIDS+=($!)
wait "$DRIVER_PID" || true
echo "the driver has ended; its last lines:" >&2
