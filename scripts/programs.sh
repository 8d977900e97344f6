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

# What the benchmarks read of a running process:
# ostrel_rss_kib <pid>: its resident memory in KiB.
ostrel_rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# ostrel_cpu_ns <pid> [<thread name>]: nanoseconds its threads (those of that name, when given)
# have spent on the CPU (/proc/<pid>/task/*/schedstat), finer than the clock ticks of stat.
ostrel_cpu_ns() {
  local pid=$1 name=${2:-} total=0 task
  for task in /proc/"$pid"/task/*; do
    if [[ -n $name ]] && [[ $(cat "$task/comm" 2>/dev/null) != "$name" ]]; then continue; fi
    total=$((total + $(cut -d' ' -f1 "$task/schedstat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
# ostrel_free_port: a loopback TCP port free at the time of asking.
ostrel_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# ostrel_exporter_scrape_ns <pid> <url> <count>: once the exporter <pid> answers <url>, scrapes it
# <count> times, one a second (an agent's cadence, caches as cold), and prints the exporter's
# CPU nanoseconds per scrape.
ostrel_exporter_scrape_ns() {
  local pid=$1 url=$2 count=$3 start end
  for _ in $(seq 1 100); do curl -sf -o /dev/null "$url" && break; sleep 0.1; done
  start=$(ostrel_cpu_ns "$pid")
  for _ in $(seq 1 "$count"); do
    sleep 1
    curl -sf -o /dev/null "$url"
  done
  end=$(ostrel_cpu_ns "$pid")
  echo $(((end - start) / count))
}
