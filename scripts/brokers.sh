#!/usr/bin/env bash
# Starts and stops the message brokers the transport tests run against, on free loopback ports below
# 32768, each with its own configuration and data under the given directory:
#   brokers.sh start DIR   make the test certificates (DIR/certs, scripts/test-certs.sh); start mosquitto
#                          (plain, TLS, and TLS requiring a client certificate) and rabbitmq-server (plain
#                          and TLS); write DIR/env (export lines for the tests)
#   brokers.sh stop DIR    stop whatever `start` left running in DIR, by PID; safe to call repeatedly
#   brokers.sh ctl DIR ARGS...  rabbitmqctl ARGS against the RabbitMQ node `start` left in DIR (the fault
#                          drills restart it with stop_app / start_app); GBT_TEST_AMQP_CTL names this command
# Must run as root (rabbitmq-server switches to the rabbitmq user; mosquitto is told to stay root).
set -euo pipefail

cmd=${1:?usage: brokers.sh start|stop DIR}
dir=${2:?usage: brokers.sh start|stop DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"

MQTT_USER=drv
MQTT_PASSWORD='mq:s3cret@local'
AMQP_USER='drv user'
AMQP_PASSWORD='p@ss:w/rd%20'

# A port below 32768 (above it the kernel hands out outgoing connections' ports) that nothing listens on
# and that this run has not taken yet.
taken=" "
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 12000))
    case "$taken" in *" $p "*) continue ;; esac
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      taken="$taken$p "
      echo "$p"
      return 0
    fi
  done
  echo "brokers: no free port found" >&2
  return 1
}

# wait_for SECONDS PID COMMAND...: retries COMMAND until it succeeds; fails when PID dies or time runs out.
wait_for() {
  local seconds=$1 pid=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    if [ $SECONDS -ge $deadline ]; then return 1; fi
    sleep 0.2
  done
}

# Where the node keeps its data. The server runs as the rabbitmq user, who may not be able to reach a
# checkout under a private directory; then its data lives in a directory of its own under /tmp, named
# in DIR/rabbit/data.
rabbit_data() {
  if [ -s "$dir/rabbit/data" ]; then cat "$dir/rabbit/data"; else echo "$dir/rabbit"; fi
}

rabbit_env() {
  local data
  data=$(rabbit_data)
  export RABBITMQ_NODENAME="gbt$(cat "$dir/rabbit/dist_port")@localhost"
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT=$(cat "$dir/rabbit/port")
  export RABBITMQ_DIST_PORT=$(cat "$dir/rabbit/dist_port")
  export ERL_EPMD_PORT=$(cat "$dir/rabbit/epmd_port")
  export ERL_EPMD_ADDRESS=127.0.0.1
  export RABBITMQ_MNESIA_BASE="$data/mnesia"
  export RABBITMQ_LOG_BASE="$data/log"
  export RABBITMQ_PID_FILE="$data/rabbit.pid"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$data/enabled_plugins"
  export RABBITMQ_CONFIG_FILE="$data/rabbitmq.conf"
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
}

start_mosquitto() {
  local d="$dir/mosquitto" port tls_port mtls_port certs="$dir/certs"
  rm -rf "$d" && mkdir -p "$d"
  port=$(free_port) || return 1
  tls_port=$(free_port) || return 1
  mtls_port=$(free_port) || return 1
  mosquitto_passwd -c -b "$d/passwd" "$MQTT_USER" "$MQTT_PASSWORD"
  cat > "$d/mosquitto.conf" <<CONF
allow_anonymous false
password_file $d/passwd
persistence false
log_dest stdout
user root
listener $port 127.0.0.1
listener $tls_port 127.0.0.1
cafile $certs/ca.pem
certfile $certs/server.pem
keyfile $certs/server.key
require_certificate false
listener $mtls_port 127.0.0.1
cafile $certs/ca.pem
certfile $certs/server.pem
keyfile $certs/server.key
require_certificate true
CONF
  mosquitto -c "$d/mosquitto.conf" > "$d/log" 2>&1 &
  echo $! > "$d/pid"
  if ! wait_for 30 "$(cat "$d/pid")" mosquitto_pub -h 127.0.0.1 -p "$port" -u "$MQTT_USER" -P "$MQTT_PASSWORD" -t probe -m x; then
    echo "brokers: mosquitto did not start" >&2; tail -20 "$d/log" >&2; return 1
  fi
  {
    echo "export GBT_TEST_MQTT_HOST=127.0.0.1"
    echo "export GBT_TEST_MQTT_PORT=$port"
    echo "export GBT_TEST_MQTT_TLS_PORT=$tls_port"
    echo "export GBT_TEST_MQTT_MTLS_PORT=$mtls_port"
    echo "export GBT_TEST_MQTT_USER='$MQTT_USER'"
    echo "export GBT_TEST_MQTT_PASSWORD='$MQTT_PASSWORD'"
  } >> "$dir/env"
}

start_rabbit() {
  local d="$dir/rabbit" data
  rm -rf "$d" && mkdir -p "$d"
  if ! runuser -u rabbitmq -- test -x "$d"; then
    mktemp -d /tmp/gbt-rabbit.XXXXXX > "$d/data"
  fi
  data=$(rabbit_data)
  mkdir -p "$data/mnesia" "$data/log"
  free_port > "$d/port" || return 1
  free_port > "$d/dist_port" || return 1
  free_port > "$d/epmd_port" || return 1
  free_port > "$d/tls_port" || return 1
  echo "[]." > "$data/enabled_plugins"
  # The TLS listener: the node reads its certificate and key as the rabbitmq user, so they are copied
  # to where that user can read them.
  mkdir -p "$data/certs"
  cp "$dir/certs/ca.pem" "$dir/certs/server.pem" "$dir/certs/server.key" "$data/certs/"
  cat > "$data/rabbitmq.conf" <<CONF
listeners.ssl.1 = 127.0.0.1:$(cat "$d/tls_port")
ssl_options.cacertfile = $data/certs/ca.pem
ssl_options.certfile = $data/certs/server.pem
ssl_options.keyfile = $data/certs/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
CONF
  chown -R rabbitmq:rabbitmq "$d" "$data"
  rabbit_env
  # Our own epmd in the foreground, so it is stopped by its PID like everything else.
  epmd -address 127.0.0.1 -port "$ERL_EPMD_PORT" > "$d/epmd.log" 2>&1 &
  echo $! > "$d/epmd.pid"
  rabbitmq-server > "$d/server.out" 2>&1 &
  echo $! > "$d/server.pid"
  if ! wait_for 90 "$(cat "$d/server.pid")" rabbitmqctl -q -n "$RABBITMQ_NODENAME" await_startup --timeout 5; then
    echo "brokers: rabbitmq-server did not start" >&2; tail -30 "$d/server.out" >&2; return 1
  fi
  rabbitmqctl -q -n "$RABBITMQ_NODENAME" add_user "$AMQP_USER" "$AMQP_PASSWORD" >/dev/null
  rabbitmqctl -q -n "$RABBITMQ_NODENAME" set_permissions -p / "$AMQP_USER" '.*' '.*' '.*' >/dev/null
  {
    echo "export GBT_TEST_AMQP_HOST=127.0.0.1"
    echo "export GBT_TEST_AMQP_PORT=$RABBITMQ_NODE_PORT"
    echo "export GBT_TEST_AMQP_TLS_PORT=$(cat "$d/tls_port")"
    echo "export GBT_TEST_AMQP_USER='$AMQP_USER'"
    echo "export GBT_TEST_AMQP_PASSWORD='$AMQP_PASSWORD'"
    echo "export GBT_TEST_AMQP_CTL=\"bash '$self' ctl '$dir'\""
  } >> "$dir/env"
}

# kill_pid FILE: ends the process whose PID is in FILE and waits until it is gone (forcefully after 10 s).
kill_pid() {
  local file=$1 pid
  [ -s "$file" ] || return 0
  pid=$(cat "$file")
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

stop_all() {
  kill_pid "$dir/mosquitto/pid"
  if [ -d "$dir/rabbit" ] && [ -s "$dir/rabbit/port" ]; then
    rabbit_env
    if [ -s "$RABBITMQ_PID_FILE" ]; then
      # Waits until the node's VM has exited; the PID file then goes away with it.
      timeout 60 rabbitmqctl -q -n "$RABBITMQ_NODENAME" stop "$RABBITMQ_PID_FILE" >/dev/null 2>&1 || true
      kill_pid "$RABBITMQ_PID_FILE"
    fi
    kill_pid "$dir/rabbit/server.pid"
    kill_pid "$dir/rabbit/epmd.pid"
  fi
  # The data directory under /tmp goes even when the start failed before the ports were chosen.
  if [ -s "$dir/rabbit/data" ]; then
    rm -rf "$(cat "$dir/rabbit/data")"
    rm -f "$dir/rabbit/data"
  fi
}

case "$cmd" in
  start)
    stop_all
    : > "$dir/env"
    bash "$(dirname "$self")/test-certs.sh" "$dir/certs"
    echo "export GBT_TEST_CERTS='$dir/certs'" >> "$dir/env"
    if ! { start_mosquitto && start_rabbit; }; then stop_all; exit 1; fi
    ;;
  stop)
    stop_all
    ;;
  ctl)
    shift 2
    rabbit_env
    exec rabbitmqctl -q -n "$RABBITMQ_NODENAME" "$@"
    ;;
  *)
    echo "usage: brokers.sh start|stop DIR, or brokers.sh ctl DIR ARGS..." >&2
    exit 2
    ;;
esac
