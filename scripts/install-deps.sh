#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and benchmark the agent.
# Idempotent: when everything is already installed it does nothing and prints nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libyaml-cpp-dev libre2-dev libcurl4-openssl-dev libssl-dev
  libcpp-httplib-dev libsimdjson-dev libfmt-dev libhowardhinnant-date-dev
  openssl curl logrotate
  # The MySQL client library, and for the tests a MariaDB server run by the tests themselves:
  # the server's programs without the system service that mariadb-server would add.
  libmariadb-dev mariadb-server-core mariadb-client-core
  # The OTLP exporter's protobuf encoding (header-only), and the profiling listener's CPU
  # profiler (loaded only when a profile is asked for) with the tool that reads its profiles.
  libprotozero-dev libgoogle-perftools-dev google-perftools
  # The trace exporters' tests run independent receivers on Node.js; npm installs their
  # packages into the build tree (tests/tracing/peers.sh).
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
