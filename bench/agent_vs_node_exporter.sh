#!/usr/bin/env bash
# Side-by-side cost of the running agent and of prometheus-node-exporter serving the same host:
#   - memory of `ostrel-agent run` after 20 collection cycles, with system metrics only and with
#     three process entries besides: resident (RSS), anonymous (RssAnon: heap, stacks, the
#     libraries' written data), file-backed (RssFile: the executable's and libraries' pages)
#     and private dirty (smaps_rollup); and the resident memory of node-exporter (only its
#     cpu, meminfo, loadavg, netdev, filesystem and diskstats collectors) after 20 scrapes;
#   - CPU time of one collection cycle on the agent's collector thread, and of node-exporter
#     answering one scrape (all its threads), both once a second;
#   - the agent's thread count once idle (no gateway, no profiling listener);
#   - the floor under the cycle's CPU time: bench/cycle_floor reading the same kernel files at the
#     same cadence, without parsing them, and logging the cycle's one info line; both the
#     readings alone and the whole cycle measured like the agent's (wake-ups included).
# CPU time comes from /proc/<pid>/task/*/schedstat (nanoseconds on the CPU), not from the
# 10 ms ticks of /proc/<pid>/stat.
#
# Usage: bench/agent_vs_node_exporter.sh [build-dir]   (default build-bench, a Release build)
#   OSTREL_BENCH_CYCLES=20 OSTREL_BENCH_SCRAPES=50
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/programs.sh
build=${1:-build-bench}
cycles=${OSTREL_BENCH_CYCLES:-20}
scrapes=${OSTREL_BENCH_SCRAPES:-50}

scripts/install-deps.sh  # node-exporter and curl among them
agent=$(ostrel_agent_bin "$build")
receiver=$(ostrel_receiver_bin "$build")
floor=$build/bench/cycle_floor
if [[ ! -x $agent || ! -x $receiver || ! -x $floor ]]; then
  ostrel_release_build "$build" ostrel-agent ostrel-receiver cycle_floor
fi

ostrel_scratch

# --- the agent, sending to the local receiver -----------------------------------------------
"$receiver" --listen 127.0.0.1:0 --token bench-token \
  --output "$work/received" >"$work/receiver.out" 2>"$work/receiver.err" &
pids+=($!)
address=$(ostrel_receiver_address "$work/receiver.out")

# One agent run of $cycles cycles at a 1 s interval. The queue threshold is above what the run
# collects, so batches leave on the event manager's thread at the send interval and the
# collector thread does nothing but collect; $1 is a name, $2 extra lines of the collect
# block. Sets agent_memory ("RSS anonymous file-backed private-dirty" in KiB), agent_threads,
# agent_cycle_ns (collector thread, per cycle) and agent_cycles (cycles seen in the log).
run_agent() {
  local dir="$work/$1"
  ostrel_bench_config "$dir" "$address" true "$2"
  "$agent" run -c "$dir/agent.yml" --config-dir "$dir/conf.d" &
  local agent=$!
  pids+=("$agent")
  ostrel_wait_for_line "$dir/agent.log" 'Collecting data every'
  # The first cycle has run; measure the next ones.
  sleep 0.5
  local start_ns end_ns
  start_ns=$(ostrel_cpu_ns "$agent" collector)
  sleep "$cycles"
  end_ns=$(ostrel_cpu_ns "$agent" collector)
  agent_cycles=$(grep -c 'Collecting data$' "$dir/agent.log" || true)
  read -r rss anon file dirty agent_threads <<<"$(ostrel_memory_kib "$agent")"
  agent_memory="$rss $anon $file $dirty"
  agent_cycle_ns=$(((end_ns - start_ns) / cycles))
  kill -TERM "$agent"
  wait "$agent" || true
}

# System metrics alone: the collector thread's CPU per cycle is the system source's cycle plus
# the agent's own small self-report.
run_agent system ""
system_cycle_ns=$agent_cycle_ns
system_memory=$agent_memory
# With the host-wide process counter and three process entries: memory and threads.
run_agent processes "  processes:
    metrics: true
    process:
      - name: init
        cmd_pattern: ^/sbin/init|^init
      - name: shells
        cmd_name: bash
      - name: receiver
        cmd_name: ostrel-receiver"

# The kernel's share of a system cycle: the same files read at the same cadence on a cold thread,
# with nothing parsed or queued, and the cycle's log line written to the same file system as the
# agent's (bench/cycle_floor.cpp). No collector goes below it.
read -r floor_ns floor_cycle_ns <<<"$("$floor" "$cycles" 1000 "$work/floor.log")"

# --- node-exporter, restricted to the comparable collectors --------------------------------
port=$(ostrel_free_port)
prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
  --collector.cpu --collector.meminfo --collector.loadavg --collector.netdev \
  --collector.filesystem --collector.diskstats >"$work/ne.log" 2>&1 &
ne=$!
pids+=("$ne")
# One scrape a second, the agent's cadence above: both answer with caches as cold as the other's.
ne_scrape_ns=$(ostrel_exporter_scrape_ns "$ne" "http://127.0.0.1:$port/metrics" "$cycles")
ne_rss=$(ostrel_rss_kib "$ne")
# Back to back, warm: the reference for the agent's in-process figure (bench_system BM_Collect).
start_ns=$(ostrel_cpu_ns "$ne")
for _ in $(seq 1 "$scrapes"); do curl -sf "http://127.0.0.1:$port/metrics" >/dev/null; done
end_ns=$(ostrel_cpu_ns "$ne")
ne_warm_ns=$(((end_ns - start_ns) / scrapes))
ne_series=$(curl -sf "http://127.0.0.1:$port/metrics" | grep -vc '^#')

events=$(wc -l <"$work/received" 2>/dev/null || echo 0)
awk -v sm="$system_memory" -v pm="$agent_memory" -v nr="$ne_rss" -v ac="$system_cycle_ns" \
  -v nc="$ne_scrape_ns" -v pc="$agent_cycle_ns" -v at="$agent_threads" -v cy="$agent_cycles" \
  -v ev="$events" -v ns="$ne_series" -v nw="$ne_warm_ns" -v fl="$floor_ns" -v fc="$floor_cycle_ns" 'BEGIN {
  split(sm, s, " "); split(pm, p, " ")
  printf "agent: %d cycles in the second run, %d events received in both\n", cy, ev
  printf "node-exporter: %d series per scrape\n", ns
  printf "memory after the cycles (MiB): RSS, anonymous, file-backed, private dirty\n"
  printf "  agent, system only:        %.2f %.2f %.2f %.2f\n", s[1]/1024, s[2]/1024, s[3]/1024, s[4]/1024
  printf "  agent, with the processes: %.2f %.2f %.2f %.2f\n", p[1]/1024, p[2]/1024, p[3]/1024, p[4]/1024
  printf "  node-exporter RSS after the scrapes: %.2f\n", nr/1024
  printf "anonymous memory, system only: %.2f MiB (goal <= 2.5 MiB)\n", s[2]/1024
  printf "RSS, system only: ratio to node-exporter %.3f (goal <= 0.8)\n", s[1]/nr
  printf "CPU: agent collector thread per system cycle %.0f us, node-exporter per scrape %.0f us, ratio %.3f (goal <= 0.1)\n", ac/1000, nc/1000, ac/nc
  printf "CPU: the kernel alone reading the same files per cycle %.0f us, ratio %.3f\n", fl/1000, fl/nc
  printf "CPU: floor of a whole cycle (those readings, the log line, waking once a second; measured as the agent is) %.0f us, ratio %.3f\n", fc/1000, fc/nc
  printf "CPU: agent collector thread above that floor: %.0f us\n", (ac-fc)/1000
  printf "CPU: agent collector thread per cycle with the process counters %.0f us\n", pc/1000
  printf "CPU: node-exporter per scrape, back to back: %.0f us (compare bench_system BM_Collect)\n", nw/1000
  printf "agent threads when idle: %d (goal <= 6)\n", at
}'
