/*
 * Exercises the event queue through its public calls, with a fixed clock, a sender and a retention
 * store that only record, and a logger whose lines can be read back. A test sets up the fakes,
 * builds the manager with Make, and in most cases runs the worker on a second thread with Start
 * before it adds events. What went out is then read from the fakes: sent batches, refused batches,
 * and the file written at stop. Log lines double as synchronisation points, so the order in which
 * the worker logs is part of what these tests rely on.
 */
#include "eventmanager/eventmanager.h"
#include "utils/logger/logger_testing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/tracing.h"
#include "utils/logger/backends.h"
#include "utils/logger/cloud.h"
#include "utils/logger/formatter.h"

namespace ostrel::eventmonitoring {
// Readable failures when whole events are compared.
void PrintTo(const EventMonitoring& e, std::ostream* os) {
  *os << "{" << Name(e.TypeEvent) << ", " << Name(e.ContentType) << ", " << e.Version << ", "
      << e.Content << "}";
}
}  // namespace ostrel::eventmonitoring

namespace ostrel::eventmanager {
namespace {

using namespace std::chrono_literals;
namespace em = eventmonitoring;
using Steady = std::chrono::steady_clock;
using SysTime = std::chrono::system_clock::time_point;
using logger::Level;

// The fake clock stands 0.75 s after this second, so every timestamp taken from it must be
// this second in microseconds.
constexpr int64_t kSecond = 1'700'000'000;
// The same second as kSecond, in microseconds and as text: 1'700'000'000 times 1'000'000. The two
// must be changed together, because expected lines are built from this string while the fake clock
// is built from the number.
const std::string kTs = "1700000000000000";

// Time stands still here, so all lines stamped by the manager within a test share one timestamp
// and can be compared as text. The worker's send timer is not affected: it runs on the steady
// clock, so ticks still come in real time.
class FakeClock final : public platform::Clock {
 public:
  SysTime Now() const override {
    return SysTime(std::chrono::seconds(kSecond)) + std::chrono::milliseconds(750);
  }
};

using logger::testing::LogLine;
using CaptureBackend = logger::testing::RecordingBackend;

// One call of SendEvents as the sender saw it. The thread tells a threshold send, which runs on
// the adding thread, from a send by the worker; the span is the one carried by the context of that
// send.
struct Batch {
  std::vector<em::EventMonitoring> events;
  std::thread::id thread;
  std::shared_ptr<tracing::Span> span;
};

// Records a batch before deciding its fate, so refused batches appear in Batches() and Count()
// too. Several threads may send at once, hence the lock and the copies handed out to the tests.
class FakeSender final : public sender::Sender {
 public:
  Result<> SendEvents(const Context& ctx, const std::vector<em::EventMonitoring>& events) override {
    // Called before the lock is taken, so a callback that sleeps or adds more events does not hold
    // up other sends or a test reading the count. Sends can therefore really overlap in the
    // concurrency tests.
    if (onSend) onSend(events);
    std::lock_guard lock(mu_);
    batches_.push_back({events, std::this_thread::get_id(), ctx.span});
    // The index is the batch's position in batches_, fixed under the same lock as the push, so a
    // test can later tell from the position alone which batches were refused. The callback runs
    // with mu_ held, so it must not call Batches() or Count(), which would lock the same mutex
    // again.
    if (decide) return decide(batches_.size() - 1);
    return result;
  }
  sender::PingResult Ping() override {
    ++pings;
    return ping;
  }

  std::vector<Batch> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return batches_.size();
  }

  // Set before the manager sends anything.
  Result<> result;
  std::function<Result<>(size_t index)> decide;  // overrides result when set
  std::function<void(const std::vector<em::EventMonitoring>&)> onSend;
  sender::PingResult ping;
  std::atomic<int> pings = 0;

 private:
  mutable std::mutex mu_;
  std::vector<Batch> batches_;
};

// Keeps the two ways into retention apart: Added() holds batches the sender refused, one entry per
// failed send, and Written() holds what the worker wrote as a file when it was stopped. Both calls
// succeed, so a failing disk is not covered here.
class FakeStore final : public retention::EventStore {
 public:
  void AddEvents(std::vector<em::EventMonitoring> events) override {
    std::lock_guard lock(mu_);
    added_.push_back(std::move(events));
  }
  Result<> WriteRetentionFile(const std::vector<em::EventMonitoring>& events) override {
    std::lock_guard lock(mu_);
    written_.push_back(events);
    return {};
  }
  std::vector<std::vector<em::EventMonitoring>> Added() const {
    std::lock_guard lock(mu_);
    return added_;
  }
  std::vector<std::vector<em::EventMonitoring>> Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<em::EventMonitoring>> added_;
  std::vector<std::vector<em::EventMonitoring>> written_;
};

// Leaves Version at its default, as the manager does for the lines it formats itself, so the
// result can be compared with a queued event as a whole.
em::EventMonitoring Event(em::EventType type, em::ContentKind kind, std::string content) {
  em::EventMonitoring e;
  e.TypeEvent = type;
  e.ContentType = kind;
  e.Content = std::move(content);
  return e;
}
em::EventMonitoring Metric(std::string content) {
  return Event(em::EventType::kMetric, em::ContentKind::kWarp10Plain, std::move(content));
}

std::vector<std::string> Contents(const std::vector<em::EventMonitoring>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Content);
  return out;
}

// Polls about once a millisecond and returns as soon as the condition holds, so the long timeout
// is only spent by a test that is failing. The condition is tested before the deadline, so one
// that already holds succeeds without any sleep.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Steady::now() + timeout;
  while (!pred()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Offers a value for at most `limit`: what Send returned, or nothing when it had to give up (a
// receiver that neither takes the value nor has closed would otherwise hang the test).
template <typename T>
std::optional<bool> SendWithin(utils::Rendezvous<T>& rendezvous, T value,
                               std::chrono::milliseconds limit = 5s) {
  std::stop_source giveUp;
  std::atomic<bool> gaveUp = false;
  // Declared after the two objects it refers to, so that it is joined before they are destroyed on
  // any way out of the function.
  std::jthread timer([&](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so the wait ends in just two ways: the limit runs out, or
    // the outer function asks the timer to stop because Send has returned. The check of the stop
    // token below tells them apart, and only the first makes Send give up.
    cv.wait_for(lock, done, limit, [] { return false; });
    if (!done.stop_requested()) {
      gaveUp = true;
      giveUp.request_stop();
    }
  });
  const bool sent = rendezvous.Send(std::move(value), giveUp.get_token());
  timer.request_stop();
  // Joined before gaveUp is read, so the flag has its final value. Once the limit has run out the
  // answer is nullopt, which keeps a timeout distinct from the false that a closed rendezvous
  // returns at once.
  timer.join();
  if (gaveUp) return std::nullopt;
  return sent;
}

configurator::OutputConfig Output(std::string interval, uint16_t maxEvents) {
  configurator::OutputConfig c;
  c.SendInterval = std::move(interval);
  c.SendMaxEvents = maxEvents;
  return c;
}

configurator::Configurator WithOutput(configurator::OutputConfig output) {
  configurator::Configurator c;
  c.Output = std::move(output);
  return c;
}

// The count includes the metric itself. For three events sent without base tags, SentMetric("", 4)
// gives "1700000000000000// ostrelagent_sent_events{} 4"; the doubled braces in the format string
// come out as single ones.
std::string SentMetric(std::string_view tags, size_t count) {
  return fmt::format("{}// ostrelagent_sent_events{{{}}} {}", kTs, tags, count);
}

// Each test gets fresh fakes, and the manager copies the pointers to them when it is built. A test
// that replaces a fake, the log or the logger must therefore do so before Make, or the manager
// keeps using the old one.
class EventManagerTest : public ::testing::Test {
 protected:
  // Replaces the manager the worker thread is running on, so a worker from an earlier case has to
  // be ended first; tests that start one in a loop call TearDown at the top of each round.
  void Make(configurator::OutputConfig config) {
    manager = std::make_shared<EventManager>(std::move(config), logger, sender, store, clock);
  }

  // Counts the line logged at start as well as the one logged at each reload, since both begin
  // with the same words.
  size_t Announcements() const {
    size_t n = 0;
    for (const auto& m : log->Messages()) n += m.starts_with("Events sent every ");
    return n;
  }

  // Runs the worker on its own thread and returns once it has announced its period.
  void Start() {
    // Taken before the launch because the log may already hold an announcement from an earlier run
    // of the worker; waiting for the count to rise rather than for the line to exist makes a
    // second Start wait properly.
    const size_t before = Announcements();
    worker = std::async(std::launch::async, [this] {
      // The token is fetched on the worker thread. Waiting for the announcement below ensures this
      // has happened, that both hand-overs are open and that sends are enabled before the test
      // goes on.
      return manager->Run(Context{stop.get_token(), nullptr}, reload, force);
    });
    ASSERT_TRUE(Eventually([&] { return Announcements() > before; }));
  }

  // Taking the result leaves the future invalid, so TearDown finds nothing to wait for afterwards,
  // and Stop can be called only once for each Start. The worker has written its remaining queue by
  // the time this returns.
  Result<> Stop() {
    stop.request_stop();
    return worker.get();
  }

  // Asks for the stop before waiting: a future from std::async also blocks when it is destroyed,
  // so a worker left running would hang the test there. It does nothing when no worker is pending,
  // which lets tests call it between cases.
  void TearDown() override {
    if (worker.valid()) {
      stop.request_stop();
      worker.wait();
    }
  }

  // Adds a metric whose line is "<kTs>// m{} <i>".
  void Add(int64_t i) { ASSERT_TRUE(manager->AddMetric("m", i, {})); }
  // For example, Line(5) is "1700000000000000// m{} 5": no tags, and the integer written without
  // quotes.
  std::string Line(int64_t i) { return fmt::format("{}// m{{}} {}", kTs, i); }

  // The order of these two members matters, because initialisers run in declaration order and the
  // logger is built from the backend.
  std::shared_ptr<CaptureBackend> log = std::make_shared<CaptureBackend>();
  std::shared_ptr<logger::Logger> logger = std::make_shared<logger::Logger>(log);
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<platform::Clock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<EventManager> manager;

  std::stop_source stop;
  utils::Rendezvous<configurator::Configurator> reload;
  utils::Rendezvous<bool> force;
  std::future<Result<>> worker;
};

// --- building events ---

TEST_F(EventManagerTest, AddMetricQueuesTheLineStampedWithTheWholeSecond) {
  struct Case {
    std::string name;
    em::MetricValue value;
    utils::Tags tags;
    bool forceQuote;
    std::string want;
  };
  // The cases pin the text form: tags come out sorted by key and a tag with an empty value is
  // dropped, a floating-point value has six decimals, and a string that reads as a number stays
  // bare unless quoting is forced. "2.0.3" is not a number, so it is quoted without being asked.
  const Case cases[] = {
      {"ostrelagent_uptime",
       12.5,
       {{"hostname", "web1"}, {"_morva", "tavo"}},
       false,
       kTs + "// ostrelagent_uptime{_morva=tavo,hostname=web1} 12.500000"},
      {"n", int64_t{42}, {}, false, kTs + "// n{} 42"},
      {"n", uint16_t{7}, {{"empty", ""}}, false, kTs + "// n{} 7"},
      {"v", std::string_view("2.5"), {}, false, kTs + "// v{} 2.5"},
      {"v", std::string_view("2.5"), {}, true, kTs + "// v{} \"2.5\""},
      {"v", std::string("2.0.3"), {}, false, kTs + "// v{} \"2.0.3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A new manager gives each case an empty queue, and a threshold of 1000 keeps a single add
    // from triggering a send.
    Make(Output("1h", 1000));
    ASSERT_TRUE(manager->AddMetric(c.name, c.value, c.tags, c.forceQuote));
    const auto events = manager->GetEvents(false);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], Metric(c.want));
    EXPECT_EQ(events[0].Version, "1.0.0");
  }
}

TEST_F(EventManagerTest, AddMetricWithTSKeepsTheCallersTimestamp) {
  Make(Output("1h", 1000));
  // The value has 123 ms beyond the whole second. They must survive, whereas AddMetric, which
  // takes its time from the clock, cuts it to the second.
  ASSERT_TRUE(manager->AddMetricWithTS("p", 0.25, 1'700'000'000'123'000, {{"a", "b"}}));
  EXPECT_EQ(Contents(manager->GetEvents(false)),
            std::vector<std::string>{"1700000000123000// p{a=b} 0.250000"});
}

TEST_F(EventManagerTest, RejectedValueKindsAreLoggedAndNotQueued) {
  struct Case {
    em::MetricValue value;
    std::string debug;
  };
  const Case cases[] = {
      {true, "[flag]true => bool"},
      {int8_t{-3}, "[flag]-3 => int8"},
      {std::monostate{}, "[flag]<nil> => <nil>"},
      {em::OtherValue{"[]string", "[a b]"}, "[flag][a b] => []string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    log = std::make_shared<CaptureBackend>();
    logger = std::make_shared<logger::Logger>(log);
    // With a threshold of 0 any event that slipped into the queue would also log a send, so the
    // check for exactly two lines below catches it as well.
    Make(Output("1h", 0));
    auto added = manager->AddMetric("flag", c.value, {});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, "Bad type of value");
    const auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, Level::Warning);
    EXPECT_EQ(lines[0].message, "Bad type of value");
    EXPECT_EQ(lines[1].level, Level::Debug);
    EXPECT_EQ(lines[1].message, c.debug);
    EXPECT_TRUE(manager->GetEvents(false).empty());
  }
}

TEST_F(EventManagerTest, AddEventChecksTypeAndContentType) {
  struct Case {
    std::string type, version, contentType;
    std::optional<std::string> error;  // none: accepted
  };
  // The type is checked first and both texts are matched case-sensitively: "Metric" fails as a
  // type although its content type is valid, and "Warp10/plaintext" fails as a content type. A
  // content type that is valid for logs may still be refused for metrics, and the other way round.
  const Case cases[] = {
      {"metric", "1.0.0", "warp10/plaintext", std::nullopt},
      {"metric", "1.0.0", "openmetric/binary", std::nullopt},
      {"log", "2.0", "application/vnd.ostrel+log", std::nullopt},  // version unchecked
      {"log", "", "ostrellog/json", std::nullopt},
      {"metric", "1.0.0", "ostrellog/json", "Bad content-type for type metric"},
      {"log", "1.0.0", "openmetric/plaintext", "Bad content-type for type log"},
      {"metric", "1.0.0", "Warp10/plaintext", "Bad content-type for type metric"},
      {"Metric", "1.0.0", "warp10/plaintext", "Bad event type"},
      {"trace", "1.0.0", "warp10/plaintext", "Bad event type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.contentType);
    Make(Output("1h", 1000));
    auto added = manager->AddEvent(c.type, c.version, c.contentType, "x 1");
    const auto events = manager->GetEvents(false);
    if (c.error) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().message, *c.error);
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_TRUE(added) << added.error().message;
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(Name(events[0].TypeEvent), c.type);
      EXPECT_EQ(Name(events[0].ContentType), c.contentType);
      EXPECT_EQ(events[0].Version, c.version);
      EXPECT_EQ(events[0].Content, "x 1");
    }
  }
}

TEST_F(EventManagerTest, LogLinesTakeTheMetricLineFormWithTheQuotedMessage) {
  Make(Output("1h", 1000));
  // Goes through the interface that the cloud log backend uses, so the override is tested along
  // with the formatting. The quotes and the newline in the message must come out escaped, which
  // keeps the event on one line.
  logger::LogEventSink& sink = *manager;
  ASSERT_TRUE(sink.AddLog("ostrelagent_log", "say \"hi\"\n", {{"level", "info"}}));
  ASSERT_TRUE(manager->AddLogWithTS("app", "plain", 1'600'000'000'000'000, {}));
  const auto events = manager->GetEvents(false);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], Event(em::EventType::kLog, em::ContentKind::kWarp10Plain,
                             kTs + R"(// ostrelagent_log{level=info} "say \"hi\"\n")"));
  EXPECT_EQ(events[1], Event(em::EventType::kLog, em::ContentKind::kWarp10Plain,
                             R"(1600000000000000// app{} "plain")"));
}

TEST_F(EventManagerTest, JsonLogRecordKeepsTheZoneOfItsTime) {
  using namespace std::chrono;
  const SysTime t = sys_days{2024y / March / 18} + 18h + 37min + 6s;
  struct Case {
    seconds offset;
    utils::Tags tags, metadata;
    std::string want;
  };
  // All three cases describe the same instant, 18:37:06 UTC. At +1 h it reads 19:37:06+01:00, at
  // -5 h 30 min it reads 13:07:06-05:30, and a zero offset is written as "Z". Empty tags or
  // metadata leave their key out of the record altogether.
  const Case cases[] = {
      {0s,
       {},
       {},
       R"({"loggroup":"/var/log/app.log","timestamp":"2024-03-18T18:37:06Z","message":"a<b"})"},
      {1h,
       {{"b", "2"}, {"a", "1"}},
       {},
       R"({"loggroup":"/var/log/app.log","timestamp":"2024-03-18T19:37:06+01:00",)"
       R"("message":"a<b","tags":{"a":"1","b":"2"}})"},
      {-(5h + 30min),
       {},
       {{"k", "v"}},
       R"({"loggroup":"/var/log/app.log","timestamp":"2024-03-18T13:07:06-05:30",)"
       R"("message":"a<b","metadata":{"k":"v"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Make(Output("1h", 1000));
    ASSERT_TRUE(manager->AddLogWithTSOstrelFormat("/var/log/app.log", "a<b", t, c.offset, c.tags,
                                                  c.metadata));
    const auto events = manager->GetEvents(false);
    ASSERT_EQ(events.size(), 1u);
    // The JSON rules write "<" as \u003c.
    std::string want = c.want;
    want.replace(want.find("a<b"), 3, R"(a\u003cb)");
    EXPECT_EQ(events[0], Event(em::EventType::kLog, em::ContentKind::kOstrelLogJson, want));
  }
}

TEST_F(EventManagerTest, JsonLogRecordWithoutOffsetIsInLocalTime) {
  Make(Output("1h", 1000));
  // The same instant as in the test above, 2024-03-18 18:37:06 UTC. The expected text is formatted
  // with the host's own zone, so the test does not depend on where it runs.
  const SysTime t = SysTime(std::chrono::seconds(1'710'787'026));
  ASSERT_TRUE(manager->AddLogWithTSOstrelFormat("g", "m", t, {}, {}));
  EXPECT_EQ(
      Contents(manager->GetEvents(false)),
      std::vector<std::string>{fmt::format(R"({{"loggroup":"g","timestamp":"{}","message":"m"}})",
                                           em::FormatRFC3339Local(t))});
}

// --- the queue ---

TEST_F(EventManagerTest, GetEventsPurgesOnlyWhenAsked) {
  // The three reads log 2, 2 and 0: a read without purge leaves the queue as it was, and the
  // purging read still returns both events before emptying it.
  Make(Output("1h", 1000));
  Add(1);
  Add(2);
  EXPECT_EQ(Contents(manager->GetEvents(false)), (std::vector{Line(1), Line(2)}));
  EXPECT_EQ(Contents(manager->GetEvents(true)), (std::vector{Line(1), Line(2)}));
  EXPECT_TRUE(manager->GetEvents(false).empty());
  EXPECT_EQ(log->Messages(),
            (std::vector<std::string>{"Prepare to send 2 events", "Prepare to send 2 events",
                                      "Prepare to send 0 events"}));
}

TEST_F(EventManagerTest, ThresholdSendRunsOnTheAddingThread) {
  Make(Output("1h", 3));
  manager->SetBaseTags({{"hostname", "h1"}});
  Start();
  // Lengths 1 and 2 stay below the threshold of 3, and the third add brings the length to exactly
  // 3, which is enough. The batch then holds three events plus the count metric, hence the 4 in
  // the expected line.
  Add(1);
  Add(2);
  EXPECT_EQ(sender->Count(), 0u);
  Add(3);
  // Sent before the third add returned, on this thread.
  const auto batches = sender->Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].thread, std::this_thread::get_id());
  EXPECT_EQ(Contents(batches[0].events),
            (std::vector{Line(1), Line(2), Line(3), SentMetric("_morva=tavo,hostname=h1", 4)}));
  EXPECT_EQ(batches[0].events.back(), Metric(SentMetric("_morva=tavo,hostname=h1", 4)));
  EXPECT_EQ(log->Count("Sending data, triggered by max events threshold"), 1u);
  EXPECT_EQ(log->Count("Prepare to send 3 events"), 1u);
  EXPECT_TRUE(manager->GetEvents(false).empty());
  EXPECT_TRUE(store->Added().empty());
}

// A relayed batch crossing the threshold is sent whole, once, after its last event: a send in
// its middle would split it over two posts that may arrive in either order.
TEST_F(EventManagerTest, BlockCrossingTheThresholdIsSentWholeAfterItsLastEvent) {
  Make(Output("1h", 3));
  Start();
  Add(1);
  // The queue passes 3 in the middle of this block, but the length is only checked once it is
  // complete, at 5. One send takes all five events, and the count metric says 6.
  manager->AddEvents({Metric("b0"), Metric("b1"), Metric("b2"), Metric("b3")});
  const auto batches = sender->Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].thread, std::this_thread::get_id());
  EXPECT_EQ(Contents(batches[0].events),
            (std::vector<std::string>{Line(1), "b0", "b1", "b2", "b3", SentMetric("", 6)}));
  EXPECT_EQ(log->Count("Sending data, triggered by max events threshold"), 1u);
  EXPECT_TRUE(manager->GetEvents(false).empty());

  // Below the threshold a block only queues; an empty one changes nothing.
  manager->AddEvents({Metric("c0")});
  manager->AddEvents({});
  EXPECT_EQ(sender->Count(), 1u);
  EXPECT_EQ(Contents(manager->GetEvents(false)), std::vector<std::string>{"c0"});
}

// Blocks added from several threads while threshold sends run on them: every block lands in
// exactly one batch, its events next to each other and in their order.
TEST_F(EventManagerTest, ConcurrentBlocksStayWholeAndInOrder) {
  // 600 blocks of 7 make 4200 events. With a threshold of 20 a send starts once three blocks are
  // waiting (21 events), so sends and appends from the four threads interleave constantly.
  constexpr int kThreads = 4;
  constexpr int kBlocks = 150;
  constexpr int kBlockSize = 7;
  sender->onSend = [](const std::vector<em::EventMonitoring>&) {
    std::this_thread::sleep_for(100us);
  };
  Make(Output("1h", 20));
  Start();
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&, t] {
      for (int b = 0; b < kBlocks; ++b) {
        std::vector<em::EventMonitoring> block;
        for (int i = 0; i < kBlockSize; ++i)
          block.push_back(Metric(fmt::format("{}.{}.{}", t, b, i)));
        manager->AddEvents(std::move(block));
      }
    });
  }
  for (auto& a : adders) a.join();
  EXPECT_TRUE(Stop());

  std::vector<std::vector<em::EventMonitoring>> batches;
  for (const auto& batch : sender->Batches()) batches.push_back(batch.events);
  // What was still queued at the stop is in the file, so sent batches and file together must
  // account for every block. The sender refuses nothing in this test, so the refused batches need
  // no look.
  for (const auto& events : store->Written()) batches.push_back(events);
  std::map<std::string, int> blocks;
  for (const auto& events : batches) {
    for (size_t i = 0; i < events.size(); ++i) {
      const std::string& c = events[i].Content;
      if (c.find("ostrelagent_sent_events") != std::string::npos) continue;
      // The scan stands at the start of a block here, so the last number must be 0. For "2.17.0"
      // the key becomes "2.17.", and the next seven events must be that key followed by 0 to 6.
      ASSERT_TRUE(c.ends_with(".0")) << "block split or reordered at " << c;
      const std::string block = c.substr(0, c.size() - 1);
      for (int k = 0; k < kBlockSize; ++k) {
        ASSERT_LT(i + k, events.size()) << block;
        ASSERT_EQ(events[i + k].Content, block + std::to_string(k));
      }
      ++blocks[block];
      // Together with the loop's own increment this moves on by seven, to the first event after
      // the block.
      i += kBlockSize - 1;
    }
  }
  ASSERT_EQ(blocks.size(), size_t{kThreads * kBlocks});
  for (const auto& [block, count] : blocks) EXPECT_EQ(count, 1) << block;
}

TEST_F(EventManagerTest, ZeroMaxEventsSendsEveryEvent) {
  // No length is below 0, so the threshold test passes on each add. Each request carries one event
  // and the metric counting two.
  Make(Output("1h", 0));
  Start();
  Add(1);
  Add(2);
  const auto batches = sender->Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(Contents(batches[0].events), (std::vector{Line(1), SentMetric("", 2)}));
  EXPECT_EQ(Contents(batches[1].events), (std::vector{Line(2), SentMetric("", 2)}));
}

TEST_F(EventManagerTest, FirstSendAfterStartTakesEverythingQueuedBefore) {
  enum Trigger { kTick, kRequest, kAdd };
  struct Case {
    std::string name;
    Trigger trigger;
    std::string interval, logLine;
  };
  const Case cases[] = {
      {"tick", kTick, "30ms", "Sending data, triggered by timeout"},
      {"request", kRequest, "1h", "Sending data, triggered by request"},
      {"add", kAdd, "1h", "Sending data, triggered by max events threshold"},
  };
  // Each round needs its own stop source because a requested stop cannot be taken back, and its
  // own log and sender because the checks count from zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    stop = std::stop_source();
    log = std::make_shared<CaptureBackend>();
    logger = std::make_shared<logger::Logger>(log);
    sender = std::make_shared<FakeSender>();
    Make(Output(c.interval, 2));
    Add(1);
    Add(2);
    Add(3);
    // Above the threshold twice, logged twice, sent never.
    EXPECT_EQ(log->Count("Sending data, triggered by max events threshold"), 2u);
    // This line is logged when the queue is taken. Its absence shows that a send before the worker
    // has started gives up earlier and leaves the events where they are.
    EXPECT_EQ(log->Count("Prepare to send 3 events"), 0u);
    EXPECT_EQ(sender->Count(), 0u);

    Start();
    std::vector<std::string> want{Line(1), Line(2), Line(3)};
    switch (c.trigger) {
      case kTick:
        break;
      case kRequest:
        EXPECT_EQ(SendWithin(force, true), true);
        break;
      case kAdd:
        Add(4);
        want.push_back(Line(4));
        break;
    }
    ASSERT_TRUE(Eventually([&] { return sender->Count() >= 1; }));
    // The size is read before the new element is added: three events give a count of 4, and four
    // events, in the case with the extra add, give 5.
    want.push_back(SentMetric("", want.size() + 1));
    EXPECT_EQ(Contents(sender->Batches()[0].events), want);
    EXPECT_GE(log->Count(c.logLine), 1u);
    EXPECT_TRUE(Stop());
    EXPECT_TRUE(store->Written().empty());
  }
}

TEST_F(EventManagerTest, TickOnEmptyQueueSendsNothing) {
  Make(Output("20ms", 1000));
  Start();
  ASSERT_TRUE(Eventually([&] { return log->Count("Sending data, triggered by timeout") >= 3; }));
  EXPECT_TRUE(Stop());
  EXPECT_EQ(sender->Count(), 0u);
  // Only the trigger lines between start and stop.
  const auto messages = log->Messages();
  ASSERT_GE(messages.size(), 6u);
  EXPECT_EQ(messages[0], "Starting eventmanager");
  EXPECT_EQ(messages[1], "Events sent every 20ms");
  // No "Prepare to send" line may appear among the ticks, because a send that finds the queue
  // empty returns before taking it. The last two lines belong to the stop and are checked
  // separately.
  for (size_t i = 2; i + 2 < messages.size(); ++i) {
    EXPECT_EQ(messages[i], "Sending data, triggered by timeout") << i;
  }
  EXPECT_EQ(messages[messages.size() - 2], "Stopping eventmanager");
  EXPECT_EQ(messages.back(), "Prepare to send 0 events");
  EXPECT_TRUE(store->Written().empty());
}

TEST_F(EventManagerTest, FailedSendHandsExactlyTheTakenEventsToRetention) {
  sender->result = Fail("Http status code 500");
  Make(Output("1h", 3));
  Start();
  Add(1);
  Add(2);
  Add(3);
  ASSERT_EQ(sender->Count(), 1u);
  // The sender saw four events, the metric among them, but retention must get only the three that
  // were taken: the metric's count would be wrong once they are sent again in another batch.
  EXPECT_EQ(sender->Batches()[0].events.size(), 4u);
  const auto added = store->Added();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0], (std::vector{Metric(Line(1)), Metric(Line(2)), Metric(Line(3))}));
  EXPECT_TRUE(manager->GetEvents(false).empty());
  EXPECT_TRUE(Stop());
  EXPECT_TRUE(store->Written().empty());
}

TEST_F(EventManagerTest, StopWritesTheWholeQueueToOneRetentionFile) {
  struct Case {
    int queued;
  };
  // With a threshold of 2 and nothing sent before the start, 5 events stay queued above it.
  for (const Case c : {Case{0}, Case{1}, Case{5}}) {
    SCOPED_TRACE(c.queued);
    TearDown();
    stop = std::stop_source();
    store = std::make_shared<FakeStore>();
    log = std::make_shared<CaptureBackend>();
    logger = std::make_shared<logger::Logger>(log);
    Make(Output("1h", 2));
    std::vector<em::EventMonitoring> want;
    for (int i = 0; i < c.queued; ++i) {
      Add(i);
      want.push_back(Metric(Line(i)));
    }
    // Starting does not itself send a queue that is already over the threshold, since only an add
    // checks it. With an interval of one hour nothing else sends either, so all five events must
    // reach the file.
    Start();
    EXPECT_TRUE(Stop());
    EXPECT_EQ(sender->Count(), 0u);
    EXPECT_TRUE(store->Added().empty());
    if (c.queued == 0) {
      EXPECT_TRUE(store->Written().empty());
    } else {
      EXPECT_EQ(store->Written(), std::vector<std::vector<em::EventMonitoring>>{want});
    }
    const auto messages = log->Messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "Stopping eventmanager");
    EXPECT_EQ(messages.back(), fmt::format("Prepare to send {} events", c.queued));
    EXPECT_TRUE(manager->GetEvents(false).empty());
  }
}

// --- reloads and the end of the worker ---

TEST_F(EventManagerTest, ReloadTakesTheNewSettingsAndRestartsThePeriodFromNow) {
  Make(Output("300ms", 1000));
  // Taken before the worker starts, so the worker's first deadline lies at least 300 ms after this
  // point. The sleep below subtracts the time that the start took and puts the reload about
  // halfway through the old period.
  const Steady::time_point started = Steady::now();
  Start();
  std::this_thread::sleep_for(150ms - (Steady::now() - started));
  const Steady::time_point beforeReload = Steady::now();
  ASSERT_EQ(SendWithin(reload, WithOutput(Output("250ms", 2))), true);
  // Logged once the new settings are in place.
  ASSERT_TRUE(Eventually([&] { return log->Has(Level::Debug, "Events sent every 250ms"); }));
  EXPECT_TRUE(log->Has(Level::Info, "Reload eventmanager"));
  // The new threshold applies (long before the next tick).
  Add(1);
  EXPECT_EQ(sender->Count(), 0u);
  Add(2);
  EXPECT_EQ(sender->Count(), 1u);

  ASSERT_TRUE(Eventually([&] { return log->Count("Sending data, triggered by timeout") >= 1; }));
  // The old period would have ticked about 150ms after the reload; the new one starts at it.
  for (const LogLine& l : log->Lines()) {
    if (l.message == "Sending data, triggered by timeout") {
      // The bound holds however slow the machine is, because beforeReload was read before the
      // worker restarted its timer. A timer left on the old period would fire after roughly 150 ms
      // and fail here.
      EXPECT_GE(l.at - beforeReload, 250ms);
      break;
    }
  }
  EXPECT_TRUE(Stop());
}

TEST_F(EventManagerTest, StartAndReloadWarnOnceEachWhileNoThresholdIsSet) {
  struct Case {
    uint16_t atStart, afterReload;
    size_t warningsAtStart, warningsAfterReload;
  };
  // The last column is the total since the start, not the number added by the reload: staying at 0
  // gives 1 and then 2, while going from 0 to 1000 keeps the 1 from the start.
  const Case cases[] = {
      {0, 0, 1, 2},
      {0, 1000, 1, 1},
      {1000, 0, 0, 1},
      {1000, 1, 0, 0},
  };
  const std::string warning(kUnbatchedWarning);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} then {}", c.atStart, c.afterReload));
    TearDown();
    stop = std::stop_source();
    log = std::make_shared<CaptureBackend>();
    logger = std::make_shared<logger::Logger>(log);
    Make(Output("1h", c.atStart));
    Start();
    EXPECT_EQ(log->Count(LogLine{Level::Warning, warning}), c.warningsAtStart);
    ASSERT_EQ(SendWithin(reload, WithOutput(Output("1h", c.afterReload))), true);
    // The start logs the same text at info level and only a reload logs it at debug, so the level
    // is what marks the reload as done. The warning is logged before this line, so the count below
    // is final.
    ASSERT_TRUE(Eventually([&] { return log->Has(Level::Debug, "Events sent every 1h"); }));
    EXPECT_EQ(log->Count(LogLine{Level::Warning, warning}), c.warningsAfterReload);
    EXPECT_TRUE(Stop());
  }
}

TEST_F(EventManagerTest, UnparsableReloadIntervalEndsTheWorkerWithoutWritingTheQueue) {
  Make(Output("1h", 1000));
  Start();
  Add(1);
  Add(2);
  ASSERT_EQ(SendWithin(reload, WithOutput(Output("soon", 1000))), true);
  // A bounded wait before fetching the result, so a worker that wrongly carried on would fail the
  // test rather than hang it.
  ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
  auto ended = worker.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, R"(time: invalid duration "soon")");
  EXPECT_TRUE(store->Written().empty());
  EXPECT_EQ(log->Count("Stopping eventmanager"), 0u);
  // The new interval is logged before it is parsed, so even an unusable one appears in the log.
  // The two queued events stay in memory, because this way out skips the write that a normal stop
  // makes.
  EXPECT_TRUE(log->Has(Level::Debug, "Events sent every soon"));
  EXPECT_EQ(manager->GetEvents(false).size(), 2u);

  // Nobody listens any more: hand-overs fail at once instead of waiting.
  EXPECT_EQ(SendWithin(reload, WithOutput(Output("1h", 1000)), 2s), false);
  EXPECT_EQ(SendWithin(force, true, 2s), false);
}

TEST_F(EventManagerTest, UnusableIntervalAtStartEndsTheWorkerBeforeAnySend) {
  struct Case {
    std::string interval, error;
  };
  // The first three texts fail in the duration parser. The last two parse correctly but are
  // refused for not being positive, so their error quotes the interval in the manager's own
  // wording.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"5 m", R"(time: unknown unit " m" in duration "5 m")"},
      {"0s", R"(non-positive send interval "0s")"},
      {"-1m", R"(non-positive send interval "-1m")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    log = std::make_shared<CaptureBackend>();
    logger = std::make_shared<logger::Logger>(log);
    utils::Rendezvous<configurator::Configurator> reloadQueue;
    utils::Rendezvous<bool> forceQueue;
    Make(Output(c.interval, 1));
    // Called directly on the test thread, since it is expected to return at once; the empty
    // context carries no stop request. The local hand-overs show that even a worker that failed at
    // start closes them behind it.
    auto ended = manager->Run(Context{}, reloadQueue, forceQueue);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, c.error);
    EXPECT_EQ(log->Messages(), std::vector<std::string>{"Starting eventmanager"});
    EXPECT_EQ(SendWithin(reloadQueue, WithOutput(Output("1h", 1)), 2s), false);
    EXPECT_EQ(SendWithin(forceQueue, true, 2s), false);
    // Never started: an add above the threshold still sends nothing.
    Add(1);
    EXPECT_EQ(log->Count("Sending data, triggered by max events threshold"), 1u);
    EXPECT_EQ(sender->Count(), 0u);
  }
}

TEST_F(EventManagerTest, AlreadyCancelledRunReturnsAtOnceAndKeepsTheQueueOnDisk) {
  Make(Output("1h", 1000));
  Add(1);
  stop.request_stop();
  // The stop is already requested, so the worker skips its start line, takes the queue, which logs
  // the one "Prepare to send" line, and writes it as a file. Both hand-overs are closed on this
  // path too.
  auto ended = manager->Run(Context{stop.get_token(), nullptr}, reload, force);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "context canceled");
  // The worker never started, but what was queued before the stop is not lost.
  EXPECT_EQ(log->Messages(), std::vector<std::string>{"Prepare to send 1 events"});
  ASSERT_EQ(store->Written().size(), 1u);
  EXPECT_EQ(store->Written()[0].size(), 1u);
  EXPECT_TRUE(manager->GetEvents(false).empty());
  EXPECT_EQ(SendWithin(force, true, 2s), false);
  EXPECT_EQ(SendWithin(reload, WithOutput(Output("1h", 1)), 2s), false);
}

TEST_F(EventManagerTest, WorkerStartedAgainAcceptsRequestsAgain) {
  Make(Output("1h", 1000));
  Start();
  EXPECT_TRUE(Stop());
  EXPECT_EQ(SendWithin(force, true, 2s), false);
  // Without a new source the second run would see the old stop request and return "context
  // canceled" immediately. With it, the run reopens the hand-overs that the first one closed.
  stop = std::stop_source();
  Start();
  Add(1);
  EXPECT_EQ(SendWithin(force, true), true);
  // A requested send runs on the worker thread after the hand-over, so it has to be waited for,
  // unlike a threshold send, which is finished when the add returns.
  ASSERT_TRUE(Eventually([&] { return sender->Count() == 1; }));
  EXPECT_EQ(Contents(sender->Batches()[0].events), (std::vector{Line(1), SentMetric("", 2)}));
}

// --- tags, ping, spans ---

TEST_F(EventManagerTest, SetBaseTagsAlwaysEndsWithMorvaTavo) {
  struct Case {
    utils::Tags tags;
    std::string want;
  };
  // "_morva" is overwritten even when the caller supplies it, an empty tag is left out, and the
  // comma inside "a,b" is written as %2C so that it cannot be taken for the separator between
  // tags.
  const Case cases[] = {
      {{}, "_morva=tavo"},
      {{{"hostname", "h"}, {"_morva", "other"}}, "_morva=tavo,hostname=h"},
      {{{"os", "linux"}, {"empty", ""}, {"dc", "a,b"}}, "_morva=tavo,dc=a%2Cb,os=linux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TearDown();
    stop = std::stop_source();
    sender = std::make_shared<FakeSender>();
    Make(Output("1h", 1));
    manager->SetBaseTags(c.tags);
    Start();
    Add(1);
    ASSERT_EQ(sender->Count(), 1u);
    EXPECT_EQ(sender->Batches()[0].events.back().Content, SentMetric(c.want, 2));
  }
}

TEST_F(EventManagerTest, PingForwardsTheSendersAnswer) {
  sender->ping = {403, Error{"HTTP STATUS CODE 403"}};
  Make(Output("1h", 1000));
  const sender::PingResult got = manager->Ping();
  EXPECT_EQ(got.status, 403);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->message, "HTTP STATUS CODE 403");
  EXPECT_EQ(sender->pings.load(), 1);
}

TEST_F(EventManagerTest, EverySendOpensARootSpanThatTheBatchTravelsUnder) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  tracing::SetProvider(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  // The tracing provider is global to the process, so it is reset by a destructor, which also runs
  // when a failed assertion leaves the test early.
  struct RestoreProvider {
    ~RestoreProvider() { tracing::SetProvider(nullptr); }
  } restore;

  Make(Output("1h", 1));
  Add(1);  // not started: a span, no send
  ASSERT_EQ(exporter->Spans().size(), 1u);
  EXPECT_EQ(sender->Count(), 0u);
  Start();
  // The first event is still queued, since its send stopped at the check for a running worker.
  // This add therefore sends both in one batch, and the second span, not the first, must be the
  // one the batch travelled under.
  Add(2);
  const auto spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  for (const auto& span : spans) {
    EXPECT_EQ(span.name, "sendData");
    EXPECT_EQ(span.scope, "ostrel-agent/eventmanager");
    EXPECT_EQ(span.parent_span_id, tracing::SpanId{});
  }
  const auto batches = sender->Batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_NE(batches[0].span, nullptr);
  EXPECT_EQ(batches[0].span->context(), spans[1].context);
}

// --- concurrency ---

TEST_F(EventManagerTest, SendTalksToTheNetworkWithoutHoldingTheQueue) {
  Make(Output("1h", 2));
  Start();
  std::atomic<bool> addedDuringSend = false;
  // The detached thread may outlive the test if its add is stuck, so it holds its own reference to
  // the manager.
  std::shared_ptr<EventManager> shared = manager;
  // Set after the start, which works because the queue is empty and the interval is an hour: no
  // send can read the callback while it is being assigned.
  sender->onSend = [&, shared](const std::vector<em::EventMonitoring>&) {
    if (addedDuringSend) return;
    // Another source adds while this batch is on its way; it must not wait for the send. If it
    // does, it is left behind (detached) so the test fails instead of hanging.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    std::thread([shared, done] {
      done->set_value(shared->AddMetric("m", 99, {}).has_value());
    }).detach();
    // The queue was emptied before this send began, so the nested add makes its length 1, below
    // the threshold of 2, and starts no second send. The result is only fetched when ready;
    // fetching it otherwise would block.
    addedDuringSend = result.wait_for(5s) == std::future_status::ready && result.get();
  };
  Add(1);
  Add(2);
  EXPECT_TRUE(addedDuringSend.load());
  EXPECT_EQ(Contents(manager->GetEvents(false)), std::vector{Line(99)});
  EXPECT_TRUE(Stop());
  sender->onSend = nullptr;  // it holds the manager, which holds the sender
}

TEST_F(EventManagerTest, ThresholdComparesTheLengthModulo65536) {
  Make(Output("1h", 65535));
  // 65535 is the largest threshold the 16-bit setting can hold, so only a length with exactly that
  // remainder triggers. The last add of this loop reaches it, and the send does nothing because
  // the worker is not running yet.
  for (int i = 0; i < 65535; ++i) {
    ASSERT_TRUE(manager->AddEvent("metric", "1.0.0", "warp10/plaintext", "x"));
  }
  EXPECT_EQ(log->Count("Sending data, triggered by max events threshold"), 1u);
  Start();
  // 65536 and 65537 are 0 and 1 modulo 65536: below the threshold.
  ASSERT_TRUE(manager->AddEvent("metric", "1.0.0", "warp10/plaintext", "y"));
  ASSERT_TRUE(manager->AddEvent("metric", "1.0.0", "warp10/plaintext", "z"));
  EXPECT_EQ(log->Count("Sending data, triggered by max events threshold"), 1u);
  EXPECT_EQ(sender->Count(), 0u);
  EXPECT_EQ(SendWithin(force, true), true);
  ASSERT_TRUE(Eventually([&] { return sender->Count() == 1; }));
  const auto batch = sender->Batches()[0].events;
  // 65535 events from before the start, the two added after it, and the count metric.
  ASSERT_EQ(batch.size(), 65538u);
  EXPECT_EQ(batch[65535].Content, "y");
  EXPECT_EQ(batch[65536].Content, "z");
  EXPECT_EQ(batch.back().Content, SentMetric("", 65538));
}

TEST_F(EventManagerTest, ConcurrentAddsAndSendsDeliverEveryEventExactlyOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1500;
  // Every third batch is refused; the sender takes a little while, so sends overlap.
  sender->decide = [](size_t index) -> Result<> {
    // Refuses the third, sixth, ninth batch and so on. The tally below uses the same rule on the
    // position in the recorded list to know which events to look for in retention.
    if (index % 3 == 2) return Fail("Http status code 502");
    return {};
  };
  sender->onSend = [](const std::vector<em::EventMonitoring>&) {
    std::this_thread::sleep_for(200us);
  };
  Make(Output("2ms", 40));
  Start();

  std::atomic<bool> adding = true;
  auto requester = std::async(std::launch::async, [&] {
    int n = 0;
    while (adding) {
      force.Send(true, stop.get_token());
      // Every fiftieth round hands over the same settings again, so reloads and timer restarts
      // also happen in the middle of the traffic without changing the expected outcome.
      if (++n % 50 == 0) reload.Send(WithOutput(Output("2ms", 40)), stop.get_token());
      std::this_thread::sleep_for(500us);
    }
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread in the tag and the counter as the value make each of the 6000 lines unique,
        // for example "1// load{t=2} 17", so a lost or doubled event can be named exactly.
        ASSERT_TRUE(manager->AddMetricWithTS("load", int64_t{i}, 1, {{"t", std::to_string(t)}}));
      }
    });
  }
  for (auto& a : adders) a.join();
  // The requester is ended before the stop, so its last request still has a worker to take it, and
  // the adders have been joined, so nothing joins the queue after the final write.
  adding = false;
  requester.get();
  EXPECT_TRUE(Stop());

  std::map<std::string, int> seen;
  size_t failed = 0;
  const auto batches = sender->Batches();
  for (size_t b = 0; b < batches.size(); ++b) {
    const auto& events = batches[b].events;
    // A send that finds nothing to take posts nothing, so the smallest batch is one event and its
    // count.
    ASSERT_GE(events.size(), 2u);
    // Each batch ends with its own count, the count included.
    EXPECT_EQ(events.back().Content, SentMetric("", events.size()));
    if (b % 3 == 2) {
      ++failed;
      continue;  // these reach retention below
    }
    for (size_t i = 0; i + 1 < events.size(); ++i) ++seen[events[i].Content];
  }
  const auto added = store->Added();
  EXPECT_EQ(added.size(), failed);
  for (const auto& events : added) {
    for (const auto& e : events) ++seen[e.Content];
  }
  const auto written = store->Written();
  // There is no file at all when the last send happened to empty the queue before the stop.
  ASSERT_LE(written.size(), 1u);
  for (const auto& events : written) {
    for (const auto& e : events) ++seen[e.Content];
  }
  ASSERT_EQ(seen.size(), size_t{kThreads * kPerThread});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string line = fmt::format("1// load{{t={}}} {}", t, i);
      ASSERT_EQ(seen[line], 1) << line;
    }
  }
}

TEST_F(EventManagerTest, CloudLoggingOfTheManagersOwnRecordsCannotFeedBackWithoutEnd) {
  // The agent's arrangement: local records plus a cloud backend queuing into this manager.
  auto cloud = std::make_shared<logger::EventManagerBackend>(
      std::make_shared<logger::Formatter>("[%{level}] %{message}"));
  logger = std::make_shared<logger::Logger>(
      std::make_shared<logger::FanOutBackend>(std::vector<std::shared_ptr<logger::LeveledBackend>>{
          log, std::make_shared<logger::ModuleLeveled>(cloud, Level::Debug)}));
  // Each record the manager logs comes back as an add, and a send logs its trigger and its count.
  // At a threshold of 2 those records alone could set off the next send, which makes this a
  // demanding setting for the bound checked at the end.
  Make(Output("1h", 2));
  // Connected before the start, so that the worker's very first record is queued as well; the last
  // check looks for it.
  cloud->SetEventManager(manager);
  cloud->SetDefaultTags({});
  Start();
  Add(1);
  Add(2);
  Add(3);
  EXPECT_TRUE(Stop());
  cloud->SetEventManager(nullptr);  // the manager holds the logger that holds the backend

  std::map<std::string, int> seen;
  size_t total = 0;
  for (const auto& batch : sender->Batches()) {
    for (const auto& e : batch.events) ++seen[e.Content], ++total;
  }
  for (const auto& events : store->Written()) {
    for (const auto& e : events) ++seen[e.Content], ++total;
  }
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(seen[Line(i)], 1) << i;
  // A handful of log events beside the three metrics, not an endless stream.
  EXPECT_LT(total, 40u);
  EXPECT_EQ(
      seen[kTs + R"(// ostrelagent_log{_morva=tavo,level=info} "[INFO] Starting eventmanager")"],
      1);
}

}  // namespace
}  // namespace ostrel::eventmanager
