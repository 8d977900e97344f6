/*
 * Checks the engine source from status-file text to queued metrics, comparing names, order, value
 * types and tags. Most tests use the Source fixture, which writes a temporary status file, stops
 * the clock at kNow and swaps the real process counters for fakes after Init. The full sequence
 * holds 102 metrics: 7 general, 39 for hosts, 40 for services and 8 for each of two daemons.
 * Several tests pick metrics by their position in that sequence, so adding or moving one in the
 * engine shifts the indexes used here. The last test keeps the real counters and runs them over a
 * fake process tree.
 */
#include "collectdata/ostrelengine/ostrelengine.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/readme_testing.h"
#include "eventmanager/sink_testing.h"
#include "platform/procfs_testing.h"
#include "support/testsupport.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collectdata::ostrelengine {
namespace {

// The README's Metrics table, held to what these tests queue.
[[maybe_unused]] const bool kReadmeChecked =
    collectdata::readme::CheckAfterTests("src/collectdata/ostrelengine");

using logger::Level;
using logger::testing::LogLine;
using ::testing::ElementsAreArray;

// Program start and the non-zero check times are written as offsets from this instant, so uptimes
// and period counts come out the same on every run.
constexpr int64_t kNow = 1'700'000'000;

using eventmanager::testing::Metric;
using eventmanager::testing::RecordingSink;
using eventmanager::testing::SameMetrics;

// A process counter whose answer the test chooses.
class FakeCounter final : public process::IProcess {
 public:
  // The result may be an error as well as counts; Collect returns the same one on every call.
  FakeCounter(std::string name, Result<process::Metrics> result)
      : name_(std::move(name)), result_(std::move(result)) {}
  Result<process::Metrics> Collect(const Context&) override {
    ++calls;
    return result_;
  }
  std::string GetName() const override { return name_; }
  // Lets a test tell a counter that was never asked from one that was asked and failed.
  int calls = 0;

 private:
  std::string name_;
  Result<process::Metrics> result_;
};

// Includes "_morva" because the tests call the engine directly, and Collect passes on the tags it
// is given without adding that one.
const utils::Tags kTags = {{"hostname", "poller-1"}, {"_morva", "tavo"}};

// A source over a file of the test's making, on a clock standing at kNow, whose metrics are
// recorded with the tags they had when queued.
struct Source {
  // Members are initialized in the order they are declared, and the engine's initializer reads
  // path, log, clock, processes and sink, so these must stay above it. Destruction runs the other
  // way, so the engine goes before the directory that holds its file.
  ostrel::testing::TempDir dir;
  std::string path = dir / "status.dat";
  std::shared_ptr<logger::testing::RecordingBackend> log =
      std::make_shared<logger::testing::RecordingBackend>();
  std::shared_ptr<platform::testing::FakeClock> clock =
      std::make_shared<platform::testing::FakeClock>(platform::testing::AtSeconds(kNow));
  std::shared_ptr<utils::Processes> processes = std::make_shared<utils::Processes>("1m");
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  OstrelEngine engine{path, std::make_shared<logger::Logger>(log), clock, processes, sink};
  std::shared_ptr<FakeCounter> korvend;
  std::shared_ptr<FakeCounter> pelgram;

  // By default both daemons answer with all-zero counts, so a test that does not care about
  // processes still gets their 16 metrics.
  explicit Source(Result<process::Metrics> korvendCounts = process::Metrics{},
                  Result<process::Metrics> pelgramCounts = process::Metrics{}) {
    // Init has to come before the fakes are installed, since it clears the counter list and fills
    // it with real counters.
    EXPECT_TRUE(engine.Init().has_value());
    korvend = std::make_shared<FakeCounter>("korvend", std::move(korvendCounts));
    pelgram = std::make_shared<FakeCounter>("pelgram", std::move(pelgramCounts));
    // The fakes take the same positions as the real counters, korvend first, so the metrics keep
    // the engine's order. The fixture keeps its own pointers to read the call counts.
    engine.processCollector() = {korvend, pelgram};
  }

  // What was logged after Init's line.
  std::vector<LogLine> Logged() const {
    std::vector<LogLine> lines = log->Lines();
    EXPECT_FALSE(lines.empty());
    // The expectation above does not stop the function, and without this return an empty log would
    // be indexed at 0 and sliced from one past its end.
    if (lines.empty()) return lines;
    EXPECT_EQ(lines[0], (LogLine{Level::Info, "Initialize Ostrel Engine data collector"}));
    return std::vector<LogLine>(lines.begin() + 1, lines.end());
  }

  // Writes the content, runs one collection and returns what the sink recorded. The tags come by
  // value, so the engine edits this function's own map and kTags is left alone.
  std::vector<Metric> Collect(const std::string& content, utils::Tags tags = kTags) {
    ostrel::testing::WriteFile(path, content);
    // Copied before the call, because the engine changes the map in place and the comparison needs
    // its earlier state.
    utils::Tags given = tags;
    engine.Collect(Context{}, tags);
    EXPECT_EQ(tags, given) << "the caller's tags are handed back as they came";
    return sink->Metrics();
  }
};

// Adds to kTags or overwrites in it: With({{"period", "1m"}}) has three tags, while an entry for
// "hostname" would replace the value and leave two.
utils::Tags With(std::initializer_list<std::pair<const std::string, std::string>> extra) {
  utils::Tags t = kTags;
  for (const auto& [k, v] : extra) t[k] = v;
  return t;
}

// The type of v picks the alternative that the metric's variant holds. The helpers therefore fix
// the expected type along with the number, and swapping I64 for I32 changes what a test demands.
Metric I64(std::string name, int64_t v, utils::Tags tags = kTags) {
  return {std::move(name), v, std::move(tags)};
}
Metric I32(std::string name, int32_t v) {
  return {std::move(name), v, kTags};
}
Metric F32(std::string name, float v, utils::Tags tags = kTags) {
  return {std::move(name), v, std::move(tags)};
}
Metric Period(std::string name, std::string period, float v) {
  return F32(std::move(name), v, With({{"period", std::move(period)}}));
}

// Gives the eight metrics of one daemon, in the order the engine is expected to queue them: "all"
// for the total first, then the seven states. Zero counts are listed too, because the engine
// queues every state.
std::vector<Metric> ProcessMetrics(const std::string& proc, const process::Metrics& m) {
  std::vector<Metric> out;
  const std::pair<std::string, int64_t> counts[] = {
      {"all", m.Total}, {"running", m.Running}, {"sleeping", m.Sleeping}, {"stopped", m.Stopped},
      {"idle", m.Idle}, {"zombie", m.Zombie},   {"wait", m.Wait},         {"lock", m.Lock},
  };
  for (const auto& [state, n] : counts) {
    out.push_back(I64("ostrelengine_processes_count", n, With({{"proc", proc}, {"state", state}})));
  }
  return out;
}

// Builds one block of the status file: the opener and a brace, each line indented by a tab, then
// an indented closing brace. With no lines it still gives an opened and closed block.
std::string Block(std::string_view opener, const std::vector<std::string>& lines) {
  std::string out = std::string(opener) + " {\n";
  for (const std::string& line : lines) out += "\t" + line + "\n";
  return out + "\t}\n";
}

// The age is in seconds before kNow: LastCheck(30) gives "last_check=1699999970", which falls
// within all four periods, while an age of 400 falls only within 15m and 60m.
std::string LastCheck(int64_t age) {
  return fmt::format("last_check={}", kNow - age);
}

// Runs Init with no clock and no sink, which the engine has to accept. No collection follows, so
// the status file's path need not exist.
TEST(OstrelEngineInit, BuildsTheReaderAndTheTwoDaemonCounters) {
  auto log = std::make_shared<logger::testing::RecordingBackend>();
  OstrelEngine engine("/var/log/engine/status.dat", std::make_shared<logger::Logger>(log), nullptr,
                      std::make_shared<utils::Processes>("1m"), nullptr);
  ASSERT_TRUE(engine.Init().has_value());
  EXPECT_THAT(log->Lines(),
              ElementsAreArray({LogLine{Level::Info, "Initialize Ostrel Engine data collector"}}));

  // The engine exposes the reader and the counters through their interfaces; the casts confirm the
  // concrete types and give access to the settings checked below.
  auto* reader =
      dynamic_cast<parser::ostrelengine::status::Status*>(engine.collectors().ostrelengine.get());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->filename(), "/var/log/engine/status.dat");
  EXPECT_FALSE(reader->openFile);

  ASSERT_EQ(engine.processCollector().size(), 2u);
  auto* korvend = dynamic_cast<process::Process*>(engine.processCollector()[0].get());
  auto* pelgram = dynamic_cast<process::Process*>(engine.processCollector()[1].get());
  ASSERT_NE(korvend, nullptr);
  ASSERT_NE(pelgram, nullptr);
  EXPECT_EQ(korvend->GetName(), "korvend");
  EXPECT_EQ(korvend->config().CommandName, "korvend");
  // Each daemon is selected by one criterion alone: korvend has a name and an empty pattern,
  // pelgram a pattern and an empty name.
  EXPECT_EQ(korvend->config().CommandPattern, "");
  EXPECT_EQ(pelgram->GetName(), "pelgram");
  EXPECT_EQ(pelgram->config().CommandName, "");
  EXPECT_EQ(pelgram->config().CommandPattern, ".*perl .*pelgramd.*");
}

// The seven pelgram states have distinct counts from 1 to 7, so two swapped state labels would
// show. Their total of 9 is deliberately not the sum, 28: the engine has to pass the total on as
// given, not work it out.
TEST(OstrelEngineCollect, EveryMetricInOrderWithItsTypeAndTags) {
  const process::Metrics korvend{.Total = 3, .Running = 1, .Sleeping = 2};
  const process::Metrics pelgram{.Total = 9,
                                 .Running = 1,
                                 .Sleeping = 2,
                                 .Stopped = 3,
                                 .Idle = 4,
                                 .Zombie = 5,
                                 .Wait = 6,
                                 .Lock = 7};
  Source s(korvend, pelgram);
  // Three hosts and four services. h1 and h3 are active, h2 is passive through check_type=1; a
  // block without check_type counts as active. The info and contactstatus blocks must add nothing
  // to any count. The fourth service has last_check=0, so it counts as active but falls in no
  // period.
  const std::string file =
      "# engine status\n" + Block("info", {"created=1", "version=22.10"}) +
      Block("programstatus",
            {fmt::format("program_start={}", kNow - 1000), "external_command_stats=3,7,12",
             "used_external_command_buffer_slots=5", "high_external_command_buffer_slots=32",
             "total_external_command_buffer_slots=4096"}) +
      Block("hoststatus",
            {"host_name=h1", "has_been_checked=1", "should_be_scheduled=1", "check_latency=0.5",
             "check_execution_time=0.25", "check_type=0", "current_state=0", LastCheck(30),
             "is_flapping=1", "percent_state_change=10", "scheduled_downtime_depth=1"}) +
      Block("hoststatus",
            {"host_name=h2", "has_been_checked=1", "check_latency=1.5", "check_execution_time=2",
             "check_type=1", "current_state=1", LastCheck(400), "percent_state_change=20"}) +
      Block("hoststatus", {"host_name=h3", "check_latency=1", "check_execution_time=0.5",
                           "current_state=2", LastCheck(100), "percent_state_change=40"}) +
      Block("servicestatus", {"has_been_checked=1", "should_be_scheduled=1", "check_latency=0.125",
                              "check_execution_time=1", "current_state=0", LastCheck(10),
                              "percent_state_change=5"}) +
      Block("servicestatus",
            {"has_been_checked=1", "check_type=1", "check_latency=3", "check_execution_time=4",
             "current_state=3", LastCheck(2000), "percent_state_change=60"}) +
      Block("servicestatus", {"should_be_scheduled=1", "is_flapping=1", "check_latency=0.375",
                              "check_execution_time=3", "current_state=1", LastCheck(600),
                              "percent_state_change=15"}) +
      Block("servicestatus",
            {"check_latency=0.25", "check_execution_time=2", "current_state=2", "last_check=0",
             "percent_state_change=25", "scheduled_downtime_depth=1"}) +
      Block("contactstatus", {"contact_name=admin"});

  // Active hosts have ages 30 and 100, giving period counts 1, 2, 2, 2; the passive one, at 400,
  // gives 0, 0, 1, 1. The averages follow the same split: active change of state is (10 + 40) / 2
  // = 25, while the total takes in all three hosts, (10 + 20 + 40) / 3. h3 has not been checked,
  // yet its latency and execution time enter the active figures. For services the overall average
  // is (5 + 60 + 15 + 25) / 4 = 26.25.
  std::vector<Metric> want = {
      I64("ostrelengine_uptime_seconds", 1000),
      I32("ostrelengine_command_buffers_used", 5),
      I32("ostrelengine_command_buffers_high", 32),
      I32("ostrelengine_command_buffers_total", 4096),
      I64("ostrelengine_external_command_1m", 3),
      I64("ostrelengine_general_external_command_5m", 7),
      I64("ostrelengine_general_external_command_15m", 12),

      I64("ostrelengine_host_total", 3),
      I64("ostrelengine_host_checked", 2),
      I64("ostrelengine_host_scheduled", 1),
      I64("ostrelengine_host_active_checked", 2),
      I64("ostrelengine_host_passive_checked", 1),
      I64("ostrelengine_host_downtime", 1),
      I64("ostrelengine_host_flapping", 1),
      Period("ostrelengine_host_active_checked_by_period", "1m", 1),
      Period("ostrelengine_host_active_checked_by_period", "5m", 2),
      Period("ostrelengine_host_active_checked_by_period", "15m", 2),
      Period("ostrelengine_host_active_checked_by_period", "60m", 2),
      F32("ostrelengine_host_active_change_state_min", 10),
      F32("ostrelengine_host_active_change_state_max", 40),
      F32("ostrelengine_host_active_change_state_avg", 25),
      F32("ostrelengine_host_active_execution_time_min_seconds", 0.25f),
      F32("ostrelengine_host_active_execution_time_max_seconds", 0.5f),
      F32("ostrelengine_host_active_execution_time_avg_seconds", 0.375f),
      F32("ostrelengine_host_active_latency_min_seconds", 0.5f),
      F32("ostrelengine_host_active_latency_max_seconds", 1),
      F32("ostrelengine_host_active_latency_avg_seconds", 0.75f),
      Period("ostrelengine_host_passive_checked_by_period", "1m", 0),
      Period("ostrelengine_host_passive_checked_by_period", "5m", 0),
      Period("ostrelengine_host_passive_checked_by_period", "15m", 1),
      Period("ostrelengine_host_passive_checked_by_period", "60m", 1),
      F32("ostrelengine_host_passive_change_state_min", 20),
      F32("ostrelengine_host_passive_change_state_max", 20),
      F32("ostrelengine_host_passive_change_state_avg", 20),
      F32("ostrelengine_host_passive_execution_time_min_seconds", 2),
      F32("ostrelengine_host_passive_execution_time_max_seconds", 2),
      F32("ostrelengine_host_passive_execution_time_avg_seconds", 2),
      F32("ostrelengine_host_passive_latency_min_seconds", 1.5f),
      F32("ostrelengine_host_passive_latency_max_seconds", 1.5f),
      F32("ostrelengine_host_passive_latency_avg_seconds", 1.5f),
      F32("ostrelengine_host_change_state_total_min", 10),
      F32("ostrelengine_host_change_state_total_max", 40),
      F32("ostrelengine_host_change_state_total_avg", 70.0f / 3.0f),
      I64("ostrelengine_host_state_up", 1),
      I64("ostrelengine_host_state_down", 1),
      I64("ostrelengine_host_state_unreachable", 1),

      I64("ostrelengine_service_total", 4),
      I64("ostrelengine_service_checked", 2),
      I64("ostrelengine_service_scheduled", 2),
      I64("ostrelengine_service_active_checked", 3),
      I64("ostrelengine_service_passive_checked", 1),
      I64("ostrelengine_service_downtime", 1),
      I64("ostrelengine_service_flapping", 1),
      Period("ostrelengine_service_active_checked_by_period", "1m", 1),
      Period("ostrelengine_service_active_checked_by_period", "5m", 1),
      Period("ostrelengine_service_active_checked_by_period", "15m", 2),
      Period("ostrelengine_service_active_checked_by_period", "60m", 2),
      F32("ostrelengine_service_active_change_state_min", 5),
      F32("ostrelengine_service_active_change_state_max", 25),
      F32("ostrelengine_service_active_change_state_avg", 15),
      F32("ostrelengine_service_active_execution_time_min_seconds", 1),
      F32("ostrelengine_service_active_execution_time_max_seconds", 3),
      F32("ostrelengine_service_active_execution_time_avg_seconds", 2),
      F32("ostrelengine_service_active_latency_min_seconds", 0.125f),
      F32("ostrelengine_service_active_latency_max_seconds", 0.375f),
      F32("ostrelengine_service_active_latency_avg_seconds", 0.25f),
      Period("ostrelengine_service_passive_checked_by_period", "1m", 0),
      Period("ostrelengine_service_passive_checked_by_period", "5m", 0),
      Period("ostrelengine_service_passive_checked_by_period", "15m", 0),
      Period("ostrelengine_service_passive_checked_by_period", "60m", 1),
      F32("ostrelengine_service_passive_change_state_min", 60),
      F32("ostrelengine_service_passive_change_state_max", 60),
      F32("ostrelengine_service_passive_change_state_avg", 60),
      F32("ostrelengine_service_passive_execution_time_min_seconds", 4),
      F32("ostrelengine_service_passive_execution_time_max_seconds", 4),
      F32("ostrelengine_service_passive_execution_time_avg_seconds", 4),
      F32("ostrelengine_service_passive_latency_min_seconds", 3),
      F32("ostrelengine_service_passive_latency_max_seconds", 3),
      F32("ostrelengine_service_passive_latency_avg_seconds", 3),
      F32("ostrelengine_service_change_state_total_min", 5),
      F32("ostrelengine_service_change_state_total_max", 60),
      F32("ostrelengine_service_change_state_total_avg", 26.25f),
      I64("ostrelengine_service_state_ok", 1),
      I64("ostrelengine_service_state_warning", 1),
      I64("ostrelengine_service_state_critical", 1),
      I64("ostrelengine_service_state_unknown", 1),
  };
  // Process metrics close the sequence, one daemon's eight after the other's, in the order of the
  // counter list.
  for (const Metric& m : ProcessMetrics("korvend", korvend)) want.push_back(m);
  for (const Metric& m : ProcessMetrics("pelgram", pelgram)) want.push_back(m);
  // Guards the expected list itself, 7 + 39 + 40 + 16, since other tests rely on these positions.
  ASSERT_EQ(want.size(), 102u);

  EXPECT_TRUE(SameMetrics(s.Collect(file), want));
  EXPECT_THAT(s.Logged(), ::testing::IsEmpty());
}

// Counts that differ from one another, so that a figure queued under another's name shows.
TEST(OstrelEngineCollect, EachCountGoesToItsOwnMetric) {
  // The fixture's default counters are enough here, as only the file's figures are checked.
  Source s;
  // Builds a host or service block from flags. A flag that is off leaves its line out instead of
  // writing a zero, so the reader's defaults are used as well. A negative age stands for an object
  // without a check time and writes last_check=0.
  auto block = [](std::string_view opener, bool passive, bool checked, bool scheduled,
                  bool downtime, bool flapping, int state, int64_t age) {
    std::vector<std::string> lines = {fmt::format("current_state={}", state),
                                      age < 0 ? "last_check=0" : LastCheck(age)};
    if (passive) lines.push_back("check_type=1");
    if (checked) lines.push_back("has_been_checked=1");
    if (scheduled) lines.push_back("should_be_scheduled=1");
    if (downtime) lines.push_back("scheduled_downtime_depth=1");
    if (flapping) lines.push_back("is_flapping=1");
    return Block(opener, lines);
  };
  // The flags are set so that the seven counts differ within each kind: hosts give 7, 5, 4, 6, 1,
  // 3 and 2, services 8, 7, 5, 6, 2, 4 and 3. The active ages of the hosts, 30, 200, 600 and 2000,
  // each enter at a different period, so their counts climb 1, 2, 3, 4.
  const std::string file = block("hoststatus", true, true, true, true, true, 0, 30) +
                           block("hoststatus", false, true, true, true, true, 0, 30) +
                           block("hoststatus", false, true, true, true, false, 0, 200) +
                           block("hoststatus", false, true, true, false, false, 0, 600) +
                           block("hoststatus", false, true, false, false, false, 1, 2000) +
                           block("hoststatus", false, false, false, false, false, 1, -1) +
                           block("hoststatus", false, false, false, false, false, 2, -1) +
                           block("servicestatus", true, true, true, true, true, 0, 30) +
                           block("servicestatus", true, true, true, true, true, 0, 30) +
                           block("servicestatus", false, true, true, true, true, 0, 30) +
                           block("servicestatus", false, true, true, true, false, 0, 200) +
                           block("servicestatus", false, true, true, false, false, 1, 200) +
                           block("servicestatus", false, true, false, false, false, 1, 600) +
                           block("servicestatus", false, true, false, false, false, 1, 2000) +
                           block("servicestatus", false, false, false, false, false, 2, -1);
  std::vector<Metric> got = s.Collect(file);
  ASSERT_EQ(got.size(), 102u);
  // Skips the 7 general metrics and takes the hosts' 7 counts and 4 active periods, positions 7 to
  // 17. The one passive host is also 30 seconds old, but is kept out of the active periods.
  EXPECT_THAT(std::vector<Metric>(got.begin() + 7, got.begin() + 18),
              ElementsAreArray({
                  I64("ostrelengine_host_total", 7),
                  I64("ostrelengine_host_checked", 5),
                  I64("ostrelengine_host_scheduled", 4),
                  I64("ostrelengine_host_active_checked", 6),
                  I64("ostrelengine_host_passive_checked", 1),
                  I64("ostrelengine_host_downtime", 3),
                  I64("ostrelengine_host_flapping", 2),
                  Period("ostrelengine_host_active_checked_by_period", "1m", 1),
                  Period("ostrelengine_host_active_checked_by_period", "5m", 2),
                  Period("ostrelengine_host_active_checked_by_period", "15m", 3),
                  Period("ostrelengine_host_active_checked_by_period", "60m", 4),
              }));
  // Positions 43 to 45 are the host states that end the host part; the service part starts at 46.
  // Two active services are 200 seconds old, so the count rises from 1 to 3 between 1m and 5m.
  EXPECT_THAT(std::vector<Metric>(got.begin() + 43, got.begin() + 57),
              ElementsAreArray({
                  I64("ostrelengine_host_state_up", 4),
                  I64("ostrelengine_host_state_down", 2),
                  I64("ostrelengine_host_state_unreachable", 1),
                  I64("ostrelengine_service_total", 8),
                  I64("ostrelengine_service_checked", 7),
                  I64("ostrelengine_service_scheduled", 5),
                  I64("ostrelengine_service_active_checked", 6),
                  I64("ostrelengine_service_passive_checked", 2),
                  I64("ostrelengine_service_downtime", 4),
                  I64("ostrelengine_service_flapping", 3),
                  Period("ostrelengine_service_active_checked_by_period", "1m", 1),
                  Period("ostrelengine_service_active_checked_by_period", "5m", 3),
                  Period("ostrelengine_service_active_checked_by_period", "15m", 4),
                  Period("ostrelengine_service_active_checked_by_period", "60m", 5),
              }));
  // The service states are the last four of the file's figures, positions 82 to 85. No service is
  // in state 3, so "unknown" has to appear as zero and not be left out.
  EXPECT_THAT(std::vector<Metric>(got.begin() + 82, got.begin() + 86),
              ElementsAreArray({
                  I64("ostrelengine_service_state_ok", 4),
                  I64("ostrelengine_service_state_warning", 3),
                  I64("ostrelengine_service_state_critical", 1),
                  I64("ostrelengine_service_state_unknown", 0),
              }));
}

// A file that can be read but holds no blocks is not an error: the whole sequence is still queued.
// That includes an uptime of 0 when no program start is given, and averages of 0 over no objects.
TEST(OstrelEngineCollect, AnEmptyFileGivesEveryMetricAsZero) {
  Source s;
  std::vector<Metric> got = s.Collect("# nothing yet\n");
  ASSERT_EQ(got.size(), 102u);
  for (const Metric& m : got) {
    SCOPED_TRACE(m.name);
    // The value is a variant, so the check runs on whichever type it holds and compares with that
    // type's zero. A metric holding something other than a number fails in the other branch.
    std::visit(
        [](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_arithmetic_v<T>) {
            EXPECT_EQ(x, T{});
          } else {
            ADD_FAILURE() << "not a number";
          }
        },
        m.value);
  }
  // The first and last of the 86 file figures confirm that the order holds even when there is
  // nothing to count.
  EXPECT_EQ(got.front().name, "ostrelengine_uptime_seconds");
  EXPECT_EQ(got[85].name, "ostrelengine_service_state_unknown");
}

TEST(OstrelEngineCollect, AFileThatCannotBeReadQueuesNothingAtAll) {
  Source s(process::Metrics{.Total = 1}, process::Metrics{.Total = 1});
  utils::Tags tags = kTags;
  // Calls the engine directly because the fixture's Collect would create the file first.
  s.engine.Collect(Context{}, tags);
  EXPECT_THAT(s.sink->Metrics(), ::testing::IsEmpty());
  // Zero calls show that the counters were not asked at all, which is stronger than finding their
  // metrics absent from the sink.
  EXPECT_EQ(s.korvend->calls, 0);
  EXPECT_EQ(s.pelgram->calls, 0);
  // One Failure call shows up as two lines: the message as an error and its cause at debug level.
  EXPECT_THAT(
      s.Logged(),
      ElementsAreArray({LogLine{Level::Error, "Failed to parse Ostrel Engine status file"},
                        LogLine{Level::Debug, "open " + s.path + ": no such file or directory"}}));

  // The file appears: the next collection reports again.
  EXPECT_EQ(s.Collect("").size(), 102u);
}

TEST(OstrelEngineCollect, AFailingProcessCounterIsLoggedAndTheOtherStillReports) {
  const process::Metrics pelgram{.Total = 2, .Sleeping = 2};
  // The first counter is the one that fails, so the test shows that the loop goes on to the
  // second.
  Source s(std::unexpected(Error{"open /proc: permission denied"}), pelgram);
  std::vector<Metric> got = s.Collect("");
  // The 86 file figures stay and only pelgram's 8 follow, starting where korvend's would have
  // been, at position 86.
  ASSERT_EQ(got.size(), 86u + 8u);
  EXPECT_THAT(std::vector<Metric>(got.begin() + 86, got.end()),
              ElementsAreArray(ProcessMetrics("pelgram", pelgram)));
  EXPECT_THAT(s.Logged(),
              ElementsAreArray(
                  {LogLine{Level::Error, "Error during collect process count metrics for korvend"},
                   LogLine{Level::Debug, "open /proc: permission denied"}}));
  EXPECT_EQ(s.korvend->calls, 1);
}

// A value that does not parse and a line without "=" are each logged and skipped, with their block
// still counted. The valid check_type=1 comes last, so the passive count of 1 shows that reading
// went on past both.
TEST(OstrelEngineCollect, ParseWarningsDoNotStopTheCollection) {
  Source s;
  std::vector<Metric> got =
      s.Collect(Block("hoststatus", {"check_latency=0.5=x", "garbage", "check_type=1"}));
  ASSERT_EQ(got.size(), 102u);
  EXPECT_EQ(got[7], I64("ostrelengine_host_total", 1));
  EXPECT_EQ(got[11], I64("ostrelengine_host_passive_checked", 1));
  EXPECT_THAT(s.Logged(),
              ElementsAreArray({LogLine{Level::Warning, "Bad content for check_latency"},
                                LogLine{Level::Debug, "parsing \"0.5=x\": invalid syntax"},
                                LogLine{Level::Warning, "Bad line format"},
                                LogLine{Level::Debug, "Line: garbage"}}));
}

// Feeds 256 KiB of arbitrary bytes, in which no block is recognized. Stray lines outside a block
// must not be logged, or a damaged file could flood the log on every collection.
TEST(OstrelEngineCollect, BinaryGarbageGivesZerosAndSaysNothing) {
  Source s;
  std::string garbage(256 * 1024, '\0');
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  uint64_t state = 99;
  for (char& c : garbage) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the top byte, because the low bits of a generator that wraps at a power of two repeat
    // after short cycles.
    c = static_cast<char>(state >> 56);
  }
  std::vector<Metric> got = s.Collect(garbage);
  ASSERT_EQ(got.size(), 102u);
  EXPECT_EQ(got[7], I64("ostrelengine_host_total", 0));
  EXPECT_EQ(got[46], I64("ostrelengine_service_total", 0));
  EXPECT_THAT(s.Logged(), ::testing::IsEmpty());
}

// All three names that the engine uses for list items are configured beforehand. Each has to give
// way inside its own list and come back afterwards, while the other two stay as configured.
TEST(OstrelEngineCollect, ConfiguredTagsNamedLikeItemTagsSurviveTheLists) {
  Source s;
  const utils::Tags tags = With({{"period", "p"}, {"proc", "q"}, {"state", "s"}});
  std::vector<Metric> got = s.Collect("", tags);
  ASSERT_EQ(got.size(), 102u);
  // Before the first list, after the host periods and after the process counts.
  EXPECT_EQ(got[0].tags, tags);
  // Position 14 is the first host period, after 7 general metrics and 7 host counts; position 18
  // is the first metric after the four periods, where "p" must be back. Position 94 is pelgram's
  // first: it carries the configured "period" again, and its own "proc" and "state".
  EXPECT_EQ(got[14].tags, With({{"period", "1m"}, {"proc", "q"}, {"state", "s"}}));
  EXPECT_EQ(got[18].tags, tags);
  EXPECT_EQ(got[94].tags, With({{"period", "p"}, {"proc", "pelgram"}, {"state", "all"}}));
}

// Runs the real counters that Init builds over a fake process tree, to check which processes each
// one selects.
TEST(OstrelEngineCollect, CountsTheDaemonsOfTheHost) {
  platform::testing::FakeProcRoot root;
  // The lengths are passed explicitly because the arguments are separated by NUL bytes, at the
  // first of which a plain C string would end.
  root.Add({.pid = 10,
            .comm = "korvend",
            .state = 'S',
            .cmdline = std::string("/usr/sbin/korvend\0/etc/engine/engine.cfg\0", 41)});
  root.Add({.pid = 11, .comm = "korvend", .state = 'R', .cmdline = std::string("korvend\0", 8)});
  // Must not be counted: the command name has to match as a whole, and "korvend.sh" only starts
  // with the wanted one.
  root.Add({.pid = 12,
            .comm = "korvend.sh",
            .state = 'S',
            .cmdline = std::string("/bin/korvend.sh\0", 16)});
  // The name is that of the interpreter, so only the command line can identify it. The pattern
  // wants a space after "perl", so the match depends on the NUL separators being treated as
  // spaces.
  root.Add({.pid = 20,
            .comm = "perl",
            .state = 'S',
            .cmdline = std::string("/usr/bin/perl\0/usr/bin/pelgramd\0--logfile\0x\0", 45)});
  // Must not be counted as pelgram: the command line contains "pelgramd" but no "perl " before it.
  root.Add({.pid = 21,
            .comm = "pelgramd",
            .state = 'S',
            .cmdline = std::string("/usr/bin/pelgramd\0", 18)});
  // The engine and the process table share one clock, set 1000 seconds after the fake tree's boot
  // time, so start times in the tree are not measured against the machine's real time.
  auto clock = std::make_shared<platform::testing::FakeClock>(
      platform::testing::AtSeconds(platform::testing::kBootTime + 1000));
  ostrel::testing::TempDir dir;
  ostrel::testing::WriteFile(dir / "status.dat", "");
  auto sink = std::make_shared<RecordingSink>();
  OstrelEngine engine(dir / "status.dat", nullptr, clock,
                      std::make_shared<utils::Processes>("1m", root.fs(), clock), sink);
  ASSERT_TRUE(engine.Init().has_value());
  utils::Tags tags = kTags;
  engine.Collect(Context{}, tags);
  const std::vector<Metric> got = sink->Metrics();
  ASSERT_EQ(got.size(), 102u);
  // Processes 10 and 11 make two korvend, one sleeping and one running; process 20 alone makes the
  // single sleeping pelgram.
  std::vector<Metric> want = ProcessMetrics("korvend", {.Total = 2, .Running = 1, .Sleeping = 1});
  for (const Metric& m : ProcessMetrics("pelgram", {.Total = 1, .Sleeping = 1})) {
    want.push_back(m);
  }
  // The status file is empty, so its 86 figures are zeros covered elsewhere, and only the 16
  // process metrics after them are compared.
  EXPECT_THAT(std::vector<Metric>(got.begin() + 86, got.end()), ElementsAreArray(want));
}

}  // namespace
}  // namespace ostrel::collectdata::ostrelengine
