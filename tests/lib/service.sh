# Sourced by the scripts of the test run's own services (tests/*/): their process is known by a
# pid file, and stopping it is bounded.

# service_pid <pidfile>: prints the pid when that process still runs.
service_pid() {
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 1
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

# service_stop <pidfile> <name>: SIGTERM, then SIGKILL after 30 s. Nothing running is fine.
service_stop() {
  local pid
  pid=$(service_pid "$1") || return 0
  kill -TERM "$pid"
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "$2 ($pid) did not stop in 30 s; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
}

# free_port: a loopback port no socket listens on (hex in /proc/net/tcp*). Another program may
# still take it before the service binds it: callers try again.
free_port() {
  local port used
  used=$(awk 'NR > 1 && $4 == "0A" { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 40000))
    grep -qix "$(printf '%04X' "$port")" <<<"$used" || { echo "$port"; return 0; }
  done
  return 1
}
