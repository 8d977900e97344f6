/*
 * Runs the manager on real files in a temporary directory and checks what it delivers, logs, saves
 * and traces. The tests append text, give the follower threads a short pause, then collect on the
 * test's own thread, as the agent's collector does. The recording backend shows the order of
 * set-up, start and stop, and the position file shows which offsets outlive a manager. The pauses
 * are ten poll intervals long, so a slower poll setting would need longer ones.
 */
#include "collectdata/log/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tracing.h"
#include "support/testsupport.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collectdata::log {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using logger::testing::LogLine;
using logger::testing::RecordingBackend;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// O_APPEND puts the text at the end of the file, as a logging program would. A failed ASSERT
// leaves only this function; the calling test goes on.
void Append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Members are initialized in the order they are declared, so `dir` must stay ahead of the paths
// built from it, and `backend` ahead of `logger`.
struct ManagerTest : ::testing::Test {
  ostrel::testing::TempDir dir;
  std::string retention = dir.path().string();
  std::string a = dir / "a.log";
  std::string b = dir / "b.log";
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::shared_ptr<logger::Logger> logger = std::make_shared<logger::Logger>(backend);
  // The short poll interval keeps the tests quick, and the fixed memory reading gives the tracing
  // test an exact value to compare.
  ManagerOptions options{.file = {.pollInterval = 2ms}, .memoryAlloc = [] { return 4096; }};

  static utils::Map Entry(const std::string& path) { return {{"type", "file"}, {"path", path}}; }

  // Collects until `count` lines came in (or ten seconds passed), then once more after the
  // followers had time to read anything extra.
  static std::vector<std::string> CollectMessages(Manager& manager, size_t count) {
    std::vector<std::string> all;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Puts the file name before each message, which gives the sort below its key.
    auto take = [&] {
      auto lines = manager.Collect(Context{});
      EXPECT_TRUE(lines.has_value());
      for (const Line& l : *lines) all.push_back(l.Name + ": " + l.MessageLine);
    };
    while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
      take();
      if (all.size() < count) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
    take();
    // Files are read independently, so one round may bring lines of one file only: keep each
    // file's order, files in name order.
    std::stable_sort(all.begin(), all.end(), [](const std::string& x, const std::string& y) {
      // The key is the text before the first ": ". Equal keys keep their order of arrival: "b:
      // b1", "a: a1", "b: b2" becomes "a: a1", "b: b1", "b: b2".
      return x.substr(0, x.find(": ")) < y.substr(0, y.find(": "));
    });
    return all;
  }
};

// Six entries go in and two come out. The four in between have an unknown type, a group name with
// a hyphen, an unclosed group and no type. Their shared path b can still be set up by the last
// entry.
TEST_F(ManagerTest, LeavesOutEntriesThatCannotBeSetUp) {
  auto manager = NewManager(
      {
          Entry(a),
          {{"type", "syslog"}, {"path", b}},
          {{"type", "file"}, {"path", b}, {"pattern", "%{WORD:log-level}"}},
          {{"type", "file"}, {"path", b}, {"regex", "(a"}},
          {{"path", b}},
          Entry(b),
      },
      retention, logger, options);
  // Has to be an ASSERT, because the next lines index both elements.
  ASSERT_EQ(manager->logs().size(), 2u);
  EXPECT_EQ(manager->logs()[0]->GetName(), a);
  EXPECT_EQ(manager->logs()[1]->GetName(), b);
  // The comparison covers the full log in order, so it also shows that a rejected entry never got
  // as far as an "Add file" line. The missing type appears as an empty name after "Bad log type ".
  const std::vector<LogLine> want = {
      LogLine{Level::Info, "Position file does not exists, use a new one"},
      LogLine{Level::Info, "Add file \"" + a + "\" at position 0 to the watcher log"},
      LogLine{Level::Info,
              "Configuration to parse logfile. file: " + a + ", tags: \"[]\", regex: .*"},
      LogLine{Level::Warning, "Bad log type syslog"},
      LogLine{Level::Warning, "Cannot initialize the log file " + b},
      LogLine{Level::Debug, "invalid named capture group: (?P<log-level>"},
      LogLine{Level::Warning, "Cannot initialize the log file " + b},
      LogLine{Level::Debug, "missing ): (a"},
      LogLine{Level::Warning, "Bad log type "},
      LogLine{Level::Info, "Add file \"" + b + "\" at position 0 to the watcher log"},
      LogLine{Level::Info,
              "Configuration to parse logfile. file: " + b + ", tags: \"[]\", regex: .*"}};
  EXPECT_EQ(backend->Lines(), want);
}

TEST_F(ManagerTest, OrderlyStopSavesOffsetsAndTheNextStartResumesThere) {
  Append(a, "a old\n");
  Append(b, "");
  std::string saved;
  {
    std::stop_source stop;
    auto manager = NewManager({Entry(a), Entry(b)}, retention, logger, options);
    manager->Run(Context{.stop = stop.get_token()});
    // Gives both followers time to start before new text arrives. "a old" is not among the
    // expected lines: without a stored offset, what the file already held is not delivered.
    std::this_thread::sleep_for(20ms);
    Append(a, "a1\n");
    Append(b, "b1\nb2\n");
    EXPECT_THAT(CollectMessages(*manager, 3), ElementsAre(a + ": a1", b + ": b1", b + ": b2"));
    EXPECT_THAT(backend->Lines(),
                ::testing::IsSupersetOf({LogLine{Level::Info, "Retrieve 1 log lines from " + a},
                                         LogLine{Level::Info, "Retrieve 2 log lines from " + b}}));
    // Read but not collected when the agent stops.
    Append(b, "b3\n");
    // Long enough for the follower to read b3, so that the test covers a line read but never
    // handed over.
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    manager->Wait();
    saved = ostrel::testing::ReadFile(dir / "position");
  }
  // For a, "a old\n" is 6 bytes and "a1\n" is 3, which makes 9. For b, only b1 and b2 count, 3
  // bytes each: the saved offset covers collected lines, so b3 is left for the next start.
  EXPECT_EQ(saved, "{\"" + a + "\":9,\"" + b + "\":6}");

  // Written while the agent was stopped.
  Append(a, "a2\n");
  Append(b, "b4\n");
  std::stop_source stop;
  // A new manager knows only what the position file says. It reads a from 9 and b from 6, so b3
  // comes back together with the lines written in between.
  auto manager = NewManager({Entry(a), Entry(b)}, retention, logger, options);
  manager->Run(Context{.stop = stop.get_token()});
  EXPECT_THAT(CollectMessages(*manager, 3), ElementsAre(a + ": a2", b + ": b3", b + ": b4"));
  stop.request_stop();
  manager->Wait();
}

TEST_F(ManagerTest, WaitLogsAroundTheFollowers) {
  Append(a, "");
  std::stop_source stop;
  auto manager = NewManager({Entry(a)}, retention, logger, options);
  manager->Run(Context{.stop = stop.get_token()});
  std::this_thread::sleep_for(20ms);
  // Without a stop request of the context: Wait stops the followers itself, after its message.
  manager->Wait();
  std::vector<LogLine> lines = backend->Lines();
  // NewManager logs three lines here: the missing position file, the added file and its parse
  // configuration.
  lines.erase(lines.begin(), lines.begin() + 3);  // the set-up
  // The exact order holds because there is a single follower. Run logs before it starts the
  // thread, the pause lets the watch line come in, and Wait logs before it asks for the stop and
  // then joins.
  EXPECT_THAT(lines, ElementsAre(LogLine{Level::Info, "Starting log manager"},
                                 LogLine{Level::Info, "Starting log background " + a},
                                 LogLine{Level::Info, "Watch log file \"" + a + "\""},
                                 LogLine{Level::Info, "Stopping log manager"},
                                 LogLine{Level::Info, "Stopping log background " + a}));
  // A file with nothing read is still saved, with offset 0, so the next start finds a stored
  // offset instead of -1.
  EXPECT_EQ(ostrel::testing::ReadFile(dir / "position"), "{\"" + a + "\":0}");
}

// The context is never asked to stop, so only the destructor can end the follower. It joins the
// thread, so the stop message is there once the block ends. Saving belongs to Wait, which is not
// called.
TEST_F(ManagerTest, DestroyedWithoutWaitStopsItsFollowersAndSavesNothing) {
  Append(a, "x\n");
  std::stop_source never;
  {
    auto manager = NewManager({Entry(a)}, retention, logger, options);
    manager->Run(Context{.stop = never.get_token()});
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(backend->Has(Level::Info, "Stopping log background " + a));
  EXPECT_FALSE(std::filesystem::exists(dir / "position"));
}

TEST_F(ManagerTest, CollectTracesEachFile) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  // The provider is global, so it must be in place before Collect opens its spans.
  tracing::SetProvider(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  Append(a, "");
  auto manager = NewManager({Entry(a), Entry(b)}, retention, logger, options);
  // Run was not called: Collect works without followers and gives no lines. File b does not exist,
  // yet it still gets a span.
  auto lines = manager->Collect(Context{});
  // Reset before the first ASSERT, so that a failure cannot leave the exporter installed for later
  // tests.
  tracing::SetProvider(nullptr);
  ASSERT_TRUE(lines.has_value());
  EXPECT_THAT(*lines, IsEmpty());
  std::vector<tracing::SpanData> spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  // The spans come in configuration order, because in Collect the step of one file ends before the
  // next one begins.
  for (size_t i = 0; i < 2; ++i) {
    const std::string& path = i == 0 ? a : b;
    EXPECT_EQ(spans[i].name, "CollectProcesses_" + path);
    EXPECT_EQ(spans[i].scope, "ostrel-agent/collector");
    const tracing::AttributeValue* memory = spans[i].FindAttribute("memory_alloc");
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(*memory, tracing::AttributeValue(int64_t{4096}));
  }
  EXPECT_TRUE(backend->Has(Level::Info, "Retrieve 0 log lines from " + a));
}

}  // namespace
}  // namespace ostrel::collectdata::log
