#!/usr/bin/env bash
# A MariaDB server of the tests' own: a data directory made by mariadb-install-db, mariadbd on a
# private socket and a free loopback port, as the current user, with a TLS certificate from a
# certificate authority of its own. The test run starts it once and stops it at the end.
#
#   server.sh start <dir>     install (when <dir> holds none yet) and start; a server an earlier
#                             run left in <dir> is stopped first
#   server.sh stop <dir>      stop it and remove <dir>
#   server.sh restart <dir>   stop it and start it again on the same data, socket and port
#   server.sh down <dir>      stop it, keeping its data, socket and port for "up"
#   server.sh up <dir>        start it again after "down"
#
# What the tests read in <dir>: "port", "socket", "ca.pem" (the authority that signed the
# server's certificate, made out to 127.0.0.1 and localhost). The administrator is root,
# without a password, over the socket.
set -euo pipefail

action=${1:?start, stop or restart}
dir=${2:?directory}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# Small buffers and log files: the tests' schemas are tiny, and CI shares the machine.
server_options=(
  --no-defaults --datadir="$dir/data" --socket="$dir/socket" --bind-address=127.0.0.1
  --pid-file="$dir/mariadbd.pid" --log-error="$dir/error.log"
  --innodb-buffer-pool-size=16M --innodb-log-file-size=4M --performance-schema=OFF
  --skip-name-resolve --max-connections=100 --table-open-cache=417
  --ssl-cert="$dir/server.pem" --ssl-key="$dir/server.key"
)
# mariadbd refuses to run as root unless told to.
[[ $(id -u) -eq 0 ]] && server_options+=(--user=root)

# shellcheck source=../lib/service.sh
source "$(dirname "$0")/../lib/service.sh"
stop() { service_stop "$dir/mariadbd.pid" mariadbd; }

certificates() {
  [[ -f $dir/server.pem ]] && return 0
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 30 \
    -subj "/CN=ostrel test authority" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.csr" \
    -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -out "$dir/server.pem" -days 30 -extfile "$dir/server.ext" 2>/dev/null
}

start() {
  local port=$1 pid
  rm -f "$dir/socket"
  mariadbd "${server_options[@]}" --port="$port" </dev/null >>"$dir/error.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do
    if [[ -S $dir/socket ]] && mariadb --no-defaults --socket="$dir/socket" -u root -e 'SELECT 1' >/dev/null 2>&1; then
      echo "$port" >"$dir/port"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  return 1
}

case $action in
  start)
    stop
    if [[ ! -d $dir/data/mysql ]]; then
      rm -rf "$dir/data"
      certificates
      user_option=()
      [[ $(id -u) -eq 0 ]] && user_option=(--user=root)
      mariadb-install-db --no-defaults --datadir="$dir/data" "${user_option[@]}" \
        --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
        --innodb-log-file-size=4M --innodb-buffer-pool-size=16M >"$dir/install.log" 2>&1 || {
        cat "$dir/install.log" >&2
        exit 1
      }
    fi
    # Another program may take the port between the look and the bind: try a few.
    for _ in 1 2 3 4 5; do
      port=$(free_port)
      start "$port" && { echo "MariaDB listening on 127.0.0.1:$port and $dir/socket"; exit 0; }
    done
    echo "mariadbd did not start:" >&2
    tail -20 "$dir/error.log" >&2
    exit 1
    ;;
  stop)
    stop
    rm -rf "$dir"
    ;;
  down)
    stop
    ;;
  restart | up)
    port=$(cat "$dir/port")
    stop
    start "$port" || {
      echo "mariadbd did not start again:" >&2
      tail -20 "$dir/error.log" >&2
      exit 1
    }
    ;;
  *)
    echo "unknown action $action" >&2
    exit 2
    ;;
esac
