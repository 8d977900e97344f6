/*
 * Runs collectProcesses over a fake process tree with a fake clock and compares the queued
 * metrics, the log lines and the spans with exact expectations. Host holds the tree, the cache,
 * the log and the sink of one test: the counters are built on its cache and mostly run through
 * Host::Collect, while the small builders before it spell out the expected metrics. The span test
 * calls collectProcesses itself, because it needs its own context and leaves the cache out.
 */
#include "collectdata/processes/collect.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collectdata/process/process_testing.h"
#include "collectdata/readme_testing.h"
#include "eventmanager/sink_testing.h"
#include "platform/procfs_testing.h"
#include "platform/tracing.h"

namespace ostrel::collectdata::processes {
namespace {

// The README's Metrics table, held to what these tests queue.
[[maybe_unused]] const bool kReadmeChecked =
    collectdata::readme::CheckAfterTests("src/collectdata/processes");

using namespace std::string_literals;
using collectdata::testing::CapturedLog;
using collectdata::testing::LogLine;
using logger::Level;
using platform::testing::FakeProcRoot;
using platform::testing::kBootTime;

using eventmanager::testing::Metric;
using eventmanager::testing::RecordingSink;
using eventmanager::testing::SameMetrics;

const utils::Tags kBase = {{"hostname", "web-01"}, {"os", "linux"}, {"osfamily", "debian"}};

// Extra tags are written over the copy of the base tags, so an extra one would win over a base tag
// of its name.
utils::Tags With(std::initializer_list<std::pair<const std::string, std::string>> extra) {
  utils::Tags tags = kBase;
  for (const auto& [k, v] : extra) tags[k] = v;
  return tags;
}

// The eight count metrics of one counter.
std::vector<Metric> Counts(const std::string& process, std::array<int64_t, 8> n) {
  // n[0] is the total, which has no "state" tag, and n[1] to n[7] follow the order of the names
  // below. So {5, 2, 2, 0, 0, 0, 0, 0} stands for five processes, two running and two sleeping,
  // with one in a state that has no count of its own.
  std::vector<Metric> out = {{"system_process_count", n[0], With({{"process", process}})}};
  const char* states[] = {"running", "sleeping", "stopped", "idle", "zombie", "wait", "lock"};
  for (size_t i = 0; i < 7; ++i) {
    out.push_back(
        {"system_process_count", n[i + 1], With({{"process", process}, {"state", states[i]}})});
  }
  return out;
}

// The two usage metrics of one process, memory before CPU, in the order collectProcesses queues
// them.
std::vector<Metric> Usage(const std::string& process, const std::string& command, float mem,
                          double cpu) {
  return {
      {"system_process_mem_usage_percent", mem, With({{"process", process}, {"command", command}})},
      {"system_process_cpu_usage_percent", cpu,
       With({{"process", process}, {"command", command}})}};
}

// Joins the parts in the order given, so that an expectation reads in the order the counters run.
std::vector<Metric> Concat(std::initializer_list<std::vector<Metric>> parts) {
  std::vector<Metric> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr uint64_t kStart = 50000;  // 500 s after boot; looked at 1000 s later

// The cache is constructed from root.fs(), so root has to stay declared before it.
struct Host {
  FakeProcRoot root;
  std::shared_ptr<utils::Processes> cache =
      std::make_shared<utils::Processes>("1m", root.fs(),
                                         std::make_shared<platform::testing::FakeClock>(
                                             platform::testing::AtSeconds(kBootTime + 1500)));
  CapturedLog log;
  RecordingSink sink;

  // Five processes, two in R, two in S and one in D. The last belongs to the total but to none of
  // the seven counted states, which is why the host-wide expectation is 5 with only 2 + 2 under a
  // state.
  Host() {
    // The start tick 50000 is 500 s, so 100 ticks make a second. The 1000 ticks of CPU time are
    // then 10 s out of the 1000 s since the start, the 1 % expected below; the 1024 pages are
    // expected as 10 % of memory.
    root.Add({.pid = 100,
              .state = 'S',
              .cmdline = "/usr/sbin/crond\0-n\0"s,
              .utime = 1000,
              .starttime = kStart,
              .rssPages = 1024});
    // System time counts like user time: 2000 ticks are 20 s of 1000 s, or 2 %.
    root.Add({.pid = 101, .state = 'R', .cmdline = "crond\0"s, .stime = 2000, .starttime = kStart});
    // No CPU time and no resident pages: its usage is queued as two zeros, not left out.
    root.Add({.pid = 102, .state = 'R', .cmdline = "crond\0"s, .starttime = kStart});
    // User, system and block I/O time are added up: 3000 + 1000 + 1000 ticks are 50 s of 1000 s,
    // the 5 % expected below. The 2560 pages are expected as 25 % of memory.
    root.Add({.pid = 105,
              .state = 'S',
              .cmdline = "/usr/bin/perl\0/usr/bin/pelgramd\0--logfile\0x\0"s,
              .utime = 3000,
              .stime = 1000,
              .blkio = 1000,
              .starttime = kStart,
              .rssPages = 2560});
    root.Add({.pid = 200, .state = 'D', .cmdline = "worker\0"s, .starttime = kStart});
  }

  // As the source calls it: the whole call is one cycle of the cache. Without `shared`, each
  // lookup reads on its own.
  void Collect(
      Processes* all, std::span<process::Process> entries,
      MemoryAllocReader memoryAlloc = [] { return uint64_t{4242}; }, bool shared = true) {
    collectProcesses(Context{}, {.baseTags = kBase,
                                 .processesInfo = all,
                                 .processes = entries,
                                 .cache = shared ? cache.get() : nullptr,
                                 .events = sink,
                                 .logger = *log.logger,
                                 .memoryAlloc = std::move(memoryAlloc)});
  }
};

// States that no process is in are still queued, with the value 0, so one counter gives eight
// metrics whatever the host looks like.
TEST(CollectProcesses, HostWideCountsAloneQueueEightMetrics) {
  Host h;
  Processes all = NewProcesses(h.cache, h.log.logger);
  h.Collect(&all, {});
  EXPECT_TRUE(SameMetrics(h.sink.Metrics(), Counts("_all", {5, 2, 2, 0, 0, 0, 0, 0})));
  EXPECT_EQ(h.log.Lines(), std::vector<LogLine>{});
}

// The entry with the broken pattern stands between good ones: it must queue nothing, not even zero
// counts, and must not keep the later entries from reporting. The pattern "pelgramd" is found in
// an argument, as the program itself is perl.
TEST(CollectProcesses, EntriesInOrderWithTheirUsage) {
  Host h;
  Processes all = NewProcesses(h.cache, h.log.logger);
  std::vector<process::Process> entries = {
      process::NewProcess(h.cache, {.Name = "crond", .CommandName = "crond"}, h.log.logger),
      process::NewProcess(h.cache, {.Name = "broken", .CommandPattern = "(x"}, h.log.logger),
      process::NewProcess(h.cache, {.Name = "pelgramd", .CommandPattern = "pelgramd"},
                          h.log.logger),
      process::NewProcess(h.cache, {.Name = "worker", .CommandName = "worker"}, h.log.logger),
  };
  h.Collect(&all, entries);

  // The two processes started as plain "crond" give metrics with identical names and tags.
  EXPECT_TRUE(SameMetrics(
      h.sink.Metrics(), Concat({
                            Counts("_all", {5, 2, 2, 0, 0, 0, 0, 0}),
                            Counts("crond", {3, 2, 1, 0, 0, 0, 0, 0}),
                            Usage("crond", "/usr/sbin/crond -n", 10, 1),
                            Usage("crond", "crond", 0, 2),
                            Usage("crond", "crond", 0, 0),
                            Counts("pelgramd", {1, 0, 1, 0, 0, 0, 0, 0}),
                            Usage("pelgramd", "/usr/bin/perl /usr/bin/pelgramd --logfile x", 25, 5),
                            Counts("worker", {1, 0, 0, 0, 0, 0, 0, 0}),
                            Usage("worker", "worker", 0, 0),
                        })));
  // A failure gives the message at ERROR and its reason at DEBUG. The last line comes from the
  // worker entry, which reports the uncounted state D; the host-wide counter met the same process
  // and logged nothing.
  EXPECT_EQ(h.log.Lines(),
            (std::vector<LogLine>{
                {Level::Error, "Error during collect process count metrics for broken"},
                {Level::Debug, "error parsing regexp: missing ): (x"},
                {Level::Debug, "Command line: 'worker' Status: D"},
            }));
}

// A pidfile that does not exist is not a failure: the entry queues its eight counts as zeros and
// no usage. The null host-wide counter adds no "_all" metrics.
TEST(CollectProcesses, EntriesWithoutHostWideCounts) {
  Host h;
  std::vector<process::Process> entries = {
      process::NewProcess(h.cache, {.Name = "none", .Pidfile = h.root.path("no.pid")}, nullptr),
  };
  h.Collect(nullptr, entries);
  EXPECT_TRUE(SameMetrics(h.sink.Metrics(), Counts("none", {0, 0, 0, 0, 0, 0, 0, 0})));
}

// Each counter asks for the process list itself, so one missing directory is logged three times,
// once by the host-wide counter and once for each entry. Nothing is queued, as zeros would look
// like a host where the processes are gone.
TEST(CollectProcesses, ListingFailureIsLoggedPerCounter) {
  Host h;
  std::filesystem::remove_all(h.root.path("proc"));
  const std::string listing = "open " + h.root.path("proc") + ": no such file or directory";
  Processes all = NewProcesses(h.cache, h.log.logger);
  std::vector<process::Process> entries = {
      process::NewProcess(h.cache, {.Name = "crond", .CommandName = "crond"}, h.log.logger),
      process::NewProcess(h.cache, {.Name = "daemon", .User = "root"}, h.log.logger),
  };
  h.Collect(&all, entries);
  EXPECT_TRUE(SameMetrics(h.sink.Metrics(), {}));
  EXPECT_EQ(h.log.Lines(),
            (std::vector<LogLine>{
                {Level::Error, "Failed to get processes count metrics"},
                {Level::Debug, listing},
                {Level::Error, "Error during collect process count metrics for crond"},
                {Level::Debug, listing},
                {Level::Error, "Error during collect process count metrics for daemon"},
                {Level::Debug, listing},
            }));
}

// However many entries a cycle has, it reads each process's command line once, and every entry
// selects from that reading exactly what it would select on its own.
TEST(CollectProcesses, ACycleReadsEachCommandLineOnceWhateverTheEntries) {
  // Besides selections by name, pattern and user, the kinds include an entry that finds nothing
  // and one that fails, so that both outcomes are also compared between the shared and the
  // separate readings.
  const std::vector<configurator::CollectProcess> kinds = {
      {.Name = "crond", .CommandName = "crond"},
      {.Name = "pelgramd", .CommandPattern = "pelgramd"},
      {.Name = "root", .User = "root"},
      {.Name = "crond-exact", .CommandPattern = "^crond$"},
      {.Name = "absent", .CommandName = "absent"},
      {.Name = "broken", .CommandPattern = "(x"},
      {.Name = "worker", .CommandName = "worker"},
  };
  // With ten entries the seven kinds wrap around and the first three come twice, so repeated
  // entries must each get their full metrics.
  for (const size_t count : {size_t{1}, size_t{3}, size_t{10}}) {
    SCOPED_TRACE(fmt::format("{} entries", count));
    Host h;
    // Two processes no entry selects: only the cycle's walk reads their command lines.
    h.root.Add({.pid = 300, .cmdline = "idle-a\0"s, .uid = 1001, .starttime = kStart});
    h.root.Add({.pid = 301, .cmdline = "/usr/bin/idle-b\0x\0"s, .uid = 1001, .starttime = kStart});
    // Watches the command lines of just the two unselected processes, which makes the expected
    // number of opens independent of the entries.
    platform::testing::OpenCounter cmdlines(h.root, {300, 301}, "cmdline");
    std::vector<process::Process> entries;
    for (size_t i = 0; i < count; ++i) {
      entries.push_back(process::NewProcess(h.cache, kinds[i % kinds.size()], h.log.logger));
    }

    // Each lookup on its own: the figures to match.
    h.Collect(
        nullptr, entries, [] { return uint64_t{1}; }, /*shared=*/false);
    const std::vector<Metric> want = h.sink.Metrics();
    const std::vector<LogLine> wantLog = h.log.Lines();
    // Empty expectations would let the comparisons below pass without showing anything.
    ASSERT_FALSE(want.empty());
    // Discards the opens of the separate lookups, so that the first cycle is counted from zero.
    cmdlines.Take();

    // The second cycle must open each file once more: a reading is shared within a cycle, not
    // carried over into the next.
    for (int cycle = 1; cycle <= 2; ++cycle) {
      SCOPED_TRACE(fmt::format("cycle {}", cycle));
      h.sink.Clear();
      // The log keeps the lines of the earlier runs, so this run's lines are those after the
      // present length.
      const size_t logged = h.log.Lines().size();
      h.Collect(nullptr, entries, [] { return uint64_t{1}; });
      EXPECT_TRUE(SameMetrics(h.sink.Metrics(), want));
      const std::vector<LogLine> lines = h.log.Lines();
      EXPECT_EQ(
          std::vector<LogLine>(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end()),
          wantLog);
      EXPECT_EQ(cmdlines.Take(), (std::map<int32_t, int>{{300, 1}, {301, 1}}));
    }
  }
}

// Installs a tracing provider for one test. The destructor takes it out again even when a failed
// ASSERT returns early, so that later tests do not report to this test's exporter.
class ScopedProvider {
 public:
  explicit ScopedProvider(std::shared_ptr<tracing::Provider> provider) {
    tracing::SetProvider(std::move(provider));
  }
  ~ScopedProvider() { tracing::SetProvider(nullptr); }
};

TEST(CollectProcesses, OneSpanWithAChildPerCounter) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  ScopedProvider scoped(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  // This span stays open until the last line of the test, so the exporter holds only the four
  // spans of collectProcesses when they are read.
  auto [cycle, cycleCtx] =
      tracing::GetTracer("ostrel-agent/collector")->Start(Context{}, "Collect");

  Host h;
  Processes all = NewProcesses(h.cache, nullptr);
  std::vector<process::Process> entries = {
      process::NewProcess(h.cache, {.Name = "crond", .CommandName = "crond"}, nullptr),
      process::NewProcess(h.cache, {.Name = "broken", .CommandPattern = "(x"}, nullptr),
  };
  // Each reading is 1000 more than the one before, so the values show the order in which the spans
  // took theirs. The outer span starts first but is expected to have 4000, because the reading is
  // taken when a span ends.
  uint64_t reads = 0;
  collectProcesses(cycleCtx, {.baseTags = kBase,
                              .processesInfo = &all,
                              .processes = entries,
                              .events = h.sink,
                              .logger = *h.log.logger,
                              .memoryAlloc = [&] { return 1000 * ++reads; }});

  auto spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 4u);
  // Spans are listed in the order they ended, which puts the parent after its children. The entry
  // with the broken pattern has its span like the others.
  const std::string names[] = {"collectProcessesCount", "CollectProcesses_crond",
                               "CollectProcesses_broken", "collectProcesses"};
  const int64_t alloc[] = {1000, 2000, 3000, 4000};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(spans[i].name, names[i]);
    EXPECT_EQ(spans[i].scope, "ostrel-agent/collector/processes");
    EXPECT_EQ(spans[i].context.trace_id, cycle->context().trace_id);
    // The first three hang under the last one, collectProcesses, and that one under the caller's
    // "Collect" span.
    const auto& parent = i < 3 ? spans[3].context.span_id : cycle->context().span_id;
    EXPECT_EQ(spans[i].parent_span_id, parent);
    const tracing::AttributeValue* value = spans[i].FindAttribute("memory_alloc");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, tracing::AttributeValue(alloc[i]));
  }
  cycle->End();
}

}  // namespace
}  // namespace ostrel::collectdata::processes
