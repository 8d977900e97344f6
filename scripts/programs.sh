# Where a build tree keeps the project's programs: the one place that knows, sourced by every
# script that runs them (the main job, the benchmarks).
ostrel_agent_bin() { printf '%s/ostrel-agent\n' "$1"; }
ostrel_receiver_bin() { printf '%s/tools/ostrel-receiver\n' "$1"; }

# ostrel_receiver_address <file>: the HOST:PORT a receiver started with --listen 127.0.0.1:0
# names on the first line of its standard output (in <file>), once it has; fails after 10 s.
ostrel_receiver_address() {
  local address=
  for _ in $(seq 1 100); do
    address=$(sed -n '1s/^listening on //p' "$1" 2>/dev/null)
    [[ -n $address ]] && { echo "$address"; return 0; }
    sleep 0.1
  done
  return 1
}
