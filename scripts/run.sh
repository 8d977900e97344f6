#!/usr/bin/env bash
# Installs what the build needs, builds the agent and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_TESTS=OFF >/dev/null
cmake --build build
./build/ostrel-agent config --token demo-token --tag environment=demo
./build/ostrel-agent version
