#!/usr/bin/env bash
# Memory of the running agent across a platform outage, with every file source on: a log file
# written at 200 lines/s, the engine status file, two broker statistics files, process entries,
# 200 ms cycles. The platform stand-in (ostrel-receiver) refuses every batch during the outage,
# so failed batches pile up in the retention store's buffer and files; once it is back, the
# store drains. Anonymous memory (RssAnon), threads and descriptors are sampled every second.
#
# Reported: anonymous memory before the outage (median of its last 30 s), its peak during the
# outage, and after the drain (median of 30 s once the store is empty), with the difference
# after - before, which should stay within 0.5 MiB.
#
# Usage: bench/outage_memory.sh [build-dir]   (a Release build with -DOSTREL_BENCH=ON, default
# build-bench; the programs are built when missing)
#   OSTREL_BENCH_BEFORE=120 OSTREL_BENCH_OUTAGE=240 (seconds)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/programs.sh
build=${1:-build-bench}
before_s=${OSTREL_BENCH_BEFORE:-120}
outage_s=${OSTREL_BENCH_OUTAGE:-240}
agent=$(ostrel_agent_bin "$build")
receiver=$(ostrel_receiver_bin "$build")
generator=$build/bench/bench_engine_status
if [[ ! -x $agent || ! -x $receiver || ! -x $generator ]]; then
  ostrel_release_build "$build" ostrel-agent ostrel-receiver bench_engine_status
fi

ostrel_scratch

field_kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR ? a[int((NR+1)/2)] : 0)}'; }
retention_files() { find "$work/store" -name '*-morva-data.json' | wc -l; }

mkdir -p "$work/store"
file_sources=$(ostrel_file_sources "$build" "$work")

"$receiver" --listen 127.0.0.1:0 --token bench-token --outage-file "$work/outage" \
  --output /dev/null >"$work/receiver.out" 2>"$work/receiver.err" &
pids+=($!)
address=$(ostrel_receiver_address "$work/receiver.out")

ostrel_log_writer "$work/logs/access.log" &
pids+=($!)

cat >"$work/agent.yml" <<YAML
output:
  token: bench-token
  data_endpoint: http://$address/v1/observability
  send_interval: 10s
  send_max_events: 1000
  retention:
    store_path: $work/store
    max_event: 1000
    send_timeout: 2s
    retry_timeout: 10s
collect:
  hostname: bench-host
  interval: 200ms
  system: true
  processes:
    metrics: true
    process:
      - name: shells
        cmd_name: bash
      - name: receiver
        cmd_name: ostrel-receiver
$file_sources
logger:
  level: info
  filename: $work/agent.log
YAML

"$agent" run -c "$work/agent.yml" --config-dir "$work/conf.d" >/dev/null 2>"$work/agent.err" &
agent_pid=$!
pids+=("$agent_pid")

# sample <phase> <seconds>: one line a second, "<phase> <RssAnon KiB> <threads> <fds> <files>".
sample() {
  local phase=$1 seconds=$2
  for _ in $(seq 1 "$seconds"); do
    sleep 1
    echo "$phase $(field_kib "$agent_pid" RssAnon) $(field_kib "$agent_pid" Threads) \
$(ls "/proc/$agent_pid/fd" | wc -l) $(retention_files)" >>"$work/samples"
  done
}

echo "== before the outage (${before_s}s)"
sample before "$before_s"
echo "== outage (${outage_s}s)"
touch "$work/outage"
sample outage "$outage_s"
echo "== platform back: draining"
rm "$work/outage"
drain_start=$(date +%s)
while [[ $(retention_files) -gt 0 ]]; do sample drain 1; done
drained_after=$(($(date +%s) - drain_start))
sample after 60

column() { awk -v p="$1" -v c="$2" '$1 == p {print $c}' "$work/samples"; }
before=$(column before 2 | tail -30 | median)
peak=$(column outage 2 | sort -n | tail -1)
files_peak=$(column outage 5 | sort -n | tail -1)
after=$(column after 2 | tail -30 | median)
echo
echo "| phase | RssAnon KiB | threads | descriptors |"
echo "|---|---|---|---|"
for p in before outage drain after; do
  echo "| $p | median $(column "$p" 2 | median), max $(column "$p" 2 | sort -n | tail -1) \
| $(column "$p" 3 | sort -n | tail -1) | $(column "$p" 4 | sort -n | tail -1) |"
done
echo
echo "anonymous memory: before the outage $before KiB, peak during it $peak KiB" \
  "($files_peak retention files), after the drain $after KiB (drained in ${drained_after}s)"
echo "after - before: $((after - before)) KiB"
