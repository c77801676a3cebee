#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark and run.
# Idempotent: when everything is present it changes nothing and does not touch the network.
set -euo pipefail

PACKAGES=(
  cmake g++ ninja-build pkg-config make
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libpaho-mqttpp-dev libpaho-mqtt-dev librdkafka-dev librabbitmq-dev
  libyaml-cpp-dev nlohmann-json3-dev libboost-dev libcpp-httplib-dev libbrotli-dev
  libgoogle-perftools-dev google-perftools zlib1g-dev libfmt-dev libssl-dev openssl libgmp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  mosquitto mosquitto-clients rabbitmq-server
  chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
