#!/usr/bin/env bash
# The running agent's memory with every source configured, beside the same agent collecting
# system metrics only, the floor under both, and node-exporter:
#   - floor: footprint_floor, a program linking the agent's shared libraries that does nothing,
#     without and with libcurl initialised (which initialises OpenSSL);
#   - system: `ostrel-agent run` with system metrics only, and the same with
#     GNUTLS_NO_IMPLICIT_INIT=1 in its environment (GnuTLS, loaded for libcurl's RTMP and LDAP
#     support, which the agent never uses, then skips its set-up at load time);
#   - every source: system metrics, the host-wide process counters and three process entries,
#     a log file followed (200 lines/s), the engine status file and two broker statistics
#     files, a Prometheus endpoint (node-exporter, below), a Lua script, a MySQL entry and a
#     Jolokia endpoint (a MariaDB server and a Jolokia agent started here with the tests'
#     scripts; with OSTREL_BENCH_SERVERS=0, or when one does not start, the entry points at a
#     closed loopback port instead and the script says so), and tracing on, every span sampled,
#     exported to a Zipkin address where nothing listens;
#   - node-exporter (its cpu, meminfo, loadavg, netdev, filesystem and diskstats collectors, as
#     in agent_vs_node_exporter.sh), scraped by the agent once a cycle: the RSS reference.
# For each: RSS, anonymous (RssAnon), file-backed (RssFile), private dirty (smaps_rollup),
# threads, after the agents' $cycles cycles of 1 s; then where each agent's RSS lies, by group
# of mappings (scripts/programs.sh ostrel_smaps_breakdown).
#
# Usage: bench/footprint_all_sources.sh [build-dir]   (default build-bench, a Release build)
#   OSTREL_BENCH_CYCLES=20 OSTREL_BENCH_SERVERS=1
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/programs.sh
build=${1:-build-bench}
cycles=${OSTREL_BENCH_CYCLES:-20}
servers=${OSTREL_BENCH_SERVERS:-1}

scripts/install-deps.sh  # node-exporter and curl among them
agent=$(ostrel_agent_bin "$build")
receiver=$(ostrel_receiver_bin "$build")
floor=$build/bench/footprint_floor
if [[ ! -x $agent || ! -x $receiver || ! -x $floor || ! -x $build/bench/bench_engine_status ]]; then
  ostrel_release_build "$build" ostrel-agent ostrel-receiver footprint_floor bench_engine_status
fi

# Pages of a program file written moments ago are still dirty in the page cache, and would count
# as private dirty memory of the programs that map them.
sync "$agent" "$floor"

ostrel_scratch
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  tests/mariadb/server.sh stop "$work/mariadb" >/dev/null 2>&1 || true
  tests/jolokia/agent.sh stop "$work/jolokia" >/dev/null 2>&1 || true
  ostrel_scratch_cleanup
}
trap cleanup EXIT

# measure <name> <pid> <key>: one row of the table, the breakdown kept in $work/<name>.smaps, and
# rss[<key>], anon[<key>] and threads[<key>] set.
declare -A rss anon threads
measure() {
  local r a f d t
  read -r r a f d t <<<"$(ostrel_memory_kib "$2")"
  rows+=("$(printf '| %s | %.2f | %.2f | %.2f | %.2f | %d |' "$1" "$(mib "$r")" "$(mib "$a")" \
    "$(mib "$f")" "$(mib "$d")" "$t")")
  ostrel_smaps_breakdown "$2" >"$work/$1.smaps"
  rss[$3]=$r anon[$3]=$a threads[$3]=$t
}
mib() { awk -v k="$1" 'BEGIN {printf "%.4f", k / 1024}'; }
rows=()

# --- the floor ----------------------------------------------------------------------------
for mode in "" curl; do
  "$floor" $mode &
  pid=$!
  sleep 1
  measure "floor${mode:+ ($mode)}" "$pid" "floor${mode}"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
done

# --- what every source reads ------------------------------------------------------------
"$receiver" --listen 127.0.0.1:0 --token bench-token \
  --output /dev/null >"$work/receiver.out" 2>"$work/receiver.err" &
pids+=($!)
address=$(ostrel_receiver_address "$work/receiver.out")

ne_port=$(ostrel_free_port)
prometheus-node-exporter --web.listen-address="127.0.0.1:$ne_port" --collector.disable-defaults \
  --collector.cpu --collector.meminfo --collector.loadavg --collector.netdev \
  --collector.filesystem --collector.diskstats >"$work/ne.log" 2>&1 &
ne=$!
pids+=("$ne")

file_sources=$(ostrel_file_sources "$build" "$work")
ostrel_log_writer "$work/logs/access.log" &
pids+=($!)

mkdir -p "$work/scripts"
cp src/collectdata/externallua/testdata/metrics.lua "$work/scripts/"

closed_port=$(ostrel_free_port)
notes=()
mysql_address=127.0.0.1:$closed_port
jolokia_url=http://127.0.0.1:$closed_port/jolokia/
if [[ $servers == 1 ]] && tests/mariadb/server.sh start "$work/mariadb" >/dev/null 2>&1; then
  mysql_address=127.0.0.1:$(cat "$work/mariadb/port")
  mariadb --no-defaults --socket="$work/mariadb/socket" -u root -e \
    "CREATE USER 'agent'@'%' IDENTIFIED BY 'agent-pw'; GRANT PROCESS ON *.* TO 'agent'@'%';"
else
  notes+=("MySQL entry against a closed port ($mysql_address)")
fi
if [[ $servers == 1 ]] && tests/jolokia/agent.sh start "$work/jolokia" >/dev/null 2>&1; then
  jolokia_url=http://127.0.0.1:$(cat "$work/jolokia/port")/jolokia/
else
  notes+=("Jolokia endpoint against a closed port ($jolokia_url)")
fi

# run_agent <name> <extra lines of the collect block> [<top-level blocks>]: one agent for
# $cycles cycles of 1 s (with the variables of $agent_env in its environment), measured at the
# end, then stopped.
run_agent() {
  local dir="$work/${1//[^A-Za-z0-9]/_}"
  # The top-level blocks go after the collect block's lines, at the left margin.
  ostrel_bench_config "$dir" "$address" true "$2
${3:-}"
  env $agent_env "$agent" run -c "$dir/agent.yml" --config-dir "$dir/conf.d" >/dev/null 2>"$dir/agent.err" &
  local pid=$!
  pids+=("$pid")
  sleep "$cycles"
  measure "$1" "$pid" "${1//[^A-Za-z0-9]/_}"
  grep -c 'Collecting data$' "$dir/agent.log" >"$dir/cycles" || true
  kill -TERM "$pid"
  wait "$pid" || true
}

agent_env=
run_agent system ""
agent_env=GNUTLS_NO_IMPLICIT_INIT=1
run_agent "system, GnuTLS not set up" ""
agent_env=
run_agent "every source" "  processes:
    metrics: true
    process:
      - name: init
        cmd_pattern: ^/sbin/init|^init
      - name: shells
        cmd_name: bash
      - name: receiver
        cmd_name: ostrel-receiver
$file_sources
  prometheus:
    - name: node
      url: http://127.0.0.1:$ne_port/metrics
  externallua:
    scriptpath: $work/scripts
    scripts:
      - name: metrics.lua
        config:
          threshold: 10
  databases:
    - type: mysql
      dsn: agent:agent-pw@tcp($mysql_address)/information_schema?timeout=2s
      metrics: true
  jolokia:
    - name: jvm
      endpoint: $jolokia_url
      mbeans:
        - mbean: java.lang:type=Memory
          attributes: [HeapMemoryUsage, NonHeapMemoryUsage]
        - mbean: java.lang:name=*,type=GarbageCollector
          attributes: [CollectionTime, CollectionCount]
          name: [name]" "tracer:
  enable: true
  always: true
  exporter:
    driver: zipkin
    driveroptions:
      collector_url: http://127.0.0.1:$closed_port/api/v2/spans"

measure node-exporter "$ne" ne

echo "cycles seen: system $(cat "$work/system/cycles"), every source $(cat "$work/every_source/cycles")"
for note in "${notes[@]}"; do echo "note: $note"; done
echo
echo "| program | RSS MiB | anonymous MiB | file-backed MiB | private dirty MiB | threads |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
awk -v a="${anon[system]}" -v r="${rss[system]}" -v n="${rss[ne]}" -v f="${rss[floorcurl]}" \
  -v ea="${anon[every_source]}" -v er="${rss[every_source]}" -v t="${threads[system]}" \
  -v gr="${rss[system__GnuTLS_not_set_up]}" 'BEGIN {
  printf "system only: anonymous %.2f MiB (goal <= 2.5 MiB), RSS / node-exporter %.3f (goal <= 0.8), %d threads (goal <= 6)\n", a/1024, r/n, t
  printf "system only, GnuTLS not set up: RSS / node-exporter %.3f\n", gr/n
  printf "every source: anonymous %.2f MiB, RSS / node-exporter %.3f\n", ea/1024, er/n
  printf "above the floor (libcurl initialised): system only %.2f MiB RSS, every source %.2f MiB\n", (r-f)/1024, (er-f)/1024
}'
for name in "floor (curl)" system "every source"; do
  echo
  echo "where the RSS of \"$name\" lies (KiB resident, of which private dirty):"
  awk '{ what = $3; for (i = 4; i <= NF; i++) what = what " " $i; printf "  %6d %6d  %s\n", $1, $2, what }' \
    "$work/$name.smaps"
done
