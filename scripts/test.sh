#!/usr/bin/env bash
# Installs what the build needs, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test and the main job (scripts/run.sh, a few seconds),
# then builds the tests of the concurrent parts under ThreadSanitizer and runs them again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=address,undefined >/dev/null
cmake --build build-test
ctest --test-dir build-test --output-on-failure -j2

# The README's first command, the main job, for a few seconds with the programs just built, so
# that it cannot break unnoticed.
OSTREL_BUILD_DIR=build-test OSTREL_RUN_SECONDS=${OSTREL_RUN_SECONDS:-5} scripts/run.sh >build-test/main-job.log 2>&1 || {
  cat build-test/main-job.log
  echo "The main job (scripts/run.sh) failed" >&2
  exit 1
}
echo "Main job: $(grep '^== Received' build-test/main-job.log)"

# Modules whose tests exercise several threads at once.
tsan_modules=(ostrel_platform ostrel_tracing ostrel_utils ostrel_logger ostrel_eventmanager ostrel_gateway ostrel_retention ostrel_collector
  ostrel_collectdata_log ostrel_program ostrel_cmd)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=thread >/dev/null
available=$(ninja -C build-tsan -t targets all 2>/dev/null | sed 's/:.*//')
build=()
for m in "${tsan_modules[@]}"; do
  if grep -qx "${m}_test" <<<"$available"; then build+=("${m}_test"); fi
done
cmake --build build-tsan --target "${build[@]}"
regex=$(IFS='|'; echo "^(${build[*]//_test/})\$")
ctest --test-dir build-tsan --output-on-failure -j2 -R "$regex"
