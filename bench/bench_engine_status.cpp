// links: ostrel_parser_ostrelengine_status ostrel_logger ostrel_utils ostrel_platform fmt::fmt
//
// The engine status reader over a generated status file, beside a reference measured in the same
// run over the same bytes: counting its lines the way `wc -l` does (read() in large blocks, a
// vectorised count of the line feeds). Both report bytes/s; the ratio is what matters.
//
// The same program also serves the end-to-end script (bench/engine_status.sh):
//   bench_engine_status generate <path> <hosts> <services> [seed]
//       writes a realistic status file (info and program blocks, host and service blocks with
//       every field an engine writes, contacts, comments, downtimes) and prints what it wrote;
//   bench_engine_status parse <path>
//       parses it once with the real clock and prints the time taken, the totals found, the
//       number of warnings and the peak resident set size of the process.
// Without a mode it runs the Google Benchmark cases over a file of OSTREL_BENCH_ENGINE_HOSTS
// hosts (default 2,000) and ten times as many services, written under $TMPDIR and removed at the
// end. Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true and compare
// the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "parser/ostrelengine/status/generator_testing.h"
#include "parser/ostrelengine/status/status.h"
#include "utils/logger/logger.h"

namespace {

namespace status = ostrel::parser::ostrelengine::status;

// Counts what the reader logs, by level.
class CountingBackend final : public ostrel::logger::LeveledBackend {
 public:
  ostrel::Result<> Log(ostrel::logger::Level level, int, const ostrel::logger::Record&) override {
    if (level == ostrel::logger::Level::Warning) ++warnings;
    return {};
  }
  ostrel::logger::Level GetLevel(std::string_view) const override {
    return ostrel::logger::Level::Debug;
  }
  void SetLevel(ostrel::logger::Level, std::string_view) override {}
  bool IsEnabledFor(ostrel::logger::Level, std::string_view) const override { return true; }
  long warnings = 0;
};

// What `wc -l` does: large reads and a count of the line feeds in each, a block at a time (the
// loop is vectorised), without looking at the lines themselves.
size_t CountLines(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  static char buffer[128 * 1024];
  size_t lines = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    size_t count = 0;
    for (ssize_t i = 0; i < n; ++i) count += buffer[i] == '\n';
    lines += count;
  }
  ::close(fd);
  return lines;
}

struct BenchFile {
  std::string path;
  status::testing::Generated generated;
};

const BenchFile& File() {
  static const BenchFile file = [] {
    const char* hosts = std::getenv("OSTREL_BENCH_ENGINE_HOSTS");
    const int64_t h = hosts != nullptr ? std::atoll(hosts) : 2000;
    const char* tmp = std::getenv("TMPDIR");
    BenchFile f{
        fmt::format("{}/bench_engine_status.{}.dat", tmp != nullptr ? tmp : "/tmp", ::getpid()),
        {}};
    auto g = status::testing::GenerateStatusFile(f.path, {.hosts = h, .services = 10 * h});
    if (!g) {
      std::fprintf(stderr, "%s\n", g.error().message.c_str());
      std::exit(1);
    }
    f.generated = *g;
    return f;
  }();
  return file;
}

void BM_ReferenceCountLines(benchmark::State& state) {
  const BenchFile& f = File();
  for (auto _ : state) {
    benchmark::DoNotOptimize(CountLines(f.path));
  }
  state.SetBytesProcessed(state.iterations() * f.generated.bytes);
  state.SetItemsProcessed(state.iterations() * f.generated.lines);
}
BENCHMARK(BM_ReferenceCountLines)->Unit(benchmark::kMillisecond);

void BM_ParseStatusFile(benchmark::State& state) {
  const BenchFile& f = File();
  auto backend = std::make_shared<CountingBackend>();
  status::Status reader(f.path, std::make_shared<ostrel::logger::Logger>(backend), nullptr);
  for (auto _ : state) {
    auto info = reader.Parse(ostrel::Context{});
    if (!info || info->Service.Total != f.generated.expected.Service.Total) {
      state.SkipWithError("wrong result");
      break;
    }
    benchmark::DoNotOptimize(info);
  }
  if (backend->warnings != 0) state.SkipWithError("warnings");
  state.SetBytesProcessed(state.iterations() * f.generated.bytes);
  state.SetItemsProcessed(state.iterations() * f.generated.lines);
}
BENCHMARK(BM_ParseStatusFile)->Unit(benchmark::kMillisecond);

int Generate(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s generate <path> <hosts> <services> [seed]\n", argv[0]);
    return 2;
  }
  const status::testing::GeneratorOptions options{
      .hosts = std::atoll(argv[3]),
      .services = std::atoll(argv[4]),
      .now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count(),
      .seed = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1};
  auto g = status::testing::GenerateStatusFile(argv[2], options);
  if (!g) {
    std::fprintf(stderr, "%s\n", g.error().message.c_str());
    return 1;
  }
  std::printf(
      "hosts=%lld services=%lld contacts=%lld comments=%lld downtimes=%lld lines=%lld "
      "bytes=%lld\n",
      static_cast<long long>(g->expected.Host.Total),
      static_cast<long long>(g->expected.Service.Total), static_cast<long long>(g->contacts),
      static_cast<long long>(g->comments), static_cast<long long>(g->downtimes),
      static_cast<long long>(g->lines), static_cast<long long>(g->bytes));
  return 0;
}

int Parse(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s parse <path>\n", argv[0]);
    return 2;
  }
  auto backend = std::make_shared<CountingBackend>();
  status::Status reader(argv[2], std::make_shared<ostrel::logger::Logger>(backend), nullptr);
  if (const char* size = std::getenv("OSTREL_BENCH_READ_SIZE")) reader.readSize = std::atoll(size);
  const auto start = std::chrono::steady_clock::now();
  auto info = reader.Parse(ostrel::Context{});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().message.c_str());
    return 1;
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.6f hosts=%lld services=%lld warnings=%ld maxrss_kib=%ld\n", seconds,
              static_cast<long long>(info->Host.Total), static_cast<long long>(info->Service.Total),
              backend->warnings, usage.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "generate") == 0) return Generate(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "parse") == 0) return Parse(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(File().path);
  return 0;
}
