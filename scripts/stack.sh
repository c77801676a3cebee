#!/usr/bin/env bash
# The local stack of `make run` and `make demo`, sourced by both: a private mosquitto, manager-sim serving
# etc/demo/instance.json, and the driver listening for devices on DEVICE_PORT. Every process is started
# in the background with its PID kept, and `stack_stop` ends them all by PID.
#
# Needs: BUILD (a built tree with gbt26875-driver, manager-sim and uitd-sim) and ROOT (the checkout);
# DRIVER_ENV, an array of further VAR=value settings for the driver (may be empty); STACK_INSTANCE, another
# instance file for manager-sim to serve (default etc/demo/instance.json); STACK_MOSQUITTO_CONF, further lines
# for the broker's configuration (may be empty).

DEVICE_PORT=${DEVICE_PORT:-26875}   # where devices connect (fixed, documented in the README)
STACK_DIR=$(mktemp -d /tmp/gbt-stack.XXXXXX)
STACK_PIDS=()

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The wanted port when it is free, else a free one below 32768.
pick_port() {
  local p=$1
  if ! port_in_use "$p"; then echo "$p"; return; fi
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 12000))
    if ! port_in_use "$p"; then echo "$p"; return; fi
  done
  echo "stack: no free port" >&2
  return 1
}

# wait_until SECONDS PID COMMAND...: retries COMMAND until it succeeds; fails when PID dies or time runs out.
wait_until() {
  local deadline=$((SECONDS + $1)) pid=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || return 1
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

stack_stop() {
  local pid
  for pid in "${STACK_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${STACK_PIDS[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  STACK_PIDS=()
  rm -rf "$STACK_DIR"
}

# Starts manager-sim on MANAGER_PORT and CONTROL_PORT (again, after manager_stop) and waits until it serves;
# sets MANAGER_PID.
manager_start() {
  "$BUILD/tools/manager-sim/manager-sim" --listen "127.0.0.1:$MANAGER_PORT" --control "127.0.0.1:$CONTROL_PORT" \
    --instance "${STACK_INSTANCE:-$ROOT/etc/demo/instance.json}" >> "$STACK_DIR/manager.out" 2>> "$STACK_DIR/manager.err" &
  MANAGER_PID=$!
  STACK_PIDS+=($MANAGER_PID)
  if ! wait_until 20 $MANAGER_PID curl -sf "http://127.0.0.1:$CONTROL_PORT/status"; then
    echo "stack: manager-sim did not start" >&2; cat "$STACK_DIR/manager.err" >&2; return 1
  fi
}

# Stops manager-sim and waits until it has exited.
manager_stop() {
  kill "$MANAGER_PID" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$MANAGER_PID" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$MANAGER_PID" 2>/dev/null || true
}

stack_start() {
  [ -d "$STACK_DIR" ] || STACK_DIR=$(mktemp -d /tmp/gbt-stack.XXXXXX)  # a stack started again after a stop
  # The broker, with a password made for this run only.
  MQTT_PORT=$(pick_port 1883) || return 1
  MQTT_USER=driver
  MQTT_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  mosquitto_passwd -c -b "$STACK_DIR/passwd" "$MQTT_USER" "$MQTT_PASSWORD"
  {
    echo "listener $MQTT_PORT 127.0.0.1"
    echo "allow_anonymous false"
    echo "password_file $STACK_DIR/passwd"
    echo "persistence false"
    echo "set_tcp_nodelay true"  # small packets go at once (Nagle's rule held them up to 40 ms)
    echo "log_dest stdout"
    [ -n "${STACK_MOSQUITTO_CONF:-}" ] && printf '%s\n' "$STACK_MOSQUITTO_CONF"
    # As root mosquitto would switch to its own user, who cannot read this directory.
    [ "$(id -u)" -eq 0 ] && echo "user root"
  } > "$STACK_DIR/mosquitto.conf"
  mosquitto -c "$STACK_DIR/mosquitto.conf" > "$STACK_DIR/mosquitto.log" 2>&1 &
  STACK_PIDS+=($!)
  if ! wait_until 20 $! mosquitto_pub -h 127.0.0.1 -p "$MQTT_PORT" -u "$MQTT_USER" -P "$MQTT_PASSWORD" -t probe -m x; then
    echo "stack: mosquitto did not start" >&2; tail -20 "$STACK_DIR/mosquitto.log" >&2; return 1
  fi

  # The stand-in driver manager with the sample instance.
  MANAGER_PORT=$(pick_port 9224) || return 1
  CONTROL_PORT=$(pick_port 9225) || return 1
  manager_start || return 1

  # The driver: the checkout's etc/config.yaml, pointed at the local services.
  if port_in_use "$DEVICE_PORT"; then
    echo "stack: port $DEVICE_PORT is taken; set DEVICE_PORT to another port" >&2; return 1
  fi
  DIAG_PORT=$(pick_port 6060) || return 1
  env "SERVICEID=demo-service" "DRIVER.ID=gbt26875" "DRIVER.NAME=消防传输装置" \
      "SERVER.PORT=$DEVICE_PORT" "DRIVERGRPC.HOST=127.0.0.1" "DRIVERGRPC.PORT=$MANAGER_PORT" "DRIVERGRPC.WAITTIME=1s" \
      "MQ.MQTT.HOST=127.0.0.1" "MQ.MQTT.PORT=$MQTT_PORT" "MQ.MQTT.USERNAME=$MQTT_USER" "MQ.MQTT.PASSWORD=$MQTT_PASSWORD" \
      "MQ.TIMEOUT=5s" "LOG.FORMAT=text" "${DRIVER_ENV[@]}" \
      "PPROF.ENABLE=true" "PPROF.HOST=127.0.0.1" "PPROF.PORT=$DIAG_PORT" \
      "$BUILD/main/gbt26875-driver" --project demo --config "$ROOT/etc/" > "$STACK_DIR/driver.log" 2>&1 &
  DRIVER_PID=$!
  STACK_PIDS+=($DRIVER_PID)
  if ! wait_until 30 $DRIVER_PID port_in_use "$DEVICE_PORT"; then
    echo "stack: the driver did not start listening on $DEVICE_PORT" >&2; tail -30 "$STACK_DIR/driver.log" >&2; return 1
  fi
}
