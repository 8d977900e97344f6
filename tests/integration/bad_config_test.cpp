// Configuration files the agent refuses with a message instead of crashing or running out of
// memory: YAML aliases inside the node they name, and aliases of aliases that multiply past what
// a configuration may hold. `sample` and `run` fail with exit status 1; a running agent that
// watches its file goes on with the configuration it has.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "background.h"
#include "support/receiver.h"
#include "support/testsupport.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WaitFor;

// Eight levels of ten aliases of the level below: 10^8 values once expanded.
std::string AliasBomb() {
  std::string yaml = "l0: &l0 [\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\"]\n";
  for (int level = 1; level < 8; ++level) {
    const std::string below = "*l" + std::to_string(level - 1);
    yaml += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) yaml += (i ? "," : "") + below;
    yaml += "]\n";
  }
  return yaml;
}

constexpr char kBase[] =
    "output:\n"
    "  token: tok\n"
    "  send_interval: 1h\n"
    "  send_max_events: 1000\n"
    "collect:\n"
    "  hostname: test-host\n"
    "  interval: 1h\n";

TEST(BadConfigTest, SampleAndRunRefuseAliasCyclesAndAliasBombs) {
  TempDir dir;
  const std::string file = dir / "agent.yml";
  struct Case {
    std::string name;
    std::string extra;
    std::string reason;
  };
  const Case cases[] = {
      {"sequence holding itself", "a: &a [*a]\n",
       "the node at line 8, column 4 holds an alias of itself: aliases must not form a cycle"},
      {"mapping holding itself", "x: &x\n  y: *x\n",
       "the node at line 8, column 4 holds an alias of itself: aliases must not form a cycle"},
      {"alias bomb", AliasBomb(),
       "the document expands to more than 1000000 values (an alias counts as a copy of the node "
       "it names)"},
  };
  for (const Case& c : cases) {
    testing::WriteFile(file, kBase + c.extra);
    const std::string message = "While parsing config " + file + ": " + c.reason;
    for (const std::string command : {"sample", "run"}) {
      SCOPED_TRACE(c.name + ", " + command);
      const auto started = std::chrono::steady_clock::now();
      auto r = testing::RunAgent({command, "-c", file, "--config-dir", dir / "none"});
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, StartsWith("Error: " + message + "\nUsage:\n  ostrel-agent " + command +
                                    " [flags]"));
      EXPECT_THAT(r.err, EndsWith("\n" + message + "\n"));
      // Refused before the expansion, not after it: the full expansion takes minutes.
      EXPECT_LT(took, 20s);
    }
  }
}

TEST(BadConfigTest, RunningAgentKeepsItsConfigurationWhenAnAliasCycleIsSaved) {
  TempDir dir;
  testing::RunningReceiver receiver({"--token", "tok", "--output", dir / "events"});
  const std::string file = dir / "agent.yml";
  const std::string log = dir / "agent.log";
  const std::string store = dir / "store";
  std::filesystem::create_directories(store);
  auto config = [&](const std::string& sendInterval, const std::string& extra) {
    return "agent:\n  auto_reload: true\noutput:\n  token: tok\n  data_endpoint: " +
           receiver.URL("/v1/observability") + "\n  send_interval: " + sendInterval +
           "\n  send_max_events: 1000\n  retention:\n    store_path: " + store +
           "\ncollect:\n  hostname: test-host\n  interval: 1h\nlogger:\n  level: info\n"
           "  format: \"%{level} %{message}\"\n  filename: " +
           log + "\n" + extra;
  };
  testing::WriteFile(file, config("1h", ""));
  BackgroundProcess agent(
      {testing::AgentBinary(), "run", "-c", file, "--config-dir", dir / "none"});
  ASSERT_TRUE(WaitFor(
      [&] {
        return testing::ReadIfExists(log).find("INFO Ostrel Agent is running") != std::string::npos;
      },
      20s))
      << agent.err();

  // Saved in place, as an editor saves: the watch reads it, refuses it, and the agent goes on.
  for (const std::string extra : {"a: &a [*a]\n", "x: &x\n  y: *x\n"}) {
    SCOPED_TRACE(extra);
    const size_t before = agent.out().size();
    testing::WriteFile(file, config("1h", extra));
    ASSERT_TRUE(WaitFor(
        [&] {
          return agent.out().substr(before) ==
                 "Error reading the new configuration\nThe agent is not reloaded\n";
        },
        20s))
        << agent.out() << agent.err();
    EXPECT_FALSE(agent.Exited()) << agent.err();
  }
  EXPECT_THAT(testing::ReadIfExists(log), ::testing::Not(HasSubstr("INFO Reload configuration")));

  // A good configuration saved after them is taken.
  testing::WriteFile(file, config("2h", ""));
  ASSERT_TRUE(WaitFor(
      [&] { return testing::ReadIfExists(log).find("INFO Reload collector") != std::string::npos; },
      20s))
      << agent.out() << agent.err();
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.err();
  EXPECT_EQ(agent.err(), "");
}

}  // namespace
}  // namespace ostrel
