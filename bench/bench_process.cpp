// links: ostrel_collectdata_processes ostrel_collectdata_process ostrel_logger ostrel_utils
// ostrel_platform
//
// Process lookups on the live /proc of the machine running the benchmark, each beside a
// reference measured in the same run over the same processes:
//   - a fresh snapshot plus a command-pattern lookup (list /proc, read every cmdline, match an
//     RE2 pattern) against reading every /proc/<pid>/cmdline with std::ifstream and nothing else;
//   - a fresh snapshot plus a command-name lookup, against the same reference;
//   - one counter's Collect for a process named by a pid file (status, cmdline, stat) against
//     reading those three files with std::ifstream;
//   - one collection cycle of the process counters with 1, 3 and 10 configured entries selecting
//     by name and by pattern over one snapshot, the entries sharing one reading of the command
//     lines or each walking the list on its own, against the same reference: shared, a cycle
//     should cost about one reading of every command line plus the selected processes' files.
// The counts vary with the host's process list, so only the ratios mean anything. Run with
// --benchmark_repetitions=5 --benchmark_report_aggregates_only=true and compare the medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "collectdata/process/process.h"
#include "collectdata/processes/collect.h"
#include "counting_sink.h"
#include "platform/procfs.h"
#include "utils/processes.h"

namespace {

std::shared_ptr<const ostrel::platform::ProcFS> LiveFS() {
  static const auto fs = std::make_shared<ostrel::platform::ProcFS>(ostrel::platform::HostRoots{});
  return fs;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void BM_ReferenceReadEveryCmdline(benchmark::State& state) {
  auto pids = LiveFS()->Pids().value();
  for (auto _ : state) {
    size_t bytes = 0;
    for (int32_t pid : pids) bytes += Slurp("/proc/" + std::to_string(pid) + "/cmdline").size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["processes"] = static_cast<double>(pids.size());
}
BENCHMARK(BM_ReferenceReadEveryCmdline);

void BM_SnapshotAndFindByCommandPattern(benchmark::State& state) {
  for (auto _ : state) {
    ostrel::utils::Processes cache("1m", LiveFS());
    auto found = cache.FindByCommandPattern(".*perl .*pelgramd.*");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SnapshotAndFindByCommandPattern);

void BM_SnapshotAndFindByCommandName(benchmark::State& state) {
  for (auto _ : state) {
    ostrel::utils::Processes cache("1m", LiveFS());
    auto found = cache.FindByCommandName("crond");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SnapshotAndFindByCommandName);

void BM_ReferenceReadThreeFiles(benchmark::State& state) {
  const std::string dir = "/proc/" + std::to_string(::getpid());
  for (auto _ : state) {
    size_t bytes = Slurp(dir + "/status").size() + Slurp(dir + "/cmdline").size() +
                   Slurp(dir + "/stat").size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReferenceReadThreeFiles);

void BM_CollectOneProcessByPidFile(benchmark::State& state) {
  char path[] = "/tmp/bench_process_pidXXXXXX";
  int fd = ::mkstemp(path);
  const std::string pid = std::to_string(::getpid());
  if (fd < 0 || ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    state.SkipWithError("cannot write the pid file");
    return;
  }
  ::close(fd);
  auto cache = std::make_shared<ostrel::utils::Processes>("1m", LiveFS());
  auto counter = ostrel::collectdata::process::NewProcess(cache, {.Pidfile = path}, nullptr);
  for (auto _ : state) {
    auto metrics = counter.Collect(ostrel::Context{});
    benchmark::DoNotOptimize(metrics);
  }
  std::remove(path);
}
BENCHMARK(BM_CollectOneProcessByPidFile);

// One cycle of the process counters with range(0) entries. With range(1) at 1 the entries share
// one reading of the command lines, as the source runs them; at 0 each entry walks the process
// list on its own, the reference for what sharing saves.
void BM_ProcessesCycle(benchmark::State& state) {
  const ostrel::configurator::CollectProcess kinds[] = {
      {.Name = "init", .CommandPattern = "^/sbin/init|^init"},
      {.Name = "shells", .CommandName = "bash"},
      {.Name = "receiver", .CommandName = "ostrel-receiver"},
      {.Name = "crond", .CommandName = "crond"},
      {.Name = "pelgramd", .CommandPattern = ".*perl .*pelgramd.*"},
  };
  // One snapshot for the whole run, as in the agent between two renewals of the cache.
  auto cache = std::make_shared<ostrel::utils::Processes>("1h", LiveFS());
  std::vector<ostrel::collectdata::process::Process> entries;
  for (int64_t i = 0; i < state.range(0); ++i) {
    entries.push_back(ostrel::collectdata::process::NewProcess(
        cache, kinds[static_cast<size_t>(i) % std::size(kinds)], nullptr));
  }
  const ostrel::utils::Tags tags = {{"hostname", "bench-host"}};
  ostrel::bench::CountingSink sink;
  auto discard = ostrel::logger::Discard();
  for (auto _ : state) {
    ostrel::collectdata::processes::collectProcesses(
        ostrel::Context{}, {.baseTags = tags,
                            .processes = entries,
                            .cache = state.range(1) == 1 ? cache.get() : nullptr,
                            .events = sink,
                            .logger = *discard,
                            .memoryAlloc = [] { return uint64_t{0}; }});
  }
  state.counters["metrics/op"] =
      benchmark::Counter(static_cast<double>(sink.metrics), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProcessesCycle)->ArgsProduct({{1, 3, 10}, {0, 1}})->ArgNames({"entries", "shared"});

}  // namespace

BENCHMARK_MAIN();
