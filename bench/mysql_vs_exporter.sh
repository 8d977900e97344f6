#!/usr/bin/env bash
# The MySQL source beside prometheus-mysqld-exporter measuring the same MariaDB server (started
# here with tests/mariadb/server.sh, stopped at the end):
#   - CPU time of one collection cycle on the agent's collector thread with one database entry
#     (server-wide figures, 2 partitioned tables, 5 tables sized one by one), less the same
#     agent's cycle without the entry; and of the exporter answering one scrape with its default
#     collectors (all its threads); both once a second;
#   - what the agent's cycles cost the server in steady state: new connections (its
#     "Connections" counter), statements prepared ("Com_stmt_prepare"), statements run
#     ("Questions"; each cycle also sends one ping), over the cycles after the first;
#   - resident memory of the agent after the cycles, with the entry and without it.
# CPU time comes from /proc/<pid>/task/*/schedstat (nanoseconds on the CPU).
#
# Usage: bench/mysql_vs_exporter.sh [build-dir]   (default build-bench, a Release build)
#   OSTREL_BENCH_CYCLES=20
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/programs.sh
build=${1:-build-bench}
cycles=${OSTREL_BENCH_CYCLES:-20}

scripts/install-deps.sh prometheus-mysqld-exporter  # the MariaDB server among the rest
agent=$(ostrel_agent_bin "$build")
receiver=$(ostrel_receiver_bin "$build")
if [[ ! -x $agent || ! -x $receiver ]]; then
  ostrel_release_build "$build" ostrel-agent ostrel-receiver
fi

ostrel_scratch
cleanup() {
  ostrel_scratch_cleanup_programs
  tests/mariadb/server.sh stop "$work/mariadb" >/dev/null 2>&1 || true
  ostrel_scratch_cleanup
}
ostrel_scratch_cleanup_programs() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap cleanup EXIT

tests/mariadb/server.sh start "$work/mariadb" >/dev/null
port=$(cat "$work/mariadb/port")
sql() { mariadb --no-defaults --socket="$work/mariadb/socket" -u root -N -B -e "$1"; }
# "Connections Com_stmt_prepare Questions", read over one connection of its own.
counters() {
  sql "SHOW GLOBAL STATUS WHERE Variable_name IN ('Connections', 'Com_stmt_prepare', 'Questions')" |
    sort | awk '{ v[$1] = $2 } END { print v["Connections"], v["Com_stmt_prepare"], v["Questions"] }'
}
# What two reads of the counters move by themselves.
read -r c0 p0 q0 <<<"$(counters)"
read -r c1 p1 q1 <<<"$(counters)"
self_connections=$((c1 - c0)) self_prepares=$((p1 - p0)) self_questions=$((q1 - q0))

sql "CREATE DATABASE bench;
  CREATE TABLE bench.t1 (id INT PRIMARY KEY, v VARCHAR(200)) ENGINE=InnoDB;
  CREATE TABLE bench.t2 LIKE bench.t1; CREATE TABLE bench.t3 LIKE bench.t1;
  CREATE TABLE bench.t4 (id INT PRIMARY KEY, v CHAR(100)) ENGINE=MyISAM;
  CREATE TABLE bench.t5 LIKE bench.t4;
  INSERT INTO bench.t1 WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 1000) SELECT n, REPEAT('x', 150) FROM s;
  INSERT INTO bench.t4 SELECT id, 'y' FROM bench.t1;
  CREATE TABLE bench.events (ts INT NOT NULL) PARTITION BY RANGE (ts) (
    PARTITION d1 VALUES LESS THAN (1700000000), PARTITION d2 VALUES LESS THAN (1700086400),
    PARTITION d3 VALUES LESS THAN (1700172800), PARTITION pmax VALUES LESS THAN MAXVALUE);
  CREATE TABLE bench.logs (ts INT NOT NULL) PARTITION BY RANGE (ts) (
    PARTITION d1 VALUES LESS THAN (1700000000), PARTITION d2 VALUES LESS THAN (1700086400));
  CREATE USER 'agent'@'%' IDENTIFIED BY 'agent-pw';
  GRANT SELECT ON bench.* TO 'agent'@'%';
  CREATE USER 'exporter'@'%' IDENTIFIED BY 'exporter-pw';
  GRANT PROCESS, REPLICATION CLIENT, SELECT ON *.* TO 'exporter'@'%';"

"$receiver" --listen 127.0.0.1:0 --token bench-token \
  --output "$work/received" >"$work/receiver.out" 2>"$work/receiver.err" &
pids+=($!)
address=$(ostrel_receiver_address "$work/receiver.out")
receiver_pid=${pids[0]}

# One agent run of $cycles cycles at a 1 s interval, host metrics off; $1 a name, $2 extra
# lines of the collect block. Sets agent_rss (KiB), agent_cycle_ns, and the server's counters
# moved over the cycles after the first: connections, prepares, questions.
run_agent() {
  local dir="$work/$1"
  ostrel_bench_config "$dir" "$address" false "$2"
  "$agent" run -c "$dir/agent.yml" --config-dir "$dir/conf.d" >"$dir/agent.out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  ostrel_wait_for_line "$dir/agent.log" 'Collecting data every'
  sleep 0.5
  local c0 p0 q0 c1 p1 q1 start_ns end_ns
  read -r c0 p0 q0 <<<"$(counters)"
  local n0 n1
  n0=$(grep -c 'Collecting data$' "$dir/agent.log" || true)
  start_ns=$(ostrel_cpu_ns "$pid" collector)
  sleep "$cycles"
  end_ns=$(ostrel_cpu_ns "$pid" collector)
  n1=$(grep -c 'Collecting data$' "$dir/agent.log" || true)
  read -r c1 p1 q1 <<<"$(counters)"
  # The cycles that ran in the window (a second's tick can fall on either side of it).
  ran=$((n1 - n0))
  connections=$((c1 - c0 - self_connections))
  prepares=$((p1 - p0 - self_prepares))
  questions=$((q1 - q0 - self_questions))
  agent_rss=$(ostrel_rss_kib "$pid")
  agent_cycle_ns=$(((end_ns - start_ns) / ran))
  kill -TERM "$pid"
  wait "$pid" || true
  pids=("$receiver_pid")
}

run_agent without ""
base_rss=$agent_rss
base_cycle_ns=$agent_cycle_ns
run_agent with "  databases:
    - type: mysql
      dsn: agent:agent-pw@tcp(127.0.0.1:$port)/bench
      metrics: true
      table_size: [t1, t2, t3, t4, t5]
      partitions:
        - tablename: events
          type_range: true
        - tablename: logs
          type_range: true"
db_rss=$agent_rss
db_cycle_ns=$((agent_cycle_ns - base_cycle_ns))
db_cycles=$ran
lines=$(grep -c 'database_' "$work/received" || true)

exporter_port=$(ostrel_free_port)
DATA_SOURCE_NAME="exporter:exporter-pw@(127.0.0.1:$port)/" prometheus-mysqld-exporter \
  --web.listen-address="127.0.0.1:$exporter_port" >"$work/exporter.log" 2>&1 &
exporter=$!
pids+=("$exporter")
exporter_scrape_ns=$(ostrel_exporter_scrape_ns "$exporter" "http://127.0.0.1:$exporter_port/metrics" "$cycles")
exporter_series=$(curl -sf "http://127.0.0.1:$exporter_port/metrics" | grep -c '^mysql_' || true)

awk -v dc="$db_cycle_ns" -v bc="$base_cycle_ns" -v ec="$exporter_scrape_ns" -v cy="$db_cycles" \
  -v co="$connections" -v pr="$prepares" -v qu="$questions" -v br="$base_rss" -v dr="$db_rss" \
  -v li="$lines" -v es="$exporter_series" 'BEGIN {
  printf "agent: %d database lines received; exporter: %d mysql_ series per scrape\n", li, es
  printf "CPU: one database entry per cycle %.0f us (agent cycle without it %.0f us), exporter per scrape %.0f us, ratio %.3f (goal <= 0.333)\n", dc/1000, bc/1000, ec/1000, dc/ec
  printf "server, over %d cycles after the first: %d new connections, %d statements prepared, %.1f statements per cycle (+1 ping: %.1f round trips)\n", cy, co, pr, qu/cy, qu/cy+1
  printf "RSS after the cycles: with the entry %.2f MiB, without %.2f MiB, difference %.2f MiB (goal <= 1)\n", dr/1024, br/1024, (dr-br)/1024
}'
