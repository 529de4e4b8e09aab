#!/usr/bin/env bash
# Installs what benchmarks/bench_transports.py measures the link against:
# the brokers from Debian (run as root; the benchmark starts and stops its
# own instances on 127.0.0.1, so the system services are left stopped) and
# their Python clients, the extra tarnwick[bench-transports], into the
# environment scripts/setup.sh made. Not part of the test set-up: CI does
# not run this benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."

servers=(redis-server mosquitto nats-server)
missing=()
for package in "${servers[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

source scripts/python-env.sh
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  "pyzmq>=25" "redis>=5" "paho-mqtt>=2" "nats-py>=2.6"
