#!/usr/bin/env bash
# A Jolokia agent of the tests' own (JolokiaAgent.java beside this script, compiled here with
# javac against Debian's jolokia-core): one JVM serving Jolokia on a free loopback port, as the
# current user. The test run starts it once and stops it at the end.
#
#   agent.sh start <dir>   compile and start; an agent an earlier run left in <dir> is stopped
#                          first
#   agent.sh stop <dir>    stop it and remove <dir>
#   agent.sh down <dir>    stop it, keeping its port for "up"
#   agent.sh up <dir>      start it again on the same port after "down"
#
# What the tests read in <dir>: "port", and "user" and "password", the credentials of the
# path behind basic authentication (JolokiaAgent.java lists the paths).
set -euo pipefail

action=${1:?start, stop, down or up}
dir=${2:?directory}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

classpath=/usr/share/java/jolokia-core.jar:/usr/share/java/json-simple.jar
# A small heap and the serial collector: the JVM shares the machine with the build. The
# collector also fixes the garbage collectors' and memory pools' names the tests read.
java_options=(-Xmx64m -Xss512k -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -Djava.awt.headless=true)

# shellcheck source=../lib/service.sh
source "$here/../lib/service.sh"
stop() { service_stop "$dir/agent.pid" "the Jolokia agent"; }

compile() {
  local classes=$dir/classes
  [[ -f $classes/JolokiaAgent.class && $classes/JolokiaAgent.class -nt $here/JolokiaAgent.java ]] && return 0
  mkdir -p "$classes"
  javac -nowarn -d "$classes" -cp "$classpath" "$here/JolokiaAgent.java" >"$dir/javac.log" 2>&1 || {
    cat "$dir/javac.log" >&2
    return 1
  }
}

# Starts the JVM on `port` (0: any free one) and waits until it has written the port it serves.
start() {
  local port=$1 pid
  rm -f "$dir/port"
  java "${java_options[@]}" -cp "$dir/classes:$classpath" JolokiaAgent "$port" "$dir/port" \
    "$(cat "$dir/user")" "$(cat "$dir/password")" </dev/null >>"$dir/agent.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/agent.pid"
  for _ in $(seq 1 600); do
    [[ -s $dir/port ]] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  return 1
}

case $action in
  start)
    stop
    compile
    echo ostrel-jmx >"$dir/user"
    echo 'j0l:ok1a@s3cret' >"$dir/password"
    start 0 || {
      echo "the Jolokia agent did not start:" >&2
      tail -20 "$dir/agent.log" >&2
      exit 1
    }
    cp "$dir/port" "$dir/port.kept"
    echo "Jolokia agent listening on 127.0.0.1:$(cat "$dir/port")"
    ;;
  stop)
    stop
    rm -rf "$dir"
    ;;
  down)
    stop
    ;;
  up)
    stop
    start "$(cat "$dir/port.kept")" || {
      echo "the Jolokia agent did not start again:" >&2
      tail -20 "$dir/agent.log" >&2
      exit 1
    }
    ;;
  *)
    echo "unknown action $action" >&2
    exit 2
    ;;
esac
