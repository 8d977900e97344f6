#!/usr/bin/env bash
# Installs the Debian packages that building and checking the agent's package need, on top of
# scripts/install-deps.sh (the build's own). Kept apart so that the build and the test command do
# not pull in lintian and debootstrap on machines that never make a package.
# Idempotent: when everything is already installed it does nothing and prints nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
# dpkg-deb, dpkg-shlibdeps and dpkg-architecture (dpkg-dev); lintian checks the package;
# systemd-analyze (systemd) checks the unit; debootstrap makes the throw-away Debian root in which
# packaging/test-deb.sh installs, upgrades and purges. strip comes with build-essential.
exec scripts/install-deps.sh dpkg-dev lintian systemd debootstrap
