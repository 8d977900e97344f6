#include "collector/collector.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/agent/agent.h"
#include "collectdata/system/system.h"
#include "eventmanager/eventmanager.h"
#include "platform/tracing.h"
#include "support/testsupport.h"

namespace ostrel::collector {
namespace {

using namespace std::chrono_literals;
namespace em = eventmonitoring;
using logger::Level;
using Steady = std::chrono::steady_clock;
using SysTime = std::chrono::system_clock::time_point;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct LogLine {
  Level level;
  std::string message;
  Steady::time_point at;
};

// Keeps every record with the moment it was made; passes every level.
class CaptureBackend final : public logger::LeveledBackend {
 public:
  Result<> Log(Level level, int, const logger::Record& record) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, record.message, Steady::now()});
    return {};
  }
  Level GetLevel(std::string_view) const override { return Level::Debug; }
  void SetLevel(Level, std::string_view) override {}
  bool IsEnabledFor(Level, std::string_view) const override { return true; }

  std::vector<LogLine> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const LogLine& l : Lines()) out.push_back(l.message);
    return out;
  }
  // When each record with this message was made, in order.
  std::vector<Steady::time_point> Times(std::string_view message) const {
    std::vector<Steady::time_point> out;
    for (const LogLine& l : Lines()) {
      if (l.message == message) out.push_back(l.at);
    }
    return out;
  }
  size_t Count(std::string_view message) const { return Times(message).size(); }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

class FakeSender final : public sender::Sender {
 public:
  Result<> SendEvents(const Context&, const std::vector<em::EventMonitoring>& events) override {
    std::lock_guard lock(mu_);
    batches_.push_back(events);
    return {};
  }
  sender::PingResult Ping() override { return {.status = 200}; }

  std::vector<std::vector<em::EventMonitoring>> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<em::EventMonitoring>> batches_;
};

class FakeStore final : public retention::EventStore {
 public:
  void AddEvents(std::vector<em::EventMonitoring> events) override {
    std::lock_guard lock(mu_);
    for (auto& e : events) added_.push_back(std::move(e));
  }
  Result<> WriteRetentionFile(const std::vector<em::EventMonitoring>& events) override {
    std::lock_guard lock(mu_);
    written_.insert(written_.end(), events.begin(), events.end());
    return {};
  }
  std::vector<em::EventMonitoring> Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<em::EventMonitoring> added_;
  std::vector<em::EventMonitoring> written_;
};

// Each reading is 1.5 s after the previous one. The agent source reads it once when created,
// once in StartTimer and once in Collect, so cycle k reports a cycle time of 1.5 s and an uptime
// of 3k s: the uptime tells the cycles apart in the queued events.
class SteppingClock final : public platform::Clock {
 public:
  SysTime Now() const override {
    return SysTime(std::chrono::seconds(1'700'000'000)) + 1500ms * readings_.fetch_add(1);
  }

 private:
  mutable std::atomic<int64_t> readings_ = 0;
};

platform::HostInfo Host(std::string name) {
  return {.Hostname = std::move(name),
          .OS = "linux",
          .Platform = "ubuntu",
          .PlatformFamily = "debian",
          .Procs = 97};
}

// "<name>{<tags>} <value>" of a metric line, without its timestamp.
std::string Line(const em::EventMonitoring& event) {
  const std::string& content = event.Content;
  size_t start = content.find("// ");
  return start == std::string::npos ? content : content.substr(start + 3);
}

std::vector<std::string> Lines(const std::vector<em::EventMonitoring>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(Line(e));
  return out;
}

std::string MetricName(const std::string& line) {
  return line.substr(0, line.find('{'));
}

const std::string kAgentTags = "{_morva=tavo,hostname=web-01,os=linux,osfamily=debian}";

// The eight agent lines of cycle k of a collector whose agent source runs on a SteppingClock.
std::vector<std::string> AgentLines(int cycle, const std::string& version = "\"2.0.3\"") {
  const std::string& t = kAgentTags;
  return {
      "ostrelagent_time" + t + " 1.500000",
      "ostrelagent_tasks" + t + " 7",
      "ostrelagent_uptime" + t + " " + fmt::format("{:.6f}", 3.0 * cycle),
      "ostrelagent_version" + t + " " + version,
      "ostrelagent_numgc" + t + " 0",
      "ostrelagent_memory_total_bytes" + t + " 8192",
      "ostrelagent_memory_alloc_bytes" + t + " 4096",
      "ostrelagent_memory_system_bytes" + t + " 65536",
  };
}

std::vector<std::string> AgentLinesOfCycles(int from, int to) {
  std::vector<std::string> out;
  for (int k = from; k <= to; ++k) {
    auto lines = AgentLines(k);
    out.insert(out.end(), lines.begin(), lines.end());
  }
  return out;
}

// Polls until cond holds or 10 s pass; returns whether it held.
bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = Steady::now() + 10s;
  while (!cond()) {
    if (Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A collector over a real event manager whose sender and retention store are fakes. The host is
// named web-01 and the agent source reports fixed figures on a SteppingClock, unless a test
// changes the hooks before Build.
struct Harness {
  std::shared_ptr<CaptureBackend> log = std::make_shared<CaptureBackend>();
  std::shared_ptr<logger::Logger> logger = std::make_shared<logger::Logger>(log);
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  // The retention directory, where the log manager keeps its position file.
  testing::TempDir retention;
  // Sends only when asked: the timer is far off and the threshold out of reach.
  std::shared_ptr<eventmanager::EventManager> events = std::make_shared<eventmanager::EventManager>(
      configurator::OutputConfig{.SendInterval = "1h", .SendMaxEvents = 60000}, logger::Discard(),
      sender, store, nullptr);
  configurator::CollectConfig config{.Interval = "1h"};
  std::string version = "2.0.3";

  std::function<Result<platform::HostInfo>()> host = [] { return Host("web-01"); };
  std::function<void(collectdata::system::System&)> customizeSystem;
  std::function<void(collectdata::agent::Agent&)> customizeAgent =
      [](collectdata::agent::Agent& agent) {
        agent = collectdata::agent::NewAgent(agent.version, std::make_shared<SteppingClock>());
        agent.readMemory = [] {
          return collectdata::agent::MemoryStats{.Alloc = 4096, .Total = 8192, .Sys = 65536};
        };
        agent.numTasks = [] { return int64_t{7}; };
      };

  std::unique_ptr<Collector> collector;

  Result<> Build() {
    collector =
        std::make_unique<Collector>(config, logger, events, retention.path().string(), version);
    collector->CustomizeSystem([this](collectdata::system::System& system) {
      system.getHostInfo = host;
      if (customizeSystem) customizeSystem(system);
    });
    if (customizeAgent) collector->CustomizeAgent(customizeAgent);
    return collector->Init();
  }

  // The queue's lines, emptying it.
  std::vector<std::string> Take() { return Lines(events->GetEvents(true)); }
};

// Runs a collector's worker, and optionally the event manager's, until Stop.
struct Running {
  explicit Running(Harness& h, bool withEventManager = true) : h(h) {
    if (withEventManager) {
      manager = std::async(std::launch::async, [this] {
        return this->h.events->Run(Context{.stop = managerStop.get_token()}, managerReload, force);
      });
    }
    started = Steady::now();
    worker = std::async(std::launch::async, [this] {
      return this->h.collector->Run(Context{.stop = stop.get_token()}, reload, force);
    });
  }
  ~Running() { Stop(); }

  // Stops the collector, then the event manager: whatever the collector's last cycle queued is
  // in the manager's final retention file.
  Result<> Stop() {
    stop.request_stop();
    Result<> ended = Await();
    managerStop.request_stop();
    if (manager.valid()) {
      EXPECT_TRUE(manager.get().has_value());
    }
    return ended;
  }

  // Waits for the collector's worker to end by itself.
  Result<> Await() {
    if (worker.valid()) {
      if (worker.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the collector's worker did not end";
        stop.request_stop();
      }
      result = worker.get();
    }
    return result;
  }

  // Plays the event manager's part: waits for the force-send request and takes it. The request
  // comes at the end of the first cycle, a little after that cycle has begun.
  bool TakeForceSend() {
    std::optional<bool> taken;
    Eventually([&] { return (taken = force.TryReceive()).has_value(); });
    return taken == std::optional<bool>(true);
  }

  // Waits until n cycles have begun.
  bool AwaitCycles(size_t n) {
    return Eventually([&] { return h.log->Count("Collecting data") >= n; });
  }

  Harness& h;
  std::stop_source stop;
  std::stop_source managerStop;
  utils::Rendezvous<configurator::Configurator> reload;
  utils::Rendezvous<configurator::Configurator> managerReload;
  utils::Rendezvous<bool> force;
  Steady::time_point started;
  std::future<Result<>> manager;
  std::future<Result<>> worker;
  Result<> result;
};

configurator::Configurator Reloaded(std::string interval, bool system = false) {
  configurator::Configurator config;
  config.Collect.Interval = std::move(interval);
  config.Collect.System = system;
  return config;
}

// Whether a reload offered now is refused at once, as it must be once the worker has ended. A
// reload still waiting after two seconds is withdrawn and counts as not refused.
bool RefusedAtOnce(utils::Rendezvous<configurator::Configurator>& reload) {
  std::stop_source giveUp;
  auto sent = std::async(std::launch::async,
                         [&] { return reload.Send(Reloaded("1m"), giveUp.get_token()); });
  if (sent.wait_for(2s) != std::future_status::ready) {
    giveUp.request_stop();
    sent.get();
    return false;
  }
  return !sent.get();
}

// --- Init and the base tags ---

struct BaseTagsCase {
  std::string name;
  std::function<Result<platform::HostInfo>()> host;
  std::string hostname;          // collect.hostname
  configurator::StringMap tags;  // collect.tags
  Result<utils::Tags> want;
};

TEST(CollectorInit, BaseTagsComeFromTheHostThenTheConfiguredTags) {
  const std::string noHostname =
      "No hostname is defined on the machine. Define the hostname of the machine or set it up in "
      "the configuration";
  const BaseTagsCase cases[] = {
      {"the host's own identity",
       [] { return Host("srv-9"); },
       "",
       {},
       utils::Tags{{"hostname", "srv-9"}, {"os", "linux"}, {"osfamily", "debian"}}},
      {"collect.hostname replaces the host's name",
       [] { return Host("srv-9"); },
       "front",
       {},
       utils::Tags{{"hostname", "front"}, {"os", "linux"}, {"osfamily", "debian"}}},
      {"a configured hostname tag wins over the host's name",
       [] { return Host("srv-9"); },
       "",
       {{"hostname", "web-01"}, {"env", "prod"}},
       utils::Tags{
           {"hostname", "web-01"}, {"os", "linux"}, {"osfamily", "debian"}, {"env", "prod"}}},
      {"a configured hostname tag wins over collect.hostname too",
       [] { return Host("srv-9"); },
       "front",
       {{"hostname", "web-01"}},
       utils::Tags{{"hostname", "web-01"}, {"os", "linux"}, {"osfamily", "debian"}}},
      {"configured os and osfamily tags win",
       [] { return Host("srv-9"); },
       "",
       {{"os", "gnu"}, {"osfamily", "custom"}},
       utils::Tags{{"hostname", "srv-9"}, {"os", "gnu"}, {"osfamily", "custom"}}},
      {"collect.hostname rescues a loopback host name",
       [] { return Host("localhost.localdomain"); },
       "db-01",
       {},
       utils::Tags{{"hostname", "db-01"}, {"os", "linux"}, {"osfamily", "debian"}}},
      {"a loopback host name fails Init",
       [] { return Host("localhost.localdomain"); },
       "",
       {},
       std::unexpected(Error{noHostname})},
      {"a hostname tag does not rescue a loopback host name",
       [] { return Host("localhost"); },
       "",
       {{"hostname", "web-01"}},
       std::unexpected(Error{noHostname})},
      {"a failed host reading is returned unchanged",
       []() -> Result<platform::HostInfo> { return Fail("open /proc: permission denied"); },
       "",
       {},
       std::unexpected(Error{"open /proc: permission denied"})},
  };
  for (const BaseTagsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.host = c.host;
    h.config.Hostname = c.hostname;
    h.config.Tags = c.tags;
    Result<> init = h.Build();
    // The log manager, created last, finds no position file yet.
    std::vector<std::string> logged{"Initialize collector"};
    if (c.want) logged.push_back("Position file does not exists, use a new one");
    EXPECT_EQ(h.log->Messages(), logged);
    if (!c.want) {
      ASSERT_FALSE(init.has_value());
      EXPECT_EQ(init.error(), c.want.error());
      continue;
    }
    ASSERT_TRUE(init.has_value()) << init.error().message;
    EXPECT_EQ(h.collector->GetBaseTags(), *c.want);
  }
}

// --- One cycle ---

TEST(CollectorCollect, WithNoSourceConfiguredQueuesTheAgentMetricsOnly) {
  Harness h;
  ASSERT_TRUE(h.Build().has_value());
  h.log->Clear();
  h.collector->Collect();
  EXPECT_THAT(h.Take(), ElementsAreArray(AgentLines(1)));
  h.collector->Collect();
  EXPECT_THAT(h.Take(), ElementsAreArray(AgentLines(2)));
  EXPECT_THAT(h.log->Messages(), ElementsAre("Collecting data", "Collecting data"));
}

TEST(CollectorCollect, TheVersionIsAlwaysQuoted) {
  struct Case {
    std::string version;
    std::string written;
  };
  const Case cases[] = {{"2.0.3", "\"2.0.3\""}, {"2", "\"2\""}, {"1.5", "\"1.5\""}};
  for (const Case& c : cases) {
    Harness h;
    h.version = c.version;
    ASSERT_TRUE(h.Build().has_value());
    h.collector->Collect();
    EXPECT_THAT(h.Take(), ElementsAreArray(AgentLines(1, c.written))) << c.version;
  }
}

TEST(CollectorCollect, ConfiguredTagsReachTheAgentMetricsAndNothingElseDoes) {
  Harness h;
  h.config.Tags = {{"env", "prod"}, {"hostname", "web-01"}};
  h.host = [] { return Host("srv-9"); };
  ASSERT_TRUE(h.Build().has_value());
  h.collector->Collect();
  std::vector<std::string> lines = h.Take();
  ASSERT_EQ(lines.size(), 8u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("{_morva=tavo,env=prod,hostname=web-01,os=linux,osfamily=debian} "),
              std::string::npos)
        << line;
  }
}

TEST(CollectorCollect, TheSystemSourceRunsFirstAndTheAgentLastCoveringTheCycle) {
  Harness h;
  h.config.System = true;
  // The agent source keeps the real clock: its cycle time must include this slow reading.
  h.customizeAgent = nullptr;
  h.customizeSystem = [](collectdata::system::System& system) {
    system.getLoadAvg = []() -> Result<platform::LoadAvg> {
      std::this_thread::sleep_for(120ms);
      return platform::LoadAvg{.Load1 = 0.5, .Load5 = 0.25, .Load15 = 0.125};
    };
  };
  ASSERT_TRUE(h.Build().has_value());
  h.collector->Collect();
  std::vector<std::string> lines = h.Take();
  ASSERT_GT(lines.size(), 8u);

  const std::vector<std::string> agentNames = {
      "ostrelagent_time",
      "ostrelagent_tasks",
      "ostrelagent_uptime",
      "ostrelagent_version",
      "ostrelagent_numgc",
      "ostrelagent_memory_total_bytes",
      "ostrelagent_memory_alloc_bytes",
      "ostrelagent_memory_system_bytes",
  };
  std::vector<std::string> tail;
  for (size_t i = lines.size() - 8; i < lines.size(); ++i) tail.push_back(MetricName(lines[i]));
  EXPECT_EQ(tail, agentNames);
  for (size_t i = 0; i < lines.size() - 8; ++i) {
    EXPECT_TRUE(lines[i].starts_with("system_")) << lines[i];
  }
  EXPECT_EQ(lines[0], "system_procs" + kAgentTags + " 97");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "system_load1" + kAgentTags + " 0.500000"), 1);

  // "ostrelagent_time<tags> <seconds>": the slow load reading is inside the cycle time.
  const std::string& time = lines[lines.size() - 8];
  const double seconds = std::stod(time.substr(time.rfind(' ') + 1));
  EXPECT_GE(seconds, 0.12);
  EXPECT_LT(seconds, 10.0);
}

// This process's command line as the process counters report it: arguments joined by spaces.
std::string OwnCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  return raw;
}

TEST(CollectorCollect, ProcessCountsComeBetweenTheHostAndTheAgentMetrics) {
  testing::TempDir dir;
  const std::string pidfile = dir / "self.pid";
  testing::WriteFile(pidfile, std::to_string(getpid()) + "\n");

  Harness h;
  h.config.System = true;
  h.config.Processes.Metrics = true;
  h.config.Processes.CacheTTL = "1m";
  h.config.Processes.Process = {{.Name = "self", .Pidfile = pidfile},
                                {.Name = "nothing", .Pidfile = dir / "missing.pid"}};
  ASSERT_TRUE(h.Build().has_value());
  h.collector->Collect();
  std::vector<std::string> lines = h.Take();

  // Host metrics first, then the process metrics, then the agent's.
  auto firstProcess = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("system_process_");
  });
  ASSERT_NE(firstProcess, lines.end());
  ASSERT_GT(firstProcess - lines.begin(), 0);
  for (auto it = lines.begin(); it != firstProcess; ++it) {
    EXPECT_TRUE(it->starts_with("system_") && !it->starts_with("system_process_")) << *it;
  }
  ASSERT_EQ(lines.end() - firstProcess, 8 + 10 + 8 + 8);
  std::vector<std::string> process(firstProcess, lines.end() - 8);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 8, lines.end()), AgentLines(1));

  // Without "_morva": process metrics are not the agent's own figures.
  const utils::Tags base = {{"hostname", "web-01"}, {"os", "linux"}, {"osfamily", "debian"}};
  auto tagged = [&](utils::Tags extra) {
    utils::Tags tags = base;
    tags.merge(extra);
    return "{" + utils::TagsToString(tags) + "} ";
  };
  const std::vector<std::string> states = {"running", "sleeping", "stopped", "idle",
                                           "zombie",  "wait",     "lock"};
  std::vector<std::string> want;  // each line up to its value
  for (const std::string name : {"_all", "self"}) {
    want.push_back("system_process_count" + tagged({{"process", name}}));
    for (const std::string& state : states) {
      want.push_back("system_process_count" + tagged({{"process", name}, {"state", state}}));
    }
    if (name == "self") {
      const utils::Tags command = {{"process", "self"}, {"command", OwnCommandLine()}};
      want.push_back("system_process_mem_usage_percent" + tagged(command));
      want.push_back("system_process_cpu_usage_percent" + tagged(command));
    }
  }
  want.push_back("system_process_count" + tagged({{"process", "nothing"}}));
  for (const std::string& state : states) {
    want.push_back("system_process_count" + tagged({{"process", "nothing"}, {"state", state}}));
  }
  std::vector<std::string> got;
  for (const std::string& line : process) got.push_back(line.substr(0, line.rfind(' ') + 1));
  EXPECT_EQ(got, want);

  // This process is the one selected by its pid file; the missing pid file selects none.
  EXPECT_EQ(process[8], want[8] + "1");
  EXPECT_EQ(process[18], want[18] + "0");
  EXPECT_NE(process[0], want[0] + "0");
}

// Installs a provider that keeps every span, for one test.
class SpanCapture {
 public:
  SpanCapture() {
    tracing::SetProvider(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter_));
  }
  ~SpanCapture() { tracing::SetProvider(nullptr); }
  std::vector<tracing::SpanData> Named(std::string_view name) const {
    std::vector<tracing::SpanData> out;
    for (auto& span : exporter_->Spans()) {
      if (span.name == name) out.push_back(span);
    }
    return out;
  }

 private:
  std::shared_ptr<tracing::InMemoryExporter> exporter_ =
      std::make_shared<tracing::InMemoryExporter>();
};

TEST(CollectorCollect, EachCycleIsATraceOfItsOwnWithTheHeapInUse) {
  SpanCapture spans;
  Harness h;
  h.config.System = true;
  ASSERT_TRUE(h.Build().has_value());
  h.collector->Collect();
  h.collector->Collect();

  std::vector<tracing::SpanData> cycles = spans.Named("Collect");
  ASSERT_EQ(cycles.size(), 2u);
  for (const tracing::SpanData& cycle : cycles) {
    EXPECT_EQ(cycle.scope, "ostrel-agent/collector");
    EXPECT_EQ(cycle.parent_span_id, tracing::SpanId{});
    const tracing::AttributeValue* alloc = cycle.FindAttribute("memory_alloc");
    ASSERT_NE(alloc, nullptr);
    EXPECT_EQ(*alloc, tracing::AttributeValue(int64_t{4096}));
  }
  EXPECT_NE(cycles[0].context.trace_id, cycles[1].context.trace_id);

  // The sources' spans hang under their cycle's.
  std::vector<tracing::SpanData> system = spans.Named("collectSystem");
  ASSERT_EQ(system.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(system[i].context.trace_id, cycles[i].context.trace_id);
    EXPECT_EQ(system[i].parent_span_id, cycles[i].context.span_id);
  }
}

// --- The worker ---

TEST(CollectorRun, FirstCycleAtOnceOneForcedSendThenOneCyclePerInterval) {
  Harness h;
  h.config.Interval = "200ms";
  ASSERT_TRUE(h.Build().has_value());
  h.log->Clear();
  std::vector<Steady::time_point> cycles;
  Steady::time_point started;
  {
    Running run(h);
    started = run.started;
    ASSERT_TRUE(run.AwaitCycles(3));
    ASSERT_TRUE(run.Stop().has_value());
  }
  cycles = h.log->Times("Collecting data");
  ASSERT_GE(cycles.size(), 3u);
  EXPECT_LT(cycles[0] - started, 150ms);
  EXPECT_GE(cycles[1] - started, 200ms);
  EXPECT_LT(cycles[1] - started, 390ms);
  EXPECT_GE(cycles[2] - started, 400ms);
  EXPECT_LT(cycles[2] - started, 590ms);

  std::vector<std::string> messages = h.log->Messages();
  ASSERT_GE(messages.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(messages.begin(), messages.begin() + 4),
              ElementsAre("Starting collector", "Collecting data every 200ms",
                          "Starting log manager", "Collecting data"));
  EXPECT_THAT(std::vector<std::string>(messages.end() - 2, messages.end()),
              ElementsAre("Stopping collector", "Stopping log manager"));
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Collecting data"),
            static_cast<long>(messages.size() - 5));

  // Exactly one send, asked for right after the first cycle: it holds that cycle's metrics and
  // the count the event manager appends.
  auto batches = h.sender->Batches();
  ASSERT_EQ(batches.size(), 1u);
  std::vector<std::string> sent = Lines(batches[0]);
  ASSERT_EQ(sent.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 8), AgentLines(1));
  EXPECT_EQ(MetricName(sent[8]), "ostrelagent_sent_events");

  // The later cycles stayed queued until the manager stopped.
  EXPECT_EQ(Lines(h.store->Written()), AgentLinesOfCycles(2, static_cast<int>(cycles.size())));
}

TEST(CollectorRun, TheForcedSendWaitsUntilItIsTaken) {
  Harness h;
  h.config.Interval = "50ms";
  ASSERT_TRUE(h.Build().has_value());
  h.log->Clear();
  Running run(h, /*withEventManager=*/false);
  ASSERT_TRUE(run.AwaitCycles(1));
  // Six intervals pass while nobody takes the request: no cycle, no reload handling.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.log->Count("Collecting data"), 1u);
  ASSERT_TRUE(run.force.Pending());
  EXPECT_EQ(run.force.TryReceive(), std::optional<bool>(true));
  ASSERT_TRUE(run.AwaitCycles(3));
  ASSERT_TRUE(run.Stop().has_value());
  // Never asked again.
  EXPECT_FALSE(run.force.Pending());
}

TEST(CollectorRun, AnEndedEventManagerDoesNotHoldTheCollectorUp) {
  Harness h;
  h.config.Interval = "50ms";
  ASSERT_TRUE(h.Build().has_value());
  Running run(h, /*withEventManager=*/false);
  // What the event manager's worker does when it returns.
  run.force.Close();
  EXPECT_TRUE(run.AwaitCycles(3));
  EXPECT_TRUE(run.Stop().has_value());
}

TEST(CollectorRun, StoppingWhileTheForcedSendWaitsEndsRun) {
  Harness h;
  ASSERT_TRUE(h.Build().has_value());
  h.log->Clear();
  Running run(h, /*withEventManager=*/false);
  ASSERT_TRUE(Eventually([&] { return run.force.Pending(); }));
  ASSERT_TRUE(run.Stop().has_value());
  EXPECT_THAT(h.log->Messages(),
              ElementsAre("Starting collector", "Collecting data every 1h", "Starting log manager",
                          "Collecting data", "Stopping collector", "Stopping log manager"));
  EXPECT_FALSE(run.force.Pending());
}

TEST(CollectorRun, AReloadRunsACycleAtOnceAndRestartsTheTicker) {
  Harness h;
  h.config.Interval = "1h";
  ASSERT_TRUE(h.Build().has_value());
  h.log->Clear();
  Running run(h);
  ASSERT_TRUE(run.AwaitCycles(1));

  ASSERT_TRUE(run.reload.Send(Reloaded("150ms")));
  const Steady::time_point reloaded = Steady::now();
  ASSERT_TRUE(run.AwaitCycles(3));
  std::vector<Steady::time_point> cycles = h.log->Times("Collecting data");
  EXPECT_LT(cycles[1] - reloaded, 100ms);
  EXPECT_GE(cycles[2] - reloaded, 100ms);
  EXPECT_LT(cycles[2] - reloaded, 290ms);

  // Back to a long period: one cycle for the reload, then nothing while the old period would
  // have ticked several times. A tick of the old period may still come before the reload is
  // taken.
  const size_t before = h.log->Count("Collecting data");
  ASSERT_TRUE(run.reload.Send(Reloaded("1h")));
  ASSERT_TRUE(run.AwaitCycles(before + 1));
  std::this_thread::sleep_for(600ms);
  const size_t after = h.log->Count("Collecting data");
  ASSERT_TRUE(run.Stop().has_value());

  std::vector<LogLine> lines = h.log->Lines();
  auto reload = std::find_if(lines.begin(), lines.end(),
                             [](const LogLine& l) { return l.message == "Reload collector"; });
  ASSERT_NE(reload, lines.end());
  ASSERT_GE(lines.end() - reload, 3);
  EXPECT_EQ(reload->level, Level::Info);
  EXPECT_EQ(reload[1].level, Level::Debug);
  EXPECT_EQ(reload[1].message, "Events collector every 150ms");
  EXPECT_EQ(reload[2].message, "Collecting data");
  EXPECT_EQ(h.log->Count("Events collector every 1h"), 1u);
  EXPECT_LE(after, before + 2);
  EXPECT_EQ(h.log->Count("Reload collector"), 2u);
  EXPECT_EQ(h.sender->Batches().size(), 1u);
}

TEST(CollectorRun, TheSystemSwitchIsReadAtEveryCycle) {
  Harness h;
  h.config.System = false;
  ASSERT_TRUE(h.Build().has_value());
  Running run(h, /*withEventManager=*/false);
  ASSERT_TRUE(run.AwaitCycles(1));
  ASSERT_TRUE(run.TakeForceSend());

  auto systemLines = [](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("system_"); });
  };
  auto procs = [](const std::vector<std::string>& lines) {
    return std::count(lines.begin(), lines.end(), "system_procs" + kAgentTags + " 97");
  };
  std::vector<std::string> first = h.Take();
  EXPECT_EQ(systemLines(first), 0);
  EXPECT_EQ(first, AgentLines(1));

  ASSERT_TRUE(run.reload.Send(Reloaded("1h", /*system=*/true)));
  ASSERT_TRUE(run.AwaitCycles(2));
  // The cycle has begun; its agent metrics are its last.
  ASSERT_TRUE(Eventually([&] { return h.events->GetEvents(false).size() > 8; }));
  ASSERT_TRUE(Eventually([&] {
    auto lines = Lines(h.events->GetEvents(false));
    return lines.back().starts_with("ostrelagent_memory_system_bytes");
  }));
  std::vector<std::string> second = h.Take();
  EXPECT_EQ(procs(second), 1);
  EXPECT_GT(systemLines(second), 10);

  ASSERT_TRUE(run.reload.Send(Reloaded("1h", /*system=*/false)));
  ASSERT_TRUE(run.AwaitCycles(3));
  ASSERT_TRUE(Eventually([&] { return h.events->GetEvents(false).size() >= 8; }));
  std::vector<std::string> third = h.Take();
  EXPECT_EQ(third, AgentLines(3));
  ASSERT_TRUE(run.Stop().has_value());
}

// The host files a cycle reads every time, the proc root it lists and the agent's own stat file
// stay open, once each, from the first cycle on; reloads and further cycles neither reopen nor
// leak them, and they close with the collector.
TEST(CollectorRun, TheHostFilesStayOpenOnceEachUntilTheCollectorGoes) {
  testing::TempDir root;
  const std::map<std::string, std::string> files = {
      {"stat", "cpu  1 2 3 4 5 6 7 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\nbtime 1700000000\n"},
      {"cpuinfo", "processor\t: 0\n"},
      {"meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 500 kB\n"},
      {"loadavg", "0.50 0.40 0.30 1/80 100\n"},
      {"net/dev", "Inter-|\n face |\n  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"},
      {"diskstats", "   8       0 sda 1 0 2 0 3 0 4 0 0 0 0\n"},
      {"self/mountinfo", "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"},
      {"filesystems", "nodev\tproc\n\text4\n"},
  };
  for (const auto& [name, content] : files) {
    std::filesystem::create_directories(
        std::filesystem::path(root / ("proc/" + name)).parent_path());
    testing::WriteFile(root / ("proc/" + name), content);
  }
  // The host's files and the proc root (listed for the process count), under the fixture root,
  // and the agent's own stat file, which describes this process whatever the root.
  std::vector<std::string> kept;
  for (const char* name :
       {"stat", "meminfo", "loadavg", "net/dev", "diskstats", "self/mountinfo"}) {
    kept.push_back(root / ("proc/" + std::string(name)));
  }
  kept.push_back(root / "proc");
  kept.push_back("/proc/" + std::to_string(::getpid()) + "/stat");
  auto open = [&] {
    std::vector<int> counts;
    for (const std::string& path : kept) counts.push_back(testing::OpenDescriptors(path));
    return counts;
  };
  const std::vector<int> once(kept.size(), 1);

  Harness h;
  h.config.System = true;
  // The host and the agent read for real: the process count lists the proc root, and the agent
  // counts its own threads.
  h.config.Hostname = "web-01";
  h.host = nullptr;
  h.customizeAgent = nullptr;
  h.customizeSystem = [&](collectdata::system::System& system) {
    system.roots.Proc = root / "proc";
  };
  ASSERT_TRUE(h.Build().has_value());
  {
    Running run(h, /*withEventManager=*/false);
    // Each cycle ends with the agent's metrics.
    auto cycleDone = [&] {
      return Eventually([&] {
        auto lines = Lines(h.events->GetEvents(false));
        return !lines.empty() && lines.back().starts_with("ostrelagent_memory_system_bytes");
      });
    };
    ASSERT_TRUE(run.AwaitCycles(1));
    ASSERT_TRUE(run.TakeForceSend());
    ASSERT_TRUE(cycleDone());
    EXPECT_EQ(open(), once);
    for (size_t cycle = 2; cycle <= 4; ++cycle) {
      SCOPED_TRACE(cycle);
      h.Take();
      ASSERT_TRUE(run.reload.Send(Reloaded("1h", /*system=*/true)));
      ASSERT_TRUE(run.AwaitCycles(cycle));
      ASSERT_TRUE(cycleDone());
      EXPECT_EQ(open(), once);
    }
    ASSERT_TRUE(run.Stop().has_value());
  }
  EXPECT_EQ(open(), once);
  h.collector.reset();
  EXPECT_EQ(open(), std::vector<int>(kept.size(), 0));
}

TEST(CollectorRun, AMalformedIntervalEndsRunBeforeAnyCycle) {
  struct Case {
    std::string interval;
    std::string error;
  };
  const Case cases[] = {
      {"abc", R"(time: invalid duration "abc")"},
      {"", R"(time: invalid duration "")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {"0s", R"(non-positive collection interval "0s")"},
      {"-1m", R"(non-positive collection interval "-1m")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    Harness h;
    h.config.Interval = c.interval;
    ASSERT_TRUE(h.Build().has_value());
    h.log->Clear();
    Running run(h, /*withEventManager=*/false);
    Result<> ended = run.Await();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().message, c.error);
    EXPECT_THAT(h.log->Messages(), ElementsAre("Starting collector"));
    EXPECT_TRUE(h.events->GetEvents(false).empty());
    EXPECT_FALSE(run.force.Pending());
    // The worker is gone: a reload returns at once instead of waiting for it.
    EXPECT_TRUE(RefusedAtOnce(run.reload));
  }
}

TEST(CollectorRun, AMalformedIntervalOnReloadEndsRun) {
  Harness h;
  ASSERT_TRUE(h.Build().has_value());
  h.log->Clear();
  Running run(h, /*withEventManager=*/false);
  ASSERT_TRUE(run.AwaitCycles(1));
  ASSERT_TRUE(run.TakeForceSend());
  ASSERT_TRUE(run.reload.Send(Reloaded("abc")));
  Result<> ended = run.Await();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message, R"(time: invalid duration "abc")");
  EXPECT_THAT(h.log->Messages(),
              ElementsAre("Starting collector", "Collecting data every 1h", "Starting log manager",
                          "Collecting data", "Reload collector", "Events collector every abc"));
  EXPECT_TRUE(RefusedAtOnce(run.reload));
}

TEST(CollectorRun, AnAlreadyCancelledContextEndsRunAtOnce) {
  Harness h;
  ASSERT_TRUE(h.Build().has_value());
  h.log->Clear();
  std::stop_source stop;
  stop.request_stop();
  utils::Rendezvous<configurator::Configurator> reload;
  utils::Rendezvous<bool> force;
  Result<> ended = h.collector->Run(Context{.stop = stop.get_token()}, reload, force);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message, "context canceled");
  EXPECT_TRUE(h.log->Messages().empty());
  EXPECT_TRUE(h.events->GetEvents(false).empty());
  EXPECT_TRUE(RefusedAtOnce(reload));
}

TEST(CollectorRun, StoppingEndsRunAndLaterReloadsReturnAtOnce) {
  Harness h;
  ASSERT_TRUE(h.Build().has_value());
  h.log->Clear();
  Running run(h);
  ASSERT_TRUE(run.AwaitCycles(1));
  ASSERT_TRUE(Eventually([&] { return h.sender->Batches().size() == 1; }));
  ASSERT_TRUE(run.Stop().has_value());
  std::vector<std::string> messages = h.log->Messages();
  EXPECT_THAT(std::vector<std::string>(messages.end() - 2, messages.end()),
              ElementsAre("Stopping collector", "Stopping log manager"));
  EXPECT_TRUE(RefusedAtOnce(run.reload));

  // A worker started again listens again.
  std::stop_source stop;
  utils::Rendezvous<bool> force;
  force.Close();
  auto again = std::async(std::launch::async, [&] {
    return h.collector->Run(Context{.stop = stop.get_token()}, run.reload, force);
  });
  ASSERT_TRUE(Eventually([&] { return h.log->Count("Starting collector") == 2; }));
  EXPECT_TRUE(run.reload.Send(Reloaded("1h")));
  stop.request_stop();
  EXPECT_TRUE(again.get().has_value());
}

TEST(CollectorRun, ALongCycleLetsOneTickWaitAndDropsTheOthers) {
  Harness h;
  h.config.Interval = "200ms";
  // The first cycle lasts 500 ms: the ticks at 200 and 400 ms fall while it runs.
  auto calls = std::make_shared<std::atomic<int>>(0);
  h.customizeAgent = [calls](collectdata::agent::Agent& agent) {
    agent.numTasks = [calls] {
      if (calls->fetch_add(1) == 0) std::this_thread::sleep_for(500ms);
      return int64_t{1};
    };
  };
  ASSERT_TRUE(h.Build().has_value());
  h.log->Clear();
  Running run(h, /*withEventManager=*/false);
  ASSERT_TRUE(run.AwaitCycles(1));
  ASSERT_TRUE(run.TakeForceSend());
  ASSERT_TRUE(run.AwaitCycles(3));
  ASSERT_TRUE(run.Stop().has_value());

  std::vector<Steady::time_point> cycles = h.log->Times("Collecting data");
  ASSERT_GE(cycles.size(), 3u);
  // One tick waited: the second cycle follows the first at once...
  EXPECT_GE(cycles[1] - cycles[0], 500ms);
  EXPECT_LT(cycles[1] - cycles[0], 600ms);
  // ...and the other was dropped: the third waits for the tick at 600 ms.
  EXPECT_GE(cycles[2] - cycles[1], 50ms);
  EXPECT_GE(cycles[2] - run.started, 600ms);
}

}  // namespace
}  // namespace ostrel::collector
