#!/usr/bin/env bash
# `make demo`: the `make run` stack, then about 20 seconds of scripted traffic: 100 simulated devices send
# every kind of frame, one command goes out through the stand-in driver manager, and a short report of
# what reached the broker and the manager is printed. Leaves nothing running.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build-release}" && pwd)
DRIVER_ENV=("LOG.LEVEL=4")
# shellcheck source=scripts/stack.sh
source "$ROOT/scripts/stack.sh"
trap stack_stop EXIT
trap 'exit 130' INT TERM
stack_start
echo "demo: stack up (driver on 127.0.0.1:$DEVICE_PORT, broker on $MQTT_PORT, manager control on $CONTROL_PORT)"

mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -u "$MQTT_USER" -P "$MQTT_PASSWORD" -t 'data/#' -v > "$STACK_DIR/points.txt" &
STACK_PIDS+=($!)
mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -u "$MQTT_USER" -P "$MQTT_PASSWORD" -t 'logs/#' -v > "$STACK_DIR/logs.txt" &
STACK_PIDS+=($!)
sleep 0.5

echo "demo: 100 devices send 60 frames each at 4 frames/s (system, component, analog, operation, device state, heartbeat)"
"$BUILD/tools/uitd-sim/uitd-sim" --port "$DEVICE_PORT" --devices 100 --frames 60 --rate 4 --kind mix \
  --centre 000000000001 --linger-ms 2000 > "$STACK_DIR/sim.json" 2> "$STACK_DIR/sim.err" &
SIM_PID=$!
STACK_PIDS+=($SIM_PID)

sleep 5
echo "demo: command 读用户信息传输装置软件版本 to device uitd-01 through manager-sim"
curl -s -X POST "http://127.0.0.1:$CONTROL_PORT/run?table=uitd&device=uitd-01&serialNo=demo-1" \
  -d '{"name":"读用户信息传输装置软件版本","params":{"读用户信息传输装置软件版本":{}}}' > "$STACK_DIR/command.json"
echo "demo: reply $(cat "$STACK_DIR/command.json")"

wait "$SIM_PID" || true
sleep 1

points=$(grep -c '^data/' "$STACK_DIR/points.txt" || true)
events=$(grep -c '"kind":"event"' "$STACK_DIR/manager.out" || true)
echo
echo "== report"
echo "frames (uitd-sim): $(cat "$STACK_DIR/sim.json")"
echo "points published on data/#: $points"
echo "events received by the manager: $events"
echo "sample point:   $(grep -m1 '^data/' "$STACK_DIR/points.txt" || echo none)"
echo "version point:  $(grep -m1 'uitdSoftwareVersion' "$STACK_DIR/points.txt" || echo none)"
echo "sample event:   $(grep -m1 '"kind":"event"' "$STACK_DIR/manager.out" || echo none)"
echo "command log:    $(grep -m1 '"kind":"commandLog"' "$STACK_DIR/manager.out" || echo none)"
echo "device log:     $(grep -m1 '^logs/' "$STACK_DIR/logs.txt" || echo none)"
echo "metrics (http://127.0.0.1:$DIAG_PORT/metrics):"
# awk reads the whole answer (head would close the pipe early, and pipefail would end the script on SIGPIPE).
curl -s "http://127.0.0.1:$DIAG_PORT/metrics" | awk '!/^#/ && n < 12 { print "  " $0; n++ }'
ok=1
[ "$points" -gt 0 ] || { echo "demo: no point reached the broker" >&2; ok=0; }
grep -q '"code":200' "$STACK_DIR/command.json" || { echo "demo: the command was not sent" >&2; ok=0; }
if [ $ok -ne 1 ]; then tail -30 "$STACK_DIR/driver.log" >&2; exit 1; fi
echo "demo: done"
