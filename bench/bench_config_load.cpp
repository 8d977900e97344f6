// links: ostrel_configurator ostrel_utils ostrel_platform
//
// Loading a realistic configuration: a main file and three drop-in directories of 50 files each,
// every drop-in adding a log entry, a database and tags. The figure to watch is the time of one
// whole Load (read, merge, concatenate lists, decode, apply defaults).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "configurator/load.h"

namespace {

namespace fs = std::filesystem;

// Builds the configuration on disk when constructed and deletes it when destroyed, so it must
// outlive each Load that reads from it. The process id in the root's name keeps concurrent runs
// apart.
struct Tree {
  fs::path root;
  std::string main;
  std::vector<std::string> dirs;

  Tree() {
    root = fs::temp_directory_path() / fmt::format("ostrel-bench-config-{}", getpid());
    fs::create_directories(root);
    main = (root / "ostrel-agent.yml").string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(main) << "agent:\n  auto_reload: false\n"
                           "output:\n  token: abc\n  send_interval: 5m\n  send_max_events: 1000\n"
                           "  retention:\n    store_path: /var/lib/ostrel-agent\n"
                           "collect:\n  interval: 1m\n  system: true\n  tags:\n    env: prod\n"
                           "  processes:\n    metrics: true\n    process:\n"
                           "      - {name: sshd, cmd_name: sshd}\n"
                           "logger:\n  level: info\n  filename: /var/log/ostrel-agent.log\n";
    // Directory and file numbers go into each tag key, log path and database name, so no two
    // drop-ins share one: d=1, f=7 writes conf1.d/07-part.yml with tag t1_7: v7.
    for (int d = 0; d < 3; ++d) {
      fs::path dir = root / fmt::format("conf{}.d", d);
      fs::create_directories(dir);
      dirs.push_back(dir.string());
      for (int f = 0; f < 50; ++f) {
        // Doubled braces come out of fmt as single ones, so the pattern is written as
        // %{COMBINEDAPACHELOG}.
        std::ofstream(dir / fmt::format("{:02}-part.yml", f))
            << fmt::format(
                   "collect:\n  tags:\n    t{0}_{1}: v{1}\n  logs:\n"
                   "    - type: file\n      path: /var/log/app{0}_{1}.log\n"
                   "      pattern: '%{{COMBINEDAPACHELOG}}'\n      tags: [verb, response]\n"
                   "  databases:\n    - type: mysql\n      dsn: 'u:p@tcp(127.0.0.1:3306)/db{0}_{1}'\n"
                   "      metrics: true\n      table_size: [db{0}_{1}]\n"
                   "      tags: {{team: t{1}}}\n",
                   d, f);
      }
    }
  }
  ~Tree() { fs::remove_all(root); }
};

void BM_LoadMainAndDropIns(benchmark::State& state) {
  // Built ahead of the loop, so writing the files is not timed.
  Tree tree;
  std::FILE* devnull = std::fopen("/dev/null", "w");
  ostrel::configurator::Loader loader(devnull, devnull);
  size_t logs = 0;
  for (auto _ : state) {
    auto config = loader.Load(tree.main, tree.dirs, true, nullptr);
    if (!config) {
      // SkipWithError does not leave a range-for loop by itself, hence the break.
      state.SkipWithError(config.error().message.c_str());
      break;
    }
    // The main file has no log entries, so concatenating the drop-ins' lists gives 3 x 50 = 150.
    logs = config->Collect.Logs.size();
    benchmark::DoNotOptimize(config);
  }
  state.counters["log_entries"] = static_cast<double>(logs);
  std::fclose(devnull);
}
BENCHMARK(BM_LoadMainAndDropIns)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
