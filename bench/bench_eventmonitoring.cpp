// links: ostrel_eventmonitoring ostrel_utils ostrel_platform
//
// Batch encoding and metric-line formatting, each beside a reference measured in the same run:
//   - encoding a batch of 10,000 metric events (~120-byte lines) against memcpy of as many bytes
//     as the body has;
//   - AppendMetricLine of a double with 6 tags against snprintf of the same line, both into a
//     reused buffer.
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true and compare the
// medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "eventmanager/eventmonitoring/eventmonitoring.h"

namespace {

using ostrel::eventmonitoring::AppendBatch;
using ostrel::eventmonitoring::AppendMetricLine;
using ostrel::eventmonitoring::DecodeBatch;
using ostrel::eventmonitoring::EventMonitoring;
using ostrel::utils::Tags;

constexpr int64_t kTimestamp = 1710787026000000;
constexpr size_t kBatchEvents = 10000;

// Lines like the system source's: a long metric name, the base tags plus an item tag, a value.
std::vector<EventMonitoring> RealisticEvents() {
  const char* names[] = {"system_cpu_seconds_total", "system_network_receive_bytes_total",
                         "system_disk_io_time_seconds_total", "system_filesystem_free_bytes"};
  const char* items[] = {"cpu3", "eth0", "nvme0n1", "/var/lib"};
  const char* item_keys[] = {"cpuname", "interface", "disk", "mountpoint"};
  std::vector<EventMonitoring> events;
  events.reserve(kBatchEvents);
  for (size_t i = 0; i < kBatchEvents; ++i) {
    const size_t k = i % 4;
    Tags tags = {{"hostname", "web-01.example.com"},
                 {"os", "linux"},
                 {"_morva", "tavo"},
                 {item_keys[k], items[k]}};
    EventMonitoring event;
    (void)AppendMetricLine(event.Content, kTimestamp + static_cast<int64_t>(i / 100) * 1000000,
                           names[k], tags, 1234567.0 + static_cast<double>(i) * 0.37, false);
    events.push_back(std::move(event));
  }
  return events;
}

const std::vector<EventMonitoring>& Events() {
  static const std::vector<EventMonitoring> events = RealisticEvents();
  return events;
}

size_t BodySize() {
  std::string body;
  AppendBatch(body, Events());
  return body.size();
}

void BM_EncodeBatch_Reused(benchmark::State& state) {
  const auto& events = Events();
  std::string body;
  for (auto _ : state) {
    body.clear();
    AppendBatch(body, events);
    benchmark::DoNotOptimize(body.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  size_t content = 0;
  for (const auto& e : events) content += e.Content.size();
  state.counters["avg_line_bytes"] = static_cast<double>(content) / events.size();
}
BENCHMARK(BM_EncodeBatch_Reused)->Unit(benchmark::kMicrosecond);

// What a send does: a new body each time.
void BM_EncodeBatch_Fresh(benchmark::State& state) {
  const auto& events = Events();
  size_t size = 0;
  for (auto _ : state) {
    std::string body = ostrel::eventmonitoring::EncodeBatch(events);
    size = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeBatch_Fresh)->Unit(benchmark::kMicrosecond);

void BM_EncodeBatch_MemcpyReference(benchmark::State& state) {
  const size_t size = BodySize();
  std::vector<char> source(size, 'x');
  std::vector<char> target(size);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), size);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeBatch_MemcpyReference)->Unit(benchmark::kMicrosecond);

// Reading a retention file or a relayed body back.
void BM_DecodeBatch(benchmark::State& state) {
  std::string body;
  AppendBatch(body, Events());
  for (auto _ : state) {
    auto batch = DecodeBatch(body);
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeBatch)->Unit(benchmark::kMicrosecond);

const Tags kSixTags = {{"hostname", "web-01.example.com"},
                       {"os", "linux"},
                       {"osfamily", "debian"},
                       {"_morva", "tavo"},
                       {"cpuname", "cpu3"},
                       {"mode", "iowait"}};

void BM_MetricLine_Append(benchmark::State& state) {
  std::string line;
  double value = 1234.5678;
  for (auto _ : state) {
    line.clear();
    auto result =
        AppendMetricLine(line, kTimestamp, "system_cpu_seconds_total", kSixTags, value, false);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(line.data());
    value += 0.25;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricLine_Append);

// The same line with the C library: the tags already sorted and rendered as arguments, so this
// is formatting alone, the least any implementation has to do.
void BM_MetricLine_SnprintfReference(benchmark::State& state) {
  char line[512];
  double value = 1234.5678;
  {
    // Both sides must produce the same bytes, or the comparison means nothing.
    std::string ours;
    (void)AppendMetricLine(ours, kTimestamp, "system_cpu_seconds_total", kSixTags, value, false);
    std::snprintf(line, sizeof line, "%lld// %s{%s=%s,%s=%s,%s=%s,%s=%s,%s=%s,%s=%s} %f",
                  static_cast<long long>(kTimestamp), "system_cpu_seconds_total", "_morva", "tavo",
                  "cpuname", "cpu3", "hostname", "web-01.example.com", "mode", "iowait", "os",
                  "linux", "osfamily", "debian", value);
    if (ours != line) {
      state.SkipWithError("the reference line differs from AppendMetricLine's");
      return;
    }
  }
  for (auto _ : state) {
    int n = std::snprintf(line, sizeof line, "%lld// %s{%s=%s,%s=%s,%s=%s,%s=%s,%s=%s,%s=%s} %f",
                          static_cast<long long>(kTimestamp), "system_cpu_seconds_total", "_morva",
                          "tavo", "cpuname", "cpu3", "hostname", "web-01.example.com", "mode",
                          "iowait", "os", "linux", "osfamily", "debian", value);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(line);
    value += 0.25;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricLine_SnprintfReference);

}  // namespace

BENCHMARK_MAIN();
