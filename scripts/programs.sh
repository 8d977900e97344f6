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

# ostrel_wait_for_line <file> <pattern>: waits until a line of <file> matches the grep pattern;
# fails after 10 s.
ostrel_wait_for_line() {
  for _ in $(seq 1 100); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

# ostrel_bench_config <dir> <receiver address> <true|false> [collect lines]: the configuration of
# a benchmark's agent, written to <dir>/agent.yml (with <dir>/store for its retention): a 1 s
# cycle, host metrics on or off, the given lines added to the collect block; batches of up to
# 10000 events sent every 10 s to the receiver, so that the collector thread only collects;
# the log at info level in <dir>/agent.log.
ostrel_bench_config() {
  mkdir -p "$1/store"
  cat >"$1/agent.yml" <<EOF
output:
  token: bench-token
  data_endpoint: http://$2/v1/observability
  send_interval: 10s
  send_max_events: 10000
  retention:
    store_path: $1/store
collect:
  hostname: bench-host
  interval: 1s
  system: $3
${4:-}
logger:
  level: info
  filename: $1/agent.log
EOF
}

# ostrel_file_sources <build-dir> <dir>: the files of the agent's file sources, made in <dir>: an
# engine status file of 50 hosts and 500 services (<build-dir>'s bench_engine_status), the
# broker's two statistics files (the broker reader's test data) and logs/access.log, which
# ostrel_log_writer fills. Prints their entries of the collect block ("ostrel:" and "logs:",
# indented by two spaces).
ostrel_file_sources() {
  local build=$1 dir=$2
  mkdir -p "$dir/logs"
  "$build/bench/bench_engine_status" generate "$dir/status.dat" 50 500 >/dev/null
  cp src/parser/ostrelbroker/status/testdata/*.json "$dir/"
  cat <<YAML
  ostrel:
    ostrelengine_stats_file: $dir/status.dat
    ostrelbroker_stats_files:
      - $dir/central-broker-master-stats.json
      - $dir/central-module-master-stats.json
  logs:
    - type: file
      path: $dir/logs/access.log
      pattern: "%{COMMONAPACHELOG}"
      tags: [verb, response]
YAML
}
# ostrel_log_writer <file>: appends 200 Apache access-log lines a second to <file>, in bursts of
# 20 every 100 ms, until killed (start it in the background and add it to $pids).
ostrel_log_writer() {
  local n=0
  while :; do
    for _ in $(seq 1 20); do
      n=$((n + 1))
      echo "127.0.0.1 - - [14/Dec/2026:10:00:00 +0000] \"GET /page/$n HTTP/1.1\" 200 512 \"-\" \"bench\""
    done >>"$1"
    sleep 0.1
  done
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
# ostrel_memory_kib <pid>: "<RSS> <anonymous> <file-backed> <private dirty> <threads>", the first
# four in KiB: VmRSS, RssAnon and RssFile of its status, Private_Dirty of its smaps_rollup (the
# pages only it has written: its heap and stacks, and the libraries' data it changed), and its
# thread count.
ostrel_memory_kib() {
  local dirty
  dirty=$(awk '$1 == "Private_Dirty:" {print $2}' "/proc/$1/smaps_rollup")
  awk -v dirty="$dirty" '$1 == "VmRSS:" {r = $2} $1 == "RssAnon:" {a = $2} $1 == "RssFile:" {f = $2}
    $1 == "Threads:" {t = $2} END {print r, a, f, dirty, t}' "/proc/$1/status"
}
# ostrel_smaps_breakdown <pid>: where its resident memory lies, one line "<KiB> <private dirty
# KiB> <what>" per group of mappings, largest first: its executable, the libraries named below
# one by one, the other libraries together, the heap (the main arena and the other malloc
# arenas: an anonymous mapping followed by the inaccessible rest of its reservation), the thread
# stacks (an anonymous mapping above its guard page, and the main stack) and other anonymous
# mappings (large blocks mapped on their own).
ostrel_smaps_breakdown() {
  local exe
  exe=$(readlink "/proc/$1/exe")
  awk -v exe="$exe" '
    /^[0-9a-f]+-[0-9a-f]+ / {
      n++; split($1, range, "-"); perms[n] = $2; name[n] = (NF >= 6 ? $6 : "")
      from[n] = range[1]; to[n] = range[2]; next
    }
    $1 == "Rss:" { rss[n] = $2 }
    $1 == "Private_Dirty:" { dirty[n] = $2 }
    END {
      split("libstdc++ libcrypto libssl libcurl libc.so libgnutls libp11-kit", libs, " ")
      for (i = 1; i <= n; i++) {
        what = name[i]
        if (what == exe) {
          what = "executable"
        } else if (what == "[heap]") {
          what = "heap (malloc arenas)"
        } else if (what == "[stack]") {
          what = "thread stacks"
        } else if (what ~ /^\//) {
          group = "other libraries and files"
          for (l in libs) if (index(what, "/" libs[l]) > 0) group = libs[l]
          what = group
        } else if (what == "" && perms[i] ~ /^rw/) {
          if (i < n && name[i + 1] == "" && perms[i + 1] ~ /^---/ && to[i] == from[i + 1]) {
            what = "heap (malloc arenas)"
          } else if (i > 1 && name[i - 1] == "" && perms[i - 1] ~ /^---/ && to[i - 1] == from[i]) {
            what = "thread stacks"
          } else {
            what = "other anonymous"
          }
        } else {
          what = "other anonymous"
        }
        total[what] += rss[i]; private[what] += dirty[i]
      }
      for (what in total) if (total[what] > 0) printf "%d %d %s\n", total[what], private[what], what
    }' "/proc/$1/smaps" | sort -rn
}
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
