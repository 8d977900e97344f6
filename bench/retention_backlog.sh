#!/usr/bin/env bash
# A backlog of retention files delivered by a fresh agent: N files of 10 events each (10,000 by
# default) in the store, a receiver that takes everything, one file per round with 1 ms between
# rounds. Reported: the time until the start-up count is logged, the time until the store is
# empty, and the agent's peak resident memory (VmHWM) and anonymous memory at the end.
#
# Usage: bench/retention_backlog.sh [build-dir]   (default build-bench, a Release build)
#   OSTREL_BENCH_FILES=10000
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/programs.sh
build=${1:-build-bench}
files=${OSTREL_BENCH_FILES:-10000}
agent=$(ostrel_agent_bin "$build")
receiver=$(ostrel_receiver_bin "$build")
if [[ ! -x $agent || ! -x $receiver ]]; then
  ostrel_release_build "$build" ostrel-agent ostrel-receiver
fi

ostrel_scratch
now_ms() { echo $(($(date +%s%N) / 1000000)); }

mkdir -p "$work/store"
for ((i = 0; i < files; i++)); do
  data=
  for ((j = 0; j < 10; j++)); do
    data+="${data:+,}{\"type\":\"metric\",\"version\":\"1.0.0\",\"contentType\":\"warp10/plaintext\",\"content\":\"1700000000000000// backlog{file=$i} $j\"}"
  done
  echo "{\"version\":\"1.0.0\",\"data\":[$data]}" >"$work/store/$((1000000000 + i))-morva-data.json"
done

"$receiver" --listen 127.0.0.1:0 --token bench-token --output "$work/received" \
  >"$work/receiver.out" 2>"$work/receiver.err" &
pids+=($!)
address=$(ostrel_receiver_address "$work/receiver.out")
cat >"$work/agent.yml" <<YAML
output:
  token: bench-token
  data_endpoint: http://$address/v1/observability
  send_interval: 1h
  send_max_events: 1000
  retention:
    store_path: $work/store
    send_timeout: 1ms
    retry_timeout: 1s
    file_number_limit: 0
collect:
  hostname: bench-host
  interval: 1h
logger:
  level: info
  filename: $work/agent.log
YAML

start=$(now_ms)
"$agent" run -c "$work/agent.yml" --config-dir "$work/conf.d" >/dev/null &
agent_pid=$!
pids+=("$agent_pid")
until grep -q "Number of events in retention" "$work/agent.log" 2>/dev/null; do sleep 0.05; done
counted=$(($(now_ms) - start))
until [[ -z $(find "$work/store" -name '*-morva-data.json' -print -quit) ]]; do sleep 0.2; done
drained=$(($(now_ms) - start))
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$agent_pid/status")
anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$agent_pid/status")
sleep 1
delivered=$(grep -c '// backlog{' "$work/received" || true)
echo "$files files of 10 events: $(grep -o 'Number of events in retention: [0-9]*' "$work/agent.log")"
echo "counted at ${counted} ms, drained at ${drained} ms ($((drained * 1000 / files)) us a file)"
echo "delivered $delivered events; peak RSS $hwm KiB, anonymous memory at the end $anon KiB"
