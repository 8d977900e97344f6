// links: ostrel_collectdata_prometheus ostrel_eventmanager fmt::fmt
//
// Reading Prometheus expositions: the text reader and the protocol-buffer reader over the same
// series, alone and with the records the scraper makes of them (names, values, a tag map per
// series), beside a reference measured in the same run over the same bytes (memcpy of the text).
//
// The bodies come from OSTREL_BENCH_TEXT and OSTREL_BENCH_PROTOBUF (files written by the
// generate mode); without them, a synthetic exposition of about 2 MB is made in memory.
//
// The same program serves the end-to-end script (bench/prometheus.sh):
//   bench_prometheus generate <text-in> <protobuf-in> <text-out> <protobuf-out> <min-bytes>
//       repeats every series of a scrape (one in each format) with a distinct label
//       replica="<n>" until the text is at least <min-bytes> long, and writes both;
//   bench_prometheus parse <text-file>
//       reads the text once and prints the time taken and the series found;
//   bench_prometheus cycle <url> <cycles>
//       runs that many collections of the endpoint into a real event queue (formatting every
//       metric line) after one warm-up, and prints the process CPU time per cycle.
#include <benchmark/benchmark.h>
#include <protozero/pbf_reader.hpp>
#include <protozero/pbf_writer.hpp>
#include <protozero/varint.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "collectdata/prometheus/collect.h"
#include "collectdata/prometheus/encode_testing.h"
#include "collectdata/prometheus/exposition.h"
#include "collectdata/prometheus/prometheus.h"
#include "eventmanager/eventmanager.h"
#include "platform/clock.h"

namespace {

namespace prom = ostrel::collectdata::prometheus;
using prom::testing::Delimited;
using prom::testing::FamilyMessage;
using prom::testing::MetricMessage;

constexpr std::string_view kProtobufType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

std::string ReadWhole(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", path);
    std::exit(1);
  }
  std::string data;
  char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) data.append(buffer, n);
  std::fclose(f);
  return data;
}

void WriteWhole(const char* path, const std::string& data) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
    std::fprintf(stderr, "cannot write %s\n", path);
    std::exit(1);
  }
  std::fclose(f);
}

// A text sample line with replica="<k>" as its first label.
std::string WithReplica(std::string_view line, size_t k) {
  size_t name = 0;
  while (name < line.size() && line[name] != '{' && line[name] != ' ') ++name;
  std::string out(line.substr(0, name));
  if (name < line.size() && line[name] == '{') {
    const bool empty = name + 1 < line.size() && line[name + 1] == '}';
    out += fmt::format("{{replica=\"{}\"{}", k, empty ? "" : ",");
    out.append(line.substr(name + 1));
  } else {
    out += fmt::format("{{replica=\"{}\"}}", k);
    out.append(line.substr(name));
  }
  return out;
}

// Every family's comment lines once, then its samples `copies` times, each copy with its label.
std::string RepeatText(std::string_view text, size_t copies) {
  std::string out;
  std::vector<std::string_view> comments, samples;
  auto flush = [&] {
    for (auto c : comments) out.append(c).push_back('\n');
    for (size_t k = 0; k < copies; ++k) {
      for (auto s : samples) out.append(WithReplica(s, k)).push_back('\n');
    }
    comments.clear();
    samples.clear();
  };
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (!samples.empty()) flush();
      comments.push_back(line);
    } else {
      samples.push_back(line);
    }
  }
  flush();
  return out;
}

// Every MetricFamily message with each of its metrics `copies` times, each copy with the label
// replica="<k>" added (a repeated field may come in any order).
std::string RepeatProtobuf(std::string_view body, size_t copies) {
  std::string out;
  const char* at = body.data();
  const char* end = body.data() + body.size();
  while (at != end) {
    const uint64_t length = protozero::decode_varint(&at, end);
    protozero::pbf_reader family(at, static_cast<size_t>(length));
    at += length;
    std::string message;
    std::vector<std::string> metrics;
    {
      protozero::pbf_writer writer(message);
      while (family.next()) {
        if (family.tag() == 4) {
          const auto view = family.get_view();
          metrics.emplace_back(view.data(), view.size());
        } else if (family.tag() == 3) {
          writer.add_enum(3, family.get_enum());
        } else {
          const auto view = family.get_view();
          writer.add_string(family.tag(), view.data(), view.size());
        }
      }
      for (size_t k = 0; k < copies; ++k) {
        const std::string label =
            prom::testing::Message()
                .Bytes(1, prom::testing::LabelPairMessage("replica", std::to_string(k)))
                .str();
        for (const auto& m : metrics) writer.add_message(4, m + label);
      }
    }
    protozero::add_varint_to_buffer(&out, message.size());
    out += message;
  }
  return out;
}

struct Bodies {
  std::string text;
  std::string protobuf;
  size_t series = 0;
};

// About 2 MB of text: counters and gauges with a few labels each, a summary, in both formats.
Bodies Synthetic() {
  Bodies b;
  std::vector<std::string> families;
  for (int f = 0; f < 200; ++f) {
    const bool counter = f % 2 == 0;
    const std::string name = fmt::format("app_{}_{}", counter ? "requests" : "queue", f);
    b.text += fmt::format("# HELP {} Figure number {}.\n# TYPE {} {}\n", name, f, name,
                          counter ? "counter" : "gauge");
    std::vector<std::string> metrics;
    for (int s = 0; s < 100; ++s) {
      const double value = f * 1000.5 + s;
      b.text += fmt::format("{}{{instance=\"host-{}\",path=\"/api/v1/items\",code=\"{}\"}} {}\n",
                            name, s, 200 + s % 5, value);
      metrics.push_back(MetricMessage({{"instance", fmt::format("host-{}", s)},
                                       {"path", "/api/v1/items"},
                                       {"code", std::to_string(200 + s % 5)}},
                                      counter ? 3 : 2, value));
      ++b.series;
    }
    families.push_back(
        FamilyMessage(name, counter ? prom::MetricType::kCounter : prom::MetricType::kGauge,
                      metrics, fmt::format("Figure number {}.", f)));
  }
  b.protobuf = Delimited(families);
  return b;
}

const Bodies& Input() {
  static const Bodies bodies = [] {
    const char* text = std::getenv("OSTREL_BENCH_TEXT");
    const char* protobuf = std::getenv("OSTREL_BENCH_PROTOBUF");
    if (text == nullptr || protobuf == nullptr) return Synthetic();
    Bodies b{ReadWhole(text), ReadWhole(protobuf), 0};
    auto parsed = prom::ParseText(b.text);
    if (!parsed) {
      std::fprintf(stderr, "%s\n", parsed.error().message.c_str());
      std::exit(1);
    }
    for (const auto& f : parsed->families) b.series += f.series.size();
    return b;
  }();
  return bodies;
}

size_t Count(const prom::Exposition& e) {
  size_t n = 0;
  for (const auto& f : e.families) n += f.series.size();
  return n;
}

void BM_ReferenceMemcpy(benchmark::State& state) {
  const Bodies& in = Input();
  std::string copy(in.text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), in.text.data(), in.text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * in.text.size());
}
BENCHMARK(BM_ReferenceMemcpy)->Unit(benchmark::kMillisecond);

template <bool kText>
void BM_Read(benchmark::State& state) {
  const Bodies& in = Input();
  const std::string& body = kText ? in.text : in.protobuf;
  for (auto _ : state) {
    auto parsed = kText ? prom::ParseText(body) : prom::ParseDelimited(body);
    if (!parsed || Count(*parsed) != in.series) {
      state.SkipWithError(parsed ? "wrong series count" : parsed.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(state.iterations() * body.size());
  state.SetItemsProcessed(state.iterations() * in.series);
}
BENCHMARK_TEMPLATE(BM_Read, true)->Name("BM_ReadText")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Read, false)->Name("BM_ReadProtobuf")->Unit(benchmark::kMillisecond);

// The records of Prometheus::parse: what a scrape hands the collection after its HTTP exchange.
template <bool kText>
void BM_Records(benchmark::State& state) {
  const Bodies& in = Input();
  prom::Prometheus scraper({.URL = "http://127.0.0.1:1/metrics", .Tags = {{"env", "prod"}}},
                           ostrel::logger::Discard());
  const std::string& body = kText ? in.text : in.protobuf;
  const std::string_view type = kText ? "text/plain; version=0.0.4" : kProtobufType;
  for (auto _ : state) {
    auto metrics = scraper.parse(body, type);
    if (!metrics || metrics->size() != in.series) {
      state.SkipWithError("wrong result");
      break;
    }
    benchmark::DoNotOptimize(metrics);
  }
  state.SetBytesProcessed(state.iterations() * body.size());
  state.SetItemsProcessed(state.iterations() * in.series);
}
BENCHMARK_TEMPLATE(BM_Records, true)->Name("BM_RecordsText")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Records, false)->Name("BM_RecordsProtobuf")->Unit(benchmark::kMillisecond);

int Generate(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: %s generate <text-in> <protobuf-in> <text-out> <protobuf-out> "
                 "<min-bytes>\n",
                 argv[0]);
    return 2;
  }
  const std::string text = ReadWhole(argv[2]);
  const std::string protobuf = ReadWhole(argv[3]);
  const size_t want = std::strtoull(argv[6], nullptr, 10);
  size_t copies = 1;
  std::string repeated = RepeatText(text, copies);
  while (repeated.size() < want) {
    copies = copies * want / repeated.size() + 1;
    repeated = RepeatText(text, copies);
  }
  const std::string repeatedProtobuf = RepeatProtobuf(protobuf, copies);
  WriteWhole(argv[4], repeated);
  WriteWhole(argv[5], repeatedProtobuf);
  std::printf("copies=%zu text_bytes=%zu protobuf_bytes=%zu\n", copies, repeated.size(),
              repeatedProtobuf.size());
  return 0;
}

int Parse(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s parse <text-file>\n", argv[0]);
    return 2;
  }
  const std::string text = ReadWhole(argv[2]);
  const auto start = std::chrono::steady_clock::now();
  auto parsed = prom::ParseText(text);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().message.c_str());
    return 1;
  }
  std::printf("seconds=%.6f families=%zu series=%zu\n", seconds, parsed->families.size(),
              Count(*parsed));
  return 0;
}

int64_t ProcessCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int Cycle(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s cycle <url> <cycles>\n", argv[0]);
    return 2;
  }
  const int cycles = std::atoi(argv[3]);
  auto log = ostrel::logger::Discard();
  ostrel::eventmanager::EventManager events(
      ostrel::configurator::OutputConfig{.SendMaxEvents = 60000}, log, nullptr, nullptr,
      ostrel::platform::RealClock());
  std::vector<prom::Prometheus> scrapers;
  scrapers.emplace_back(ostrel::configurator::CollectPromConfig{.Name = "node", .URL = argv[2]},
                        log);
  (void)scrapers.back().Init();
  const ostrel::utils::Tags base = {{"hostname", "bench"}, {"os", "linux"}, {"osfamily", "debian"}};
  auto once = [&] {
    prom::collectPrometheus(ostrel::Context{}, {.baseTags = base,
                                                .scrapers = scrapers,
                                                .events = events,
                                                .logger = *log,
                                                .memoryAlloc = [] { return uint64_t{0}; }});
    return events.GetEvents(true).size();
  };
  const size_t warm = once();
  if (warm == 0) {
    std::fprintf(stderr, "the warm-up cycle queued nothing: is %s up?\n", argv[2]);
    return 1;
  }
  const int64_t start = ProcessCPUNanos();
  size_t queued = 0;
  for (int i = 0; i < cycles; ++i) queued += once();
  const int64_t spent = ProcessCPUNanos() - start;
  std::printf("cycles=%d metrics_per_cycle=%zu cycle_cpu_ns=%lld\n", cycles, queued / cycles,
              static_cast<long long>(spent / cycles));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "generate") == 0) return Generate(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "parse") == 0) return Parse(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "cycle") == 0) return Cycle(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
