#!/usr/bin/env bash
# Installs what the build needs, builds the agent and runs its main job: the agent collecting
# this host's metrics for about 30 seconds and sending them to ostrel-receiver, a local stand-in
# for the platform on the loopback interface. Both are stopped with SIGTERM at the end, and what
# the receiver got is shown. The job fails when the agent fails or nothing arrived.
#
# OSTREL_RUN_SECONDS: how long the agent runs (30).
# OSTREL_BUILD_DIR: an existing build tree to take the programs from (the test command passes
# its own); without it, the packages are installed and the tree `build` is configured and built.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/programs.sh
if [[ -n ${OSTREL_BUILD_DIR:-} ]]; then
  build=$OSTREL_BUILD_DIR
  cmake --build "$build" --target ostrel-agent ostrel-receiver >/dev/null
else
  build=build
  scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_TESTS=OFF >/dev/null
  cmake --build "$build"
fi
agent=$(ostrel_agent_bin "$build")
receiver=$(ostrel_receiver_bin "$build")
"$agent" version

run_seconds=${OSTREL_RUN_SECONDS:-30}
work=$(mktemp -d)
receiver_pid=
agent_pid=
cleanup() {
  if [[ -n $agent_pid ]]; then kill -TERM "$agent_pid" 2>/dev/null || true; wait "$agent_pid" || true; fi
  if [[ -n $receiver_pid ]]; then kill -TERM "$receiver_pid" 2>/dev/null || true; wait "$receiver_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Port 0: the receiver picks a free port and names it on its first line.
"$receiver" --listen 127.0.0.1:0 --token quickstart-token --output "$work/received" \
  >"$work/receiver.out" 2>"$work/receiver.err" &
receiver_pid=$!
address=$(ostrel_receiver_address "$work/receiver.out" || true)
if [[ -z $address ]]; then
  echo "ostrel-receiver did not start:" >&2
  cat "$work/receiver.err" >&2
  exit 1
fi

# The agent refuses a host named localhost...; give such a machine a name for the demonstration.
hostname_line=
case "$(hostname)" in localhost*) hostname_line="  hostname: quickstart-host" ;; esac

mkdir -p "$work/store"
cat >"$work/ostrel-agent.yml" <<EOF
output:
  token: quickstart-token
  data_endpoint: http://$address/v1/observability
  send_interval: 10s
  send_max_events: 1000
  retention:
    store_path: $work/store
collect:
$hostname_line
  interval: 10s
  system: true
  tags:
    environment: quickstart
logger:
  level: info
  filename: $work/agent.log
EOF

echo
echo "== Running the agent for ${run_seconds}s against the receiver at $address"
"$agent" run -c "$work/ostrel-agent.yml" --config-dir "$work/conf.d" &
agent_pid=$!
sleep "$run_seconds"
kill -TERM "$agent_pid"
agent_status=0
wait "$agent_pid" || agent_status=$?
agent_pid=
kill -TERM "$receiver_pid"
wait "$receiver_pid" || true
receiver_pid=

echo
received=$(wc -l <"$work/received")
echo "== Received by the platform stand-in: $received events (type, content type, content)"
cat "$work/received"
echo
echo "== The agent's log"
cat "$work/agent.log"
echo
retained=$(find "$work/store" -name '*-morva-data.json' | wc -l)
echo "== Queued at stop and kept for the next start: $retained retention file(s)"
echo "== The agent stopped with status $agent_status"
if [[ $agent_status -eq 0 && $received -eq 0 ]]; then
  echo "== Nothing reached the platform stand-in" >&2
  exit 1
fi
exit "$agent_status"
