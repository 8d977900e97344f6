// The event pipeline against the local receiver standing in for the platform: the real sender,
// retention store and event manager, assembled as the agent assembles them, over loopback.
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eventmanager/eventmanager.h"
#include "retention/retention.h"
#include "sender/morva/morva.h"
#include "support/receiver.h"
#include "support/testsupport.h"
#include "utils/helpers.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunningReceiver;
using testing::TempDir;

// Counts the received metric lines by name and value, ignoring the pipeline's own counters.
std::map<std::string, int> Received(const std::string& output) {
  // Counts instead of a set, so that a metric delivered twice shows as 2 and breaks the comparison
  // with an expected map of ones.
  std::map<std::string, int> seen;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    std::string line = output.substr(start, nl - start);
    // A last line without a newline is still handled: the search gives npos, the line runs to the
    // end of the text, and start moves there to finish the loop.
    start = nl == std::string::npos ? output.size() : nl + 1;
    if (!line.starts_with("metric\twarp10/plaintext\t")) continue;
    // The receiver writes tabs inside the content as a backslash and a t, so the last real tab is
    // the one in front of the content.
    std::string content = line.substr(line.rfind('\t') + 1);
    if (content.find("ostrelagent_") != std::string::npos) continue;
    // Cuts off the timestamp, which the tests cannot predict: "1700000000000000// cpu{host=a} 1"
    // is counted as "cpu{host=a} 1".
    seen[content.substr(content.find("// ") + 3)]++;
  }
  return seen;
}

std::vector<std::string> RetentionFiles(const std::string& dir) {
  // A listing that fails counts as no files. The names looked for are digits followed by
  // -morva-data.json.
  auto files = utils::ListFiles(dir, "^[0-9]+-morva-data.json$");
  return files ? *files : std::vector<std::string>{};
}

// One agent's pipeline: sender, retention store and event manager with their two workers.
struct Pipeline {
  // The store and the event manager share this one sender, and the event manager also holds the
  // store, hence the order in which the constructor builds them.
  std::shared_ptr<sender::morva::MORVA> sender;
  std::shared_ptr<retention::Retention> store;
  std::shared_ptr<eventmanager::EventManager> events;
  // Both workers use these members through the captured this pointer, so a Pipeline must stay
  // where it was built, and its threads must be joined before its members go away.
  utils::Rendezvous<configurator::Configurator> reload_retention, reload_events;
  utils::Rendezvous<bool> force_send;
  std::stop_source stop;
  std::thread retention_worker, events_worker;

  Pipeline(const configurator::OutputConfig& output) {
    sender = std::make_shared<sender::morva::MORVA>(output, nullptr);
    (void)sender->Init();
    store = std::make_shared<retention::Retention>(output.Retention, nullptr, sender, nullptr);
    events = std::make_shared<eventmanager::EventManager>(output, nullptr, sender, store, nullptr);
    utils::Tags tags{{"hostname", "test-host"}};
    // The base tags are set before the threads start, so neither worker can run without them.
    store->SetBaseTags(tags);
    events->SetBaseTags(tags);
    // One stop source serves both workers. The lambdas copy the context, since this local ends
    // with the constructor while the threads run on.
    Context ctx{.stop = stop.get_token()};
    retention_worker = std::thread([this, ctx] { (void)store->Run(ctx, reload_retention); });
    events_worker = std::thread([this, ctx] { (void)events->Run(ctx, reload_events, force_send); });
  }
  void Stop() {
    // Makes a second call a no-op: tests stop the pipeline themselves, and the destructor then
    // calls this again.
    if (!retention_worker.joinable()) return;
    stop.request_stop();
    // Both joins come before the flush, so neither worker is still using the store when the rest
    // is written to disk.
    retention_worker.join();
    events_worker.join();
    (void)store->Flush();
  }
  ~Pipeline() { Stop(); }
};

configurator::OutputConfig Output(const RunningReceiver& receiver, const std::string& store,
                                  const std::string& send_interval) {
  // The token has to match the one the receivers are started with. The store's own timeouts stay
  // at 50 and 100 milliseconds whatever send_interval is, which lets stored events go out even
  // when the interval is an hour. SendMaxEvents is far above the 30 and 12 events added below.
  configurator::OutputConfig output;
  output.Token = "secret";
  output.DataEndpoint = receiver.URL("/v1/observability");
  output.SendInterval = send_interval;
  output.SendMaxEvents = 1000;
  output.Retention.StorePath = store;
  output.Retention.MaxEvent = 4;
  output.Retention.SendTimeout = "50ms";
  output.Retention.RetryTimeout = "100ms";
  return output;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout = 30s) {
  // The steady clock keeps the limit independent of changes to the system time. The condition is
  // tested before the deadline, so it runs at least once, and success on the last round still
  // counts.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(PipelineTest, PlatformDownForSeveralRoundsThenBackLosesNothingAndSendsNothingTwice) {
  // Declared first and so destroyed last: the pipeline stops, then the receiver, and only then
  // does the directory they write to go away.
  TempDir dir;
  // The first eight batch posts are refused: sends fail, the store fills files, then drains.
  RunningReceiver receiver({"--token", "secret", "--refuse-for", "8", "--output", dir / "events"});
  fs::create_directories(dir.path() / "store");
  Pipeline pipeline(Output(receiver, dir / "store", "40ms"));

  constexpr int kEvents = 30;
  // Thirty events 10 ms apart take about 300 ms, several times the 40 ms send interval, so they
  // spread over a number of sends instead of forming one batch.
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(pipeline.events->AddMetric("test_value", int64_t{i}, {{"n", "x"}}, false));
    std::this_thread::sleep_for(10ms);
  }
  std::map<std::string, int> expected;
  // Each value is expected exactly once. The text has no hostname tag, although the pipeline sets
  // one as a base tag, because the metrics are added with false as the last argument.
  for (int i = 0; i < kEvents; ++i) expected["test_value{n=x} " + std::to_string(i)] = 1;

  // Both conditions are needed: the events may all have arrived while a retention file is still
  // waiting to be removed.
  ASSERT_TRUE(WaitFor([&] {
    return Received(testing::ReadFile(dir / "events")) == expected &&
           RetentionFiles(dir / "store").empty();
  })) << testing::ReadFile(dir / "events");
  pipeline.Stop();
  // The refused batches went through the retention store, whose counter metrics came along.
  EXPECT_THAT(testing::ReadFile(dir / "events"),
              ::testing::HasSubstr("ostrelagent_retention_events{_morva=tavo,hostname=test-host}"));
  // Nothing more arrived after the stop, and nothing stayed behind.
  EXPECT_EQ(Received(testing::ReadFile(dir / "events")), expected);
  // A file left here would be sent again by the next start.
  EXPECT_TRUE(RetentionFiles(dir / "store").empty());
}

TEST(PipelineTest, QueueAtStopIsWrittenOnceAndTheNextStartDeliversIt) {
  TempDir dir;
  RunningReceiver receiver({"--token", "secret", "--output", dir / "events"});
  fs::create_directories(dir.path() / "store");
  std::map<std::string, int> expected;
  {
    // A send interval far away: everything is still queued at stop.
    Pipeline pipeline(Output(receiver, dir / "store", "1h"));
    // Twelve events are three times the store's MaxEvent of 4, yet a single file is expected after
    // the stop.
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(pipeline.events->AddMetric("queued", int64_t{i}, {}, false));
      expected["queued{} " + std::to_string(i)] = 1;
    }
    pipeline.Stop();
  }
  EXPECT_EQ(RetentionFiles(dir / "store").size(), 1u);
  // Looks at standard output as well as the events file, so nothing can have reached the receiver
  // by either way before the restart.
  EXPECT_TRUE(Received(receiver.out() + testing::ReadFile(dir / "events")).empty());

  // Nothing is added to this second pipeline and its send interval is again an hour, so what
  // arrives can only come from the file the first one left. An empty directory afterwards shows
  // that the file was removed once delivered.
  Pipeline next(Output(receiver, dir / "store", "1h"));
  ASSERT_TRUE(WaitFor([&] {
    return Received(testing::ReadFile(dir / "events")) == expected &&
           RetentionFiles(dir / "store").empty();
  })) << testing::ReadFile(dir / "events");
}

}  // namespace
}  // namespace ostrel
