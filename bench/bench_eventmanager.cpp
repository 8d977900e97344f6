// links: ostrel_eventmanager ostrel_retention ostrel_sender ostrel_eventmonitoring ostrel_configurator ostrel_logger ostrel_utils ostrel_platform
//
// The cost of queuing one metric, and the memory a queued event holds.
//
// (a) AddMetric of a double with six tags into the queue on one thread, against snprintf of the
//     same line into a reused buffer (the least any formatter has to do). Goals: at least
//     1,000,000 events/s and at least half the baseline's rate.
// (b) The heap a queue of 1,000,000 events of about 120 bytes each holds, per event (mallinfo2
//     before and after). Goal: at most 1.3 x the content bytes + 100 bytes per event.
//
// Both figures are printed after the Google Benchmark table, with the ratio and the goals.
#include <malloc.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "eventmanager/eventmanager.h"
#include "quiet_manager.h"

namespace {

using ostrel::eventmanager::EventManager;
namespace em = ostrel::eventmonitoring;
using ostrel::bench::QuietManager;

constexpr int64_t kTimestamp = 1'700'000'000'000'000;
constexpr const char* kName = "system_cpu_usage_percent";

const ostrel::utils::Tags kTags = {
    {"hostname", "web1.example.com"},
    {"os", "linux"},
    {"osfamily", "debian"},
    {"_morva", "tavo"},
    {"cpuname", "cpu0"},
    {"mode", "user"},
};

// Drained well below the threshold, outside the timed region.
constexpr int kDrainEvery = 20000;

void BM_AddMetric(benchmark::State& state) {
  auto manager = QuietManager();
  double value = 12.345;
  int pending = 0;
  for (auto _ : state) {
    auto added = manager->AddMetric(kName, value, kTags);
    benchmark::DoNotOptimize(added);
    value += 0.001;
    if (++pending == kDrainEvery) {
      state.PauseTiming();
      manager->GetEvents(true);
      pending = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddMetric);

// The same line with the tags already in order: what formatting alone costs.
void BM_SnprintfBaseline(benchmark::State& state) {
  char buffer[512];
  double value = 12.345;
  for (auto _ : state) {
    int n = std::snprintf(
        buffer, sizeof buffer, "%" PRId64 "// %s{%s=%s,%s=%s,%s=%s,%s=%s,%s=%s,%s=%s} %f",
        kTimestamp, kName, "_morva", "tavo", "cpuname", "cpu0", "hostname", "web1.example.com",
        "mode", "user", "os", "linux", "osfamily", "debian", value);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buffer);
    value += 0.001;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnprintfBaseline);

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

void ReportMemory() {
  constexpr int kEvents = 1'000'000;
  // About 120 bytes once rendered, like a network counter of a busy host.
  const ostrel::utils::Tags tags = {
      {"hostname", "web1.example.com"}, {"interface", "eth0"}, {"os", "linux"}, {"_morva", "tavo"}};
  auto manager = QuietManager();
  // Warm the line buffer and the queue's first block so they are not counted as per-event.
  (void)manager->AddMetric("warm", 1.0, tags);
  manager->GetEvents(true);

  malloc_trim(0);
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < kEvents; ++i) {
    // Never started, so the threshold crossings send nothing and the queue keeps everything.
    (void)manager->AddMetricWithTS("system_net_bytes_received_total", uint64_t{1'000'000'000} + i,
                                   kTimestamp, tags);
  }
  const size_t after = mallinfo2().uordblks;

  const auto events = manager->GetEvents(true);
  size_t content = 0;
  for (const auto& e : events) content += e.Content.size();
  const double perEvent = double(after - before) / kEvents;
  const double contentPerEvent = double(content) / kEvents;
  const double goal = 1.3 * contentPerEvent + 100;
  std::printf(
      "memory: %zu events queued, %.1f content bytes/event, %.1f heap bytes/event "
      "(sizeof(EventMonitoring) = %zu); goal <= %.1f: %s\n",
      events.size(), contentPerEvent, perEvent, sizeof(em::EventMonitoring), goal,
      perEvent <= goal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto add = reporter.rates.find("BM_AddMetric");
  auto base = reporter.rates.find("BM_SnprintfBaseline");
  if (add != reporter.rates.end() && base != reporter.rates.end()) {
    const double ratio = add->second / base->second;
    std::printf(
        "AddMetric: %.0f events/s (goal >= 1000000: %s); snprintf baseline: %.0f lines/s; "
        "ratio %.2f (goal >= 0.50: %s)\n",
        add->second, add->second >= 1e6 ? "met" : "MISSED", base->second, ratio,
        ratio >= 0.5 ? "met" : "MISSED");
  }
  ReportMemory();
  return 0;
}
