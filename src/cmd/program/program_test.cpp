// The program with its real pipeline and collector, against a platform served in-process on the
// loopback interface: what arrives there, what lies in the retention directory after a stop, and
// what the agent logged.
#include "cmd/program/program.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "collectdata/system/system.h"
#include "collector/collector.h"
#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "platform/hostmetrics.h"
#include "support/loopback_server.h"
#include "support/testsupport.h"
#include "utils/helpers.h"
#include "utils/logger/logger_testing.h"
#include "utils/logger/setup.h"

namespace ostrel::cmd::program {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainerEq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The platform's ingestion path: it answers every batch with the status of the moment and keeps
// the contents of what it took and of what it refused.
class FakePlatform {
 public:
  FakePlatform() {
    httplib::Server& http = loopback_.server();
    http.Post("/v1/observability", [this](const httplib::Request& req, httplib::Response& res) {
      auto events = eventmonitoring::DecodeEvents(req.body);
      const int status = status_.load();
      {
        std::lock_guard lock(mu_);
        auto& batches = status < 400 ? accepted_ : refused_;
        batches.emplace_back();
        if (events) {
          for (const auto& e : *events) batches.back().push_back(e.Content);
        }
      }
      res.status = status;
      res.set_content("{}", "application/json");
    });
    loopback_.Start();
  }

  std::string Endpoint() const { return loopback_.URL("/v1/observability"); }
  void SetStatus(int status) { status_ = status; }

  std::vector<std::vector<std::string>> Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::vector<std::vector<std::string>> Refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }
  // The event manager's batches, which end with their count. The retention store posts its
  // counter alone, and re-sends its buffer with a count too, but a buffer always holds the
  // store's own counter metric.
  static bool IsSend(const std::vector<std::string>& batch) {
    return !batch.empty() &&
           batch.back().find("// ostrelagent_sent_events{") != std::string::npos &&
           std::none_of(batch.begin(), batch.end(), [](const std::string& content) {
             return content.find("// ostrelagent_retention_events{") != std::string::npos;
           });
  }
  std::vector<std::vector<std::string>> Sends() const {
    std::vector<std::vector<std::string>> sends;
    for (auto& batch : Accepted()) {
      if (IsSend(batch)) sends.push_back(std::move(batch));
    }
    return sends;
  }
  std::vector<std::vector<std::string>> RefusedSends() const {
    std::vector<std::vector<std::string>> sends;
    for (auto& batch : Refused()) {
      if (IsSend(batch)) sends.push_back(std::move(batch));
    }
    return sends;
  }
  // Every content taken from the n-th batch on, with its number of copies.
  std::multiset<std::string> AcceptedContents(size_t from = 0) const {
    std::multiset<std::string> all;
    const auto batches = Accepted();
    for (size_t i = from; i < batches.size(); ++i) all.insert(batches[i].begin(), batches[i].end());
    return all;
  }

 private:
  std::atomic<int> status_ = 201;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> accepted_, refused_;
  // Last: it stops serving before what the handler uses goes.
  ostrel::testing::LoopbackServer loopback_;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::string> RetentionFiles(const std::string& dir) {
  auto files = utils::ListFiles(dir, "^[0-9]+-morva-data.json$");
  return files ? *files : std::vector<std::string>{};
}

std::vector<std::string> RetainedContents(const std::string& dir) {
  std::vector<std::string> contents;
  for (const auto& file : RetentionFiles(dir)) {
    auto events = eventmonitoring::DecodeEvents(ostrel::testing::ReadFile(file));
    EXPECT_TRUE(events) << file;
    if (!events) continue;
    for (const auto& e : *events) contents.push_back(e.Content);
  }
  return contents;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Whether `wanted` appear in `lines` in this order (other lines may come between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  auto at = lines.begin();
  for (const auto& w : wanted) {
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

// A port nothing listens on right now.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One agent's surroundings: its configuration, its log file and the console where the logging
// backend prints its notices.
struct Agent {
  ostrel::testing::TempDir dir;
  logger::testing::CapturedStream console;
  configurator::Configurator config;
  std::string logFile = dir / "agent.log";
  std::string store = dir / "store";

  Agent(const FakePlatform& platform, const std::string& sendInterval,
        const std::string& collectInterval) {
    config.Output.Token = "tok";
    config.Output.DataEndpoint = platform.Endpoint();
    config.Output.SendInterval = sendInterval;
    config.Output.SendMaxEvents = 10000;
    config.Output.Retention.StorePath = store;
    // Retention files go out one per round; the stock two minutes between rounds would outlast
    // the tests.
    config.Output.Retention.SendTimeout = "100ms";
    configurator::DefaultOutput(config.Output);
    config.Collect.Hostname = "test-host";
    config.Collect.Interval = collectInterval;
    config.Collect.Tags = {{"role", "test"}};
    config.Logger.Level = "debug";
    config.Logger.Filename = logFile;
    config.Logger.Format = "%{level} %{message}";
    std::filesystem::create_directories(store);
  }

  // A program set up the way the run command sets it up.
  std::unique_ptr<Program> NewProgram(const std::string& version = "9.9.9") {
    auto program = std::make_unique<Program>(version);
    auto logging = logger::initLogger(config.Logger, console.get());
    program->SetConfiguration(config);
    program->SetLogging(logging.logger, logging.backend);
    return program;
  }

  std::vector<std::string> Log() const { return Lines(ostrel::testing::ReadFile(logFile)); }
  bool Logged(const std::string& line) const {
    auto lines = Log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

bool IsCounter(const std::string& content) {
  return content.find("// ostrelagent_sent_events{") != std::string::npos ||
         content.find("// ostrelagent_retention_events{") != std::string::npos;
}

TEST(ProgramTest, StartsTheWorkersAndSendsTheFirstCycleAtOnce) {
  FakePlatform platform;
  Agent agent(platform, "1h", "1h");
  auto program = agent.NewProgram();

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(program->Start());
  // Start hands the work to its own thread.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

  // With an hour between sends and between cycles, only the request after the first cycle can
  // have sent anything.
  ASSERT_TRUE(WaitFor([&] { return !platform.Sends().empty(); }));
  const std::vector<std::string> batch = platform.Sends().front();
  ASSERT_GE(batch.size(), 2u);
  // The batch ends with the count of the events before it, and every event carries the base
  // tags: the host reading overlaid by collect.tags.
  EXPECT_THAT(batch.back(),
              HasSubstr("// ostrelagent_sent_events{_morva=tavo,hostname=test-host,"));
  EXPECT_THAT(batch.back(), ::testing::EndsWith("role=test} " + std::to_string(batch.size())));
  for (size_t i = 0; i + 1 < batch.size(); ++i) {
    EXPECT_THAT(batch[i], ::testing::ContainsRegex("// ostrelagent_[a-z_]+\\{.*hostname=test-host"))
        << i;
    EXPECT_THAT(batch[i], HasSubstr("role=test")) << i;
  }

  ASSERT_TRUE(program->Stop());
  EXPECT_TRUE(InOrder(agent.Log(), {"INFO Starting the agent", "INFO Ostrel Agent is running",
                                    "INFO Stopping the service"}))
      << ostrel::testing::ReadFile(agent.logFile);
  // The three workers started and ended.
  for (const char* line : {"INFO Starting eventmanager", "INFO Stopping eventmanager"}) {
    EXPECT_TRUE(agent.Logged(line)) << line;
  }
  EXPECT_EQ(agent.console.Text(), "EventManager register\n");
  EXPECT_EQ(platform.Sends().size(), 1u);
  // Nothing was queued after the first send, so nothing was left to retain.
  EXPECT_THAT(RetentionFiles(agent.store), IsEmpty());
  // A second stop has nothing to do.
  ASSERT_TRUE(program->Stop());
}

// Whether `part` is contained in `whole`, copies counted.
bool Includes(const std::multiset<std::string>& whole, const std::vector<std::string>& part) {
  const std::multiset<std::string> wanted(part.begin(), part.end());
  return std::includes(whole.begin(), whole.end(), wanted.begin(), wanted.end());
}

TEST(ProgramTest, StopWritesTheQueueAndTheNextStartDeliversIt) {
  FakePlatform platform;
  std::vector<std::string> retained;
  Agent agent(platform, "1h", "50ms");
  // Retention rounds only at start: a round while the agent stops could send the file the event
  // manager has just saved before the store itself stops. The next start's first round sends it.
  agent.config.Output.Retention.SendTimeout = "1h";
  {
    auto program = agent.NewProgram();
    ASSERT_TRUE(program->Start());
    ASSERT_TRUE(WaitFor([&] { return !platform.Sends().empty(); }));
    // A few more cycles, queued and never sent: the next send is an hour away.
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(program->Stop());
    EXPECT_EQ(platform.Sends().size(), 1u) << ostrel::testing::ReadFile(agent.logFile);
    ASSERT_EQ(RetentionFiles(agent.store).size(), 1u);
    retained = RetainedContents(agent.store);
  }
  // Several cycles of the agent's own metrics, and nothing but them: the queue, not a batch.
  ASSERT_GT(retained.size(), 2 * (platform.Sends().front().size() - 1));
  for (const auto& content : retained) {
    EXPECT_THAT(content, ::testing::ContainsRegex("// ostrelagent_[a-z_]+\\{.*hostname=test-host"));
    EXPECT_THAT(content, Not(HasSubstr("ostrelagent_sent_events")));
  }

  // The next start re-sends the file and removes it.
  agent.config.Collect.Interval = "1h";
  const size_t before = platform.Accepted().size();
  auto next = agent.NewProgram();
  ASSERT_TRUE(next->Start());
  EXPECT_TRUE(WaitFor([&] {
    return RetentionFiles(agent.store).empty() &&
           Includes(platform.AcceptedContents(before), retained);
  })) << ostrel::testing::ReadFile(agent.logFile);
  ASSERT_TRUE(next->Stop());
}

TEST(ProgramTest, BatchesThePlatformRefusesAreAllRetainedAtStop) {
  FakePlatform platform;
  platform.SetStatus(503);
  Agent agent(platform, "100ms", "50ms");
  auto program = agent.NewProgram();
  ASSERT_TRUE(program->Start());
  // Refused sends go to the store's memory buffer, which stays below max_event.
  ASSERT_TRUE(WaitFor([&] { return platform.RefusedSends().size() >= 3; }));
  ASSERT_TRUE(program->Stop());

  const std::vector<std::string> retained = RetainedContents(agent.store);
  // The counts are made afresh for each batch; every other event the event manager could not
  // deliver must have been kept, copies counted (a metric may read the same in two cycles of one
  // second). The store's own attempts re-send what it already holds.
  std::vector<std::string> refused;
  for (const auto& batch : platform.RefusedSends()) {
    for (const auto& content : batch) {
      if (!IsCounter(content)) refused.push_back(content);
    }
  }
  EXPECT_GT(refused.size(), 0u);
  EXPECT_TRUE(Includes(std::multiset<std::string>(retained.begin(), retained.end()), refused))
      << ostrel::testing::ReadFile(agent.logFile);
  EXPECT_THAT(platform.Accepted(), IsEmpty());

  // Back up: the next start delivers all of it.
  platform.SetStatus(201);
  agent.config.Collect.Interval = "1h";
  auto next = agent.NewProgram();
  ASSERT_TRUE(next->Start());
  EXPECT_TRUE(WaitFor([&] {
    return RetentionFiles(agent.store).empty() && Includes(platform.AcceptedContents(), refused);
  })) << ostrel::testing::ReadFile(agent.logFile);
  ASSERT_TRUE(next->Stop());
}

TEST(ProgramTest, ACycleRunningAtStopEndsInTheRetentionFile) {
  FakePlatform platform;
  Agent agent(platform, "1h", "1h");
  agent.config.Collect.System = true;
  // No retention round while the agent stops: one could send the file the event manager saves at
  // stop before the store itself stops, and make a second send of what this test reads from disk.
  agent.config.Output.Retention.SendTimeout = "1h";
  auto program = agent.NewProgram();
  // The load reading of the second cycle is slow: the stop comes while that cycle runs.
  std::atomic<int> readings = 0;
  std::atomic<bool> slowCycle = false;
  program->CustomizeCollector([&](collector::Collector& collector) {
    collector.CustomizeSystem([&](collectdata::system::System& system) {
      system.getLoadAvg = [&]() -> Result<platform::LoadAvg> {
        if (++readings == 2) {
          slowCycle = true;
          std::this_thread::sleep_for(500ms);
        }
        return platform::LoadAvg{.Load1 = 0.25, .Load5 = 0.5, .Load15 = 0.75};
      };
    });
  });
  ASSERT_TRUE(program->Start());
  ASSERT_TRUE(WaitFor([&] { return platform.Sends().size() == 1; }));
  // A reload runs a cycle at once.
  program->Autoreload(agent.config);
  ASSERT_TRUE(WaitFor([&] { return slowCycle.load(); }));
  ASSERT_TRUE(program->Stop());

  // The event manager saved its queue only after the cycle had queued everything.
  const std::vector<std::string> retained = RetainedContents(agent.store);
  auto count = [&](const std::string& part) {
    return std::count_if(retained.begin(), retained.end(),
                         [&](const std::string& c) { return c.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count("// system_load1{"), 1) << ostrel::testing::ReadFile(agent.logFile);
  EXPECT_EQ(count("// ostrelagent_uptime{"), 1);
  EXPECT_EQ(platform.Sends().size(), 1u);
}

TEST(ProgramTest, CollectorThatCannotStartLeavesTheProgramIdleUntilStopped) {
  FakePlatform platform;
  Agent agent(platform, "100ms", "50ms");
  agent.config.Collect.Hostname = "localhost";
  auto program = agent.NewProgram();
  ASSERT_TRUE(program->Start());
  const std::string error = std::string("ERROR ") + collectdata::system::kNoHostnameMessage;
  ASSERT_TRUE(WaitFor([&] { return agent.Logged(error); }));
  // No worker to hand a configuration to: the reload returns at once.
  program->Autoreload(agent.config);
  std::this_thread::sleep_for(300ms);

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(program->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(agent.Logged("INFO Starting the agent"));
  EXPECT_FALSE(agent.Logged("INFO Starting eventmanager"));
  EXPECT_TRUE(agent.Logged("INFO Reload configuration"));
  EXPECT_TRUE(InOrder(agent.Log(), {error, "INFO Stopping the service"}));
  EXPECT_THAT(platform.Accepted(), IsEmpty());
  EXPECT_THAT(platform.Refused(), IsEmpty());
}

TEST(ProgramTest, AutoreloadHandsTheConfigurationToEveryWorker) {
  FakePlatform platform;
  Agent agent(platform, "1h", "1h");
  auto program = agent.NewProgram();
  ASSERT_TRUE(program->Start());
  ASSERT_TRUE(WaitFor([&] { return platform.Sends().size() == 1; }));

  // The new send interval is what the event manager now works with: the cycle the collector
  // runs on its reload goes out within it, where the old interval was an hour.
  configurator::Configurator reloaded = agent.config;
  reloaded.Output.SendInterval = "100ms";
  const auto logging = logger::initLogger(reloaded.Logger, agent.console.get());
  program->SetConfiguration(reloaded);
  program->SetLogging(logging.logger, logging.backend);
  program->Autoreload(reloaded);
  EXPECT_TRUE(WaitFor([&] {
    return agent.Logged("INFO Reload retention") && agent.Logged("INFO Reload eventmanager") &&
           agent.Logged("INFO Reload collector");
  })) << ostrel::testing::ReadFile(agent.logFile);
  EXPECT_TRUE(InOrder(agent.Log(), {"INFO Reload configuration", "INFO Reload collector"}));
  EXPECT_TRUE(WaitFor([&] { return platform.Sends().size() >= 2; }));
  // The event manager was registered with the new backend as well.
  EXPECT_EQ(agent.console.Text(), "EventManager register\nEventManager register\n");

  ASSERT_TRUE(program->Stop());
  // After the stop no worker takes anything, and the reload does not wait for one.
  const auto before = std::chrono::steady_clock::now();
  program->Autoreload(reloaded);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

// A configuration saved while the agent is still starting (its collector built, its workers not
// yet running) reaches every worker once they run, rather than nobody.
TEST(ProgramTest, ReloadDuringStartUpReachesEveryWorker) {
  FakePlatform platform;
  Agent agent(platform, "1h", "1h");
  auto program = agent.NewProgram();
  configurator::Configurator reloaded = agent.config;
  reloaded.Output.SendInterval = "100ms";
  std::thread reload;
  program->CustomizeCollector([&](collector::Collector&) {
    reload = std::thread([&] { program->Autoreload(reloaded); });
    // The reload is under way before the workers exist.
    ASSERT_TRUE(WaitFor([&] { return agent.Logged("INFO Reload configuration"); }));
    std::this_thread::sleep_for(100ms);
  });
  ASSERT_TRUE(program->Start());
  EXPECT_TRUE(WaitFor([&] {
    return agent.Logged("INFO Reload retention") && agent.Logged("INFO Reload eventmanager") &&
           agent.Logged("INFO Reload collector");
  })) << ostrel::testing::ReadFile(agent.logFile);
  // The new send interval took effect.
  EXPECT_TRUE(WaitFor([&] { return agent.Logged("INFO Sending data, triggered by timeout"); }));
  ASSERT_TRUE(program->Stop());
  reload.join();
}

TEST(ProgramTest, CloudLogEventsCarryTheBaseTagsBeforeAndAfterAReload) {
  FakePlatform platform;
  Agent agent(platform, "100ms", "1h");
  agent.config.Logger.SendToCloud = true;
  agent.config.Logger.LevelCloud = "info";
  auto program = agent.NewProgram();
  ASSERT_TRUE(program->Start());
  auto logged = [&](const std::string& message) {
    for (const auto& content : platform.AcceptedContents()) {
      if (content.find("// ostrelagent_log{") != std::string::npos &&
          content.find("hostname=test-host") != std::string::npos &&
          content.find("level=info") != std::string::npos &&
          content.find(message) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(WaitFor([&] { return logged("Ostrel Agent is running"); }));

  const auto logging = logger::initLogger(agent.config.Logger, agent.console.get());
  program->SetLogging(logging.logger, logging.backend);
  program->Autoreload(agent.config);
  // A record through the new backend: without the base tags it would never leave the host.
  logging.logger->Info("written after the reload");
  EXPECT_TRUE(WaitFor([&] { return logged("written after the reload"); }));
  ASSERT_TRUE(program->Stop());
  EXPECT_EQ(agent.console.Text(),
            "EventManager register\nEventManager registered\n"
            "EventManager register\nEventManager registered\n");
}

// With the agent's own records sent at INFO and every event sent at once, a platform that refuses
// everything turns each record into a failed send and a hand-over to the retention store, on the
// thread that logged it: the store's worker included, while it is in the middle of its rounds.
TEST(ProgramTest, CloudLoggingDuringAnOutageKeepsRunningAndStopsPromptly) {
  FakePlatform platform;
  platform.SetStatus(503);
  Agent agent(platform, "100ms", "50ms");
  agent.config.Output.SendMaxEvents = 1;
  agent.config.Output.Retention.MaxEvent = 5;
  agent.config.Output.Retention.SendTimeout = "20ms";
  agent.config.Output.Retention.RetryTimeout = "20ms";
  agent.config.Logger.Level = "info";
  agent.config.Logger.SendToCloud = true;
  auto program = agent.NewProgram();
  ASSERT_TRUE(program->Start());
  const auto count = [&](const std::string& line) {
    const auto lines = agent.Log();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  };
  ASSERT_TRUE(WaitFor([&] {
    return count("INFO Trying to send in memory retention queue") >= 3 &&
           count("INFO Collecting data") >= 5 && !RetentionFiles(agent.store).empty();
  })) << ostrel::testing::ReadFile(agent.logFile);
  const size_t cycles = count("INFO Collecting data");
  ASSERT_TRUE(WaitFor([&] { return count("INFO Collecting data") >= cycles + 3; }))
      << "the collector stalled";

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(program->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_THAT(platform.Accepted(), IsEmpty());
}

// Names of the threads of this process; the program names its threads after their work.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm = ostrel::testing::ReadFile(entry.path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.insert(comm);
  }
  return names;
}

TEST(ProgramTest, ProfilingListenerServesWhileRunningAndReleasesItsPort) {
  FakePlatform platform;
  Agent agent(platform, "1h", "1h");
  const int port = FreePort();
  agent.config.Agent.Profiling = true;
  agent.config.Agent.ProfilingPort = std::to_string(port);
  auto program = agent.NewProgram();
  ASSERT_TRUE(program->Start());
  httplib::Client client("localhost", port);
  std::optional<httplib::Result> index;
  ASSERT_TRUE(WaitFor([&] {
    index.emplace(client.Get("/debug/pprof/"));
    return static_cast<bool>(*index);
  }));
  EXPECT_EQ((*index)->status, 200);
  EXPECT_THAT((*index)->body, HasSubstr("/debug/pprof/threads"));
  auto threads = client.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  for (const char* name :
       {"\trun\t", "\tretention\t", "\teventmanager\t", "\tcollector\t", "\tprofiling\t"}) {
    EXPECT_THAT(threads->body, HasSubstr(name));
  }
  ASSERT_TRUE(program->Stop());
  client.stop();
  // Every thread of the program has ended, and the port is free again.
  for (const char* name : {"run", "retention", "eventmanager", "collector", "profiling"}) {
    EXPECT_FALSE(ThreadNames().contains(name)) << name;
  }
  EXPECT_FALSE(httplib::Client("localhost", port).Get("/debug/pprof/"));
}

TEST(ProgramTest, NoProfilingListenerWithoutBothSettings) {
  FakePlatform platform;
  struct Case {
    bool profiling;
    bool port;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.profiling);
    Agent agent(platform, "1h", "1h");
    const int port = FreePort();
    agent.config.Agent.Profiling = c.profiling;
    agent.config.Agent.ProfilingPort = c.port ? std::to_string(port) : "";
    auto program = agent.NewProgram();
    ASSERT_TRUE(program->Start());
    ASSERT_TRUE(WaitFor([&] { return agent.Logged("INFO Ostrel Agent is running"); }));
    // A thread names itself once it runs, which on a busy host may be after the line above.
    ASSERT_TRUE(WaitFor([&] { return ThreadNames().contains("collector"); }));
    EXPECT_FALSE(ThreadNames().contains("profiling"));
    EXPECT_FALSE(httplib::Client("localhost", port).Get("/debug/pprof/"));
    ASSERT_TRUE(program->Stop());
  }
}

// With gateway.enable, the program serves the gateway on its own worker: relayed events reach
// the program's queue, and a stop closes the port before the queue is saved, so a relayed event
// not sent yet is in the retention file the event manager writes.
TEST(ProgramTest, GatewayRelaysIntoTheQueueAndStopsBeforeItIsSaved) {
  FakePlatform platform;
  Agent agent(platform, "1h", "1h");
  const int port = FreePort();
  agent.config.Gateway.Enable = true;
  agent.config.Gateway.ListenPort = port;
  agent.config.Gateway.AuthToken = "gw";
  auto program = agent.NewProgram();
  ASSERT_TRUE(program->Start());
  httplib::Client client("127.0.0.1", port);
  const std::string body =
      R"({"version":"1.0.0","data":[{"type":"metric","version":"1.0.0",)"
      R"("contentType":"warp10/plaintext","content":"1// relayed{} 1"},{"type":"log",)"
      R"("version":"1.0.0","contentType":"warp10/plaintext","content":"1// relayed{} 2"}]})";
  std::optional<httplib::Result> posted;
  ASSERT_TRUE(WaitFor([&] {
    posted.emplace(
        client.Post("/morva", {{"Authentication", "Bearer gw"}}, body, "application/json"));
    return static_cast<bool>(*posted);
  }));
  EXPECT_EQ((*posted)->status, 201);
  EXPECT_EQ((*posted)->body, R"({"code":201,"message":"Event will be proccessed."})");
  EXPECT_TRUE(ThreadNames().contains("gateway"));

  ASSERT_TRUE(program->Stop());
  EXPECT_EQ(ThreadNames().count("gateway"), 0u);
  EXPECT_EQ(ThreadNames().count("gateway-conn"), 0u);
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/ping"));
  // Each relayed event went out once: with the first cycle's batch, or at the stop to disk.
  std::multiset<std::string> all = platform.AcceptedContents();
  for (const auto& content : RetainedContents(agent.store)) all.insert(content);
  EXPECT_EQ(all.count("1// relayed{} 1"), 1u);
  EXPECT_EQ(all.count("1// relayed{} 2"), 1u);
  const std::vector<std::string> log = agent.Log();
  EXPECT_TRUE(agent.Logged("INFO Starting gateway"));
  EXPECT_TRUE(InOrder(log, {"INFO Ostrel Agent is running", "INFO Stopping the service",
                            "INFO Stopping the gateway", "INFO Stopping eventmanager"}))
      << ostrel::testing::ReadFile(agent.logFile);
  for (const auto& line : log) EXPECT_THAT(line, Not(HasSubstr("not available")));
}

// A gateway that cannot serve ends its own worker; the agent runs and stops as usual.
TEST(ProgramTest, GatewayThatCannotServeLeavesTheAgentRunning) {
  FakePlatform platform;
  Agent agent(platform, "1h", "1h");
  agent.config.Gateway.Enable = true;
  agent.config.Gateway.ListenPort = FreePort();
  agent.config.Gateway.TLSCertFile = agent.dir / "missing.pem";
  agent.config.Gateway.TLSKeyFile = agent.dir / "missing-key.pem";
  auto program = agent.NewProgram();
  ASSERT_TRUE(program->Start());
  ASSERT_TRUE(WaitFor([&] { return agent.Logged("ERROR The certicate file doesn't exists"); }));
  ASSERT_TRUE(WaitFor([&] { return !ThreadNames().contains("gateway"); }));
  EXPECT_TRUE(ThreadNames().contains("collector"));
  ASSERT_TRUE(program->Stop());
}

TEST(ProgramTest, StartsOnce) {
  FakePlatform platform;
  Agent agent(platform, "1h", "1h");
  auto program = agent.NewProgram();
  ASSERT_TRUE(program->Start());
  EXPECT_EQ(program->Start(), Fail("The agent is already started"));
  ASSERT_TRUE(program->Stop());
}

}  // namespace
}  // namespace ostrel::cmd::program
