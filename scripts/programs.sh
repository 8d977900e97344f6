# Where a build tree keeps the project's programs: the one place that knows, sourced by every
# script that runs them (the main job, the benchmarks).
ostrel_agent_bin() { printf '%s/ostrel-agent\n' "$1"; }
ostrel_receiver_bin() { printf '%s/tools/ostrel-receiver\n' "$1"; }

# ostrel_receiver_address <file>: the HOST:PORT a receiver started with --listen 127.0.0.1:0
# names on the first line of its standard output (in <file>), once it has; fails after 10 s.
ostrel_receiver_address() {
  local address=
  for _ in $(seq 1 100); do
    address=$(sed -n '1s/^listening on //p' "$1" 2>/dev/null)
    [[ -n $address ]] && { echo "$address"; return 0; }
    sleep 0.1
  done
  return 1
}

# ostrel_release_build <build-dir> <target...>: a Release build of the given targets in
# <build-dir> (benchmarks on, tests off), for the benchmarks.
ostrel_release_build() {
  local build=$1
  shift
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_BENCH=ON >/dev/null
  cmake --build "$build" -t "$@" >/dev/null
}

# ostrel_scratch: a scratch directory in $work and a list $pids of the programs started there;
# at exit every program in the list gets SIGTERM and is waited for, and the directory goes
# (kept and named when OSTREL_BENCH_KEEP is set).
ostrel_scratch() {
  work=$(mktemp -d)
  pids=()
  trap ostrel_scratch_cleanup EXIT
}
ostrel_scratch_cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n ${OSTREL_BENCH_KEEP:-} ]]; then echo "kept $work"; else rm -rf "$work"; fi
}
