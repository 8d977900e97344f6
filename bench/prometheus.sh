#!/usr/bin/env bash
# The Prometheus source against references measured in the same run:
#   - reading a text exposition of at least 2 MB (a prometheus-node-exporter scrape, its series
#     repeated with a distinct label) against `promtool check metrics` over the same file, one
#     run each (promtool's own start included, as an operator would run it);
#   - reading the same series as delimited protocol buffers against reading them as text
#     (Google Benchmark, median of 5);
#   - the CPU time of one whole collection of the local node-exporter (HTTP exchange, reading,
#     records, metric lines queued) against the exporter's CPU time to serve that scrape.
# CPU time of the exporter comes from /proc/<pid>/task/*/schedstat (nanoseconds on the CPU).
#
# Usage: bench/prometheus.sh [build-dir]   (default build-bench, a Release build)
#   OSTREL_BENCH_BYTES=2000000 OSTREL_BENCH_CYCLES=50
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/programs.sh
build=${1:-build-bench}
bytes=${OSTREL_BENCH_BYTES:-2000000}
cycles=${OSTREL_BENCH_CYCLES:-50}

scripts/install-deps.sh  # node-exporter, promtool (prometheus) and curl among them
bench="$build/bench/bench_prometheus"
[[ -x $bench ]] || ostrel_release_build "$build" bench_prometheus

ostrel_scratch

now_ns() { date +%s%N; }

port=$(ostrel_free_port)
url="http://127.0.0.1:$port/metrics"
prometheus-node-exporter --web.listen-address="127.0.0.1:$port" >"$work/exporter.log" 2>&1 &
exporter=$!
pids+=("$exporter")
for _ in $(seq 1 100); do curl -sf -o /dev/null "$url" && break; sleep 0.1; done

accept='application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3'
curl -sf -H 'Accept: text/plain;version=0.0.4' -o "$work/node.prom" "$url"
curl -sf -H "Accept: $accept" -o "$work/node.pb" "$url"
"$bench" generate "$work/node.prom" "$work/node.pb" "$work/big.prom" "$work/big.pb" "$bytes" \
  >"$work/generate.out"
echo "== Exposition: $(cat "$work/generate.out") (from one node-exporter scrape of $(wc -c <"$work/node.prom") bytes)"

# --- text reading against promtool, one run each --------------------------------------------
start=$(now_ns)
set +e
promtool check metrics <"$work/big.prom" >/dev/null 2>"$work/promtool.err"
status=$?
set -e
promtool_ns=$(($(now_ns) - start))
[[ $status -eq 0 || $status -eq 3 ]] || { cat "$work/promtool.err"; exit 1; }
ours=$("$bench" parse "$work/big.prom")
ours_s=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$ours")
start=$(now_ns)
"$bench" parse "$work/big.prom" >/dev/null
ours_process_ns=$(($(now_ns) - start))
awk -v p="$promtool_ns" -v o="$ours_s" -v w="$ours_process_ns" -v line="$ours" 'BEGIN {
  printf "== Text: promtool check metrics %.1f ms; our reading %.1f ms (%s), %.1f ms as a whole process\n", p / 1e6, o * 1e3, line, w / 1e6
  printf "   promtool / ours: %.1fx (reading), %.1fx (whole processes)\n", p / 1e9 / o, p / w
}'

# --- protocol buffers against text ----------------------------------------------------------
OSTREL_BENCH_TEXT="$work/big.prom" OSTREL_BENCH_PROTOBUF="$work/big.pb" "$bench" \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null >"$work/bench.csv"
median() { awk -F, -v n="\"$1_median\"" '$1 == n {print $3}' "$work/bench.csv"; }
echo "== Reading the same series (median of 5, ms of CPU per body):"
for name in BM_ReferenceMemcpy BM_ReadText BM_ReadProtobuf BM_RecordsText BM_RecordsProtobuf; do
  printf '   %-20s %10.3f\n' "$name" "$(median "$name")"
done
awk -v t="$(median BM_ReadText)" -v p="$(median BM_ReadProtobuf)" \
  -v rt="$(median BM_RecordsText)" -v rp="$(median BM_RecordsProtobuf)" 'BEGIN {
  printf "   text / protobuf: %.2fx (reading), %.2fx (records)\n", t / p, rt / rp
}'

# --- one collection against the exporter's scrape -------------------------------------------
before=$(ostrel_cpu_ns "$exporter")
cycle=$("$bench" cycle "$url" "$cycles")
after=$(ostrel_cpu_ns "$exporter")
cycle_ns=$(sed -n 's/.*cycle_cpu_ns=\([0-9]*\).*/\1/p' <<<"$cycle")
# The exporter served the warm-up scrape too.
exporter_ns=$(((after - before) / (cycles + 1)))
awk -v c="$cycle_ns" -v e="$exporter_ns" -v line="$cycle" 'BEGIN {
  printf "== Collection of the local node-exporter (%s):\n", line
  printf "   agent CPU per cycle %.2f ms, exporter CPU per scrape %.2f ms, agent / exporter %.2f\n", c / 1e6, e / 1e6, c / e
}'
