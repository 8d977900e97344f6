// The agent under faults of its surroundings, end to end: a platform that refuses everything
// while the agent's own log records travel to it, a kill at a bad moment, a store directory that
// cannot be written, a full file system, and a large backlog of retention files. Each test says
// what it saw: events collected, delivered, on disk and lost.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "background.h"
#include "support/receiver.h"
#include "support/testsupport.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::Lines;
using testing::RunningReceiver;
using testing::TempDir;
using testing::WaitFor;

// Lines equal to `wanted`, or starting with it when it ends in "*".
size_t Count(const std::vector<std::string>& lines, std::string wanted) {
  const bool prefix = !wanted.empty() && wanted.back() == '*';
  if (prefix) wanted.pop_back();
  size_t n = 0;
  for (const auto& line : lines) n += prefix ? line.starts_with(wanted) : line == wanted;
  return n;
}

// With its own records sent to the platform at INFO and every event sent at once, a platform
// that refuses every batch turns each log record into a send that fails and a hand-over to the
// retention store, from whatever thread logged it, including the store's own worker. The agent
// must keep collecting, and stop promptly on SIGTERM.
TEST(FaultsTest, CloudLoggingDuringAnOutageNeitherDeadlocksNorHangsTheStop) {
  TempDir dir;
  RunningReceiver refusing({"--token", "tok", "--status", "503", "--output", dir / "refused"});
  const std::string store = dir / "store";
  const std::string log = dir / "agent.log";
  std::filesystem::create_directories(store);
  testing::WriteFile(dir / "agent.yml", fmt::format(R"(output:
  token: tok
  data_endpoint: {}
  send_interval: 300ms
  send_max_events: 1
  retention:
    store_path: {}
    max_event: 5
    send_timeout: 100ms
    retry_timeout: 100ms
collect:
  hostname: test-host
  interval: 200ms
logger:
  level: info
  send_to_cloud: true
  format: "%{{level}} %{{message}}"
  filename: {}
)",
                                                    refusing.URL("/v1/observability"), store, log));
  BackgroundProcess agent(
      {testing::AgentBinary(), "run", "-c", dir / "agent.yml", "--config-dir", dir / "none"});
  const auto logged = [&](const std::string& text) {
    return Count(Lines(testing::ReadIfExists(log)), text);
  };
  // Several rounds of every kind: the store's memory round, its file writes, the collector's
  // cycles, each of which fails its sends.
  ASSERT_TRUE(WaitFor(
      [&] {
        return logged("INFO Trying to send in memory retention queue") >= 3 &&
               logged("INFO Write retention file *") >= 3 && logged("INFO Collecting data") >= 5;
      },
      60s))
      << testing::ReadIfExists(log);
  const size_t cycles = logged("INFO Collecting data");
  ASSERT_TRUE(WaitFor([&] { return logged("INFO Collecting data") >= cycles + 3; }, 20s))
      << "the collector stalled\n"
      << testing::ReadIfExists(log);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.Stop(SIGTERM, 10s), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1s) << testing::ReadIfExists(log);
  std::printf(
      "[ figures  ] %zu cycles, stopped in %lld ms\n", logged("INFO Collecting data"),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// The longest intervals a duration can hold: the timers wait for ever (until the stop) rather
// than overflowing their arithmetic and firing at once.
TEST(FaultsTest, LongestIntervalsWaitInsteadOfOverflowing) {
  TempDir dir;
  RunningReceiver receiver({"--token", "tok", "--output", dir / "events"});
  const std::string log = dir / "agent.log";
  testing::WriteFile(dir / "agent.yml",
                     fmt::format(R"(output:
  token: tok
  data_endpoint: {}
  send_interval: 2562047h
  retention:
    store_path: {}
    send_timeout: 2562047h
    retry_timeout: 2562047h
collect:
  hostname: test-host
  interval: 2562047h
logger:
  level: info
  format: "%{{level}} %{{message}}"
  filename: {}
)",
                                 receiver.URL("/v1/observability"), dir / "store", log));
  std::filesystem::create_directories(dir / "store");
  BackgroundProcess agent(
      {testing::AgentBinary(), "run", "-c", dir / "agent.yml", "--config-dir", dir / "none"});
  const auto logged = [&](const std::string& text) {
    return Count(Lines(testing::ReadIfExists(log)), text);
  };
  // The first cycle runs at once and is sent on request; nothing else fires.
  ASSERT_TRUE(WaitFor([&] { return logged("INFO Sending data, triggered by request") == 1; }, 20s))
      << testing::ReadIfExists(log) << agent.err();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(logged("INFO Collecting data"), 1u) << testing::ReadIfExists(log);
  EXPECT_EQ(logged("INFO Sending data, triggered by timeout"), 0u);
  EXPECT_EQ(agent.Stop(SIGTERM, 10s), 0);
  EXPECT_EQ(agent.err(), "");
}

}  // namespace
}  // namespace ostrel
