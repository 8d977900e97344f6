// The broker source as the collector creates and calls it: configured files, the real process
// cache and counter, the collector's tags and spans.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/agent/agent.h"
#include "collectdata/ostrelbroker/ostrelbroker.h"
#include "collectdata/system/system.h"
#include "collector/collector.h"
#include "collector/collector_testing.h"
#include "eventmanager/eventmanager.h"
#include "platform/tracing.h"
#include "support/testsupport.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collector {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using logger::testing::LogLine;
using ::testing::ElementsAreArray;

// Checks the broker source through a whole collection cycle: which lines it queues and in what
// order, what it logs, how its spans nest and what a stalled file costs. The tests share one
// fixture file and the harness, whose list of statistics files must be set before Build, because
// Init creates the source only when that list is not empty. Collect then runs the cycle and Take
// drains the queue, so each Take shows the cycles since the one before. The tests that look at
// spans install a process-wide tracing provider first and put it back at the end.
const std::filesystem::path kFixtures = std::filesystem::path(ostrel::testing::SourceRoot()) /
                                        "src" / "parser" / "ostrelbroker" / "status" / "testdata";
// Has to stay below kFixtures: objects at namespace scope in one source file are initialized in
// the order they are defined. The file name without its extension turns up as the broker_module
// tag.
const std::string kNumberForm = (kFixtures / "central-module-master-stats.json").string();

// A process whose first argument ends in "quarn", as the broker daemon's is: /bin/sleep started
// under that name.
struct QuarnDaemon : sourcetest::FakeDaemon {
  // The program and the first argument differ: /bin/sleep runs, while its command line in /proc
  // shows argv0.
  explicit QuarnDaemon(const std::string& argv0) : FakeDaemon("/bin/sleep", {argv0, "600"}) {}
};
using BrokerHarness = sourcetest::SourceHarness;

std::vector<std::string> BrokerLines(const std::vector<std::string>& lines) {
  return sourcetest::LinesWithPrefix(lines, "ostrelbroker_");
}

TEST(CollectorOstrelBroker, NotCreatedWithoutStatisticsFiles) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  tracing::SetProvider(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  struct Restore {
    // In a destructor, so that a failed ASSERT, which returns from the test at once, still resets
    // the provider. Declared before the harness, it runs after the collector is gone.
    ~Restore() { tracing::SetProvider(nullptr); }
  } restore;

  BrokerHarness h;
  ASSERT_TRUE(h.Build());
  h.collector->Collect();
  EXPECT_THAT(BrokerLines(h.Take()), ::testing::IsEmpty());
  EXPECT_EQ(h.log->Count("Initializing Ostrel Broker data collector"), 0u);
  for (const auto& span : exporter->Spans()) EXPECT_NE(span.name, "collectOstrelBroker");
}

TEST(CollectorOstrelBroker, QueuesTheFilesAndTheDaemonCountsWithTheCollectorsTags) {
  ostrel::testing::TempDir dir;
  QuarnDaemon daemon(dir / "quarn");
  ASSERT_TRUE(daemon.ready());

  BrokerHarness h;
  // The first file does not exist; the second must be read all the same.
  h.config.Ostrel.OstrelBrokerStatsFiles = {dir / "central-broker-master-stats.json", kNumberForm};
  ASSERT_TRUE(h.Build());
  EXPECT_TRUE(h.log->HasRun({{Level::Info, "Initialize collector"},
                             {Level::Info, "Initializing Ostrel Broker data collector"}}));
  h.collector->Collect();
  const std::vector<std::string> lines = h.Take();

  // The tag set is split here because module_endpoint sorts between "hostname" and "os", while
  // broker_module comes before both.
  const std::string module =
      "{_morva=tavo,broker_module=central-module-master-stats,hostname=web-01,";
  const std::string rest = "os=linux,osfamily=debian,site=paris}";
  std::vector<std::string> want = {"ostrelbroker_version" + module + rest + " \"20.10.2\""};
  const std::pair<std::string, std::vector<std::string>> endpoints[] = {
      {"central-broker-master-sql",
       {"250.500000", "1700000000", "1700000000", "1700000060", "12", "7", "1700003600",
        "42.500000", "0"}},
      {"central-broker-master-rrd",
       {"0.000000", "1700000040", "1699990000", "1699990100", "1200", "3", "0", "0.000000", "1"}},
  };
  const char* names[] = {"event_processing_speed",
                         "last_connection_attempt",
                         "last_connection_success",
                         "last_event_at",
                         "queued_events",
                         "unacknowledged_events",
                         "file_expected_terminate_at",
                         "file_percent_processed",
                         "disconnected"};
  // Values pair with names by index, so each list must keep the order of names. For the rrd
  // endpoint index 4 gives ostrelbroker_endpoint_queued_events with 1200, and index 8 gives
  // disconnected with 1.
  for (const auto& [endpoint, values] : endpoints) {
    for (size_t i = 0; i < values.size(); ++i) {
      want.push_back(fmt::format("ostrelbroker_endpoint_{}{}module_endpoint={},{} {}", names[i],
                                 module, endpoint, rest, values[i]));
    }
  }
  // One sleeping process, since FakeDaemon is ready only once its state is S. States without a
  // process are still written, as 0.
  const std::pair<const char*, int> counts[] = {{"all", 1},     {"running", 0}, {"sleeping", 1},
                                                {"stopped", 0}, {"idle", 0},    {"zombie", 0},
                                                {"wait", 0},    {"lock", 0}};
  for (const auto& [state, count] : counts) {
    want.push_back(fmt::format(
        "ostrelbroker_processes_count{{_morva=tavo,hostname=web-01,os=linux,osfamily=debian,"
        "proc=quarn,site=paris,state={}}} {}",
        state, count));
  }
  // Exact in order and number: 1 version line, 2 endpoints with 9 values each and 8 daemon counts
  // make 27.
  EXPECT_THAT(BrokerLines(lines), ElementsAreArray(want));

  // One block, before the agent's own metrics, which come last in a cycle.
  const auto first = std::find(lines.begin(), lines.end(), want.front());
  ASSERT_NE(first, lines.end());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), first));
  EXPECT_TRUE(lines.back().starts_with("ostrelagent_")) << lines.back();

  // The missing first file is logged; the base tags are the collector's own, untouched.
  EXPECT_TRUE(
      h.log->HasRun({{Level::Error, "Error getting broker central-broker-master-stats information"},
                     {Level::Debug, "open " + (dir / "central-broker-master-stats.json") +
                                        ": no such file or directory"}}));
  // No _morva here, although the broker's lines carry it: the collect operation adds it to a copy
  // of the base tags.
  EXPECT_EQ(
      h.collector->GetBaseTags(),
      (utils::Tags{
          {"hostname", "web-01"}, {"os", "linux"}, {"osfamily", "debian"}, {"site", "paris"}}));
}

// A statistics file that never answers (a FIFO without a writer, as a hung mount behaves) costs
// the read time-out once; the cycles after it skip the file at once, and however many cycles
// pass, it holds one thread. The other file is read every cycle.
TEST(CollectorOstrelBroker, AFileThatNeverAnswersHoldsOneThreadAcrossCycles) {
  ostrel::testing::TempDir dir;
  const std::string fifo = dir / "stuck-stats.json";
  // Opening a FIFO for reading blocks until some process opens it for writing, and nobody does
  // during the cycles.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  BrokerHarness h;
  h.config.Ostrel.OstrelBrokerStatsFiles = {fifo, kNumberForm};
  ASSERT_TRUE(h.Build());
  auto threads = [] {
    size_t n = 0;
    // Linux keeps one directory here for each thread of the process.
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      ++n;
    }
    return n;
  };
  // Counted after Build, so that threads started by it belong to the baseline.
  const size_t before = threads();
  const auto started = std::chrono::steady_clock::now();
  constexpr int kCycles = 4;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    h.collector->Collect();
    EXPECT_THAT(BrokerLines(h.Take()), ::testing::Contains(::testing::StartsWith(
                                           "ostrelbroker_version{_morva=tavo,broker_module="
                                           "central-module-master-stats,")));
  }
  // Waiting in each of the 4 cycles would take 4 time-outs; a single wait stays below the limit of
  // 2.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(2 * parser::ostrelbroker::status::kReadTimeoutSeconds));
  // The extra one is the stalled read. A new read in each cycle would leave 4.
  EXPECT_LE(threads(), before + 1);
  // Logged in each cycle, also in those that skip the file without waiting.
  EXPECT_EQ(h.log->Count(LogLine{Level::Debug, "Failed to read file " + fifo + ", timed out"}),
            size_t{kCycles});

  // A writer lets the stalled read end, so that its thread is gone with the test.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  // A non-blocking open for writing fails when the FIFO has no reader, so this also shows that the
  // read was still pending.
  EXPECT_GE(writer, 0);
  if (writer >= 0) ::close(writer);
}

TEST(CollectorOstrelBroker, SpanUnderTheCycle) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  tracing::SetProvider(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  struct Restore {
    ~Restore() { tracing::SetProvider(nullptr); }
  } restore;

  BrokerHarness h;
  h.config.Ostrel.OstrelBrokerStatsFiles = {kNumberForm};
  ASSERT_TRUE(h.Build());
  h.collector->Collect();

  const std::vector<tracing::SpanData> spans = exporter->Spans();
  // Needs the scope as well as the name, because the cycle and the source's own collection are
  // both called "Collect". The pointer leads into spans, which must outlive it.
  auto find = [&](std::string_view name, std::string_view scope) -> const tracing::SpanData* {
    for (const auto& s : spans) {
      if (s.name == name && s.scope == scope) return &s;
    }
    return nullptr;
  };
  const auto* cycle = find("Collect", "ostrel-agent/collector");
  const auto* source = find("collectOstrelBroker", "ostrel-agent/collector/ostrelbroker");
  const auto* inner = find("Collect", "ostrel-agent/collectdata/ostrelbroker");
  const auto* file = find("collectOstrelBroker-central-module-master-stats",
                          "ostrel-agent/collectdata/ostrelbroker");
  ASSERT_NE(cycle, nullptr);
  ASSERT_NE(source, nullptr);
  ASSERT_NE(inner, nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(source->parent_span_id, cycle->context.span_id);
  EXPECT_EQ(inner->parent_span_id, source->context.span_id);
  EXPECT_EQ(file->parent_span_id, inner->context.span_id);
  // Every memory figure of the cycle comes from the agent source's reading.
  for (const auto* span : {source, inner, file}) {
    const auto* memory = span->FindAttribute("memory_alloc");
    ASSERT_NE(memory, nullptr) << span->name;
    // 4096 is the harness's fixed reading; a span that measured the process itself would show
    // another figure.
    EXPECT_EQ(*memory, tracing::AttributeValue(int64_t{4096})) << span->name;
  }
}

}  // namespace
}  // namespace ostrel::collector
