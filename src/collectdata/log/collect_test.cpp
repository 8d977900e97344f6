/*
 * Checks how lines of a followed file end up as queued JSON log events. Most cases go through the
 * fixture's helper, which appends text to a temporary file while a real manager follows it, calls
 * collectLogs until enough events are queued, and returns their contents for an exact comparison.
 * The host zone shows in the timestamps, so those cases pin it first. The merge of tags and the
 * tracing span are tested without any file.
 */
#include "collectdata/log/collect.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/readme_testing.h"
#include "eventmanager/eventmanager.h"
#include "platform/tracing.h"
#include "support/testsupport.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collectdata::log {
namespace {

// The README's Metrics table, held to what these tests queue.
[[maybe_unused]] const bool kReadmeChecked =
    collectdata::readme::CheckAfterTests("src/collectdata/log");

using namespace std::chrono_literals;
using logger::Level;
using logger::testing::LogLine;
using logger::testing::RecordingBackend;
using ::testing::ElementsAre;

// O_APPEND puts the text after what is already there, as a program writing its log would. With an
// empty text the call just creates the file.
void Append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Sets the host zone for one test.
class Zone {
 public:
  // TZ uses the POSIX sign, which counts westward: "<+02>-2" is a zone named "+02" that lies two
  // hours ahead of UTC. The change holds for the whole process until the destructor runs.
  explicit Zone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, so that the destructor removes the variable again instead of
  // leaving it set to an empty text.
  std::optional<std::string> old_;
};

TEST(MergeTagsTest, SecondWinsOnASharedName) {
  const utils::Tags captured{{"level", "info"}, {"hostname", "from-line"}};
  const utils::Tags base{{"hostname", "web-01"}, {"os", "linux"}};
  EXPECT_EQ(mergeTags(captured, base),
            (utils::Tags{{"level", "info"}, {"hostname", "web-01"}, {"os", "linux"}}));
  EXPECT_EQ(mergeTags({}, base), base);
  EXPECT_EQ(mergeTags(captured, {}), captured);
}

struct CollectLogsTest : ::testing::Test {
  ostrel::testing::TempDir dir;
  // Built from `dir`, as `logger` is from `backend`; members are initialised in declaration order,
  // so these must stay in this order.
  std::string path = dir / "app.log";
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::shared_ptr<logger::Logger> logger = std::make_shared<logger::Logger>(backend);
  // A real queue; nothing is sent: the threshold is out of reach and no worker runs.
  eventmanager::EventManager events{
      configurator::OutputConfig{.SendInterval = "1h", .SendMaxEvents = 60000}, logger::Discard(),
      nullptr, nullptr, nullptr};
  const utils::Tags base{{"hostname", "web-01"}, {"os", "linux"}, {"osfamily", "debian"}};

  // Runs the manager over one file entry until `count` lines are queued; returns the events'
  // contents.
  std::vector<std::string> Follow(utils::Map entry, const std::string& text, size_t count) {
    // The file exists, still empty, before the manager is created. A file without a stored
    // position is followed from its end, so the text under test is appended only once the manager
    // runs; written earlier, it would be skipped as old content.
    Append(path, "");
    entry["type"] = "file";
    entry["path"] = path;
    auto manager = NewManager({entry}, dir.path().string(), logger,
                              {.file = {.pollInterval = 2ms}, .memoryAlloc = [] { return 1; }});
    std::stop_source stop;
    manager->Run(Context{.stop = stop.get_token()});
    std::this_thread::sleep_for(20ms);
    Append(path, text);
    std::vector<std::string> contents;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The lines may arrive over several cycles, so contents add up across rounds. After ten
    // seconds the loop gives up and returns what it has, and the caller's comparison fails instead
    // of the test hanging.
    while (contents.size() < count && std::chrono::steady_clock::now() < deadline) {
      collectLogs(Context{}, *manager, base, events, *logger, [] { return 1; });
      for (const auto& event : events.GetEvents(true)) {
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not
        // compile in a function returning a vector.
        EXPECT_EQ(eventmonitoring::Name(event.TypeEvent), "log");
        EXPECT_EQ(eventmonitoring::Name(event.ContentType), "ostrellog/json");
        EXPECT_EQ(event.Version, "1.0.0");
        contents.push_back(event.Content);
      }
      std::this_thread::sleep_for(1ms);
    }
    // The stop has to be requested before the wait, because a healthy follower runs until it sees
    // the request.
    stop.request_stop();
    manager->Wait();
    return contents;
  }
};

TEST_F(CollectLogsTest, QueuesOneJSONRecordPerLine) {
  // The unmatched line is stamped with the current time in the host's zone; UTC makes it end in
  // the "Z" that the expected pattern asks for. The tag "absent" names no group of the regex and
  // so appears in neither record.
  Zone zone("UTC");
  const std::vector<std::string> contents = Follow(
      {{"regex", R"(^\[(?P<timestamp>[^\]]+)\] (?P<level>\w+) (?P<hostname>\S+) (?P<user>\S+))"},
       {"tags", utils::List{"level", "hostname", "absent"}},
       {"metadata", utils::List{"user"}}},
      "[2024-03-18T18:37:06Z] warn db-7 bob quote\" <tag>\n"
      "unmatched\n",
      2);
  // The base "hostname" overrides the captured one; a line that does not match carries the base
  // tags only.
  EXPECT_THAT(
      contents,
      ElementsAre(
          "{\"loggroup\":\"" + path +
              "\",\"timestamp\":\"2024-03-18T18:37:06Z\",\"message\":\"[2024-03-18T18:37:06Z] "
              "warn db-7 bob quote\\\" \\u003ctag\\u003e\",\"tags\":{\"hostname\":\"web-01\","
              "\"level\":\"warn\",\"os\":\"linux\",\"osfamily\":\"debian\"},\"metadata\":{"
              "\"user\":\"bob\"}}",
          ::testing::MatchesRegex(
              "\\{\"loggroup\":\"" + path +
              "\",\"timestamp\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\","
              "\"message\":\"unmatched\",\"tags\":\\{\"hostname\":\"web-01\",\"os\":\"linux\","
              "\"osfamily\":\"debian\"\\}\\}")));
}

TEST_F(CollectLogsTest, BinaryBytesAndInvalidUTF8FollowTheJSONRules) {
  Zone zone("<+02>-2");
  const std::vector<std::string> contents =
      Follow({{"regex", R"(^(?P<timestamp>\d+) )"}},
             std::string("1710786000 a\0b\x01\xff\xc3(\xe2\x82\xac\t\r\n", 24), 1);
  EXPECT_THAT(contents,
              ElementsAre("{\"loggroup\":\"" + path +
                          "\",\"timestamp\":\"2024-03-18T20:20:00+02:00\",\"message\":\"1710786000 "
                          "a\\u0000b\\u0001\\ufffd\\ufffd(\xe2\x82\xac\\t\\r\",\"tags\":{"
                          "\"hostname\":\"web-01\",\"os\":\"linux\",\"osfamily\":\"debian\"}}"));
}

// The clock reading stays 18:37:06 and only gains the offset; taken as UTC, it would have come out
// as 20:37:06+02:00.
TEST_F(CollectLogsTest, ATimestampWithoutZoneIsInTheHostZone) {
  Zone zone("<+02>-2");
  const std::vector<std::string> contents =
      Follow({{"regex", R"(^(?P<timestamp>\S+ \S+) )"}}, "2024-03-18 18:37:06 local\n", 1);
  EXPECT_THAT(contents,
              ElementsAre("{\"loggroup\":\"" + path +
                          "\",\"timestamp\":\"2024-03-18T18:37:06+02:00\",\"message\":\"2024-03-18 "
                          "18:37:06 local\",\"tags\":{\"hostname\":\"web-01\",\"os\":\"linux\","
                          "\"osfamily\":\"debian\"}}"));
}

// The captured -07:00 wins over the host's +02:00. The fraction .250 is left out of the timestamp
// but stays in the message.
TEST_F(CollectLogsTest, ATimestampWithAZoneKeepsIt) {
  Zone zone("<+02>-2");
  const std::vector<std::string> contents =
      Follow({{"regex", R"(^(?P<timestamp>\S+) )"}}, "2024-03-18T18:37:06.250-07:00 remote\n", 1);
  EXPECT_THAT(contents,
              ElementsAre("{\"loggroup\":\"" + path +
                          "\",\"timestamp\":\"2024-03-18T18:37:06-07:00\",\"message\":"
                          "\"2024-03-18T18:37:06.250-07:00 remote\",\"tags\":{\"hostname\":"
                          "\"web-01\",\"os\":\"linux\",\"osfamily\":\"debian\"}}"));
}

TEST_F(CollectLogsTest, TracesTheOperation) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  tracing::SetProvider(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  // No entries, hence no lines: the span is recorded even for an empty cycle.
  auto manager = NewManager({}, dir.path().string(), logger, {});
  collectLogs(Context{}, *manager, base, events, *logger, [] { return 777; });
  // The provider is global, so it is reset before the first ASSERT, which could leave the test
  // early and let later tests trace into this exporter.
  tracing::SetProvider(nullptr);
  std::vector<tracing::SpanData> spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "collectLogs");
  EXPECT_EQ(spans[0].scope, "ostrel-agent/collector/logs");
  const tracing::AttributeValue* memory = spans[0].FindAttribute("memory_alloc");
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(*memory, tracing::AttributeValue(int64_t{777}));
}

}  // namespace
}  // namespace ostrel::collectdata::log
