#!/usr/bin/env bash
# Throughput of the local gateway on loopback, against nginx in the same run.
#
# A gateway agent (`ostrel-agent run` with gateway.enable, sending in token mode to the local
# receiver) takes wrk's posts of 100-event batches on /morva, with keep-alive off ("Connection:
# close": the gateway closes every connection after its reply). Every request carries its own
# identifier in each of its events, so that what the receiver took behind the gateway can be
# checked: each request's 100 events exactly once, and at least every request wrk saw answered.
# In the same run, wrk sends the same requests (same script) to Debian's nginx answering a fixed
# 201 from a configuration written here, on a free loopback port, stopped afterwards.
#
# Reported: requests/s and events/s of the gateway, requests/s of nginx (medians of the runs),
# the ratio gateway / nginx, errors and non-2xx replies, the gateway agent's peak resident memory
# (VmHWM) and its thread count (idle, and the most seen under load).
#
# Usage: bench/gateway_load.sh [build-dir]   (a Release build, default build-bench; the programs
# are built when missing)
#   OSTREL_BENCH_RUNS=3 OSTREL_BENCH_SECONDS=10 OSTREL_BENCH_CONNECTIONS=32 OSTREL_BENCH_THREADS=1
#   OSTREL_BENCH_SEND_MAX_EVENTS=5000 (the gateway agent's output.send_max_events)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/programs.sh
build=${1:-build-bench}
runs=${OSTREL_BENCH_RUNS:-3}
seconds=${OSTREL_BENCH_SECONDS:-10}
connections=${OSTREL_BENCH_CONNECTIONS:-32}
wrk_threads=${OSTREL_BENCH_THREADS:-1}
send_max_events=${OSTREL_BENCH_SEND_MAX_EVENTS:-5000}

scripts/install-deps.sh wrk nginx
agent=$(ostrel_agent_bin "$build")
receiver=$(ostrel_receiver_bin "$build")
if [[ ! -x $agent || ! -x $receiver ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_BENCH=ON >/dev/null
  cmake --build "$build" -t ostrel-agent ostrel-receiver >/dev/null
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n ${OSTREL_BENCH_KEEP:-} ]]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

median() { sort -g | awk '{a[NR]=$1} END {print (NR ? a[int((NR+1)/2)] : 0)}'; }
field_kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
# A loopback port nothing answers on, below the range the system hands out to outgoing
# connections (which a listener could not bind).
free_port() {
  local p low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
  while :; do
    p=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}
wait_port() {  # port, what should listen there, its log
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$2 does not listen on port $1:" >&2
  cat "$3" >&2
  return 1
}

# --- the receiver, and the gateway agent sending to it ---
mkdir -p "$work/store" "$work/nginx/tmp"
"$receiver" --listen 127.0.0.1:0 --token bench-token --output "$work/events" \
  >"$work/receiver.out" 2>"$work/receiver.err" &
pids+=($!)
address=$(ostrel_receiver_address "$work/receiver.out")

gateway_port=$(free_port)
cat >"$work/agent.yml" <<YAML
output:
  token: bench-token
  data_endpoint: http://$address/v1/observability
  send_interval: 1s
  send_max_events: $send_max_events
  retention:
    store_path: $work/store
collect:
  hostname: bench-gateway
  interval: 1h
gateway:
  enable: true
  listen_port: $gateway_port
logger:
  level: error
  filename: $work/agent.log
YAML
"$agent" run -c "$work/agent.yml" --config-dir "$work/none" >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!
pids+=($agent_pid)
wait_port "$gateway_port" "the gateway agent" "$work/agent.log"
# The check above took a connection, which had a second serving thread made; it ends after 10 s
# without connections.
sleep 11
idle_threads=$(field_kib "$agent_pid" Threads)
idle_rss=$(field_kib "$agent_pid" VmRSS)

# --- nginx answering a fixed 201 ---
nginx_port=$(free_port)
user_line=
[[ $(id -u) -eq 0 ]] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<NGINX
$user_line
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  client_max_body_size 16m;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 201 '{"code":201,"message":"Event will be proccessed."}'; }
  }
}
NGINX
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" 2>"$work/nginx/stderr" &
pids+=($!)
wait_port "$nginx_port" nginx "$work/nginx/error.log"

# --- the load: a batch of 100 metric lines per request, each naming its request ---
cat >"$work/batch.lua" <<'LUA'
local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("tid", counter)
end
-- The run's number comes after "--" on wrk's command line: identifiers stay unique across runs.
local run = "0"
function init(args)
  run = args[1] or "0"
end
local n = 0
local pre, post = {}, {}
for k = 1, 100 do
  pre[k] = '{"type":"metric","version":"1.0.0","contentType":"warp10/plaintext","content":"1700000000000000// bench_relay_total{hostname=bench-client,os=linux,osfamily=debian,req='
  post[k] = ',i=' .. k .. '} ' .. (k * 1234.5) .. '"}'
end
local headers = {["Content-Type"] = "application/json", ["Connection"] = "close"}
request = function()
  n = n + 1
  local key = run .. "-" .. tid .. "-" .. n
  local parts = {}
  for k = 1, 100 do parts[k] = pre[k] .. key .. post[k] end
  return wrk.format("POST", "/morva", headers,
                    '{"version":"1.0.0","data":[' .. table.concat(parts, ",") .. ']}')
end
LUA

# wrk's summary: requests/s, requests completed, errors (socket errors and non-2xx replies).
load() {  # port label run
  local out="$work/wrk-$2-$3.txt"
  wrk -t "$wrk_threads" -c "$connections" -d "${seconds}s" --timeout 10s -s "$work/batch.lua" \
    "http://127.0.0.1:$1/morva" -- "$3" >"$out"
  local rps total errors non2xx
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  total=$(awk '/requests in/ {print $1}' "$out")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' "$out")
  echo "$rps ${total:-0} ${errors:-0} ${non2xx:-0}"
}

peak_threads=$idle_threads
sampler() {
  while kill -0 "$agent_pid" 2>/dev/null; do
    field_kib "$agent_pid" Threads
    sleep 0.2
  done
}
sampler >"$work/threads" &
sampler_pid=$!
pids+=($sampler_pid)

gateway_rps=() nginx_rps=() gateway_total=0 gateway_errors=0 nginx_errors=0
for run in $(seq 1 "$runs"); do
  read -r rps total errors non2xx < <(load "$nginx_port" nginx "$run")
  nginx_rps+=("$rps"); nginx_errors=$((nginx_errors + errors + non2xx))
  echo "run $run: nginx   $rps requests/s ($total requests, $errors socket errors, $non2xx non-2xx)"
  read -r rps total errors non2xx < <(load "$gateway_port" gateway "$run")
  gateway_rps+=("$rps"); gateway_total=$((gateway_total + total))
  gateway_errors=$((gateway_errors + errors + non2xx))
  echo "run $run: gateway $rps requests/s ($total requests, $errors socket errors, $non2xx non-2xx)"
done
kill "$sampler_pid" 2>/dev/null || true
peak_threads=$(sort -n "$work/threads" | tail -1)
peak_rss=$(field_kib "$agent_pid" VmHWM)

# --- what arrived behind the gateway ---
# The agent sends its queue every second; wait until the receiver stops growing, then stop the
# agent (anything it still held would go to a retention file, counted too).
last=-1
for _ in $(seq 1 60); do
  size=$(stat -c %s "$work/events")
  [[ $size -eq $last ]] && break
  last=$size
  sleep 2
done
# The serving threads end after 10 s without connections.
sleep 12
after_threads=$(field_kib "$agent_pid" Threads)
after_rss=$(field_kib "$agent_pid" VmRSS)
kill -TERM "$agent_pid"
wait "$agent_pid" || true
retained=$(cat "$work"/store/*-morva-data.json 2>/dev/null | grep -o 'bench_relay_total' | wc -l || true)
read -r requests complete duplicated incomplete < <(
  grep -o 'bench_relay_total{[^}]*req=[0-9]*-[0-9]*-[0-9]*' "$work/events" | sed 's/.*req=//' |
    sort | uniq -c |
    awk '{n++; if ($1 == 100) c++; else if ($1 > 100) d++; else i++}
         END {print n + 0, c + 0, d + 0, i + 0}')

g=$(printf '%s\n' "${gateway_rps[@]}" | median)
n=$(printf '%s\n' "${nginx_rps[@]}" | median)
echo
echo "== Gateway load: $runs runs of ${seconds}s, wrk -t$wrk_threads -c$connections, 'Connection: close', 100 events per request"
printf 'gateway: %.0f requests/s (median), %.0f events/s\n' "$g" "$(awk -v g="$g" 'BEGIN {print g * 100}')"
printf 'nginx:   %.0f requests/s (median)\n' "$n"
printf 'ratio gateway / nginx: %.2f\n' "$(awk -v g="$g" -v n="$n" 'BEGIN {print g / n}')"
echo "errors (socket errors + non-2xx): gateway $gateway_errors, nginx $nginx_errors"
echo "behind the gateway: $requests requests seen, $complete with their 100 events exactly once," \
  "$duplicated with more, $incomplete with fewer; wrk counted $gateway_total answered;" \
  "$retained events left in retention files"
echo "gateway agent: RSS before the load $((idle_rss / 1024)) MiB, peak RSS $((peak_rss / 1024)) MiB" \
  "($peak_rss KiB), RSS 12 s after the load" \
  "$((after_rss / 1024)) MiB; threads idle before the load $idle_threads, most under load" \
  "$peak_threads, 12 s after $after_threads"
ok=1
[[ $gateway_errors -eq 0 ]] || ok=0
[[ $duplicated -eq 0 && $incomplete -eq 0 && $retained -eq 0 ]] || ok=0
# Requests still in flight when wrk stops are served, but not counted by wrk.
[[ $complete -ge $gateway_total && $complete -le $((gateway_total + runs * connections)) ]] || ok=0
if [[ $ok -ne 1 ]]; then
  echo "FAILED: errors, or events lost or duplicated behind the gateway" >&2
  exit 1
fi
