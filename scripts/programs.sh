# Where a build tree keeps the project's programs: the one place that knows, sourced by every
# script that runs them (the main job, the benchmarks).
ostrel_agent_bin() { printf '%s/ostrel-agent\n' "$1"; }
ostrel_receiver_bin() { printf '%s/tools/ostrel-receiver\n' "$1"; }
