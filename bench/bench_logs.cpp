// links: ostrel_collectdata_log ostrel_grok ostrel_eventmanager ostrel_utils ostrel_platform
//
// Log following end to end: a writer thread appends lines to a file as fast as it can, the
// follower (its own thread, at the agent's 250 ms poll) reads and parses them, and a collector
// loop queues them as JSON log events into a real event manager (emptied as it goes, as sends
// would). One figure per case: lines per second from the first write to the last queued event.
//
// (a) plain: no regex and no pattern (every line matches ".*"). Goal: 500,000 lines/s.
// (b) apache: %{COMBINEDAPACHELOG} with the tags verb, response and auth, and the access-log
//     timestamp parsed from every line. Goal: 100,000 lines/s.
//
// Run it on one core (taskset -c 0) for the goal figures; bench/bench_logs.sh does that and
// sets them against grep -cE of the same expression over the same file. With the environment
// variable OSTREL_BENCH_LOG_DIR set, the generated files stay in that directory
// (plain.log, apache.log) together with the expanded expression (apache.regex).
// OSTREL_BENCH_LOG_LINES, when set, replaces each case's line count (a short run for a
// profiler such as callgrind).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "collectdata/log/collect.h"
#include "collectdata/log/manager.h"
#include "eventmanager/eventmanager.h"
#include "utils/grok/grok.h"

namespace {

namespace log = ostrel::collectdata::log;
using namespace std::chrono_literals;

std::string PlainLines(int count) {
  std::string out;
  out.reserve(static_cast<size_t>(count) * 90);
  for (int i = 0; i < count; ++i) {
    fmt::format_to(std::back_inserter(out),
                   "2024-03-18T18:37:06Z web-01 app[{}]: request {} served in {} ms for user{}\n",
                   1000 + i % 97, i, i % 311, i % 1013);
  }
  return out;
}

std::string ApacheLines(int count) {
  static const char* const kVerbs[] = {"GET", "POST", "PUT", "HEAD"};
  static const int kStatus[] = {200, 200, 200, 304, 404, 500};
  std::string out;
  out.reserve(static_cast<size_t>(count) * 200);
  for (int i = 0; i < count; ++i) {
    fmt::format_to(
        std::back_inserter(out),
        "10.{}.{}.{} - {} [18/Mar/2024:18:{:02d}:{:02d} +0100] \"{} /shop/item/{}?ref=home "
        "HTTP/1.1\" {} {} \"https://www.example.com/start.html\" \"Mozilla/5.0 (X11; "
        "Linux x86_64; rv:123.0) Gecko/20100101 Firefox/123.0\"\n",
        i % 251, (i / 251) % 251, i % 7, i % 5 == 0 ? "frank" : "-", (i / 60) % 60, i % 60,
        kVerbs[i % 4], i, kStatus[i % 6], 100 + i % 9000);
  }
  return out;
}

// A directory for the files: OSTREL_BENCH_LOG_DIR when set (kept), else a fresh temporary one
// (removed).
class WorkDir {
 public:
  WorkDir() {
    if (const char* dir = std::getenv("OSTREL_BENCH_LOG_DIR"); dir && *dir) {
      path_ = dir;
      std::filesystem::create_directories(path_);
      return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-logs-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    remove_ = true;
  }
  ~WorkDir() {
    if (remove_) std::filesystem::remove_all(path_);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool remove_ = false;
};

// Lines of a case: `count`, or OSTREL_BENCH_LOG_LINES when set.
int64_t Lines(int64_t count) {
  if (const char* lines = std::getenv("OSTREL_BENCH_LOG_LINES"); lines && *lines) {
    return std::max<int64_t>(1, std::atoll(lines));
  }
  return count;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) std::abort();
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Follows `name` in `dir` while a writer appends `content` (`count` lines) and returns the
// seconds from the first write until the last line was queued as an event.
double FollowOnce(const WorkDir& dir, const std::string& name, const std::string& content,
                  int count, ostrel::utils::Map entry) {
  const std::string path = dir / name;
  std::filesystem::remove(path);
  std::filesystem::remove(dir / "position");
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::close(fd);
  }
  entry["type"] = "file";
  entry["path"] = path;
  auto manager = log::NewManager({entry}, dir.path(), ostrel::logger::Discard());
  ostrel::eventmanager::EventManager events(
      ostrel::configurator::OutputConfig{.SendInterval = "1h", .SendMaxEvents = 60000},
      ostrel::logger::Discard(), nullptr, nullptr, nullptr);
  const ostrel::utils::Tags base{{"hostname", "web-01"}, {"os", "linux"}, {"osfamily", "debian"}};
  ostrel::logger::Logger& discard = *ostrel::logger::Discard();

  std::stop_source stop;
  manager->Run(ostrel::Context{.stop = stop.get_token()});
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    constexpr size_t kChunk = 1 << 20;
    for (size_t at = 0; at < content.size(); at += kChunk) {
      WriteAll(fd, std::string_view(content).substr(at, kChunk));
    }
    ::close(fd);
  });
  size_t queued = 0;
  while (queued < static_cast<size_t>(count)) {
    log::collectLogs(ostrel::Context{}, *manager, base, events, discard, [] { return 0; });
    queued += events.GetEvents(true).size();
    if (queued < static_cast<size_t>(count)) std::this_thread::sleep_for(2ms);
  }
  const auto end = std::chrono::steady_clock::now();
  writer.join();
  stop.request_stop();
  manager->Wait();
  return std::chrono::duration<double>(end - start).count();
}

void Run(benchmark::State& state, const std::string& name, const std::string& content,
         const ostrel::utils::Map& entry) {
  const int count = static_cast<int>(state.range(0));
  WorkDir dir;
  for (auto _ : state) {
    state.SetIterationTime(FollowOnce(dir, name, content, count, entry));
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}

void BM_FollowPlain(benchmark::State& state) {
  const std::string content = PlainLines(static_cast<int>(state.range(0)));
  Run(state, "plain.log", content, {});
}
BENCHMARK(BM_FollowPlain)
    ->Arg(Lines(1'000'000))
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_FollowApache(benchmark::State& state) {
  const std::string content = ApacheLines(static_cast<int>(state.range(0)));
  const std::string pattern = "%{COMBINEDAPACHELOG}";
  {
    WorkDir dir;
    const int fd =
        ::open((dir / "apache.regex").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    WriteAll(fd, ostrel::utils::grok::Grok::Init().toRegexString(pattern));
    ::close(fd);
  }
  Run(state, "apache.log", content,
      {{"pattern", pattern}, {"tags", ostrel::utils::List{"verb", "response", "auth"}}});
}
BENCHMARK(BM_FollowApache)
    ->Arg(Lines(300'000))
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
