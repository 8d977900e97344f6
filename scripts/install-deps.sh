#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and benchmark the agent, and those named as
# arguments (packaging/install-deps.sh adds the packaging tools that way).
# Idempotent: when everything is already installed it does nothing and prints nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libyaml-cpp-dev libre2-dev libcurl4-openssl-dev libssl-dev
  libcpp-httplib-dev libsimdjson-dev libfmt-dev libhowardhinnant-date-dev
  # PUC Lua 5.1, the interpreter of the script source.
  liblua5.1-0-dev
  openssl curl logrotate
  # The MySQL client library, and for the tests a MariaDB server run by the tests themselves:
  # the server's programs without the system service that mariadb-server would add.
  libmariadb-dev mariadb-server-core mariadb-client-core
  # Protobuf decoding and encoding (header-only): the Prometheus source and the OTLP exporter.
  libprotozero-dev
  # For the Prometheus source's tests, a real exporter and promtool (in the prometheus package).
  prometheus-node-exporter prometheus
  # For the tests of the Jolokia and map server sources, a Jolokia agent run by the tests
  # themselves: Debian's jolokia-core on a JDK, whose javac compiles the tests' Java program.
  openjdk-17-jdk-headless libjolokia-core-java
  # The profiling listener's CPU profiler (loaded only when a profile is asked for) with the
  # tool that reads its profiles.
  libgoogle-perftools-dev google-perftools
)
# The self-updater's tests build and read update repositories with Node packages (tests/tuf),
# and the trace exporters' tests run independent receivers on Node.js (tests/tracing).
# A machine that already has Node.js with its own npm (a nodejs package that bundles npm) keeps
# it: Debian's npm package would want Debian's nodejs in its place.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
packages+=("$@")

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
