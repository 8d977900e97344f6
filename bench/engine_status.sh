#!/usr/bin/env bash
# The engine status reader end to end (bench_engine_status parse: open, read, fold, one process
# per run), against `wc -l` over the same file, in the same run:
#   1. throughput over a generated file of 20,000 hosts and 200,000 services, with contacts,
#      comments and downtimes: best of five runs of each, and their ratio (the reader's bytes/s
#      over wc's); the reader must also find exactly the blocks the generator wrote, with no
#      warning;
#   2. peak resident set size (from /usr/bin/time -v) while parsing a file of about 20 MB and
#      one of about 500 MB: memory must not grow with the file.
# The generated files (about 850 MB in all at the peak) are removed at the end.
#
# Usage: bench/engine_status.sh [build-dir]    (a build with -DOSTREL_BENCH=ON, default build-bench)
# OSTREL_BENCH_DIR chooses where the files go (default: a new directory under $TMPDIR or /tmp).
set -euo pipefail

build=${1:-build-bench}
bin=$build/bench/bench_engine_status
[ -x "$bin" ] || { echo "no $bin: build with -DOSTREL_BENCH=ON first" >&2; exit 1; }

work=$(mktemp -d "${OSTREL_BENCH_DIR:-${TMPDIR:-/tmp}}/engine_status.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== space where the files go"
df -h "$work"
avail_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$avail_kib" -lt $((2 * 1024 * 1024)) ]; then
  echo "less than 2 GiB free in $work: not running" >&2
  exit 1
fi

# field <name> <line>: the value of name=value in a line of the driver's output.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }

now_ns() { date +%s%N; }

echo
echo "== throughput: 20,000 hosts and 200,000 services"
big=$work/status-220k.dat
generated=$("$bin" generate "$big" 20000 200000)
echo "generated: $generated"
cat "$big" >/dev/null  # both readers start from the page cache

best_wc=0
best_parse=0
for _ in 1 2 3 4 5; do
  start=$(now_ns)
  lines=$(wc -l <"$big")
  took=$(($(now_ns) - start))
  if [ "$best_wc" -eq 0 ] || [ "$took" -lt "$best_wc" ]; then best_wc=$took; fi

  start=$(now_ns)
  result=$("$bin" parse "$big")
  took=$(($(now_ns) - start))
  if [ "$best_parse" -eq 0 ] || [ "$took" -lt "$best_parse" ]; then best_parse=$took; fi
done
echo "parsed: $result"
bytes=$(field bytes "$generated")
[ "$lines" -eq "$(field lines "$generated")" ] || { echo "wc -l counted $lines lines" >&2; exit 1; }
[ "$(field hosts "$result")" -eq "$(field hosts "$generated")" ] &&
  [ "$(field services "$result")" -eq "$(field services "$generated")" ] &&
  [ "$(field warnings "$result")" -eq 0 ] || { echo "wrong parse result" >&2; exit 1; }
awk -v b="$bytes" -v w="$best_wc" -v p="$best_parse" 'BEGIN {
  printf "wc -l:  %8.1f ms  %7.1f MB/s\n", w / 1e6, b / (w / 1e9) / 1e6
  printf "parse:  %8.1f ms  %7.1f MB/s\n", p / 1e6, b / (p / 1e9) / 1e6
  printf "ratio (parse throughput / wc -l throughput): %.3f\n", w / p
}'
rm -f "$big"

echo
echo "== peak resident set size: about 20 MB against about 500 MB"
small=$work/status-20mb.dat
large=$work/status-500mb.dat
echo "generated: $("$bin" generate "$small" 1350 13500)"
echo "generated: $("$bin" generate "$large" 33600 336000)"
ls -l "$small" "$large"
# rss <file> <name>: parses the file under /usr/bin/time -v; the driver's line goes to <name>.txt.
rss() {
  /usr/bin/time -v "$bin" parse "$1" 2>"$work/time.txt" >"$work/$2.txt"
  sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt"
}
rss_small=$(rss "$small" small)
rss_large=$(rss "$large" large)
echo "parsed: $(cat "$work/small.txt")"
echo "parsed: $(cat "$work/large.txt")"
echo "peak RSS, 20 MB file:  ${rss_small} KiB"
echo "peak RSS, 500 MB file: ${rss_large} KiB"
echo "difference: $((rss_large - rss_small)) KiB"
