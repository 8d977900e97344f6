// links: ostrel_collectdata_system ostrel_logger ostrel_configurator ostrel_utils ostrel_platform
//
// The CPU cost of the system source on the live host: one whole System::Collect (every file it
// reads, the kernel's time to produce them included), each of its parts on its own, and the
// collect operation with a sink that drops the metrics (reading plus turning the reading into
// tagged metrics, without the event manager's formatting).
//
// The reference for this figure is prometheus-node-exporter scraping the same host with its cpu,
// meminfo, loadavg, netdev, filesystem and diskstats collectors; the end-to-end script measures
// that, because it is a separate process. Compare the "CPU" column of BM_Collect with it.
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true.
#include <benchmark/benchmark.h>

#include "collectdata/system/system.h"
#include "counting_sink.h"

namespace {

using ostrel::Context;
using ostrel::collectdata::system::NewSystem;
using ostrel::collectdata::system::System;

// A configured name, so that a host whose own name is a loopback one still measures the
// ordinary path rather than the failure path.
System LiveSystem() {
  return NewSystem(nullptr, "bench-host");
}

void BM_Collect(benchmark::State& state) {
  const System s = LiveSystem();
  for (auto _ : state) benchmark::DoNotOptimize(s.Collect(Context{}));
}
BENCHMARK(BM_Collect);

void BM_CollectSystemToNullSink(benchmark::State& state) {
  const System s = LiveSystem();
  const ostrel::utils::Tags base = {
      {"hostname", "bench-host"}, {"os", "linux"}, {"osfamily", "debian"}};
  ostrel::bench::CountingSink sink;
  for (auto _ : state) ostrel::collectdata::system::collectSystem(Context{}, s, base, sink);
  state.counters["metrics/op"] =
      benchmark::Counter(static_cast<double>(sink.metrics), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CollectSystemToNullSink);

void BM_GetHostInfo(benchmark::State& state) {
  const System s = LiveSystem();
  for (auto _ : state) benchmark::DoNotOptimize(s.GetHostInfo());
}
BENCHMARK(BM_GetHostInfo);

void BM_GetLoad(benchmark::State& state) {
  const System s = LiveSystem();
  for (auto _ : state) benchmark::DoNotOptimize(s.GetLoad());
}
BENCHMARK(BM_GetLoad);

void BM_GetCPU(benchmark::State& state) {
  const System s = LiveSystem();
  for (auto _ : state) benchmark::DoNotOptimize(s.GetCPU());
}
BENCHMARK(BM_GetCPU);

void BM_GetMemory(benchmark::State& state) {
  const System s = LiveSystem();
  for (auto _ : state) benchmark::DoNotOptimize(s.GetMemory());
}
BENCHMARK(BM_GetMemory);

void BM_GetNetworks(benchmark::State& state) {
  const System s = LiveSystem();
  for (auto _ : state) benchmark::DoNotOptimize(s.GetNetworks());
}
BENCHMARK(BM_GetNetworks);

void BM_GetDisks(benchmark::State& state) {
  const System s = LiveSystem();
  for (auto _ : state) benchmark::DoNotOptimize(s.GetDisks());
}
BENCHMARK(BM_GetDisks);

}  // namespace

BENCHMARK_MAIN();
