#!/usr/bin/env bash
# Installs what the build needs, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=address,undefined >/dev/null
cmake --build build-test
ctest --test-dir build-test --output-on-failure -j2
