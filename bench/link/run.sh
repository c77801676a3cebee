#!/usr/bin/env bash
# The device-link load benchmark: the real TcpServer (link-server) against the bare baseline server,
# both driven by uitd-sim in the same run, then the memory of idle connections.
# Usage: bench/link/run.sh [release build dir]. Prints one line per case and the idle memory line.
set -euo pipefail
build=${1:-build-release}
sim="$build/tools/uitd-sim/uitd-sim"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# Starts a server program, waits for its "port=N" line; sets $port and $pid.
start_server() {
  local out
  out=$(mktemp)
  "$@" >"$out" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    port=$(sed -n 's/^port=//p' "$out")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "server did not start: $*" >&2
  exit 1
}

# Both servers get the same threads: one for I/O (and the real server one more for its mapping pool) on
# this two-core machine, where the simulator needs the other core.
threads=${LINK_THREADS:-1}
start_server "$build/bench/link/baseline-server" "$threads"
base_port=$port
start_server "$build/bench/link/link-server" "$threads" 2>/dev/null
link_port=$port
link_pid=$pid

field() { sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"; }
p99() { sed -n 's/.*"p99":\([0-9]*\).*/\1/p'; }

run_sim() {  # port devices inflight frames
  "$sim" --port "$1" --devices "$2" --inflight "$3" --frames "$4" --kind state --address 100000000001 --threads 1
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# devices inflight frames-per-device. The two servers take turns, three runs each, and each figure is the
# median of its three: on a shared two-core machine single runs vary by a quarter.
for case_args in "50 1 4000" "50 10 8000" "1000 1 200" "1000 10 500"; do
  set -- $case_args
  name="conns${1}_inflight${2}"
  run_sim "$base_port" "$1" "$2" 10 >/dev/null  # warm both servers
  run_sim "$link_port" "$1" "$2" 10 >/dev/null
  b_fps=(); l_fps=(); b_p99=(); l_p99=()
  for _ in 1 2 3; do
    b=$(run_sim "$base_port" "$1" "$2" "$3")
    l=$(run_sim "$link_port" "$1" "$2" "$3")
    if [ "$(echo "$l" | field unanswered)" != 0 ] || [ "$(echo "$b" | field unanswered)" != 0 ]; then
      echo "case=$name: unanswered frames: link $l baseline $b" >&2
    fi
    b_fps+=("$(echo "$b" | field answersPerSecond)"); l_fps+=("$(echo "$l" | field answersPerSecond)")
    b_p99+=("$(echo "$b" | p99)"); l_p99+=("$(echo "$l" | p99)")
  done
  bf=$(printf '%s\n' "${b_fps[@]}" | median); lf=$(printf '%s\n' "${l_fps[@]}" | median)
  bp=$(printf '%s\n' "${b_p99[@]}" | median); lp=$(printf '%s\n' "${l_p99[@]}" | median)
  awk -v n="$name" -v f="$lf" -v bf="$bf" -v p="$lp" -v bp="$bp" 'BEGIN {
    printf "case=%s fps=%d baseline_fps=%d ratio=%.2f p99_us=%d baseline_p99_us=%d p99_ratio=%.2f\n", n, f, bf, (bf ? f / bf : 0), p, bp, (bp ? p / bp : 0) }'
done

# Hostile devices: a device that never reads its answers and one that floods state frames, alongside
# 1,000 normal devices. The normal devices' figures are compared with runs without them, and
# the server's largest RSS over these runs is given. The two kinds of run take turns (three each, medians):
# on a shared two-core machine runs made one after another drift apart by more than the 10 % looked for.
rss_file="$build/hostile-rss.txt"
: > "$rss_file"
hostile_start() {  # port: starts both hostile devices against it
  python3 "$(dirname "$0")/hostile.py" "$1" nonreader & pids+=("$!"); nonreader=$!
  python3 "$(dirname "$0")/hostile.py" "$1" flooder & pids+=("$!"); flooder=$!
  sleep 0.5  # let the flood build up and the non-reader's answers back up
}
hostile_stop() { kill "$nonreader" "$flooder" 2>/dev/null || true; wait "$nonreader" "$flooder" 2>/dev/null || true; }
normal_run() {  # sets $fps and $p99 of 1,000 normal devices against the real server
  local l
  l=$(run_sim "$link_port" 1000 1 200)
  fps=$(echo "$l" | field answersPerSecond); p99=$(echo "$l" | p99)
}
q_f=(); q_p=(); h_f=(); h_p=()
( while kill -0 "$link_pid" 2>/dev/null; do awk '/^VmRSS:/ {print $2 * 1024}' "/proc/$link_pid/status"; sleep 0.2; done ) \
  > "$rss_file" & pids+=("$!"); sampler=$!
for _ in 1 2 3; do
  normal_run; q_f+=("$fps"); q_p+=("$p99")
  hostile_start "$link_port"; normal_run; hostile_stop; h_f+=("$fps"); h_p+=("$p99")
done
kill "$sampler" 2>/dev/null || true
max_rss=$(sort -n "$rss_file" | tail -1)
qf=$(printf '%s\n' "${q_f[@]}" | median); qp=$(printf '%s\n' "${q_p[@]}" | median)
hf=$(printf '%s\n' "${h_f[@]}" | median); hp=$(printf '%s\n' "${h_p[@]}" | median)
awk -v f="$hf" -v qf="$qf" -v p="$hp" -v qp="$qp" -v r="$max_rss" 'BEGIN {
  printf "case=conns1000_hostile fps=%d without_hostile_fps=%d ratio=%.2f p99_us=%d without_hostile_p99_us=%d p99_ratio=%.2f max_rss_bytes=%d\n",
    f, qf, (qf ? f / qf : 0), p, qp, (qp ? p / qp : 0), r }'

# Idle memory: as many connections as the open-file limit allows, each heard once (one heartbeat),
# then left open. RSS growth of the server divided by the connections open when it is read. The devices
# stay connected well past the wait below, and the wait ends once the count of open descriptors stops
# growing (a few of so many connections may fail, so the target itself may never be reached).
limit=$(ulimit -n)
conns=$(( limit - 200 ))
rss() { awk '/^VmRSS:/ {print $2 * 1024}' "/proc/$1/status"; }
fds() { ls "/proc/$link_pid/fd" | wc -l; }
base_fds=$(fds)
before=$(rss "$link_pid")
"$sim" --port "$link_port" --devices "$conns" --frames 1 --kind heartbeat --linger-ms 120000 \
  --answer-timeout-ms 60000 --threads 1 >/dev/null &
sim_pid=$!
pids+=("$sim_pid")
last=0
still=0
for _ in $(seq 600); do
  open=$(fds)
  [ $(( open - base_fds )) -ge "$conns" ] && break
  if [ "$open" -gt "$base_fds" ] && [ "$open" -eq "$last" ]; then
    still=$(( still + 1 ))
    [ "$still" -ge 20 ] && break  # two seconds without a new connection
  else
    still=0
  fi
  last=$open
  sleep 0.1
done
sleep 1
after=$(rss "$link_pid")
open=$(( $(fds) - base_fds ))
kill "$sim_pid" 2>/dev/null || true
[ "$open" -gt 0 ] || { echo "link: no idle connection stayed open" >&2; exit 1; }
awk -v a="$after" -v b="$before" -v c="$open" 'BEGIN { printf "idle_bytes_per_conn=%d conns=%d\n", (a - b) / c, c }'
