/*
 * Checks loggers built by initLogger and initConsoleLogger through what they write, not through
 * their parts. A temporary stream stands in for standard output and a recording sink for the event
 * manager, so a test can compare the exact lines and events. The tests cover level parsing and its
 * fallbacks, what reaches the cloud and from when, the log file and its fallback, and the default
 * format. Cloud tests must call both SetEventManager and SetDefaultTags before they expect an
 * event.
 */
#include "utils/logger/setup.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "support/testsupport.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::logger {
namespace {

using ostrel::testing::ReadFile;
using ostrel::testing::TempDir;
using ostrel::testing::WriteFile;
using testing::CapturedStream;
using testing::RecordingSink;

configurator::LoggerConfig Config(std::string level, std::string format = "%{level} %{message}") {
  configurator::LoggerConfig config;
  config.Level = std::move(level);
  config.Format = std::move(format);
  return config;
}

// Logs one record per level, from Critical (0) down to Debug (5), with the level's tag as its
// message. The output thus lists the levels a filter let through, in that order.
void LogEveryLevel(Logger& logger) {
  for (int l = 0; l <= 5; ++l) {
    const auto level = static_cast<Level>(l);
    logger.Log(level, std::string(LevelTag(level)));
  }
}

TEST(InitLoggerTest, LocalLevel) {
  struct Case {
    std::string level;
    Level want;
    std::string output;  // after one WARNING and one INFO record
  };
  // Level texts match in any letter case. For "verbose" the complaint is itself an Error record,
  // so it passes the fallback level Error, while the Warning and Info records after it are
  // dropped.
  const Case cases[] = {
      {"Info", Level::Info, "WARNING w\nINFO i\n"},
      {"DEBUG", Level::Debug, "WARNING w\nINFO i\n"},
      {"warning", Level::Warning, "WARNING w\n"},
      {"critical", Level::Critical, ""},
      {"verbose", Level::Error, "ERROR Unaccepted log level code: verbose\n"},
      {"", Level::Error, "ERROR Unaccepted log level code: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    CapturedStream out;
    auto setup = initLogger(Config(c.level), out.get());
    ASSERT_NE(setup.logger, nullptr);
    ASSERT_NE(setup.backend, nullptr);
    EXPECT_EQ(setup.logger->GetBackend(), setup.backend);
    EXPECT_EQ(setup.backend->GetLevel("agent"), c.want);
    EXPECT_EQ(setup.backend->cloudBackend, nullptr);
    setup.logger->Warning("w");
    setup.logger->Info("i");
    EXPECT_EQ(out.Text(), c.output);
  }
}

TEST(InitLoggerTest, CloudLevel) {
  struct Case {
    std::string level, levelCloud;
    std::string sent;  // level tags of the events, for one record per level
  };
  // An empty cloud level follows the local text, and a text that does not parse gives Debug. So
  // {"verbose", ""} sends all six levels although its local filter stands at Error.
  const Case cases[] = {
      {"INFO", "", "critical error warning notice info "},
      {"info", "WARNING", "critical error warning "},
      {"error", "Debug", "critical error warning notice info debug "},
      {"INFO", "bogus", "critical error warning notice info debug "},
      {"verbose", "", "critical error warning notice info debug "},
      {"", "", "critical error warning notice info debug "},
      {"debug", "critical", "critical "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + "/" + c.levelCloud);
    CapturedStream out;
    auto config = Config(c.level);
    config.SendToCloud = true;
    config.LevelCloud = c.levelCloud;
    auto setup = initLogger(config, out.get());
    ASSERT_NE(setup.backend->cloudBackend, nullptr);
    auto sink = std::make_shared<RecordingSink>();
    // The sink is registered after initLogger has returned, so its complaint about "verbose" or an
    // empty level is not among the events.
    setup.backend->SetEventManager(sink);
    // Even an empty set of tags has to be handed over: until SetDefaultTags is called, records are
    // not sent.
    setup.backend->SetDefaultTags({});
    LogEveryLevel(*setup.logger);
    std::string sent;
    for (const auto& event : sink->events()) sent += event.tags.at("level") + " ";
    EXPECT_EQ(sent, c.sent);
  }
}

// The two filters work apart: the Info record passes the local one only, the Warning record passes
// both. The event carries the same formatted text as the local line, since the formatter is
// shared.
TEST(InitLoggerTest, LocalInfoCloudWarning) {
  CapturedStream out;
  auto config = Config("INFO");
  config.SendToCloud = true;
  config.LevelCloud = "WARNING";
  auto setup = initLogger(config, out.get());
  auto sink = std::make_shared<RecordingSink>();
  setup.backend->SetEventManager(sink);
  setup.backend->SetDefaultTags({{"hostname", "web-1"}, {"os", "linux"}});
  setup.logger->Info("cache warm");
  setup.logger->Warning("disk almost full");

  EXPECT_EQ(out.Text(),
            "EventManager register\nEventManager registered\n"
            "INFO cache warm\nWARNING disk almost full\n");
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ostrelagent_log");
  EXPECT_EQ(events[0].message, "WARNING disk almost full");
  // The event holds the default tags plus two more, "_morva" and the level's tag.
  EXPECT_EQ(events[0].tags,
            (utils::Tags{
                {"hostname", "web-1"}, {"os", "linux"}, {"_morva", "tavo"}, {"level", "warning"}}));
}

// Logs at three stages: without an event manager, with one but no tags, and with both. Only the
// last record becomes an event, which also shows that the earlier ones are not stored and sent
// later. All three appear locally.
TEST(InitLoggerTest, RecordsBeforeRegistrationStayLocal) {
  CapturedStream out;
  auto config = Config("DEBUG");
  config.SendToCloud = true;
  auto setup = initLogger(config, out.get());
  setup.logger->Error("starting");
  auto sink = std::make_shared<RecordingSink>();
  setup.backend->SetEventManager(sink);
  setup.logger->Error("registered, no tags yet");
  setup.backend->SetDefaultTags({{"hostname", "h"}});
  setup.logger->Error("running");

  EXPECT_EQ(out.Text(),
            "ERROR starting\nEventManager register\nEventManager registered\n"
            "ERROR registered, no tags yet\nERROR running\n");
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "ERROR running");
}

// With no cloud backend the sink is accepted but gets nothing, and the second notice,
// "EventManager registered", is not printed.
TEST(InitLoggerTest, WithoutCloudNothingIsSent) {
  CapturedStream out;
  auto setup = initLogger(Config("DEBUG"), out.get());
  auto sink = std::make_shared<RecordingSink>();
  setup.backend->SetEventManager(sink);
  setup.backend->SetDefaultTags({{"hostname", "h"}});
  setup.logger->Critical("c");
  EXPECT_EQ(out.Text(), "EventManager register\nCRITICAL c\n");
  EXPECT_TRUE(sink->events().empty());
}

TEST(InitLoggerTest, AppendsToTheLogFile) {
  TempDir dir;
  CapturedStream out;
  auto config = Config("INFO");
  config.Filename = dir / "agent.log";
  // The line written beforehand must survive, which it would not if the file were truncated on
  // opening.
  WriteFile(config.Filename, "INFO earlier run\n");
  auto setup = initLogger(config, out.get());
  setup.logger->Info("started");
  setup.logger->Debug("hidden");
  EXPECT_EQ(ReadFile(config.Filename), "INFO earlier run\nINFO started\n");
  // The file takes the place of standard output; records do not go to both.
  EXPECT_EQ(out.Text(), "");
}

TEST(InitLoggerTest, CreatesTheLogFileWith0640) {
  TempDir dir;
  CapturedStream out;
  auto config = Config("INFO");
  config.Filename = dir / "agent.log";
  // The mask is fixed so the result does not depend on the shell that runs the test: 0640 stays
  // 0640 under 022, but would become 0600 under 077. A file created with 0666 would show up as
  // 0644. The file is created inside initLogger, so the old mask can be put back right after it.
  const mode_t saved = ::umask(022);
  auto setup = initLogger(config, out.get());
  ::umask(saved);
  setup.logger->Info("first");
  struct stat st {};
  ASSERT_EQ(::stat(config.Filename.c_str(), &st), 0);
  // 07777 drops the file type from st_mode and keeps the permission, setuid, setgid and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(config.Filename), "INFO first\n");
}

TEST(InitLoggerTest, UnopenableLogFileFallsBackToStandardOutput) {
  struct Case {
    std::string level;
    std::string want;  // before the record "running"
  };
  TempDir dir;
  // The parent directory does not exist, so opening fails whatever the rights of the user running
  // the test.
  const std::string path = (dir.path() / "missing" / "agent.log").string();
  // The system's reason shows only at "debug". With "loud" both problems occur: the level falls
  // back to Error, and the file is reported before the level.
  const Case cases[] = {
      {"debug",
       "ERROR Failed to open log file\nDEBUG open " + path + ": No such file or directory\n"},
      {"error", "ERROR Failed to open log file\n"},
      {"loud", "ERROR Failed to open log file\nERROR Unaccepted log level code: loud\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    CapturedStream out;
    auto config = Config(c.level);
    config.Filename = path;
    auto setup = initLogger(config, out.get());
    setup.logger->Critical("running");
    EXPECT_EQ(out.Text(), c.want + "CRITICAL running\n");
  }
  // A missing parent directory is not created on the way.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The default line as it reads at time t.
std::string DefaultLine(std::chrono::system_clock::time_point t, std::string_view rest) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("[{}]{}", date, rest);
}

TEST(InitLoggerTest, EmptyFormatUsesTheDefaultLine) {
  CapturedStream out;
  // The empty format selects the default one, so the line starts with a local date and time that
  // the test has to compute itself.
  auto setup = initLogger(Config("INFO", ""), out.get());
  const auto before = std::chrono::system_clock::now();
  setup.logger->Info("hello");
  const auto after = std::chrono::system_clock::now();
  // The second may turn between the two readings.
  const std::string text = out.Text();
  EXPECT_TRUE(text == DefaultLine(before, "[INFO] - hello\n") ||
              text == DefaultLine(after, "[INFO] - hello\n"))
      << text;
}

TEST(InitConsoleLoggerTest, VerboseDecidesTheLevel) {
  struct Case {
    bool verbose;
    std::string want;
  };
  // The format is the bare message, so the output is just the tags from LogEveryLevel. Without
  // verbose only the Critical record passes.
  const Case cases[] = {
      {false, "critical\n"},
      {true, "critical\nerror\nwarning\nnotice\ninfo\ndebug\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verbose);
    CapturedStream out;
    auto logger = initConsoleLogger(c.verbose, out.get());
    LogEveryLevel(*logger);
    EXPECT_EQ(out.Text(), c.want);
  }
}

}  // namespace
}  // namespace ostrel::logger
