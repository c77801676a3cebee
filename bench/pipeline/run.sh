#!/usr/bin/env bash
# The pipeline benchmark: uitd-sim devices -> gbt26875-driver -> mosquitto -> one counting subscriber, against
# the broker's own end-to-end ceiling measured in the same run (a bare Paho publisher sending as many
# messages of the same size to the same kind of subscriber, at the driver's quality of service), then
# frame-to-message and frame-to-answer latency at a fixed moderate rate; once per delivery mode
# (PIPELINE_MODES, default both), each on a fresh stack. At most once, the program's CPU per point is also
# set beside the floor of the device link: the bare baseline server (bench/link) under the same devices.
# Uses the `make run` stack (scripts/stack.sh); leaves nothing running.
# Usage: bench/pipeline/run.sh [release build dir] [--profile]. See bench/pipeline/README.md for the output.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build-release}" && pwd)
profile=0
[ "${2:-}" = "--profile" ] && profile=1
DRIVER_ENV=()  # the configuration's own level (info), as deployed; the delivery mode is set per run below
# shellcheck source=scripts/stack.sh
source "$ROOT/scripts/stack.sh"
STACK_INSTANCE=$(mktemp /tmp/gbt-pipeline-instance.XXXXXX.json)
export STACK_INSTANCE
# mosquitto drops a QoS 0 message for a subscriber with 1,000 packets waiting to be written to it; the driver
# now and then outruns the one counting subscriber by that much, and the drops would read as points lost.
export STACK_MOSQUITTO_CONF="max_queued_messages 0"
cleanup() { stack_stop; rm -f "$STACK_INSTANCE"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
DEVICE_PORT=$(pick_port "$DEVICE_PORT")

bin="$BUILD/bench/pipeline"
sim="$BUILD/tools/uitd-sim/uitd-sim"
# Each connection may carry at most 4,000 frames a second (the driver's per-connection frame rate), so the
# throughput runs spread their load over enough devices that none reaches it: the rate measured is the
# pipeline's, not that limit's (10 devices were held to 40,000 points/s, below the broker's ceiling on a fast
# host). The instance served is the demo's with its device repeated at uitd-sim's addresses.
devices=${PIPELINE_DEVICES:-40}          # uitd-01 to uitd-NN, addresses 100000000001 up
frames=${PIPELINE_FRAMES:-$(( 100000 / devices ))}  # per device and run
lat_devices=10                           # the latency runs: the probe and nine others at lat_rate each
inflight=${PIPELINE_INFLIGHT:-16}        # frames each device keeps unanswered
lat_rate=${PIPELINE_LATENCY_RATE:-500}   # frames per second and device in the latency runs
lat_seconds=${PIPELINE_LATENCY_SECONDS:-6}
modes=${PIPELINE_MODES:-at-most-once at-least-once}
qos1_window=${PIPELINE_QOS1_WINDOW:-1024}  # the bare QoS 1 publisher's unacknowledged messages
topic_prefix="data/demo/uitd/uitd-"      # the driver's topics: data/<project>/<table>/<device>
[ "$devices" -ge "$lat_devices" ] && [ "$devices" -le 99 ] || { echo "pipeline: PIPELINE_DEVICES must be $lat_devices to 99" >&2; exit 2; }
python3 - "$ROOT/etc/demo/instance.json" "$STACK_INSTANCE" "$devices" <<'PY'
import json, sys
inst = json.load(open(sys.argv[1]))
inst["tables"][0]["devices"] = [{"id": f"uitd-{i + 1:02d}", "device": {"settings": {"deviceAddress": f"{0x100000000001 + i:012x}"}}}
                                for i in range(int(sys.argv[3]))]
json.dump(inst, open(sys.argv[2], "w"), ensure_ascii=False)
PY

# Starts the counting subscriber for N messages and waits until it is subscribed; sets $count_pid, $count_out.
count_start() {
  count_out="$STACK_DIR/count.$RANDOM"
  "$bin/pipeline-count" "$1" 'data/#' 3000 > "$count_out" &
  count_pid=$!
  STACK_PIDS+=("$count_pid")
  wait_until 20 "$count_pid" grep -q '^ready' "$count_out" || { echo "pipeline: subscriber did not start" >&2; exit 1; }
}
# Waits for the subscriber started by count_start (in this same shell) and sets $count_line to its figures.
count_wait() { wait "$count_pid"; count_line=$(grep '^received=' "$count_out"); }
field() { sed -n "s/.*\\b$1=\\([0-9.]*\\).*/\\1/p"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/${1:-$DRIVER_PID}/stat"; }  # utime + stime, clock ticks
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
hz=$(getconf CLK_TCK)

# One run of the real pipeline: prints "<points/s> <program CPU µs per point> <received> <avg payload>".
pipeline_run() {  # frames-per-device
  local n=$(( devices * $1 )) c0 c1 r sim_out slowed
  slowed=$(grep -c '放慢接收' "$STACK_DIR/driver.log" || true)  # the driver's warnings before this run
  count_start "$n"
  c0=$(cpu_ticks)
  sim_out=$("$sim" --port "$DEVICE_PORT" --devices "$devices" --frames "$1" --kind state --inflight "$inflight" \
    --address 100000000001 --centre 000000000001 --threads 1)
  count_wait
  c1=$(cpu_ticks)
  r=$count_line
  echo "run: pipeline $r sim=$sim_out" >&2
  if [ "$(grep -c '放慢接收' "$STACK_DIR/driver.log" || true)" -gt "$slowed" ]; then
    echo "pipeline: the driver held a device to its frame rate; the rate measured is that limit's (raise PIPELINE_DEVICES)" >&2
  fi
  local got
  got=$(echo "$r" | field received)
  awk -v r="$(echo "$r" | field per_second)" -v c=$(( c1 - c0 )) -v hz="$hz" -v got="$got" -v p="$(echo "$r" | field avg_payload)" \
    'BEGIN { printf "%.0f %.2f %d %d\n", r, (got ? c * 1e6 / hz / got : 0), got, p }'
}

# One run of the same devices against the bare baseline server (cut, check, confirm; no mapping, no broker,
# no log): prints "<frames/s> <its CPU µs per frame>".
floor_run() {  # frames-per-device
  local c0 c1 out
  c0=$(cpu_ticks "$floor_pid")
  out=$("$sim" --port "$floor_port" --devices "$devices" --frames "$1" --kind state --inflight "$inflight" \
    --address 100000000001 --centre 000000000001 --threads 1)
  c1=$(cpu_ticks "$floor_pid")
  echo "run: floor sim=$out" >&2
  echo "$out" | awk -v c=$(( c1 - c0 )) -v hz="$hz" '{
    n = 0; if (match($0, /"confirmed":[0-9]+/)) n = substr($0, RSTART + 12, RLENGTH - 12)
    r = 0; if (match($0, /"answersPerSecond":[0-9]+/)) r = substr($0, RSTART + 19, RLENGTH - 19)
    printf "%d %.2f\n", r, (n ? c * 1e6 / hz / n : 0) }'
}
# Starts the baseline server (one I/O thread per core, as the driver) for the floor runs; sets $floor_port.
floor_start() {
  local out="$STACK_DIR/floor.out"
  "$BUILD/bench/link/baseline-server" 0 gather > "$out" &
  floor_pid=$!
  STACK_PIDS+=("$floor_pid")
  wait_until 20 "$floor_pid" grep -q '^port=' "$out" || { echo "pipeline: baseline server did not start" >&2; exit 1; }
  floor_port=$(sed -n 's/^port=//p' "$out")
}

# One run of the bare publisher with as many messages of the same size, at the mode's quality of service:
# prints "<messages/s> <received>".
ceiling_run() {  # messages payload-bytes
  local r p
  count_start "$1"
  if [ "$mode" = at-least-once ]; then
    p=$("$bin/pipeline-publish" "$1" "$2" "$topic_prefix" "$devices" "$qos1_window" 1)
  else
    p=$("$bin/pipeline-publish" "$1" "$2" "$topic_prefix" "$devices")
  fi
  count_wait
  r=$count_line
  echo "run: ceiling $r publisher: $p" >&2
  echo "$(echo "$r" | field per_second) $(echo "$r" | field received)"
}

# Latency: the probe is device uitd-01 at lat_rate frames/s; with load, uitd-sim's nine other devices send
# at the same rate each, so the driver carries lat_devices x lat_rate points/s.
latency_run() {  # label, then "load" for the other devices
  local sim_pid="" r load=$lat_rate
  if [ "${2:-}" = load ]; then
    "$sim" --port "$DEVICE_PORT" --devices $(( lat_devices - 1 )) --frames $(( lat_rate * (lat_seconds + 2) )) \
      --rate "$lat_rate" --kind state --address 100000000002 --centre 000000000001 --threads 1 > /dev/null &
    sim_pid=$!
    STACK_PIDS+=("$sim_pid")
    load=$(( lat_devices * lat_rate ))
    sleep 1
  fi
  r=$("$bin/pipeline-probe" "$DEVICE_PORT" 100000000001 000000000001 "$lat_rate" "$lat_seconds" "${topic_prefix}01")
  [ -n "$sim_pid" ] && { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
  echo "mode=$mode case=latency_$1 points_per_s=$load $r"
}
run_mode() {
  DRIVER_ENV=("MQ.DELIVERY=$mode")
  stack_start
  export MQTT_HOST=127.0.0.1 MQTT_PORT MQTT_USER MQTT_PASSWORD  # for the benchmark's own clients (broker.h)
  echo "pipeline: mode $mode, stack up (driver pid $DRIVER_PID, devices on $DEVICE_PORT, broker on $MQTT_PORT); $devices devices x $frames frames, $inflight in flight"
  read -r _ _ _ payload < <(pipeline_run 200)  # warm-up; gives the size of the driver's messages
  expected=$(( devices * frames ))
  pps=(); cpu=(); ceil=(); floor_fps=(); floor_cpu=(); lost=0
  if [ "$mode" = at-most-once ]; then
    floor_start
    floor_run 200 > /dev/null  # warm-up
  fi
  for _ in 1 2 3; do
    read -r p c got _ < <(pipeline_run "$frames")
    pps+=("$p"); cpu+=("$c"); [ "$got" -lt "$expected" ] && lost=$(( lost + expected - got ))
    read -r b got < <(ceiling_run "$expected" "$payload")
    ceil+=("$b"); [ "$got" -lt "$expected" ] && lost=$(( lost + expected - got ))
    if [ "$mode" = at-most-once ]; then
      read -r f fc < <(floor_run "$frames")
      floor_fps+=("$f"); floor_cpu+=("$fc")
    fi
  done
  [ "$lost" -eq 0 ] || echo "pipeline: $lost messages did not reach the subscriber (see the run: lines)" >&2
  p=$(printf '%s\n' "${pps[@]}" | median); b=$(printf '%s\n' "${ceil[@]}" | median); c=$(printf '%s\n' "${cpu[@]}" | median)
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$DRIVER_PID/status")
  awk -v m="$mode" -v p="$p" -v b="$b" -v c="$c" -v h="$hwm" -v s="$payload" 'BEGIN {
    printf "mode=%s case=throughput points_per_s=%d ceiling_per_s=%d ratio=%.2f cpu_us_per_point=%.2f peak_rss_kb=%d payload_bytes=%d\n",
      m, p, b, (b ? p / b : 0), c, h, s }'
  if [ "$mode" = at-most-once ]; then
    f=$(printf '%s\n' "${floor_fps[@]}" | median); fc=$(printf '%s\n' "${floor_cpu[@]}" | median)
    kill "$floor_pid" 2>/dev/null || true
    awk -v m="$mode" -v f="$f" -v fc="$fc" -v c="$c" 'BEGIN {
      printf "mode=%s case=device_link_floor frames_per_s=%d cpu_us_per_frame=%.2f program_cpu_ratio=%.2f\n", m, f, fc, (fc ? c / fc : 0) }'
  fi
  latency_run alone
  latency_run loaded load
}

last_mode=${modes##* }
for mode in $modes; do
  run_mode
  [ "$profile" -eq 1 ] && [ "$mode" = "$last_mode" ] || stack_stop  # the profile takes the last mode's stack
done

if [ "$profile" -eq 1 ]; then
  # A CPU profile of the driver (the last mode's) over one more throughput run, from its diagnostics server.
  prof="$BUILD/pipeline-driver.prof"
  curl -s -o "$prof" "http://127.0.0.1:$DIAG_PORT/debug/pprof/profile?seconds=4" &
  curl_pid=$!
  sleep 0.2
  pipeline_run "$frames" > /dev/null
  wait "$curl_pid"
  google-pprof --text "$BUILD/main/gbt26875-driver" "$prof" > "$BUILD/pipeline-profile.txt" 2>/dev/null || true
  google-pprof --text --cum "$BUILD/main/gbt26875-driver" "$prof" > "$BUILD/pipeline-profile-cum.txt" 2>/dev/null || true
  echo "profile: $prof (flat: $BUILD/pipeline-profile.txt, cumulative: $BUILD/pipeline-profile-cum.txt)"
fi
