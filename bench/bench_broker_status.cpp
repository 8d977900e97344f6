// links: ostrel_parser_ostrelbroker_status ostrel_platform
//
// Reading one broker statistics file, in both forms (figures as strings before 20.04, as numbers
// from 20.04), for a typical module (8 endpoints, ~4 KB) and a very large one (2,000 endpoints,
// ~1 MB). Each figure stands beside references measured in the same run over the same bytes:
//   - Decode (checking the whole document, then the endpoints) against simdjson's DOM parse of
//     the same bytes, which checks and builds the whole document and reads no figure;
//   - Parse (a read on the reader's own thread, then Decode) against a plain read of the file
//     with std::ifstream.
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true and compare the
// medians.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "parser/ostrelbroker/status/status.h"

namespace {

namespace status = ostrel::parser::ostrelbroker::status;

// A module's statistics as the broker writes them: a few members of its own, then the
// endpoints, every other one replaying a queue file, then the module's database manager.
std::string StatsFile(int endpoints, bool numberForm) {
  const auto fig = [numberForm](auto value) {
    return numberForm ? fmt::format("{}", value) : fmt::format("\"{}\"", value);
  };
  std::string out = fmt::format(
      "{{\n    \"version\": \"{}\",\n    \"pid\": {},\n    \"now\": {},\n"
      "    \"asio_version\": \"1.16.1\",\n",
      numberForm ? "20.10.2" : "19.10.0", fig(1873), fig(1700000060));
  for (int i = 0; i < endpoints; ++i) {
    out += fmt::format(
        "    \"endpoint central-broker-master-output-{}\": {{\n"
        "        \"state\": \"connected\",\n"
        "        \"peers\": {},\n"
        "        \"event_processing_speed\": {},\n"
        "        \"last_connection_attempt\": {},\n"
        "        \"last_connection_success\": {},\n"
        "        \"last_event_at\": {},\n"
        "        \"queued_events\": {},\n"
        "        \"unacknowledged_events\": {}",
        i, fig(1),
        numberForm ? fmt::format("{:.2f}", 12.5 + i) : fmt::format("\"{:.2f}\"", 12.5 + i),
        fig(1700000000 + i), fig(1700000000), fig(1700000059), fig(12 * i), fig(i % 7));
    if (i % 2 == 1) {
      out += fmt::format(
          ",\n        \"queue_file\": {{\n"
          "            \"file_path\": \"/var/lib/quarn/central-broker-master-output-{}.queue\",\n"
          "            \"file_read_offset\": {},\n"
          "            \"file_percent_processed\": {},\n"
          "            \"file_expected_terminated_at\": {}\n"
          "        }}",
          i, fig(1048576), numberForm ? "42.5" : "\"42.5%\"", fig(1700003600));
    }
    out += "\n    },\n";
  }
  out += fmt::format(
      "    \"mysql manager\": {{\n        \"delay_since_last_check\": {},\n"
      "        \"pending_queries\": {}\n    }}\n}}\n",
      fig(2), fig(3));
  return out;
}

// The file on disk for the whole run, removed at exit.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/bench_broker_statusXXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    ::close(fd);
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Fixture {
  std::string content;
  TempFile file;
  explicit Fixture(std::string c) : content(std::move(c)), file(content) {}
};

const Fixture& Get(int endpoints, bool numberForm) {
  static const Fixture small19(StatsFile(8, false));
  static const Fixture small20(StatsFile(8, true));
  static const Fixture large19(StatsFile(2000, false));
  static const Fixture large20(StatsFile(2000, true));
  if (endpoints == 8) return numberForm ? small20 : small19;
  return numberForm ? large20 : large19;
}

void Counters(benchmark::State& state, const Fixture& f) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.content.size()));
  state.counters["file_bytes"] = static_cast<double>(f.content.size());
}

void BM_ReferenceDomParse(benchmark::State& state) {
  const Fixture& f = Get(static_cast<int>(state.range(0)), state.range(1) != 0);
  simdjson::padded_string padded(f.content);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    benchmark::DoNotOptimize(doc);
  }
  Counters(state, f);
}

void BM_Decode(benchmark::State& state) {
  const Fixture& f = Get(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    auto info = status::Decode(f.content, f.file.path(), "module");
    if (!info || info->Endpoint.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(info);
  }
  Counters(state, f);
}

void BM_ReferenceIfstreamRead(benchmark::State& state) {
  const Fixture& f = Get(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    std::ifstream in(f.file.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    benchmark::DoNotOptimize(s.str());
  }
  Counters(state, f);
}

void BM_Parse(benchmark::State& state) {
  const Fixture& f = Get(static_cast<int>(state.range(0)), state.range(1) != 0);
  status::Status reader(f.file.path());
  for (auto _ : state) {
    auto info = reader.Parse();
    if (!info) {
      state.SkipWithError(info.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(info);
  }
  Counters(state, f);
}

// Arguments: endpoints, form (0 strings, 1 numbers).
void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"endpoints", "numbers"});
  for (int endpoints : {8, 2000}) {
    for (int form : {0, 1}) b->Args({endpoints, form});
  }
}

BENCHMARK(BM_ReferenceDomParse)->Apply(Args);
BENCHMARK(BM_Decode)->Apply(Args);
BENCHMARK(BM_ReferenceIfstreamRead)->Apply(Args);
BENCHMARK(BM_Parse)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
