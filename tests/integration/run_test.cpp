// The agent as it runs in production: the real executable under `run`, sending to the local
// receiver over loopback, reloaded by saving its configuration file, stopped by a signal, and
// started again over what it left on disk.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "background.h"
#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "support/receiver.h"
#include "support/testsupport.h"
#include "utils/helpers.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using ::testing::HasSubstr;
using testing::Lines;
using testing::RunningReceiver;
using testing::TempDir;
using testing::WaitFor;

// The contents of the metric events the receiver wrote, in arrival order.
std::vector<std::string> Received(const std::string& eventsFile) {
  std::vector<std::string> contents;
  const std::string prefix = "metric\twarp10/plaintext\t";
  for (const auto& line : Lines(testing::ReadIfExists(eventsFile))) {
    if (line.starts_with(prefix)) contents.push_back(line.substr(prefix.size()));
  }
  return contents;
}

// How many different collection cycles the receiver has seen: each cycle reports the agent's
// uptime once, so its distinct lines count the cycles.
size_t Cycles(const std::string& eventsFile) {
  std::set<std::string> uptimes;
  for (const auto& content : Received(eventsFile)) {
    if (content.find("// ostrelagent_uptime{") != std::string::npos) uptimes.insert(content);
  }
  return uptimes.size();
}

std::vector<std::string> RetentionFiles(const std::string& dir) {
  auto files = utils::ListFiles(dir, "^[0-9]+-morva-data.json$");
  return files ? *files : std::vector<std::string>{};
}

// One agent installation: a configuration file, a store directory and a log file.
struct Installation {
  TempDir dir;
  std::string file = dir / "ostrel-agent.yml";
  std::string store = dir / "store";
  std::string log = dir / "agent.log";

  Installation() { std::filesystem::create_directories(store); }

  // Saved in place (truncated and rewritten), as an editor saves, so that a watching agent
  // sees a write.
  void Write(const RunningReceiver& receiver, const std::string& sendInterval,
             const std::string& collectInterval, const std::string& hostname = "test-host") {
    testing::WriteFile(file,
                       "agent:\n"
                       "  auto_reload: true\n"
                       "output:\n"
                       "  token: tok\n"
                       "  data_endpoint: " +
                           receiver.URL("/v1/observability") +
                           "\n"
                           "  send_interval: " +
                           sendInterval +
                           "\n"
                           "  send_max_events: 1000\n"
                           "  retention:\n"
                           "    store_path: " +
                           store +
                           "\n"
                           "    send_timeout: 200ms\n"
                           "collect:\n"
                           "  hostname: " +
                           hostname +
                           "\n"
                           "  interval: " +
                           collectInterval +
                           "\n"
                           "  tags:\n"
                           "    role: test\n"
                           "logger:\n"
                           "  level: info\n"
                           "  format: \"%{level} %{message}\"\n"
                           "  filename: " +
                           log + "\n");
  }

  std::vector<std::string> Argv() const {
    return {testing::AgentBinary(), "run", "-c", file, "--config-dir", dir / "none"};
  }
  std::vector<std::string> Log() const { return Lines(testing::ReadIfExists(log)); }
  bool Logged(const std::string& line) const {
    const auto lines = Log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  size_t Count(const std::string& line) const {
    const auto lines = Log();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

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

TEST(RunTest, SendsAtOnceThenByIntervalReloadsOnSaveAndStopsOnSignal) {
  TempDir dir;
  RunningReceiver receiver({"--token", "tok", "--output", dir / "events"});
  Installation agent;
  // A send interval far beyond the test: the first batch can only be the request the collector
  // makes after its first cycle.
  agent.Write(receiver, "1h", "1s");
  BackgroundProcess process(agent.Argv());

  ASSERT_TRUE(WaitFor([&] { return Cycles(dir / "events") >= 1; }, 20s))
      << process.err() << testing::ReadIfExists(agent.log);
  EXPECT_TRUE(agent.Logged("INFO Sending data, triggered by request"));
  EXPECT_FALSE(agent.Logged("INFO Sending data, triggered by timeout"));
  for (const auto& content : Received(dir / "events")) {
    EXPECT_THAT(content, ::testing::ContainsRegex(
                             "^[0-9]+// ostrelagent_[a-z_]+\\{_morva=tavo,hostname=test-host,"
                             "os=[a-z]+,osfamily=[a-z]*,role=test\\} .+$"));
  }

  // Saving the file with a one-second send interval reaches every worker, and the cycles that
  // follow go out by the new interval.
  agent.Write(receiver, "1s", "1s");
  ASSERT_TRUE(WaitFor(
      [&] {
        return agent.Logged("INFO Reload retention") && agent.Logged("INFO Reload eventmanager") &&
               agent.Logged("INFO Reload collector");
      },
      20s))
      << testing::ReadIfExists(agent.log);
  const size_t before = Cycles(dir / "events");
  ASSERT_TRUE(WaitFor([&] { return Cycles(dir / "events") >= before + 2; }, 20s))
      << testing::ReadIfExists(agent.log);
  EXPECT_TRUE(agent.Logged("INFO Sending data, triggered by timeout"));

  EXPECT_EQ(process.Stop(SIGTERM), 0);
  EXPECT_TRUE(InOrder(
      agent.Log(),
      {"INFO Initialize collector", "INFO Starting the agent", "INFO Ostrel Agent is running",
       "INFO Reload configuration", "INFO Reload collector", "INFO Stopping the service",
       "INFO Stopping collector", "INFO Stopping eventmanager", "INFO Stopping the retention"}))
      << testing::ReadIfExists(agent.log);
  // The event manager was registered at start and again with the reload's new logging.
  EXPECT_EQ(process.out(), "EventManager register\nEventManager register\n");
  EXPECT_EQ(process.err(), "");
}

TEST(RunTest, QueueAtStopIsKeptOnDiskAndDeliveredByTheNextStart) {
  TempDir dir;
  RunningReceiver receiver({"--token", "tok", "--output", dir / "events"});
  Installation agent;
  agent.Write(receiver, "1h", "200ms");
  std::vector<std::string> retained;
  size_t sentAtStart = 0;
  {
    BackgroundProcess process(agent.Argv());
    ASSERT_TRUE(WaitFor([&] { return Cycles(dir / "events") >= 1; }, 20s)) << process.err();
    // The send at start takes what the first cycles queued (one, unless the host is slow to
    // start the sender's worker); cycles keep coming, and the next send is an hour away.
    sentAtStart = Cycles(dir / "events");
    const size_t collected = agent.Count("INFO Collecting data");
    ASSERT_TRUE(
        WaitFor([&] { return agent.Count("INFO Collecting data") >= collected + 3; }, 20s));
    EXPECT_EQ(process.Stop(SIGTERM), 0);
    EXPECT_EQ(process.err(), "");
  }
  EXPECT_EQ(Cycles(dir / "events"), sentAtStart);
  const auto files = RetentionFiles(agent.store);
  ASSERT_EQ(files.size(), 1u);
  auto events = eventmonitoring::DecodeEvents(testing::ReadFile(files.front()));
  ASSERT_TRUE(events) << events.error().message;
  for (const auto& e : *events) retained.push_back(e.Content);
  // Three cycles or more, each with the agent's own metrics.
  ASSERT_GE(std::count_if(retained.begin(), retained.end(),
                          [](const std::string& c) {
                            return c.find("// ostrelagent_uptime{") != std::string::npos;
                          }),
            3);

  BackgroundProcess next(agent.Argv());
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto now = Received(dir / "events");
        const std::multiset<std::string> got(now.begin(), now.end());
        const std::multiset<std::string> want(retained.begin(), retained.end());
        return RetentionFiles(agent.store).empty() &&
               std::includes(got.begin(), got.end(), want.begin(), want.end());
      },
      30s))
      << testing::ReadIfExists(agent.log);
  EXPECT_EQ(next.Stop(SIGINT), 0);
}

TEST(RunTest, RefusedBatchesAreKeptOnDiskAtStop) {
  TempDir dir;
  RunningReceiver refusing({"--token", "tok", "--status", "503", "--output", dir / "refused"});
  Installation agent;
  agent.Write(refusing, "300ms", "200ms");
  {
    BackgroundProcess process(agent.Argv());
    ASSERT_TRUE(WaitFor([&] { return agent.Count("ERROR Failed to send data.") >= 3; }, 20s))
        << testing::ReadIfExists(agent.log);
    EXPECT_EQ(process.Stop(SIGTERM), 0);
  }
  size_t cycles = 0;
  for (const auto& file : RetentionFiles(agent.store)) {
    auto events = eventmonitoring::DecodeEvents(testing::ReadFile(file));
    ASSERT_TRUE(events) << file;
    for (const auto& e : *events) {
      if (e.Content.find("// ostrelagent_uptime{") != std::string::npos) ++cycles;
    }
  }
  // Every cycle the agent ran is on disk: the refused ones in the store's buffer, the rest in
  // the event manager's queue.
  EXPECT_EQ(cycles, agent.Count("INFO Collecting data")) << testing::ReadIfExists(agent.log);

  RunningReceiver accepting({"--token", "tok", "--output", dir / "events"});
  agent.Write(accepting, "1h", "1h");
  BackgroundProcess next(agent.Argv());
  EXPECT_TRUE(WaitFor(
      [&] { return RetentionFiles(agent.store).empty() && Cycles(dir / "events") >= cycles + 1; },
      30s))
      << testing::ReadIfExists(agent.log);
  EXPECT_EQ(next.Stop(SIGTERM), 0);
}

TEST(RunTest, CollectorThatCannotStartKeepsTheProcessUpUntilStopped) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    RunningReceiver receiver({"--token", "tok", "--output", dir / "events"});
    Installation agent;
    agent.Write(receiver, "1s", "1s", "localhost");
    BackgroundProcess process(agent.Argv());
    const std::string error =
        "ERROR No hostname is defined on the machine. Define the hostname of the machine or set "
        "it up in the configuration";
    ASSERT_TRUE(WaitFor([&] { return agent.Logged(error); }, 20s)) << process.err();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(process.Exited());
    EXPECT_EQ(process.Stop(sig), 0);
    EXPECT_FALSE(agent.Logged("INFO Starting the agent"));
    EXPECT_TRUE(InOrder(agent.Log(), {error, "INFO Stopping the service"}));
    EXPECT_EQ(testing::ReadIfExists(dir / "events"), "");
  }
}

}  // namespace
}  // namespace ostrel
