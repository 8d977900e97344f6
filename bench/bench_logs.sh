#!/usr/bin/env bash
# Log following end to end on one core (bench_logs: writer -> follower -> parse -> JSON log events
# in a real event manager), set against grep -cE of the same expression over the same file,
# measured in the same run on the same core.
#
# Usage: bench/bench_logs.sh [build-dir]    (a build with -DOSTREL_BENCH=ON, default build-bench)
# Prints, per case: lines/s of the agent, lines/s of grep, and their ratio.
set -euo pipefail

build=${1:-build-bench}
bin=$build/bench/bench_logs
[ -x "$bin" ] || { echo "no $bin: build with -DOSTREL_BENCH=ON first" >&2; exit 1; }
core=${BENCH_CORE:-0}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

OSTREL_BENCH_LOG_DIR=$work taskset -c "$core" "$bin" --benchmark_format=csv \
  >"$work/result.csv" 2>"$work/stderr" || { cat "$work/stderr" >&2; exit 1; }

# items_per_second of a case from Google Benchmark's CSV (header names the columns).
rate() {
  awk -F, -v name="\"$1/" '
    NR == 1 { for (i = 1; i <= NF; i++) if ($i == "items_per_second") col = i; next }
    index($1, name) == 1 && $1 !~ /_(mean|median|stddev|cv)"$/ { printf "%.0f\n", $col; exit }
  ' "$work/result.csv"
}

# grep -cE over the file, on the same core: lines per second (best of three, or of one when a
# run takes more than five seconds).
grep_rate() {
  local expr=$1 file=$2 lines best=0 count=0
  lines=$(wc -l <"$file")
  for _ in 1 2 3; do
    local start end r
    start=$(date +%s%N)
    count=$(taskset -c "$core" grep -cE -- "$expr" "$file" || true)
    end=$(date +%s%N)
    r=$(( lines * 1000000000 / (end - start) ))
    [ "$r" -gt "$best" ] && best=$r
    [ $(( end - start )) -gt 5000000000 ] && break
  done
  echo "$best $count"
}

# The RE2 expression in POSIX extended form for GNU grep: named and non-capturing groups become
# plain groups, \' (an anchor for GNU grep) a plain quote, \d (unknown to it) [0-9]. The count
# of matched lines shows the translation held (every generated line matches).
apache_ere=$(sed -E "s/\(\?P<[A-Za-z0-9_]+>/(/g; s/\(\?:/(/g; s/\\\\'/'/g; s/\\\\d/[0-9]/g" \
  "$work/apache.regex")

report() {
  local name=$1 ours=$2 grep_out=$3 goal=$4
  local theirs=${grep_out% *} matched=${grep_out#* }
  printf '%-8s agent %9d lines/s (goal %d)   grep -cE %9d lines/s (%s lines matched)   ratio %s\n' \
    "$name" "$ours" "$goal" "$theirs" "$matched" \
    "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
}

report plain "$(rate BM_FollowPlain)" "$(grep_rate '.*' "$work/plain.log")" 500000
report apache "$(rate BM_FollowApache)" "$(grep_rate "$apache_ere" "$work/apache.log")" 100000
