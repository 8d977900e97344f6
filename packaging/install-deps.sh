#!/usr/bin/env bash
# Installs the Debian packages that building and checking the agent's package need, on top of
# scripts/install-deps.sh (the build's own). Kept apart so that the build and the test command do
# not pull in lintian and debootstrap on machines that never make a package.
# Idempotent: when everything is already installed it does nothing and prints nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

packages=(
  # dpkg-deb, dpkg-shlibdeps and dpkg-architecture.
  dpkg-dev
  # binutils' strip comes with build-essential; lintian checks the package.
  lintian
  # systemd-analyze, which checks the unit.
  systemd
  # The throw-away Debian root in which packaging/test-deb.sh installs, upgrades and purges.
  debootstrap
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
