#!/usr/bin/env bash
# Fire alarms first, under overload: 1,000 devices send routine analog frames (PRIORITY_ENTRIES
# components with PRIORITY_ANALOGS readings each: one point of that many values per component, never a fire
# alarm) as fast as the driver answers them (PRIORITY_INFLIGHT unanswered each). Such a frame is cheap to
# read and dear to map, with few publishes, so the mapping, not the reading and not the broker, is the
# bottleneck, and the mapping queue stays full. Meanwhile two
# probe devices send one frame every 100 ms each: one a fire alarm every time, the other a routine
# state. For each probe: frame written -> point at a subscriber (p50/p99/max), and frame written ->
# answer; with the mapping queue's depth seen in /metrics during the run. Once per delivery mode
# (PRIORITY_MODES, default both), each on a fresh `make run` stack (scripts/stack.sh) serving a generated
# instance of the 1,002 devices; leaves nothing running.
# Usage: bench/pipeline/priority.sh [release build dir]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build-release}" && pwd)
DRIVER_ENV=()
# shellcheck source=scripts/stack.sh
source "$ROOT/scripts/stack.sh"
trap stack_stop EXIT
trap 'exit 130' INT TERM
DEVICE_PORT=$(pick_port "$DEVICE_PORT")

bin="$BUILD/bench/pipeline"
sim="$BUILD/tools/uitd-sim/uitd-sim"
devices=${PRIORITY_DEVICES:-1000}
inflight=${PRIORITY_INFLIGHT:-48}        # above a connection's share of the mapping queue (32)
entries=${PRIORITY_ENTRIES:-10}          # components (points) per routine frame
analogs=${PRIORITY_ANALOGS:-12}          # readings (values) per component, at most 12
seconds=${PRIORITY_SECONDS:-20}          # of probing, after 3 s of load alone
modes=${PRIORITY_MODES:-at-most-once at-least-once}
fire_probe=200000000001
routine_probe=200000000002

# The demo instance's table with the routine devices (uitd-sim's addresses 100000000001 up) and the probes;
# its analog tag is repeated for each reading of a routine frame (uitd-sim --entries: component addresses
# 02000000 up; --analogs: temperature, then the other quantities), so each component is a point of its own
# and each reading one of its values.
STACK_INSTANCE=$(mktemp /tmp/gbt-priority-instance.XXXXXX.json)
python3 - "$ROOT/etc/demo/instance.json" "$STACK_INSTANCE" "$devices" "$fire_probe" "$routine_probe" "$entries" "$analogs" <<'PY'
import json, sys
src, dst, n, fire, routine = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
entries, analogs = int(sys.argv[6]), int(sys.argv[7])
inst = json.load(open(src))
table = inst["tables"][0]
tags = table["device"]["tags"]
analog = next(t for t in tags if t["dataUnitType"] == 3)
quantities = ["temperature", "eventCounter", "height", "pressureMPa", "pressurekPa", "gasConcentration", "time",
              "voltage", "amps", "flow", "airVolume", "airVelocity"]  # uitd-sim's order
sensors = [dict(analog, id=f"{q}{k:03d}", buildingComponentAnalog=q,
                componentAddress=f"{int(analog['componentAddress'], 16) + k:08x}")
           for k in range(entries) for q in quantities[:analogs]]
table["device"]["tags"] = [t for t in tags if t is not analog] + sensors
table["devices"] = [{"id": f"r{i + 1:04d}", "device": {"settings": {"deviceAddress": f"{0x100000000001 + i:012x}"}}}
                    for i in range(n)]
table["devices"] += [{"id": "fire-probe", "device": {"settings": {"deviceAddress": fire}}},
                     {"id": "routine-probe", "device": {"settings": {"deviceAddress": routine}}}]
json.dump(inst, open(dst, "w"), ensure_ascii=False)
PY
export STACK_INSTANCE
cleanup() { stack_stop; rm -f "$STACK_INSTANCE"; }
trap cleanup EXIT
table=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["tables"][0]["id"])' "$STACK_INSTANCE")
topic="data/demo/$table"

# The driver's own view: the bucket bound under which 99% of `kind`'s frames fell in histogram `metric`
# (received -> last publish done, or received -> answer written), in ms; over the whole run.
driver_p99() {  # metric kind
  curl -s "http://127.0.0.1:$DIAG_PORT/metrics" | awk -v m="$1_bucket" -v k="kind=\"$2\"" '
    index($0, m "{") == 1 && index($0, k) { split($0, a, "le=\""); split(a[2], b, "\""); le[++n] = b[1]; c[n] = $NF }
    END { for (i = 1; i <= n; i++) if (c[i] >= 0.99 * c[n]) { printf "%s", (le[i] == "+Inf" ? "inf" : le[i] * 1000); exit } }'
}
queue_depth() {  # the mapping queue's depth now, from /metrics
  curl -s "http://127.0.0.1:$DIAG_PORT/metrics" | awk '/^gbt_mapping_queue_depth / { print $2 }'
}

for mode in $modes; do
  DRIVER_ENV=("MQ.DELIVERY=$mode")
  stack_start
  export MQTT_HOST=127.0.0.1 MQTT_PORT MQTT_USER MQTT_PASSWORD  # for the probes' subscribers (broker.h)
  echo "priority: mode $mode, stack up (driver pid $DRIVER_PID); $devices devices x $inflight in flight x $entries points of $analogs values a frame, probes every 100 ms for ${seconds}s" >&2
  "$sim" --port "$DEVICE_PORT" --devices "$devices" --frames 1000000 --kind analog --entries "$entries" --analogs "$analogs" --inflight "$inflight" \
    --address 100000000001 --centre 000000000001 --threads 1 --answer-timeout-ms 60000 > "$STACK_DIR/sim.out" 2>&1 &
  sim_pid=$!
  STACK_PIDS+=("$sim_pid")
  sleep 3
  "$bin/pipeline-probe" "$DEVICE_PORT" "$fire_probe" 000000000001 10 "$seconds" "$topic/fire-probe" fire > "$STACK_DIR/fire.out" &
  fire_pid=$!
  "$bin/pipeline-probe" "$DEVICE_PORT" "$routine_probe" 000000000001 10 "$seconds" "$topic/routine-probe" routine > "$STACK_DIR/routine.out" &
  routine_pid=$!
  depths=()
  for _ in $(seq 1 "$seconds"); do sleep 1; depths+=("$(queue_depth)"); done
  wait "$fire_pid" "$routine_pid" || true
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  depth=$(printf '%s\n' "${depths[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "min=%d median=%d", v[1], v[int((NR + 1) / 2)] }')
  echo "run: routine devices $(tail -1 "$STACK_DIR/sim.out"); frames $(curl -s "http://127.0.0.1:$DIAG_PORT/metrics" | grep -E '^gbt_frames_received_total.*"ok"|^gbt_points_published_total|^gbt_publish_failures_total' | tr '\n' ' ')" >&2
  echo "mode=$mode case=fire $(cat "$STACK_DIR/fire.out") queue_$depth driver_publish_p99_ms<=$(driver_p99 gbt_frame_publish_latency_seconds fire)"
  echo "mode=$mode case=routine $(cat "$STACK_DIR/routine.out") driver_publish_p99_ms<=$(driver_p99 gbt_frame_publish_latency_seconds other)"
  stack_stop
done
