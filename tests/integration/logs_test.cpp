// Log following through the real executable: lines appended to a followed file reach the platform
// as JSON log events, the read offset survives an orderly restart, and lines written while the
// agent was down arrive after the next start, none twice.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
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
using testing::Lines;
using testing::RunningReceiver;
using testing::TempDir;
using testing::WaitFor;

// The ASSERT macros need a void function, and a failure leaves only this helper: the calling test
// is marked failed but runs on. O_CREAT lets the first call create the file, and O_APPEND puts
// later text after what is already there.
void Append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  // The whole text goes out in one call, so an append of two lines is a single write, and a short
  // write counts as a failure.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The contents of the JSON log events the receiver wrote, in arrival order.
std::vector<std::string> LogEvents(const std::string& eventsFile) {
  std::vector<std::string> contents;
  // A receiver line has three columns separated by tabs: event type, content type and content.
  // Matching the first two drops every other kind of event, and cutting them off leaves the bare
  // JSON.
  const std::string prefix = "log\tostrellog/json\t";
  for (const auto& line : Lines(testing::ReadIfExists(eventsFile))) {
    if (line.starts_with(prefix)) contents.push_back(line.substr(prefix.size()));
  }
  return contents;
}

TEST(LogsTest, FollowedLinesBecomeLogEventsAndResumeAfterARestart) {
  TempDir dir;
  RunningReceiver receiver({"--token", "tok", "--output", dir / "events"});
  const std::string store = dir / "store";
  const std::string followed = dir / "broker.log";
  const std::string agentLog = dir / "agent.log";
  const std::string config = dir / "ostrel-agent.yml";
  std::filesystem::create_directories(store);
  // These 49 bytes must never become an event. With no stored position, following begins at the
  // end the file has at that moment, so they only count towards the offset checked below.
  Append(followed, "[1710786000] info written before the first start\n");
  // The short intervals keep the waits brief. The logger format leaves just level and message on a
  // line, which lets the test compare whole log lines, and the tags entry is what puts the parsed
  // level among the tags of each event.
  testing::WriteFile(config,
                     "output:\n"
                     "  token: tok\n"
                     "  data_endpoint: " +
                         receiver.URL("/v1/observability") +
                         "\n"
                         "  send_interval: 200ms\n"
                         "  retention:\n"
                         "    store_path: " +
                         store +
                         "\n"
                         "collect:\n"
                         "  hostname: test-host\n"
                         "  interval: 200ms\n"
                         "  logs:\n"
                         "    - type: file\n"
                         "      path: " +
                         followed +
                         "\n"
                         "      pattern: \"%{OSTRELBROKERLOGLINE}\"\n"
                         "      tags: [level]\n"
                         "logger:\n"
                         "  level: info\n"
                         "  format: \"%{level} %{message}\"\n"
                         "  filename: " +
                         agentLog + "\n");
  const std::vector<std::string> argv = {testing::AgentBinary(), "run",       "-c", config,
                                         "--config-dir",         dir / "none"};
  // The expected timestamps are written in UTC, so the zone is set here and not taken from the
  // machine.
  const std::map<std::string, std::string> env = {{"TZ", "UTC"}};
  // Compares whole lines, not substrings. The log is read afresh on each call and may not exist
  // yet when polling begins.
  auto logged = [&](const std::string& line) {
    const auto lines = Lines(testing::ReadIfExists(agentLog));
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };

  {
    BackgroundProcess agent(argv, env);
    // The append below has to wait for this message: a line written before the file is being
    // followed would fall into the part that is skipped, and its event would never come.
    ASSERT_TRUE(WaitFor([&] { return logged("INFO Watch log file \"" + followed + "\""); }, 20s))
        << testing::ReadIfExists(agentLog);
    Append(followed, "[1710786001] info started\n[1710786002] warn disk almost full\n");
    // At least two, not exactly two: a surplus event must not end in a timeout here but show up in
    // the exact list compared after the stop.
    ASSERT_TRUE(WaitFor([&] { return LogEvents(dir / "events").size() >= 2; }, 20s))
        << testing::ReadIfExists(agentLog);
    EXPECT_EQ(agent.Stop(SIGTERM), 0);
    EXPECT_EQ(agent.err(), "");
  }
  // Two elements in file order, without the line from before the start. The timestamps come from
  // the bracketed seconds: 1710786001 is 18:20:01 on 18 March 2024 in UTC.
  EXPECT_THAT(
      LogEvents(dir / "events"),
      ::testing::ElementsAre(
          ::testing::MatchesRegex(
              "\\{\"loggroup\":\"" + followed +
              "\",\"timestamp\":\"2024-03-18T18:20:01Z\",\"message\":\"\\[1710786001\\] info "
              "started\",\"tags\":\\{\"hostname\":\"test-host\",\"level\":\"info\",\"os\":"
              "\"linux\",\"osfamily\":\"[a-z]*\"\\}\\}"),
          ::testing::MatchesRegex(
              "\\{\"loggroup\":\"" + followed +
              "\",\"timestamp\":\"2024-03-18T18:20:02Z\",\"message\":\"\\[1710786002\\] warn "
              "disk almost full\",\"tags\":\\{\"hostname\":\"test-host\",\"level\":\"warn\","
              "\"os\":\"linux\",\"osfamily\":\"[a-z]*\"\\}\\}")));
  // The offset is a byte count from the start of the file: 49 for the skipped line, 26 and 35 for
  // the two followed ones, 110 in all. It is read once the agent has exited.
  EXPECT_EQ(testing::ReadFile(store + "/position"), "{\"" + followed + "\":110}");

  Append(followed, "[1710786003] info written while stopped\n");
  {
    BackgroundProcess agent(argv, env);
    // The receiver outlives both agent runs and its file keeps growing, so the two earlier events
    // are included in this count.
    ASSERT_TRUE(WaitFor([&] { return LogEvents(dir / "events").size() >= 3; }, 20s))
        << testing::ReadIfExists(agentLog);
    std::this_thread::sleep_for(600ms);  // three cycles: a line read twice would be here by now
    EXPECT_EQ(agent.Stop(SIGTERM), 0);
  }
  const std::vector<std::string> events = LogEvents(dir / "events");
  // Three means that the second run resumed at byte 110: starting at zero would have repeated
  // earlier lines, and starting at the end would have lost the one written in between.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_THAT(events[2], ::testing::HasSubstr("\"timestamp\":\"2024-03-18T18:20:03Z\","
                                              "\"message\":\"[1710786003] info written while "
                                              "stopped\""));
  // The line written while stopped has 40 bytes, which takes the offset from 110 to 150.
  EXPECT_EQ(testing::ReadFile(store + "/position"), "{\"" + followed + "\":150}");
}

}  // namespace
}  // namespace ostrel
