// The engine source as the collector creates and calls it: the configured status file, the real
// process cache and counters, the collector's tags, and the reader's span under the cycle's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/agent/agent.h"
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

using sourcetest::FakeDaemon;
using EngineHarness = sourcetest::SourceHarness;

// Checks the engine source through a whole collection cycle, from a status file written by the
// test to the lines in the queue. The tests set the file's path before Build, because Init creates
// the source only when a path is configured, while the file itself is read anew in each Collect
// and may appear, vanish or be a directory. Take drains the queue, and the filter here leaves the
// engine's lines in their queue order, on which the fixed positions checked below depend. Fake
// daemons supply the processes to be counted.
std::vector<std::string> EngineLines(const std::vector<std::string>& lines) {
  return sourcetest::LinesWithPrefix(lines, "ostrelengine_");
}

// Wall-clock time in whole seconds since the epoch, the form of the times in the status file.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// In name order and with both braces, as it stands in a queued line; a further tag has to go in at
// its sorted place.
const std::string kTags = "{_morva=tavo,hostname=web-01,os=linux,osfamily=debian,site=paris}";

TEST(CollectorOstrelEngine, NotCreatedWithoutAStatusFile) {
  EngineHarness h;
  ASSERT_TRUE(h.Build());
  h.collector->Collect();
  EXPECT_THAT(EngineLines(h.Take()), ::testing::IsEmpty());
  // Neither lines nor the start message: without a path, the init step returns before it makes the
  // source.
  EXPECT_EQ(h.log->Count("Initialize Ostrel Engine data collector"), 0u);
}

TEST(CollectorOstrelEngine, QueuesTheFileAndTheDaemonCountsWithTheCollectorsTags) {
  ostrel::testing::TempDir dir;
  FakeDaemon engine("/bin/sleep", {dir / "korvend", "600"});
  // The shell poses as perl running a script. The ":" does nothing but hold the path, and as it
  // follows the sleep, the shell must stay to run it and keeps this command line. The process is
  // expected below under proc=pelgram.
  FakeDaemon tasks("/bin/sh", {"/usr/bin/perl", "-c", "sleep 600; : /usr/share/pelgramd", "x"});
  ASSERT_TRUE(engine.ready());
  ASSERT_TRUE(tasks.ready());

  EngineHarness h;
  h.config.Ostrel.OstrelEngineStatsFile = dir / "status.dat";
  // The status file does not exist yet; building the source does not need it.
  ASSERT_TRUE(h.Build());
  EXPECT_TRUE(h.log->HasRun({{Level::Info, "Initialize collector"},
                             {Level::Info, "Initialize Ostrel Engine data collector"}}));

  const int64_t now = NowSeconds();
  // One host, checked actively 5 seconds ago, and one service, checked passively 4000 seconds ago,
  // so that each total, minimum and average below comes from a single value. The start time lies
  // 1000 seconds back, which gives the uptime. Doubled braces are literal ones for fmt.
  ostrel::testing::WriteFile(
      dir / "status.dat",
      fmt::format("programstatus {{\n\tprogram_start={}\n\texternal_command_stats=3,7,12\n"
                  "\tused_external_command_buffer_slots=2\n\t}}\n"
                  "hoststatus {{\n\tcheck_type=0\n\tcheck_latency=0.5\n\tlast_check={}\n"
                  "\tcurrent_state=1\n\thas_been_checked=1\n\t}}\n"
                  "servicestatus {{\n\tcheck_type=1\n\tcheck_execution_time=2.25\n"
                  "\tlast_check={}\n\tcurrent_state=3\n\t}}\n",
                  now - 1000, now - 5, now - 4000));
  h.collector->Collect();
  const std::vector<std::string> lines = h.Take();
  const std::vector<std::string> got = EngineLines(lines);
  // 86 lines from the file and 8 states for each of 2 daemons. Fatal, because the checks below
  // index into the list.
  ASSERT_EQ(got.size(), 102u);

  // The uptime may have crossed a second while the cycle ran.
  EXPECT_THAT(got[0], ::testing::AnyOf("ostrelengine_uptime_seconds" + kTags + " 1000",
                                       "ostrelengine_uptime_seconds" + kTags + " 1001"));
  auto line = [](std::string_view name, std::string_view value,
                 std::string_view extra = "") -> std::string {
    std::string tags = kTags;
    if (!extra.empty()) tags.insert(tags.size() - 1, fmt::format(",{}", extra));
    return fmt::format("{}{} {}", name, tags, value);
  };
  // Tags are written in name order: "period" lands between "osfamily" and "site".
  auto period = [](std::string_view name, std::string_view p, std::string_view value) {
    return fmt::format(
        "{}{{_morva=tavo,hostname=web-01,os=linux,osfamily=debian,period={},site=paris}} {}", name,
        p, value);
  };
  EXPECT_EQ(got[1], line("ostrelengine_command_buffers_used", "2"));
  // The three numbers of external_command_stats are the counts for 1, 5 and 15 minutes, in that
  // order.
  EXPECT_EQ(got[4], line("ostrelengine_external_command_1m", "3"));
  EXPECT_EQ(got[5], line("ostrelengine_general_external_command_5m", "7"));
  EXPECT_EQ(got[6], line("ostrelengine_general_external_command_15m", "12"));
  EXPECT_EQ(got[7], line("ostrelengine_host_total", "1"));
  EXPECT_EQ(got[8], line("ostrelengine_host_checked", "1"));
  // The host's check is 5 seconds old and so falls within the shortest period.
  EXPECT_EQ(got[14], period("ostrelengine_host_active_checked_by_period", "1m", "1.000000"));
  EXPECT_EQ(got[24], line("ostrelengine_host_active_latency_min_seconds", "0.500000"));
  // The host's current_state of 1 counts as down; the service's 3 counts as unknown further below.
  EXPECT_EQ(got[44], line("ostrelengine_host_state_down", "1"));
  EXPECT_EQ(got[50], line("ostrelengine_service_passive_checked", "1"));
  // The service's check is 4000 seconds old, beyond both 15 minutes (900 seconds) and 60 minutes
  // (3600), so it counts in neither.
  EXPECT_EQ(got[68], period("ostrelengine_service_passive_checked_by_period", "15m", "0.000000"));
  EXPECT_EQ(got[69], period("ostrelengine_service_passive_checked_by_period", "60m", "0.000000"));
  EXPECT_EQ(got[75], line("ostrelengine_service_passive_execution_time_avg_seconds", "2.250000"));
  EXPECT_EQ(got[85], line("ostrelengine_service_state_unknown", "1"));

  std::vector<std::string> counts;
  // Grouped by daemon, then by state, in the order in which the source queues them.
  for (const char* proc : {"korvend", "pelgram"}) {
    for (const auto& [state, n] : std::vector<std::pair<const char*, int>>{{"all", 1},
                                                                           {"running", 0},
                                                                           {"sleeping", 1},
                                                                           {"stopped", 0},
                                                                           {"idle", 0},
                                                                           {"zombie", 0},
                                                                           {"wait", 0},
                                                                           {"lock", 0}}) {
      counts.push_back(fmt::format(
          "ostrelengine_processes_count{{_morva=tavo,hostname=web-01,os=linux,osfamily=debian,"
          "proc={},site=paris,state={}}} {}",
          proc, state, n));
    }
  }
  EXPECT_THAT(std::vector<std::string>(got.begin() + 86, got.end()), ElementsAreArray(counts));

  // One block, after nothing of the agent's own, which comes last in a cycle.
  const auto first = std::find(lines.begin(), lines.end(), got.front());
  ASSERT_NE(first, lines.end());
  // EngineLines drops what other sources queued, so this comparison with the full list is what
  // shows that nothing lies in between.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), first));
  EXPECT_TRUE(lines.back().starts_with("ostrelagent_")) << lines.back();
  // The _morva tag of the lines is added to a copy, never to the collector's own tags.
  EXPECT_EQ(
      h.collector->GetBaseTags(),
      (utils::Tags{
          {"hostname", "web-01"}, {"os", "linux"}, {"osfamily", "debian"}, {"site", "paris"}}));
}

TEST(CollectorOstrelEngine, AFileThatGoesAwayStopsOnlyThisSourceForTheCycle) {
  ostrel::testing::TempDir dir;
  EngineHarness h;
  h.config.Ostrel.OstrelEngineStatsFile = dir / "status.dat";
  ostrel::testing::WriteFile(dir / "status.dat", "hoststatus {\n}\n");
  ASSERT_TRUE(h.Build());

  h.collector->Collect();
  // An empty host block still yields the full set: the number of lines does not depend on what the
  // file holds.
  EXPECT_EQ(EngineLines(h.Take()).size(), 102u);

  std::filesystem::remove(dir / "status.dat");
  h.collector->Collect();
  const std::vector<std::string> lines = h.Take();
  // The daemon counts are missing too: when the file cannot be read, the source queues nothing for
  // that cycle.
  EXPECT_THAT(EngineLines(lines), ::testing::IsEmpty());
  EXPECT_TRUE(lines.back().starts_with("ostrelagent_")) << "the cycle went on";
  EXPECT_TRUE(h.log->HasRun(
      {{Level::Error, "Failed to parse Ostrel Engine status file"},
       {Level::Debug, "open " + (dir / "status.dat") + ": no such file or directory"}}));
}

TEST(CollectorOstrelEngine, ADirectoryGivenAsTheFile) {
  ostrel::testing::TempDir dir;
  EngineHarness h;
  h.config.Ostrel.OstrelEngineStatsFile = dir.path().string();
  ASSERT_TRUE(h.Build());
  h.collector->Collect();
  EXPECT_THAT(EngineLines(h.Take()), ::testing::IsEmpty());
  // A directory can be opened but not read, so the message begins with "read", where a missing
  // file gives "open".
  const std::string error = "read " + dir.path().string() + ": is a directory";
  // The failed read is reported three times as a warning before the parse gives up with the error.
  EXPECT_TRUE(h.log->HasRun({{Level::Warning, "Bad read line"},
                             {Level::Debug, error},
                             {Level::Warning, "Bad read line"},
                             {Level::Debug, error},
                             {Level::Warning, "Bad read line"},
                             {Level::Debug, error},
                             {Level::Error, "Failed to parse Ostrel Engine status file"},
                             {Level::Debug, error}}));
}

TEST(CollectorOstrelEngine, TheReadersSpanHangsUnderTheCycle) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  tracing::SetProvider(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  struct Restore {
    ~Restore() { tracing::SetProvider(nullptr); }
  } restore;

  ostrel::testing::TempDir dir;
  // An empty file is enough, as the reader opens its span whatever the content.
  ostrel::testing::WriteFile(dir / "status.dat", "");
  EngineHarness h;
  h.config.Ostrel.OstrelEngineStatsFile = dir / "status.dat";
  ASSERT_TRUE(h.Build());
  h.collector->Collect();

  const tracing::SpanData* cycle = nullptr;
  const tracing::SpanData* parse = nullptr;
  // A named copy, because cycle and parse point into it until the end of the test.
  const std::vector<tracing::SpanData> spans = exporter->Spans();
  for (const auto& s : spans) {
    if (s.name == "Collect" && s.scope == "ostrel-agent/collector") cycle = &s;
    if (s.name == "Parse" && s.scope == "ostrel-agent/parser/ostrelengine/status") parse = &s;
    // The engine's collect operation opens no span, so no name may mention it. Scopes are not
    // looked at here; the reader's contains "ostrelengine" in lower case.
    EXPECT_EQ(s.name.find("OstrelEngine"), std::string::npos) << s.name;
  }
  ASSERT_NE(cycle, nullptr);
  ASSERT_NE(parse, nullptr);
  // The direct parent, with no span between the cycle and the reader.
  EXPECT_EQ(parse->parent_span_id, cycle->context.span_id);
}

}  // namespace
}  // namespace ostrel::collector
