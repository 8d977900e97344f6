// links: ostrel_collector ostrel_collectdata_externallua ostrel_collectdata_externallua_luastate
// ostrel_eventmanager ostrel_retention ostrel_sender ostrel_eventmonitoring ostrel_configurator
// ostrel_logger ostrel_utils ostrel_platform
//
// The Lua script source.
//
// (a) A script that queues 10,000 metrics per run (two tags of its own over five base tags),
//     against the same 10,000 AddMetric calls made directly from C++ with the same tags. Goal:
//     the script reaches at least 1/5 of the direct rate.
// (b) A collection cycle of a collector without scripts, against one with `scriptpath` set and
//     no script (the source is not built: the cycle should cost the same), and one with a
//     script whose collect does nothing (the cost of one run).
// (c) 10,000 cycles of the fixture scripts (src/collectdata/externallua/testdata: metrics, logs,
//     JSON, a syntax error, a failing collect, a missing collect), with the interpreter's
//     allocation count, the process's heap and its resident memory after 100, 1,000 and 10,000
//     cycles. Goal: flat (from 100 to 10,000 cycles the state grows by at most 64 KiB and the
//     resident memory by at most 1 MiB).
//
// The figures are printed after the Google Benchmark table, with the ratios and the goals.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "collectdata/externallua/externallua.h"
#include "collectdata/externallua/luastate/luastate.h"
#include "collector/collector.h"
#include "eventmanager/eventmanager.h"
#include "quiet_manager.h"

namespace {

using ostrel::eventmanager::EventManager;
namespace em = ostrel::eventmonitoring;
using ostrel::bench::QuietManager;
namespace lua = ostrel::collectdata::externallua;

constexpr int kMetricsPerRun = 10'000;

const ostrel::utils::Tags kBase = {{"hostname", "web1.example.com"},
                                   {"os", "linux"},
                                   {"osfamily", "debian"},
                                   {"_collectData", "external-lua"},
                                   {"_collectDataSub", "bench.lua"}};

std::string ScratchDir() {
  static const std::string dir = [] {
    std::string d = std::filesystem::temp_directory_path() / "ostrel-bench-lua-XXXXXX";
    if (mkdtemp(d.data()) == nullptr) std::abort();
    return d;
  }();
  return dir;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

void BM_LuaMetrics(benchmark::State& state) {
  const std::string dir = ScratchDir();
  Write(dir + "/bench.lua", R"(
    local metric = require("metric")
    function collect()
      for i = 1, 10000 do metric.add("lua_bench_value", i, {cpuname = "cpu0", mode = "user"}) end
    end)");
  auto manager = QuietManager();
  lua::luastate::LuaState lua(dir, manager, ostrel::logger::Discard());
  if (!lua.Init(ostrel::configurator::OutputConfig{})) std::abort();
  lua.SetBaseTags(kBase);
  for (auto _ : state) {
    if (!lua.Run(ostrel::Context{}, "bench.lua", {})) std::abort();
    state.PauseTiming();
    manager->GetEvents(true);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMetricsPerRun);
}
BENCHMARK(BM_LuaMetrics)->Unit(benchmark::kMillisecond);

void BM_AddMetricFromCpp(benchmark::State& state) {
  auto manager = QuietManager();
  ostrel::utils::Tags tags = kBase;
  tags["cpuname"] = "cpu0";
  tags["mode"] = "user";
  for (auto _ : state) {
    for (int64_t i = 1; i <= kMetricsPerRun; ++i) {
      (void)manager->AddMetric("lua_bench_value", i, tags);
    }
    state.PauseTiming();
    manager->GetEvents(true);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMetricsPerRun);
}
BENCHMARK(BM_AddMetricFromCpp)->Unit(benchmark::kMillisecond);

// A collector over a quiet event manager; system collection off, so a cycle is the agent's own
// metrics, the (empty) log collection and whatever `lua` configures.
void Cycle(benchmark::State& state, ostrel::configurator::CollectExternalLua lua) {
  auto manager = QuietManager();
  ostrel::configurator::CollectConfig config{.Interval = "1h"};
  config.ExternalLua = std::move(lua);
  ostrel::collector::Collector collector(config, ostrel::logger::Discard(), manager, ScratchDir(),
                                         "bench");
  if (!collector.Init()) std::abort();
  for (auto _ : state) {
    collector.Collect();
    state.PauseTiming();
    manager->GetEvents(true);
    state.ResumeTiming();
  }
}

void BM_CycleWithoutScripts(benchmark::State& state) {
  Cycle(state, {});
}
BENCHMARK(BM_CycleWithoutScripts)->Unit(benchmark::kMicrosecond);

void BM_CycleWithScriptPathOnly(benchmark::State& state) {
  Cycle(state, {.ScriptPath = ScratchDir()});
}
BENCHMARK(BM_CycleWithScriptPathOnly)->Unit(benchmark::kMicrosecond);

void BM_CycleWithAnEmptyScript(benchmark::State& state) {
  Write(ScratchDir() + "/empty.lua", "function collect() end");
  Cycle(state, {.ScriptPath = ScratchDir(), .Scripts = {{.ScriptName = "empty.lua"}}});
}
BENCHMARK(BM_CycleWithAnEmptyScript)->Unit(benchmark::kMicrosecond);

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
      times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates, times;
};

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The fixture directory, from the source tree this program was built from or OSTREL_SOURCE_DIR.
std::string Fixtures() {
  const char* root = std::getenv("OSTREL_SOURCE_DIR");
  return std::string(root != nullptr ? root : OSTREL_SOURCE_ROOT) +
         "/src/collectdata/externallua/testdata";
}

void ReportMemory() {
  auto manager = QuietManager();
  auto state =
      std::make_shared<lua::luastate::LuaState>(Fixtures(), manager, ostrel::logger::Discard());
  if (!state->Init(ostrel::configurator::OutputConfig{})) std::abort();
  std::vector<lua::ExternalLua> scripts;
  for (auto [name, config] : std::vector<std::pair<std::string, ostrel::configurator::StringMap>>{
           {"metrics.lua", {{"threshold", "10"}}},
           {"logs.lua", {}},
           {"json.lua", {}},
           {"syntax.lua", {}},
           {"fails.lua", {}},
           {"after.lua", {{"n", "1"}}},
           {"nocollect.lua", {{"n", "2"}}},
       }) {
    scripts.emplace_back(name, config, state);
  }
  const ostrel::utils::Tags base = {
      {"hostname", "web1.example.com"}, {"os", "linux"}, {"osfamily", "debian"}};
  auto logger = ostrel::logger::Discard();
  std::printf("memory over cycles of the fixture scripts (state / heap / RSS, KiB):\n");
  size_t firstState = 0, firstRSS = 0, lastState = 0, lastRSS = 0;
  int cycle = 0;
  for (int mark : {100, 1000, 10000}) {
    for (; cycle < mark; ++cycle) {
      lua::collectExternalLua(ostrel::Context{}, scripts, base, *logger, [] { return 0; });
      manager->GetEvents(true);
    }
    malloc_trim(0);
    const size_t stateBytes = state->MemoryInUse();
    const size_t heap = mallinfo2().uordblks;
    const size_t rss = ResidentBytes();
    std::printf("  after %5d cycles: %7.1f / %7.1f / %7.1f\n", mark, stateBytes / 1024.0,
                heap / 1024.0, rss / 1024.0);
    if (mark == 100) {
      firstState = stateBytes;
      firstRSS = rss;
    }
    lastState = stateBytes;
    lastRSS = rss;
  }
  const bool flat = lastState <= firstState + 64 * 1024 && lastRSS <= firstRSS + 1024 * 1024;
  std::printf(
      "memory: state %+.1f KiB, RSS %+.1f KiB from 100 to 10,000 cycles "
      "(goal: flat, within 64 KiB and 1 MiB): %s\n",
      (double(lastState) - double(firstState)) / 1024.0,
      (double(lastRSS) - double(firstRSS)) / 1024.0, flat ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto script = reporter.rates.find("BM_LuaMetrics");
  auto direct = reporter.rates.find("BM_AddMetricFromCpp");
  if (script != reporter.rates.end() && direct != reporter.rates.end()) {
    const double ratio = script->second / direct->second;
    std::printf(
        "metric.add: %.0f metrics/s; AddMetric from C++: %.0f metrics/s; ratio %.2f "
        "(goal >= 0.20: %s)\n",
        script->second, direct->second, ratio, ratio >= 0.2 ? "met" : "MISSED");
  }
  auto& t = reporter.times;
  if (t.contains("BM_CycleWithoutScripts") && t.contains("BM_CycleWithScriptPathOnly") &&
      t.contains("BM_CycleWithAnEmptyScript")) {
    const double without = t["BM_CycleWithoutScripts"];
    const double pathOnly = t["BM_CycleWithScriptPathOnly"];
    std::printf(
        "cycle: %.1f us without scripts, %.1f us with a script path and no script "
        "(ratio %.2f, goal <= 1.05: %s), %.1f us with one empty script\n",
        without, pathOnly, pathOnly / without, pathOnly / without <= 1.05 ? "met" : "MISSED",
        t["BM_CycleWithAnEmptyScript"]);
  }
  ReportMemory();
  std::filesystem::remove_all(ScratchDir());
  return 0;
}
