/*
 * Drives the retention store through a fake clock, a scripted sender, a recording logger and
 * replaceable file operations. Events go in through AddEvents, which buffers them with a count
 * metric and turns a full buffer into a file; a worker thread running the store's Run then sends
 * the buffer and the stored files and publishes the remaining count. Worker tests poll the sender,
 * the log or the directory until a condition holds, stop the worker, and then compare batches,
 * file names and log lines. File names and metric timestamps derive from the fixed clock, so
 * expected text can be written out literally. The last test repeats the write and delivery path on
 * a simulated file system that crashes at each step.
 */
#include "retention/retention.h"
#include "utils/logger/logger_testing.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/duration.h"
#include "platform/tracing.h"
#include "support/testsupport.h"
#include "utils/fileops_testing.h"
#include "utils/helpers.h"

namespace ostrel::retention {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using configurator::Configurator;
using configurator::OutputRetentionConfig;
using eventmonitoring::EventMonitoring;
using logger::Level;
using Steady = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Seconds since the epoch. The generated file names start with this number and the metric lines
// with the same instant in microseconds (times 1,000,000), so changing it means changing both
// prefixes below, the literal in FakeSender::SendEvents and the file names spelled out in the
// tests.
constexpr int64_t kNow = 1700000000;
// Ends with the opening brace of the label set; CountLine appends the labels, the closing brace
// and the value.
constexpr std::string_view kCountPrefix = "1700000000000000// ostrelagent_retention_events{";
constexpr std::string_view kSentPrefix = "1700000000000000// ostrelagent_sent_events{";

// ---------------------------------------------------------------------------------------------
// Fakes

class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(int64_t seconds) { Set(seconds); }
  // May be called while a worker thread reads the clock, as the store holds a pointer to this same
  // object; the atomic member makes that a plain store against a load.
  void Set(int64_t seconds) {
    now_ = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  }
  std::chrono::system_clock::time_point Now() const override { return now_.load(); }

 private:
  std::atomic<std::chrono::system_clock::time_point> now_;
};

using logger::testing::LogLine;

}  // namespace
}  // namespace ostrel::retention

namespace ostrel::eventmonitoring {
// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// of EventMonitoring rather than beside the tests. It prints the content alone: two events that
// differ only in type or content kind look identical in a failure message.
void PrintTo(const EventMonitoring& event, std::ostream* os) {
  *os << "event " << event.Content;
}
}  // namespace ostrel::eventmonitoring

namespace ostrel::retention {
namespace {

using CaptureBackend = logger::testing::RecordingBackend;

// Records every batch with the time it arrived. Batches holding only the retention count are
// told apart from data batches; a policy per kind decides, by its index, whether a send works.
class FakeSender final : public sender::Sender {
 public:
  using Policy = std::function<bool(int index)>;
  // One attempted send. A refused batch is recorded too, with ok false, so the number of calls is
  // the number of attempts and not of deliveries.
  struct Call {
    Steady::time_point at;
    std::vector<EventMonitoring> events;
    bool ok;
  };

  // A null policy lets every batch of its kind through, so a default FakeSender accepts
  // everything.
  explicit FakeSender(Policy data = nullptr, Policy counter = nullptr)
      : dataPolicy_(std::move(data)), counterPolicy_(std::move(counter)) {}

  Result<> SendEvents(const Context&, const std::vector<EventMonitoring>& events) override {
    // Both conditions matter. A data batch can carry the count metric among its events, as the
    // in-memory buffer does, and must still be counted as data; only a batch consisting of that
    // single metric is a counter. The literal repeats kCountPrefix.
    const bool counter = events.size() == 1 && events[0].Content.starts_with(
                                                   "1700000000000000// "
                                                   "ostrelagent_retention_events{");
    // Held while the policy runs, so a policy must not call Data, Counters or Delivered on this
    // sender: the mutex is not recursive and the thread would block on itself.
    std::lock_guard lock(mu_);
    bool ok;
    if (counter) {
      // The index is the number of earlier batches of the same kind, failed ones included. The
      // first is 0, so a policy returning index > 0 refuses just the first attempt, and retries of
      // one batch get new indexes.
      ok = !counterPolicy_ || counterPolicy_(static_cast<int>(counters_.size()));
      counters_.push_back({Steady::now(), events, ok});
    } else {
      ok = !dataPolicy_ || dataPolicy_(static_cast<int>(data_.size()));
      data_.push_back({Steady::now(), events, ok});
    }
    // The attempt was recorded above, before this failure is returned, so tests can wait on Data
    // or Counters even when nothing gets through.
    if (!ok) return Fail("Http status code 503");
    return {};
  }
  sender::PingResult Ping() override { return {200, std::nullopt}; }

  std::vector<Call> Data() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  // The contents of the count metrics published, successful or not.
  std::vector<std::string> Counters() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // Taking element 0 is valid because SendEvents files a batch under counters_ only when it
    // holds exactly one event.
    for (const Call& call : counters_) out.push_back(call.events[0].Content);
    return out;
  }
  // The events of the data batches that went through, in order.
  std::vector<std::vector<EventMonitoring>> Delivered() const {
    std::lock_guard lock(mu_);
    std::vector<std::vector<EventMonitoring>> out;
    for (const Call& call : data_) {
      if (call.ok) out.push_back(call.events);
    }
    return out;
  }

 private:
  const Policy dataPolicy_;
  const Policy counterPolicy_;
  mutable std::mutex mu_;
  std::vector<Call> data_;
  std::vector<Call> counters_;
};

// ---------------------------------------------------------------------------------------------
// Helpers

EventMonitoring Event(std::string content) {
  EventMonitoring event;
  event.Content = std::move(content);
  return event;
}

// n distinct events named after `tag`.
std::vector<EventMonitoring> Events(std::string_view tag, int n) {
  std::vector<EventMonitoring> events;
  // The doubled braces come out as a literal empty label set: Events("a", 2) yields "1// ev_a{} 0"
  // and "1// ev_a{} 1". The index keeps contents distinct within a tag, so lost, repeated or
  // reordered events show up in comparisons.
  for (int i = 0; i < n; ++i) events.push_back(Event(fmt::format("1// ev_{}{{}} {}", tag, i)));
  return events;
}

// CountLine("_morva=tavo", 5) gives "1700000000000000// ostrelagent_retention_events{_morva=tavo}
// 5". The labels must be given in the order the store prints them, since the result is compared as
// text.
std::string CountLine(std::string_view tags, int64_t value) {
  return fmt::format("{}{}}} {}", kCountPrefix, tags, value);
}
// The value expected in the tests is the size of the batch including this metric itself: a file of
// 2 events is sent with a sent count of 3.
std::string SentLine(std::string_view tags, int64_t value) {
  return fmt::format("{}{}}} {}", kSentPrefix, tags, value);
}

// Appends plain contents as events after the given ones. It takes and returns by value so calls
// can be nested, which the tests use to describe a file holding two buffered batches one after the
// other.
std::vector<EventMonitoring> With(std::vector<EventMonitoring> events,
                                  std::vector<std::string> extra) {
  for (std::string& content : extra) events.push_back(Event(std::move(content)));
  return events;
}

// Bypasses the store, so events written here enter its count only when Run counts the stored files
// at its start.
void WriteBatchFile(const std::string& path, const std::vector<EventMonitoring>& events) {
  ostrel::testing::WriteFile(path, eventmonitoring::EncodeBatch(events));
}

// A listing error is turned into an empty result, so it looks the same as a directory without
// retention files; callers therefore assert on a number of files greater than zero.
std::vector<std::string> RetentionFiles(const std::string& dir) {
  Result<std::vector<std::string>> files =
      utils::ListFiles(dir, std::string(kRetentionFilePattern));
  return files.value_or(std::vector<std::string>{});
}

std::vector<EventMonitoring> ReadBatchFile(const std::string& path) {
  Result<std::vector<EventMonitoring>> events =
      eventmonitoring::DecodeEvents(ostrel::testing::ReadFile(path));
  // An EXPECT rather than an ASSERT, because the fatal form needs a function returning void. On a
  // decoding error the test continues with an empty batch, which then also fails the caller's
  // comparison.
  EXPECT_TRUE(events.has_value()) << path;
  return events.value_or(std::vector<EventMonitoring>{});
}

// Every name in the directory (not only retention files), sorted.
std::vector<std::string> DirNames(const fs::path& dir) {
  // Includes temporary and set-aside files, which is how the tests notice leftovers. The iterator
  // gives no particular order, so the names are sorted by bytes before they are compared.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The store logs files under the resolved directory path, which can differ from the path of the
// temporary directory when that goes through a symbolic link. The path must exist, or
// fs::canonical throws.
std::string Canonical(const fs::path& path) {
  return fs::canonical(path).string();
}

// Evaluates the condition before looking at the deadline, so it is tested at least once even with
// a zero timeout. The condition runs on the calling thread while a worker is active, so it may
// only read state that is locked or atomic.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Steady::now() + timeout;
  while (!pred()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The defaults keep a small test quiet: 1000 events is more than such a test buffers, and waits of
// two minutes or more outlast the ten seconds of WaitUntil, so a second round happens only where a
// test shortens them. A limit of 0 means no limit on the number of files.
OutputRetentionConfig Settings(std::string dir, int64_t max_event = 1000,
                               std::string send_timeout = "2m",
                               std::string retry_timeout = "5m,15m", int64_t limit = 0) {
  OutputRetentionConfig config;
  config.StorePath = std::move(dir);
  config.MaxEvent = max_event;
  config.RetryTimeout = std::move(retry_timeout);
  config.SendTimeout = std::move(send_timeout);
  config.FileNumberLimit = limit;
  return config;
}

// A store with a capturing logger and a fixed clock.
struct Harness {
  // The parameter has the same name as the member and may have been moved from by the time the
  // store is built, hence this->sender. Passing no sender creates one that accepts everything and
  // stays reachable through the member.
  explicit Harness(OutputRetentionConfig config, std::shared_ptr<FakeSender> sender = nullptr,
                   FileOps ops = {})
      : sender(sender ? std::move(sender) : std::make_shared<FakeSender>()),
        store(NewRetention(std::move(config), std::make_shared<logger::Logger>(log), this->sender,
                           clock, std::move(ops))) {}

  // Members are initialised in declaration order and the store's initialiser uses the three above
  // it, so store has to stay last.
  std::shared_ptr<CaptureBackend> log = std::make_shared<CaptureBackend>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kNow);
  std::shared_ptr<FakeSender> sender;
  std::shared_ptr<Retention> store;
};

// Runs a store's worker on a thread of its own.
class Worker {
 public:
  // The thread captures this, so the object must stay where it was built. Starting it in the
  // constructor body means the stop source, the mutex and the reload channel already exist when
  // Run begins.
  explicit Worker(Retention& store) : store_(store) {
    thread_ = std::thread([this] {
      // Run works without the lock, so done and result can be polled while it is busy; the mutex
      // only covers publishing the outcome.
      Result<> result = store_.Run(Context{stop_.get_token(), nullptr}, reload_);
      std::lock_guard lock(mu_);
      result_ = std::move(result);
      done_ = true;
    });
  }
  // Joins before the members go away, as destroying a joinable std::thread ends the process. The
  // worker holds a plain reference to the store, so it has to be declared after the Harness to be
  // destroyed first.
  ~Worker() { Stop(); }

  // May be called repeatedly: a second stop request has no effect and Join skips a thread that was
  // already joined. After it returns, the worker no longer sends, logs or touches files.
  void Stop() {
    stop_.request_stop();
    Join();
  }
  // Waits without asking the worker to stop, for the cases where Run is expected to end by itself;
  // with a worker that keeps running this would block.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  // Meaningful once done is true. Before that it returns the default value, which reads as
  // success.
  Result<> result() const {
    std::lock_guard lock(mu_);
    return result_;
  }
  utils::Rendezvous<Configurator>& reload() { return reload_; }

 private:
  Retention& store_;
  std::stop_source stop_;
  utils::Rendezvous<Configurator> reload_;
  mutable std::mutex mu_;
  Result<> result_;
  bool done_ = false;
  std::thread thread_;
};

// kTaken means the worker received the configuration, kRefused that Send returned false before
// patience ran out, and kTimedOut that nobody took it in time. Keeping the last two apart is what
// lets a test prove that an ended worker turns reloads away instead of leaving them hanging.
enum class Offer { kTaken, kRefused, kTimedOut };

// Offers a configuration, giving up after `patience` so a worker that never takes it fails the
// test instead of hanging it.
Offer SendWithin(utils::Rendezvous<Configurator>& reload, Configurator config,
                 std::chrono::milliseconds patience = 5s) {
  std::stop_source give_up;
  // Send blocks, so the time limit has to come from another thread. This one sleeps until patience
  // has passed or its own stop token fires, whichever is first, and only in the former case
  // cancels Send through give_up.
  std::jthread timer([&](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so a spurious wake-up goes back to waiting; only the
    // timeout or the stop request ends the wait.
    cv.wait_for(lock, done, patience, [] { return false; });
    if (!done.stop_requested()) give_up.request_stop();
  });
  const bool taken = reload.Send(std::move(config), give_up.get_token());
  // Wakes the timer early so a quick Send does not cost the full patience. Joining it before
  // give_up is read makes the answer final, as no late request can arrive after that.
  timer.request_stop();
  timer.join();
  if (taken) return Offer::kTaken;
  return give_up.stop_requested() ? Offer::kTimedOut : Offer::kRefused;
}

Configurator WithRetention(OutputRetentionConfig retention) {
  Configurator config;
  config.Output.Retention = std::move(retention);
  return config;
}

// ---------------------------------------------------------------------------------------------
// Writing files

TEST(RetentionWriteTest, BufferReachingMaxEventBecomesOneFile) {
  ostrel::testing::TempDir dir;
  Harness h(Settings(dir.path(), /*max_event=*/3));
  // The tags appear in the metric next to the store's own _morva=tavo label.
  h.store->SetBaseTags({{"hostname", "h1"}});

  // Two events and their count metric make three: the limit.
  h.store->AddEvents(Events("a", 2));
  const std::string name = "1700000000-morva-data.json";
  ASSERT_THAT(DirNames(dir.path()), ElementsAre(name));
  // The count metric follows the events it describes and counts 2, not 3: it does not count
  // itself, although it does take a place in the buffer.
  EXPECT_EQ(ostrel::testing::ReadFile(dir / name),
            eventmonitoring::EncodeBatch(
                With(Events("a", 2), {CountLine("_morva=tavo,hostname=h1", 2)})));
  struct stat st;
  ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: readable and writable by the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(h.log->Count({Level::Info, "Write retention file " + name}), 1u);

  // The buffer was emptied: one more event stays below the limit, and what Flush writes holds
  // only that event, its count continuing from the first batch.
  h.store->AddEvents(Events("b", 1));
  ASSERT_THAT(DirNames(dir.path()), ElementsAre(name));
  ASSERT_TRUE(h.store->Flush().has_value());
  // The clock stands still and the name for its second is taken, so the second file gets the next
  // number, 1700000001.
  const std::string second = "1700000001-morva-data.json";
  ASSERT_THAT(DirNames(dir.path()), ElementsAre(name, second));
  EXPECT_EQ(ReadBatchFile(dir / second),
            With(Events("b", 1), {CountLine("_morva=tavo,hostname=h1", 3)}));
  // Nothing left to flush.
  ASSERT_TRUE(h.store->Flush().has_value());
  EXPECT_THAT(DirNames(dir.path()), ElementsAre(name, second));
}

// The metric costs one entry for each AddEvents call, so how events are split matters: two events
// handed over together make 3 entries, handed over one at a time they make 4.
TEST(RetentionWriteTest, FileAppearsOnlyWhenTheBufferReachesMaxEvent) {
  struct Case {
    int64_t max_event;
    std::vector<int> batches;  // sizes of the batches handed over
    size_t want_files;
  };
  const Case cases[] = {
      {3, {2}, 1},     // 2 + count = 3
      {4, {2}, 0},     // 3 < 4
      {4, {1, 1}, 1},  // (1 + count) + (1 + count) = 4
      {7, {2, 2}, 0},  // 6 < 7
      {0, {1}, 1},     // every batch is written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("max_event {} batches {}", c.max_event, c.batches.size()));
    // A new directory for each case, so that files of the previous case neither count nor push the
    // next name forward.
    ostrel::testing::TempDir dir;
    Harness h(Settings(dir.path(), c.max_event));
    for (int n : c.batches) h.store->AddEvents(Events("x", n));
    EXPECT_EQ(DirNames(dir.path()).size(), c.want_files);
  }
}

// A file is written while fewer files than the limit exist: with a limit of 2, one existing file
// still leaves room and two do not. A limit of 0 switches the check off. When the limit is hit the
// new events are dropped and the stored files stay as they are.
TEST(RetentionWriteTest, FileNumberLimitDropsTheEventsWithADataLossWarning) {
  struct Case {
    int64_t limit;
    int existing;
    bool written;
  };
  const Case cases[] = {{2, 2, false}, {2, 3, false}, {2, 1, true}, {0, 5, true}, {6, 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("limit {} existing {}", c.limit, c.existing));
    ostrel::testing::TempDir dir;
    std::vector<std::string> before;
    for (int i = 0; i < c.existing; ++i) {
      before.push_back(fmt::format("{}-morva-data.json", 100 + i));
      WriteBatchFile(dir / before.back(), Events("old", 1));
    }
    Harness h(Settings(dir.path(), /*max_event=*/3, "2m", "5m,15m", c.limit));
    h.store->AddEvents(Events("a", 2));

    // The 3 lost events are the two added plus their count metric, which with max_event 3 made the
    // buffer full.
    const LogLine loss{Level::Warning,
                       fmt::format("DATA LOSS: retention file not written beacause the file "
                                   "number limit of {} has been reached, 3 events lost.",
                                   c.limit)};
    std::vector<std::string> want = before;
    // Appending keeps the expected list sorted: the old names start with "10" and the new one with
    // "17", so it comes last in byte order as well.
    if (c.written) want.push_back("1700000000-morva-data.json");
    EXPECT_EQ(DirNames(dir.path()), want);
    EXPECT_EQ(h.log->Count(loss), c.written ? 0u : 1u);
    // Either way the buffer was emptied: nothing is left to flush.
    ASSERT_TRUE(h.store->Flush().has_value());
    EXPECT_EQ(DirNames(dir.path()), want);
  }
}

// An empty batch succeeds without creating a file or logging a line, so callers need no check of
// their own.
TEST(RetentionWriteTest, WriteRetentionFileOfNothingWritesNothing) {
  ostrel::testing::TempDir dir;
  Harness h(Settings(dir.path()));
  ASSERT_TRUE(h.store->WriteRetentionFile({}).has_value());
  EXPECT_TRUE(DirNames(dir.path()).empty());
  EXPECT_TRUE(h.log->Lines().empty());
}

// The result is the larger of the current second and the highest existing number plus one. With
// files 1700000005 and 1700000001 and a clock at 1700000000, the name is 1700000006, whatever the
// order of the list. A number that does not fit in 64 bits, or that cannot be increased by one, is
// ignored and the clock's second is used.
TEST(RetentionNameTest, NextNameKeepsTheSecondsOrMovesPastTheNewestFile) {
  struct Case {
    std::string what;
    int64_t now;
    std::vector<std::string> existing;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty directory", kNow, {}, "1700000000-morva-data.json"},
      {"older files", kNow, {"/d/1699999990-morva-data.json"}, "1700000000-morva-data.json"},
      {"same second", kNow, {"/d/1700000000-morva-data.json"}, "1700000001-morva-data.json"},
      {"clock behind the newest file",
       kNow,
       {"/d/1700000005-morva-data.json", "/d/1700000001-morva-data.json"},
       "1700000006-morva-data.json"},
      {"file below the store directory",
       kNow,
       {"/d/sub/1700000003-morva-data.json"},
       "1700000004-morva-data.json"},
      {"number beyond 64 bits",
       5,
       {"/d/99999999999999999999999-morva-data.json"},
       "5-morva-data.json"},
      {"largest number", 5, {"/d/9223372036854775807-morva-data.json"}, "5-morva-data.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NextRetentionFileName(c.now, c.existing), c.want);
  }
}

// Ten writes under a fixed clock take the numbers kNow to kNow + 9. This order is what the worker
// relies on when it picks the newest file, so it must survive both a burst within one second and a
// clock that goes backwards.
TEST(RetentionNameTest, WritesWithinOneSecondKeepTheirOrder) {
  ostrel::testing::TempDir dir;
  Harness h(Settings(dir.path()));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(h.store->WriteRetentionFile(Events(std::to_string(i), 1)).has_value());
  }
  // The clock steps back: the next file still sorts after all of them.
  h.clock->Set(kNow - 100);
  // The clock now reads kNow - 100, but the newest file is numbered kNow + 9, so this one becomes
  // kNow + 10.
  ASSERT_TRUE(h.store->WriteRetentionFile(Events("10", 1)).has_value());

  std::vector<std::string> want;
  for (int i = 0; i <= 10; ++i) want.push_back(fmt::format("{}-morva-data.json", kNow + i));
  EXPECT_EQ(DirNames(dir.path()), want);
  // The store's own listing (pattern, byte order) sees every file, oldest write first.
  Result<std::vector<std::string>> listed =
      utils::ListFiles(dir.path(), std::string(kRetentionFilePattern));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 11u);
  // Byte order equals write order here because all the numbers have ten digits.
  std::sort(listed->begin(), listed->end());
  for (int i = 0; i <= 10; ++i) {
    EXPECT_EQ(ReadBatchFile((*listed)[i]), Events(std::to_string(i), 1)) << i;
  }
}

TEST(RetentionWriteTest, StaleTemporaryFileIsReplacedAndNothingTemporaryRemains) {
  ostrel::testing::TempDir dir;
  // The name the store itself uses while writing: a dot, the final name, then .tmp. The clock
  // makes the next write choose exactly this path.
  const std::string stale = dir / ".1700000000-morva-data.json.tmp";
  ostrel::testing::WriteFile(stale, "half a batch from a crash");
  // Wider permissions than the store gives its files, so the check at the end shows that the
  // leftover's mode does not carry over to the finished file.
  ASSERT_EQ(chmod(stale.c_str(), 0644), 0);
  Harness h(Settings(dir.path()));
  ASSERT_TRUE(h.store->WriteRetentionFile(Events("a", 2)).has_value());
  const std::string final = dir / "1700000000-morva-data.json";
  EXPECT_THAT(DirNames(dir.path()), ElementsAre("1700000000-morva-data.json"));
  EXPECT_EQ(ReadBatchFile(final), Events("a", 2));
  struct stat st;
  ASSERT_EQ(stat(final.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RetentionWriteTest, UnwritableDirectoryKeepsTheEventsInMemory) {
  ostrel::testing::TempDir dir;
  // A path under a regular file cannot be written, whoever the test runs as.
  ostrel::testing::WriteFile(dir / "file", "");
  const std::string store_path = dir / "file/sub";
  // With max_event 1 every batch is due at once, so AddEvents tries to write on the calling thread
  // and the log can be compared straight after it.
  Harness h(Settings(store_path, /*max_event=*/1));

  h.store->AddEvents(Events("a", 2));
  // The two failures are separate. A directory that cannot be listed is reported but does not
  // prevent the attempt: the name is then taken from the clock, and the open fails next.
  EXPECT_EQ(h.log->Lines(),
            (std::vector<LogLine>{
                {Level::Error, "Failed to get the list of retention files"},
                {Level::Debug, "realpath " + store_path + ": not a directory"},
                {Level::Info, "Write retention file 1700000000-morva-data.json"},
                {Level::Error, "Failed to write retention file"},
                {Level::Debug,
                 "open " + store_path + "/.1700000000-morva-data.json.tmp: not a directory"},
            }));
  // A direct write hands the failure back and leaves the events with the caller: the file written
  // at the end of this test holds batches a and b but none of these.
  Result<> direct = h.store->WriteRetentionFile(Events("direct", 1));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message, "Failed to write retention file");

  // Once the directory can be written, the next batch brings the first one along.
  fs::remove(dir / "file");
  fs::create_directories(store_path);
  h.store->AddEvents(Events("b", 1));
  ASSERT_THAT(DirNames(store_path), ElementsAre("1700000000-morva-data.json"));
  EXPECT_EQ(ReadBatchFile(store_path + "/1700000000-morva-data.json"),
            With(With(Events("a", 2), {CountLine("_morva=tavo", 2)}),
                 {"1// ev_b{} 0", CountLine("_morva=tavo", 3)}));
}

// A file on which the space runs out half-way: the first half of what is appended reaches the
// disk, then the write fails with `error`.
class DiskFullFile final : public utils::WritableFile {
 public:
  DiskFullFile(std::unique_ptr<utils::WritableFile> file, std::string error)
      : file_(std::move(file)), error_(std::move(error)) {}
  // Fails at every call after passing on half the data; of 100 bytes, 50 reach the file. Sync and
  // Close still go to the real file, so the store can close and remove the partial one as it
  // normally would.
  Result<> Append(std::string_view data) override {
    (void)file_->Append(data.substr(0, data.size() / 2));
    return Fail(error_);
  }
  Result<> Sync() override { return file_->Sync(); }
  Result<> Close() override { return file_->Close(); }

 private:
  const std::unique_ptr<utils::WritableFile> file_;
  const std::string error_;
};

// Covers a failure on either side of the step that makes a file visible: while the temporary file
// is filled, and when it is renamed to its final name. In both cases the store has to remove the
// temporary file, keep the events and leave older files unchanged.
TEST(RetentionWriteTest, FailedWriteLosesNothingAndLeavesNoTemporaryFile) {
  struct Case {
    std::string what;
    bool fail_write;
    std::string error;
  };
  const Case cases[] = {
      {"disk full", true, "write {}: no space left on device"},
      {"rename refused", false, "rename {} {}: file exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ostrel::testing::TempDir dir;
    const std::string old_file = dir / "100-morva-data.json";
    WriteBatchFile(old_file, Events("old", 3));
    const std::string old_bytes = ostrel::testing::ReadFile(old_file);

    // Shared and atomic because the lambdas are copied into the store along with ops, while the
    // test flips the value from outside.
    auto failing = std::make_shared<std::atomic<bool>>(true);
    // The lambdas hold this by reference, so it is declared before the Harness and outlives the
    // store that calls them.
    FileOps local = utils::LocalFileOps();
    FileOps ops;
    ops.createFile = [&, failing](const std::string& path,
                                  uint32_t mode) -> Result<std::unique_ptr<utils::WritableFile>> {
      Result<std::unique_ptr<utils::WritableFile>> file = local.createFile(path, mode);
      // Only a successful open in the disk full case gets the failing wrapper; a real open error,
      // the rename case and everything after the switch is turned off go through unchanged.
      if (!file || !*failing || !c.fail_write) return file;
      return std::make_unique<DiskFullFile>(std::move(*file),
                                            fmt::format(fmt::runtime(c.error), path));
    };
    ops.renameFile = [&, failing](const std::string& from, const std::string& to) -> Result<> {
      if (*failing && !c.fail_write) return Fail(fmt::format(fmt::runtime(c.error), from, to));
      return local.renameFile(from, to);
    };
    Harness h(Settings(dir.path(), /*max_event=*/1), nullptr, ops);

    h.store->AddEvents(Events("a", 2));
    const std::string tmp = dir / ".1700000000-morva-data.json.tmp";
    const std::string final = dir / "1700000000-morva-data.json";
    // A write error names the temporary path alone, a rename error both paths, matching the
    // placeholders in the case's text.
    const std::string debug = c.fail_write ? fmt::format(fmt::runtime(c.error), tmp)
                                           : fmt::format(fmt::runtime(c.error), tmp, final);
    EXPECT_TRUE(h.log->HasRun({{Level::Info, "Write retention file 1700000000-morva-data.json"},
                               {Level::Error, "Failed to write retention file"},
                               {Level::Debug, debug}}));
    EXPECT_THAT(DirNames(dir.path()), ElementsAre("100-morva-data.json"));
    // The older batch is compared byte for byte, so a failed write that touched another file would
    // be noticed.
    EXPECT_EQ(ostrel::testing::ReadFile(old_file), old_bytes);

    *failing = false;
    // The earlier batch is still buffered, so this call writes both into one file. It gets the
    // clock's own second as its name, since the failed attempt left no file that would push the
    // number up.
    h.store->AddEvents(Events("b", 1));
    EXPECT_THAT(DirNames(dir.path()),
                ElementsAre("100-morva-data.json", "1700000000-morva-data.json"));
    EXPECT_EQ(ReadBatchFile(final), With(With(Events("a", 2), {CountLine("_morva=tavo", 2)}),
                                         {"1// ev_b{} 0", CountLine("_morva=tavo", 3)}));
  }
}

// While no file can be written the buffer keeps at most BufferLimit events, dropping the oldest
// with a warning that counts them, and encodes the buffer again only once it has grown by another
// max_event events; once the disk takes files again, what is left is written.
TEST(RetentionWriteTest, BufferIsBoundedAndRewrittenOnlyAfterGrowingWhileWritesFail) {
  ostrel::testing::TempDir dir;
  auto failing = std::make_shared<std::atomic<bool>>(true);
  auto writes = std::make_shared<std::atomic<int>>(0);
  FileOps local = utils::LocalFileOps();
  FileOps ops;
  ops.createFile = [&, failing, writes](
                       const std::string& path,
                       uint32_t mode) -> Result<std::unique_ptr<utils::WritableFile>> {
    // Counts attempts and not successes, so the test can tell when the store refrained from
    // trying.
    ++*writes;
    if (*failing) return Fail("open " + path + ": no space left on device");
    return local.createFile(path, mode);
  };
  constexpr int64_t kMaxEvent = 2000;
  const int64_t limit = Retention::BufferLimit(kMaxEvent);
  ASSERT_EQ(limit, 20000);
  Harness h(Settings(dir.path(), kMaxEvent), nullptr, ops);

  // 1,999 events and their count metric reach max_event: one write, which fails.
  h.store->AddEvents(Events("a", 1999));
  EXPECT_EQ(*writes, 1);
  // Another 1,998 (and a metric) are not enough for another try; one more batch is.
  h.store->AddEvents(Events("b", 1998));
  // The failed try left 2,000 entries and this batch adds 1,999, one short of the growth needed.
  // The next batch adds 2, for a total of 4,001, and starts another try.
  EXPECT_EQ(*writes, 1);
  h.store->AddEvents(Events("c", 1));
  EXPECT_EQ(*writes, 2);
  EXPECT_EQ(h.log->Count({Level::Error, "Failed to write retention file"}), 2u);

  // The buffer holds 2,000 + 1,999 + 2 = 4,001 events. Batches of 5,000 (with their metric)
  // each bring a try; the fourth passes the limit by 4,001, the fifth by a whole batch.
  const int64_t want_lost[] = {0, 0, 0, 4001, 5000};
  // The buffer grows from 4,001 to 19,001 over the first three batches, still under the limit. The
  // fourth makes 24,001, so 4,001 are dropped; the fifth starts from 20,000 and drops its own
  // size, 5,000.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Remembers the length of the log so that only lines added by this batch are examined,
    // otherwise the fourth warning would be seen again with the fifth batch.
    const size_t before = h.log->Lines().size();
    h.store->AddEvents(Events("d" + std::to_string(i), 4999));
    const std::vector<LogLine> all = h.log->Lines();
    const std::vector<LogLine> added(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    std::vector<LogLine> want;
    if (want_lost[i] > 0) {
      want.push_back(
          {Level::Warning, fmt::format("DATA LOSS: retention buffer full (20000 events) and no "
                                       "retention file can be written, {} oldest events lost.",
                                       want_lost[i])});
    }
    std::vector<LogLine> got;
    for (const LogLine& line : added) {
      if (line.level == Level::Warning) got.push_back(line);
    }
    EXPECT_EQ(got, want);
  }
  // Each batch of 5,000 exceeds the growth of 2,000, so it brings one try even when the buffer
  // ends up no larger than before.
  EXPECT_EQ(*writes, 2 + 5);

  *failing = false;
  // Flush writes the whole buffer into a single file, although its 20,000 events are ten times
  // max_event.
  ASSERT_TRUE(h.store->Flush().has_value());
  std::vector<std::string> files = RetentionFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  const std::vector<EventMonitoring> kept = ReadBatchFile(files[0]);
  ASSERT_EQ(static_cast<int64_t>(kept.size()), limit);
  // The newest are kept, the last of them the last batch's count metric.
  EXPECT_EQ(kept[limit - 2].Content, "1// ev_d4{} 4998");
  EXPECT_TRUE(kept.back().Content.starts_with(std::string(kCountPrefix)));
}

// With cloud logging, a record the store logs becomes an event whose send may fail on the same
// thread and come straight back to AddEvents. Here the logger does exactly that for every record,
// and the sender does it inside every send: neither may block the store.
TEST(RetentionRunTest, ReentryFromLoggingAndFromTheSenderNeverDeadlocks) {
  ostrel::testing::TempDir dir;
  WriteBatchFile(dir / "100-morva-data.json", Events("stored", 2));
  std::shared_ptr<Retention> store;
  std::atomic<int> reentries = 0;
  // Stops the recursion at one level, as the nested AddEvents logs and sends records that would
  // call reenter again. It is per thread so that one thread being inside does not suppress
  // re-entry on another.
  thread_local bool inside = false;
  const auto reenter = [&] {
    // The null check covers records logged while NewRetention is still running and the pointer has
    // not been assigned.
    if (inside || !store) return;
    inside = true;
    ++reentries;
    store->AddEvents(Events("again", 1));
    inside = false;
  };
  class Reentering final : public logger::LeveledBackend {
   public:
    explicit Reentering(std::function<void()> f) : f_(std::move(f)) {}
    Result<> Log(Level, int, const logger::Record&) override {
      f_();
      return {};
    }
    // With the debug level and every record enabled, no log line is filtered out before it reaches
    // Log, so each place where the store logs is tried for re-entry.
    Level GetLevel(std::string_view) const override { return Level::Debug; }
    void SetLevel(Level, std::string_view) override {}
    bool IsEnabledFor(Level, std::string_view) const override { return true; }

   private:
    std::function<void()> f_;
  };
  class RefusingSender final : public sender::Sender {
   public:
    explicit RefusingSender(std::function<void()> f) : f_(std::move(f)) {}
    Result<> SendEvents(const Context&, const std::vector<EventMonitoring>&) override {
      f_();
      return Fail("Http status code 503");
    }
    sender::PingResult Ping() override { return {503, std::nullopt}; }

   private:
    std::function<void()> f_;
  };
  auto logger = std::make_shared<logger::Logger>(std::make_shared<Reentering>(reenter));
  // With max_event 3, two re-entered batches of one event and a metric fill the buffer, so files
  // are written from inside the callbacks too. The short waits give many rounds in the 300 ms the
  // worker runs.
  store = NewRetention(Settings(dir.path(), 3, "5ms", "5ms"), logger,
                       std::make_shared<RefusingSender>(reenter), nullptr);

  std::atomic<bool> finished = false;
  // Runs on a thread of its own because a blocked store would also block Stop; the test thread
  // stays free to notice that and report it.
  std::thread run([&] {
    Worker worker(*store);
    std::this_thread::sleep_for(300ms);
    worker.Stop();
    finished = true;
  });
  if (!WaitUntil([&] { return finished.load(); }, 20s)) {
    ADD_FAILURE() << "the store blocked itself";
    run.detach();  // blocked for good: let the process end around it
    return;
  }
  run.join();
  EXPECT_GT(reentries.load(), 10);
  // Nothing is ever sent, so the stored file is still there, and at least one more was written
  // from re-entered events.
  EXPECT_GE(RetentionFiles(dir.path()).size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Retry schedule

TEST(RetryScheduleTest, EachEntryThreeTimesTheLastForever) {
  struct Case {
    std::string retry;
    std::vector<std::chrono::nanoseconds> want;
  };
  const std::vector<Case> cases = {
      {"5m,15m", {5min, 5min, 5min, 15min, 15min, 15min, 15min, 15min}},
      {"1s,2s,3s", {1s, 1s, 1s, 2s, 2s, 2s, 3s, 3s, 3s, 3s, 3s}},
      {"7s", {7s, 7s, 7s, 7s, 7s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry);
    RetrySchedule schedule(c.retry);
    std::vector<std::chrono::nanoseconds> got;
    // Next both returns the current delay and moves on. For "5m,15m" calls one to three give 5
    // minutes and the fourth and later ones 15 minutes, the last entry having no end.
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(schedule.Next().value());
    EXPECT_EQ(got, c.want);
    // Goes back to the first entry with none of its three uses spent, wherever the schedule had
    // got to.
    schedule.Reset();
    EXPECT_EQ(schedule.Next().value(), c.want[0]);
  }
}

// An entry is parsed when its turn comes and not when the schedule is built: the first three calls
// succeed, and the space before the second entry surfaces as an error only at the fourth.
TEST(RetryScheduleTest, EntriesAreNotTrimmed) {
  RetrySchedule schedule("5m, 15m");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(schedule.Next().value(), 5min);
  Result<std::chrono::nanoseconds> fourth = schedule.Next();
  ASSERT_FALSE(fourth.has_value());
  EXPECT_EQ(fourth.error().message, platform::ParseDuration(" 15m").error().message);

  RetrySchedule empty("");
  EXPECT_EQ(empty.Next().error().message, platform::ParseDuration("").error().message);
}

// ---------------------------------------------------------------------------------------------
// The worker

TEST(RetentionRunTest, StartCountsAndPublishesWhatIsStored) {
  struct Case {
    std::string what;
    bool missing_directory;
    std::vector<std::pair<std::string, int>> files;  // name, number of events
    std::vector<LogLine> want_log;                   // from the start
    std::string want_count;
  };
  ostrel::testing::TempDir dir;
  const std::string missing = dir / "missing";
  const std::vector<Case> cases = {
      {"no files",
       false,
       {},
       {{Level::Info, "Starting the retention"},
        {Level::Info, "Evaluating number of retention events"},
        {Level::Info, "Number of events in retention: 0"}},
       CountLine("_morva=tavo,hostname=h1", 0)},
      {"missing directory",
       true,
       {},
       {{Level::Info, "Starting the retention"},
        {Level::Error, "Failed to get the list of retention files"},
        {Level::Debug, "realpath " + missing + ": no such file or directory"},
        {Level::Info, "Evaluating number of retention events"},
        {Level::Info, "Number of events in retention: 0"}},
       CountLine("_morva=tavo,hostname=h1", 0)},
      {"two files",
       false,
       {{"100-morva-data.json", 3}, {"200-morva-data.json", 4}},
       {{Level::Info, "Starting the retention"},
        {Level::Info, "Evaluating number of retention events"},
        {Level::Info, "Number of events in retention: 7"}},
       CountLine("_morva=tavo,hostname=h1", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ostrel::testing::TempDir store;
    for (const auto& [name, n] : c.files) WriteBatchFile(store / name, Events(name, n));
    // Nothing gets through, so the files stay and only the count is looked at.
    auto sender = std::make_shared<FakeSender>([](int) { return false; });
    Harness h(Settings(c.missing_directory ? missing : store.path().string()), sender);
    // The store's own _morva label wins over a base tag of that name: the expected metrics still
    // say tavo.
    h.store->SetBaseTags({{"hostname", "h1"}, {"_morva", "other"}});
    Worker worker(*h.store);
    // The counter policy is left unset, so the count gets through although every data batch is
    // refused.
    ASSERT_TRUE(WaitUntil([&] { return !sender->Counters().empty(); }));
    worker.Stop();
    const std::vector<LogLine> lines = h.log->Lines();
    ASSERT_GE(lines.size(), c.want_log.size());
    // Only the beginning is compared, because rounds may have logged more lines before the stop;
    // the size check above keeps the iterator range valid.
    EXPECT_EQ(std::vector<LogLine>(lines.begin(), lines.begin() + c.want_log.size()), c.want_log);
    EXPECT_EQ(sender->Counters().at(0), c.want_count);
  }
}

TEST(RetentionRunTest, NewestFileFirstEachRemovedAfterItsSend) {
  ostrel::testing::TempDir dir;
  WriteBatchFile(dir / "100-morva-data.json", Events("first", 3));
  WriteBatchFile(dir / "200-morva-data.json", Events("second", 2));
  auto sender = std::make_shared<FakeSender>();
  Harness h(Settings(dir.path(), 1000, "10ms"), sender);
  Worker worker(*h.store);
  ASSERT_TRUE(WaitUntil([&] { return sender->Data().size() >= 2; }));
  // The count is published after a send, so waiting for the two data batches alone could stop the
  // worker before the last count. The three are the one at the start and one for each file.
  ASSERT_TRUE(WaitUntil([&] { return sender->Counters().size() >= 3; }));
  worker.Stop();

  const std::string base = Canonical(dir.path());
  // The newer file goes first. Each batch ends with the sent metric, counting the events plus
  // itself: 2 + 1 = 3, then 3 + 1 = 4.
  EXPECT_EQ(sender->Delivered(), (std::vector<std::vector<EventMonitoring>>{
                                     With(Events("second", 2), {SentLine("_morva=tavo", 3)}),
                                     With(Events("first", 3), {SentLine("_morva=tavo", 4)})}));
  // The count drops by each file's events.
  EXPECT_THAT(sender->Counters(),
              ElementsAre(CountLine("_morva=tavo", 5), CountLine("_morva=tavo", 3),
                          CountLine("_morva=tavo", 0)));
  EXPECT_TRUE(DirNames(dir.path()).empty());
  EXPECT_TRUE(
      h.log->HasRun({{Level::Info, "Try to send retention events from file"},
                     {Level::Info, "Read retention file " + base + "/200-morva-data.json"}}));
  EXPECT_TRUE(worker.result().has_value());
}

TEST(RetentionRunTest, MemoryBufferGoesBeforeFilesAndTheCountNeverDropsBelowZero) {
  ostrel::testing::TempDir dir;
  WriteBatchFile(dir / "100-morva-data.json", Events("file", 1));
  auto sender = std::make_shared<FakeSender>();
  Harness h(Settings(dir.path(), 1000, "10ms"), sender);
  // Two events and one count metric in the buffer, the counter at 1 + 2 after the start.
  h.store->AddEvents(Events("mem", 2));
  Worker worker(*h.store);
  ASSERT_TRUE(WaitUntil([&] { return sender->Counters().size() >= 3; }));
  worker.Stop();

  // The buffer is sent as it stands, with the count metric stored in it: two events, that metric
  // and the sent metric make 4.
  EXPECT_EQ(sender->Delivered(),
            (std::vector<std::vector<EventMonitoring>>{
                With(Events("mem", 2), {CountLine("_morva=tavo", 2), SentLine("_morva=tavo", 4)}),
                With(Events("file", 1), {SentLine("_morva=tavo", 2)})}));
  // 3 at the start; the buffer of 3 entries takes it to 0; the file cannot take it lower.
  EXPECT_THAT(sender->Counters(),
              ElementsAre(CountLine("_morva=tavo", 3), CountLine("_morva=tavo", 0),
                          CountLine("_morva=tavo", 0)));
  // Logged once although later rounds follow, so an empty buffer is skipped without this message.
  EXPECT_EQ(h.log->Count({Level::Info, "Trying to send in memory retention queue"}), 1u);
  EXPECT_TRUE(DirNames(dir.path()).empty());
}

TEST(RetentionRunTest, FileThatIsNotABatchIsSetAsideAndTheOlderOneDelivered) {
  // A proper encoding that the truncated case cuts in half, so that it starts like a batch and
  // breaks off.
  const std::string valid = eventmonitoring::EncodeBatch(Events("bad", 4));
  struct Case {
    std::string what;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"not JSON", "retention"},
      {"a list", "[1,2]"},
      {"data not a list", R"({"version":"1.0.0","data":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ostrel::testing::TempDir dir;
    WriteBatchFile(dir / "100-morva-data.json", Events("good", 2));
    ostrel::testing::WriteFile(dir / "200-morva-data.json", c.body);
    const std::string bad = Canonical(dir.path()) + "/200-morva-data.json";

    auto sender = std::make_shared<FakeSender>();
    Harness h(Settings(dir.path(), 1000, "10ms"), sender);
    Worker worker(*h.store);
    // The good file is the older one and so comes second; its arrival shows that the broken newer
    // file did not hold up the round.
    ASSERT_TRUE(WaitUntil([&] { return sender->Data().size() >= 1; }));
    worker.Stop();

    EXPECT_TRUE(h.log->HasRun({{Level::Error, "Failed to parse the retention file " + bad},
                               {Level::Debug, eventmonitoring::DecodeBatch(c.body).error().message},
                               {Level::Warning, "Retention file " + bad + " set aside as " + bad +
                                                    ".corrupt, its events will not be sent"}}));
    // Reported once, when counting; the count leaves it out.
    EXPECT_EQ(h.log->Count({Level::Error, "Failed to parse the retention file " + bad}), 1u);
    EXPECT_EQ(sender->Counters().at(0), CountLine("_morva=tavo", 2));
    EXPECT_EQ(sender->Delivered().at(0), With(Events("good", 2), {SentLine("_morva=tavo", 3)}));
    EXPECT_THAT(DirNames(dir.path()), ElementsAre("200-morva-data.json.corrupt"));
    // Setting aside is a rename in effect: the name changes and the bytes are kept, so the content
    // can still be examined.
    EXPECT_EQ(ostrel::testing::ReadFile(dir / "200-morva-data.json.corrupt"), c.body);
  }
}

// A read error (descriptors exhausted, an I/O error, a permission) says nothing about the file:
// it stays for a later round, the older files go meanwhile, and the error is not repeated at
// every round.
TEST(RetentionRunTest, FileThatCannotBeReadStaysAndIsDeliveredOnceReadable) {
  ostrel::testing::TempDir dir;
  WriteBatchFile(dir / "100-morva-data.json", Events("old", 2));
  WriteBatchFile(dir / "200-morva-data.json", Events("new", 3));
  const std::string base = Canonical(dir.path());
  // Built from the resolved directory because that is the form in which the store passes paths to
  // readFile; with an unresolved path the comparison in the lambda might not match and the failure
  // would not be triggered.
  const std::string blocked = base + "/200-morva-data.json";
  auto failing = std::make_shared<std::atomic<bool>>(true);
  FileOps ops;
  ops.readFile = [&, failing](const std::string& path, size_t) -> Result<std::string> {
    if (*failing && path == blocked) return Fail("open " + path + ": too many open files");
    return ostrel::testing::ReadFile(path);
  };
  auto sender = std::make_shared<FakeSender>();
  Harness h(Settings(dir.path(), 1000, "10ms"), sender, ops);
  Worker worker(*h.store);
  // The older file goes first, then rounds come and go while the newer one cannot be read.
  ASSERT_TRUE(WaitUntil([&] { return sender->Delivered().size() >= 1; }));
  // Five read attempts prove that the file is tried again round after round, which gives the
  // single error line checked below its meaning.
  ASSERT_TRUE(WaitUntil([&] {
    return h.log->Count({Level::Info, "Read retention file " + blocked}) >= 5;
  }));
  EXPECT_THAT(DirNames(dir.path()), ElementsAre("200-morva-data.json"));
  EXPECT_EQ(h.log->Count({Level::Error, "Failed to read the retention file " + blocked}), 1u);
  EXPECT_EQ(h.log->Count({Level::Debug, "open " + blocked + ": too many open files"}), 1u);

  *failing = false;
  ASSERT_TRUE(WaitUntil([&] { return sender->Delivered().size() >= 2; }));
  worker.Stop();
  EXPECT_EQ(sender->Delivered(), (std::vector<std::vector<EventMonitoring>>{
                                     With(Events("old", 2), {SentLine("_morva=tavo", 3)}),
                                     With(Events("new", 3), {SentLine("_morva=tavo", 4)})}));
  EXPECT_THAT(DirNames(dir.path()), ElementsAre());
  // Counting at the start could not read it either: only the older file was counted.
  EXPECT_EQ(sender->Counters().at(0), CountLine("_morva=tavo", 2));
}

// One bad event in a file does not hold back the others: they are counted and delivered, the
// bad ones left out and reported once for the file.
TEST(RetentionRunTest, InvalidEventsInAFileAreLeftOutAndTheRestDelivered) {
  ostrel::testing::TempDir dir;
  // Six entries, of which the first and the last are valid. The four between them are an object
  // with no fields, a metric with the content kind of a log, a bare number, and a log whose
  // content is a number.
  const std::string body =
      R"({"version":"1.0.0","data":[)"
      R"({"type":"metric","version":"1.0.0","contentType":"warp10/plaintext","content":"a"},)"
      R"({},)"
      R"({"type":"metric","version":"1.0.0","contentType":"ostrellog/json","content":"x"},)"
      R"(7,)"
      R"({"type":"log","version":"1.0.0","contentType":"warp10/plaintext","content":1},)"
      R"({"type":"log","version":"1.0.0","contentType":"ostrellog/json","content":"b"}]})";
  ostrel::testing::WriteFile(dir / "100-morva-data.json", body);
  const std::string path = Canonical(dir.path()) + "/100-morva-data.json";
  // The first send fails, so the file is read at the start and in two rounds.
  auto sender = std::make_shared<FakeSender>([](int index) { return index > 0; });
  Harness h(Settings(dir.path(), 1000, "10ms", "10ms"), sender);
  Worker worker(*h.store);
  ASSERT_TRUE(WaitUntil([&] { return sender->Delivered().size() >= 1; }));
  worker.Stop();

  // Event leaves type and content kind at their defaults, which match the metric entry "a"; the
  // log entry needs both set to compare equal.
  EventMonitoring log = Event("b");
  log.TypeEvent = eventmonitoring::EventType::kLog;
  log.ContentType = eventmonitoring::ContentKind::kOstrelLogJson;
  EXPECT_EQ(sender->Delivered().at(0),
            (std::vector<EventMonitoring>{Event("a"), log, Event(SentLine("_morva=tavo", 3))}));
  EXPECT_EQ(sender->Counters().at(0), CountLine("_morva=tavo", 2));
  EXPECT_EQ(
      h.log->Count({Level::Warning, "Retention file " + path + ": 4 invalid events left out"}), 1u);
  // Positions count from 0 over all entries of the list, valid ones included, so the empty object
  // is data[1].
  EXPECT_EQ(h.log->Count({Level::Debug, "data[1]: Bad event type"}), 1u);
  EXPECT_THAT(DirNames(dir.path()), ElementsAre());
}

TEST(RetentionRunTest, FileThatGoesBadAfterTheStartIsSetAsideWithinTheRound) {
  ostrel::testing::TempDir dir;
  WriteBatchFile(dir / "100-morva-data.json", Events("good", 2));
  // An earlier broken file with the same name was set aside already.
  ostrel::testing::WriteFile(dir / "200-morva-data.json.corrupt", "older");
  // The first round fails, so the file is still there when the broken one appears.
  auto sender = std::make_shared<FakeSender>([](int index) { return index > 0; });
  // The 300 ms retry delay leaves time to put the broken file in place between the failed first
  // round and the second; a much shorter one would let the older file go out first.
  Harness h(Settings(dir.path(), 1000, "10ms", "300ms"), sender);
  Worker worker(*h.store);
  ASSERT_TRUE(WaitUntil([&] { return sender->Data().size() >= 1; }));
  ostrel::testing::WriteFile(dir / ".incoming", "{\"version\":");
  // The rename makes the file appear with its full content at once, so the worker cannot read it
  // while it is being written and fail for another reason.
  fs::rename(dir / ".incoming", dir / "200-morva-data.json");
  ASSERT_TRUE(WaitUntil([&] { return sender->Delivered().size() >= 1; }));
  worker.Stop();

  const std::string base = Canonical(dir.path());
  const std::string bad = base + "/200-morva-data.json";
  // The taken .corrupt name is not overwritten; the new file gets .corrupt.1 instead. The round
  // then goes on to the older file without waiting for the next delay.
  EXPECT_TRUE(h.log->HasRun({
      {Level::Info, "Try to send retention events from file"},
      {Level::Info, "Read retention file " + bad},
      {Level::Error, "Failed to parse the retention file " + bad},
      {Level::Debug, eventmonitoring::DecodeEvents("{\"version\":").error().message},
      {Level::Warning, "Retention file " + bad + " set aside as " + bad +
                           ".corrupt.1, its events will not be sent"},
      {Level::Info, "Read retention file " + base + "/100-morva-data.json"},
  }));
  EXPECT_EQ(sender->Delivered().at(0), With(Events("good", 2), {SentLine("_morva=tavo", 3)}));
  EXPECT_THAT(DirNames(dir.path()),
              ElementsAre("200-morva-data.json.corrupt", "200-morva-data.json.corrupt.1"));
}

TEST(RetentionRunTest, PlatformDownForSeveralRoundsThenEverythingArrivesOnce) {
  ostrel::testing::TempDir dir;
  WriteBatchFile(dir / "1000-morva-data.json", Events("a", 2));
  WriteBatchFile(dir / "2000-morva-data.json", Events("b", 2));
  WriteBatchFile(dir / "3000-morva-data.json", Events("c", 2));
  std::atomic<bool> up = false;
  std::atomic<bool> flapping = false;
  // While flapping, attempts with an even index fail and those with an odd one succeed, so a
  // refused batch gets through on the next try. While the platform is down, both data and counts
  // are refused.
  auto sender = std::make_shared<FakeSender>(
      [&](int index) { return up.load() && !(flapping.load() && index % 2 == 0); },
      [&](int) { return up.load(); });
  // Each batch added later has 3 entries with its metric, so with max_event 5 two of them can
  // become a file while single ones may leave from memory; both routes are in play.
  Harness h(Settings(dir.path(), /*max_event=*/5, "1ms", "2ms,5ms"), sender);
  Worker worker(*h.store);

  // Down: every round fails and the files stay.
  ASSERT_TRUE(WaitUntil([&] { return sender->Data().size() >= 6; }));
  // Six attempts without a delivery, and all three files still on disk: a failed send does not
  // remove its file.
  EXPECT_TRUE(sender->Delivered().empty());
  EXPECT_EQ(DirNames(dir.path()).size(), 3u);
  EXPECT_TRUE(h.log->HasRun({{Level::Error, "Failed to send new retention events counter"},
                             {Level::Debug, "Http status code 503"}}));
  EXPECT_TRUE(h.log->HasRun(
      {{Level::Warning, "Failed to send data retention"}, {Level::Debug, "Http status code 503"}}));
  up = true;
  ASSERT_TRUE(WaitUntil([&] { return sender->Delivered().size() >= 3; }));
  std::vector<std::vector<EventMonitoring>> delivered = sender->Delivered();
  EXPECT_EQ(std::vector(delivered.begin(), delivered.begin() + 3),
            (std::vector<std::vector<EventMonitoring>>{
                With(Events("c", 2), {SentLine("_morva=tavo", 3)}),
                With(Events("b", 2), {SentLine("_morva=tavo", 3)}),
                With(Events("a", 2), {SentLine("_morva=tavo", 3)})}));
  // The file is removed after its send returns, so the directory may still hold the last one at
  // the moment the third delivery is seen.
  EXPECT_TRUE(WaitUntil([&] { return DirNames(dir.path()).empty(); }));

  // Then batches keep failing upstream while the platform flaps.
  flapping = true;
  // 3 producers with 20 batches of 2 events give 120 distinct contents. The set is filled and read
  // on the test thread only, so it needs no lock while the producers run.
  std::set<std::string> want;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 20; ++i) {
        h.store->AddEvents(Events(fmt::format("p{}_{}", p, i), 2));
        std::this_thread::sleep_for(1ms);
      }
    });
    for (int i = 0; i < 20; ++i) {
      for (const EventMonitoring& e : Events(fmt::format("p{}_{}", p, i), 2)) {
        want.insert(e.Content);
      }
    }
  }
  for (std::thread& t : producers) t.join();
  // Picks the producers' events out of the delivered batches, leaving out metrics and the three
  // stored files. A multiset keeps repeats, so an event delivered twice makes the final comparison
  // fail.
  auto produced = [&] {
    std::multiset<std::string> got;
    for (const auto& batch : sender->Delivered()) {
      for (const EventMonitoring& e : batch) {
        if (e.Content.starts_with("1// ev_p")) got.insert(e.Content);
      }
    }
    return got;
  };
  ASSERT_TRUE(WaitUntil([&] { return produced().size() >= want.size(); }));
  ASSERT_TRUE(WaitUntil([&] { return DirNames(dir.path()).empty(); }));
  worker.Stop();

  const std::multiset<std::string> got = produced();
  EXPECT_EQ(got, std::multiset<std::string>(want.begin(), want.end()));
  EXPECT_TRUE(DirNames(dir.path()).empty());
}

TEST(RetentionRunTest, WaitsFollowTheRetryScheduleAndSendTimeoutAfterSuccess) {
  ostrel::testing::TempDir dir;
  for (int i = 0; i < 12; ++i) {
    WriteBatchFile(dir / fmt::format("{}-morva-data.json", 100 + i), Events(std::to_string(i), 1));
  }
  // Five failures, two successes, one failure, one success.
  const std::set<int> failing = {0, 1, 2, 3, 4, 7};
  // By index: attempts 0 to 4 fail, 5 and 6 succeed, 7 fails and 8 succeeds. Each round makes one
  // attempt, so the time between calls is the delay the store chose; twelve files leave enough to
  // send for all nine.
  auto sender = std::make_shared<FakeSender>([&](int index) { return !failing.contains(index); });
  Harness h(Settings(dir.path(), 1000, "50ms", "400ms,1s"), sender);
  Worker worker(*h.store);
  ASSERT_TRUE(WaitUntil([&] { return sender->Data().size() >= 9; }));
  worker.Stop();

  const std::vector<FakeSender::Call> calls = sender->Data();
  // The delay that should follow each attempt, and the next longer one it must stay below.
  struct Gap {
    std::chrono::milliseconds at_least, below;
  };
  const Gap gaps[] = {
      {400ms, 1000ms},  {400ms, 1000ms},  {400ms, 1000ms},  // first entry, three times
      {1000ms, 2000ms}, {1000ms, 2000ms},                   // then the second
      {50ms, 400ms},    {50ms, 400ms},                      // delivery works
      {400ms, 1000ms},                                      // a new failure starts over
  };
  // Gap i lies between calls i and i + 1, so the eight gaps need the nine calls awaited above. The
  // upper bound is the next longer delay, which identifies the entry in use while leaving room for
  // a slow machine.
  for (size_t i = 0; i < std::size(gaps); ++i) {
    SCOPED_TRACE(i);
    const auto gap = calls[i + 1].at - calls[i].at;
    EXPECT_GE(gap, gaps[i].at_least);
    EXPECT_LT(gap, gaps[i].below);
  }
}

TEST(RetentionRunTest, ReloadTakesTheNewSettingsAndStartsTheDelayOver) {
  ostrel::testing::TempDir first, second;
  WriteBatchFile(first / "100-morva-data.json", Events("first", 1));
  WriteBatchFile(second / "100-morva-data.json", Events("second", 1));
  auto sender = std::make_shared<FakeSender>();
  // With a 30 second wait after success, a second send within the five seconds allowed below can
  // only come from the reload.
  Harness h(Settings(first.path(), 1000, "30s"), sender);
  Worker worker(*h.store);
  ASSERT_TRUE(WaitUntil([&] { return sender->Data().size() >= 1; }));

  // Taken before the hand-over: the new delay starts once the worker has the configuration.
  const Steady::time_point reloaded = Steady::now();
  ASSERT_EQ(SendWithin(worker.reload(), WithRetention(Settings(second.path(), 1000, "150ms"))),
            Offer::kTaken);
  ASSERT_TRUE(WaitUntil([&] { return sender->Data().size() >= 2; }, 5s));
  worker.Stop();

  const std::vector<FakeSender::Call> calls = sender->Data();
  EXPECT_GE(calls[1].at - reloaded, 150ms);
  // The batch comes from the second directory, so the new store path is in force as well as the
  // new delay.
  EXPECT_EQ(calls[1].events, With(Events("second", 1), {SentLine("_morva=tavo", 2)}));
  EXPECT_EQ(h.log->Count({Level::Info, "Reload retention"}), 1u);
  EXPECT_THAT(DirNames(second.path()), ElementsAre());
}

TEST(RetentionRunTest, ReloadAfterAFailureAdvancesTheRetrySchedule) {
  struct Case {
    int reloads;
    bool next_round_after_a_second;
  };
  // After one failure the first entry has been used once; each reload uses it again, and the
  // third reload reaches the second entry.
  const Case cases[] = {{2, true}, {3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reloads);
    ostrel::testing::TempDir dir;
    WriteBatchFile(dir / "100-morva-data.json", Events("x", 1));
    auto sender = std::make_shared<FakeSender>([](int) { return false; });
    // One failure uses "1s" once and each reload uses one more entry. After two reloads the third
    // use of 1s is running, so a round follows; a third reload moves on to 60s and nothing happens
    // within the wait.
    Harness h(Settings(dir.path(), 1000, "2m", "1s,60s"), sender);
    Worker worker(*h.store);
    ASSERT_TRUE(WaitUntil([&] { return sender->Data().size() >= 1; }));
    // A reload cannot change the retry list, so "9h" is never used.
    Steady::time_point last;
    for (int i = 0; i < c.reloads; ++i) {
      // Taken before the hand-over, so the delay measured from here cannot come out shorter than
      // the one the worker waited.
      last = Steady::now();
      ASSERT_EQ(SendWithin(worker.reload(), WithRetention(Settings(dir.path(), 1000, "2m", "9h"))),
                Offer::kTaken);
    }
    // 2.5 seconds is longer than the first entry and far shorter than the second, so the answer
    // tells which of them was in use.
    const bool second_round = WaitUntil([&] { return sender->Data().size() >= 2; }, 2500ms);
    worker.Stop();
    EXPECT_EQ(second_round, c.next_round_after_a_second);
    if (second_round) {
      EXPECT_GE(sender->Data()[1].at - last, 1s);
    }
    EXPECT_EQ(h.log->Count({Level::Info, "Reload retention"}), static_cast<size_t>(c.reloads));
  }
}

TEST(RetentionRunTest, EndedWorkerNeverBlocksAReload) {
  struct Case {
    std::string what;
    std::string send_timeout;
    bool remove_fails;
    bool cancel;
    std::vector<LogLine> want_log_tail;
  };
  // Shared by all cases so that the expected log lines can name the file in advance; the cleanup
  // at the end of the loop gives each case an empty directory.
  ostrel::testing::TempDir dir;
  const std::string file = Canonical(dir.path()) + "/100-morva-data.json";
  const std::vector<Case> cases = {
      {"cancelled", "2m", false, true, {{Level::Info, "Stopping the retention"}}},
      {"unparsable send timeout",
       "soon",
       false,
       false,
       {{Level::Error,
         "The retention is stopped because of an error, enable debug logs for more details"},
        {Level::Debug, platform::ParseDuration("soon").error().message}}},
      {"sent file cannot be removed",
       "2m",
       true,
       false,
       {{Level::Error, "Failed to delete retention file " + file},
        {Level::Debug, "remove " + file + ": operation not permitted"},
        {Level::Error, "Stopping retention send routine"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBatchFile(dir / "100-morva-data.json", Events("x", 1));
    FileOps ops;
    if (c.remove_fails) {
      // The batch has been delivered but its file stays, so another round would send it again; the
      // store ends its worker instead.
      ops.removeFile = [](const std::string& path) -> Result<> {
        return Fail("remove " + path + ": operation not permitted");
      };
    }
    auto sender = std::make_shared<FakeSender>();
    Harness h(Settings(dir.path(), 1000, c.send_timeout), sender, ops);
    Worker worker(*h.store);
    // In all three cases one send happens first: the send timeout is parsed only when the wait
    // after that send is due, and a removal follows a send.
    ASSERT_TRUE(WaitUntil([&] { return sender->Data().size() >= 1; }));
    if (c.cancel) worker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return worker.done(); }));
    worker.Join();
    // Run reports success even when it stopped because of an error; the reason is found only in
    // the log.
    EXPECT_TRUE(worker.result().has_value());

    const std::vector<LogLine> lines = h.log->Lines();
    ASSERT_GE(lines.size(), c.want_log_tail.size());
    // Compared from the end, as the lines before depend on how far the rounds got. Join has
    // returned by now, so the worker adds no more.
    EXPECT_EQ(std::vector<LogLine>(lines.end() - c.want_log_tail.size(), lines.end()),
              c.want_log_tail);
    // Refused and not timed out: the ended worker closed the channel, so Send returns at once
    // instead of waiting for a reader.
    EXPECT_EQ(SendWithin(worker.reload(), WithRetention(Settings(dir.path()))), Offer::kRefused);
    // The store still takes events once its worker has ended.
    h.store->AddEvents(Events("late", 1));
    ASSERT_TRUE(h.store->Flush().has_value());
    std::error_code ec;
    // Removes the late batch and, in the last case, the sent file. A late file left behind would
    // be newer than the next case's file and be sent before it.
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path(), ec);
  }
}

TEST(RetentionRunTest, AlreadyCancelledContextEndsAtOnce) {
  ostrel::testing::TempDir dir;
  Harness h(Settings(dir.path()));
  utils::Rendezvous<Configurator> reload;
  std::stop_source stop;
  // Requested before Run starts, unlike a stop during the work, which ends with success. Here Run
  // returns an error and does not even log that it is starting.
  stop.request_stop();
  Result<> result = h.store->Run(Context{stop.get_token(), nullptr}, reload);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "context canceled");
  EXPECT_TRUE(h.log->Lines().empty());
  EXPECT_EQ(SendWithin(reload, Configurator{}), Offer::kRefused);
}

TEST(RetentionRunTest, StopWritesTheMemoryBufferToAFile) {
  ostrel::testing::TempDir dir;
  auto sender = std::make_shared<FakeSender>([](int) { return false; });
  Harness h(Settings(dir.path(), 1000, "2m", "5m"), sender);
  h.store->SetBaseTags({{"hostname", "h1"}});
  Worker worker(*h.store);
  // Once the count is out, the start-up work is done. The next round is minutes away, so the
  // events added below stay in memory until the stop.
  ASSERT_TRUE(WaitUntil([&] { return !sender->Counters().empty(); }));
  h.store->AddEvents(Events("a", 2));
  EXPECT_TRUE(DirNames(dir.path()).empty());
  worker.Stop();

  ASSERT_THAT(DirNames(dir.path()), ElementsAre("1700000000-morva-data.json"));
  EXPECT_EQ(ReadBatchFile(dir / "1700000000-morva-data.json"),
            With(Events("a", 2), {CountLine("_morva=tavo,hostname=h1", 2)}));
  EXPECT_TRUE(h.log->HasRun({{Level::Info, "Stopping the retention"},
                             {Level::Info, "Write retention file 1700000000-morva-data.json"}}));
}

TEST(RetentionRunTest, RoundsAndCountingAreTraced) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  // The provider is global to the process, so it is installed before the store is built and
  // cleared again below to keep later tests from recording into this exporter.
  tracing::SetProvider(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  ostrel::testing::TempDir dir;
  WriteBatchFile(dir / "100-morva-data.json", Events("x", 1));
  auto sender = std::make_shared<FakeSender>();
  Harness h(Settings(dir.path(), 1000, "10ms"), sender);
  {
    Worker worker(*h.store);
    // The first count belongs to the start and the second to a finished send, so both kinds of
    // span have been opened by then. Leaving the block joins the worker before the spans are read.
    ASSERT_TRUE(WaitUntil([&] { return sender->Counters().size() >= 2; }));
  }
  tracing::SetProvider(nullptr);

  std::vector<std::string> names;
  for (const tracing::SpanData& span : exporter->Spans()) {
    EXPECT_EQ(span.scope, "ostrel-agent/retention");
    names.push_back(span.name);
  }
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "initRetentionCounter");
  EXPECT_EQ(names[1], "sendData");
}

// ---------------------------------------------------------------------------------------------
// Crashes

// The store's promise: a crash at any step of writing retention files, whatever the disk kept
// of what was not synced (data or names), loses no event whose write was reported done, and never
// leaves a retention file that is not a whole batch. The process that starts next delivers
// every such event.
TEST(RetentionCrashTest, ReportedWritesSurviveACrashAtAnyStep) {
  using utils::testing::CrashingFileSystem;
  // Only in the simulated file system.
  const std::string store_path = "/simulated/store";
  const std::string old_file = store_path + "/100-morva-data.json";
  const std::vector<std::vector<EventMonitoring>> batches = {Events("a", 3), Events("b", 1),
                                                             Events("c", 4)};
  const RE2 retention_name{std::string(kRetentionFilePattern)};
  // Looks at the file name without its directory and keeps names matching the retention pattern,
  // the same pattern the tests pass to ListFiles. The parameter hides the fs namespace alias
  // inside the lambda.
  const auto retention_files = [&](const CrashingFileSystem& fs) {
    std::map<std::string, std::string> files;
    for (const auto& [path, data] : fs.Files()) {
      if (RE2::PartialMatch(path.substr(path.rfind('/') + 1), retention_name)) files[path] = data;
    }
    return files;
  };

  // The steps of writing every batch without a crash: the crash comes after each of them.
  int steps;
  {
    // A run without a crash that counts the file system steps of all three writes; this gives the
    // range of crash points tried below.
    std::shared_ptr<CrashingFileSystem> fs = CrashingFileSystem::New();
    Harness h(Settings(store_path), nullptr, fs->Ops());
    for (const auto& batch : batches) ASSERT_TRUE(h.store->WriteRetentionFile(batch).has_value());
    ASSERT_EQ(retention_files(*fs).size(), batches.size());
    steps = fs->Steps();
  }

  for (const CrashingFileSystem::Outcome& outcome : CrashingFileSystem::Outcomes()) {
    // 0 crashes before the first step has taken effect, and steps after the full number counted in
    // the trial run. Each point is combined with each outcome, on a new file system every time.
    for (int crash_at = 0; crash_at <= steps; ++crash_at) {
      SCOPED_TRACE(fmt::format("crash after {} steps, {}", crash_at, outcome.description));
      std::shared_ptr<CrashingFileSystem> fs = CrashingFileSystem::New();
      fs->Put(old_file, eventmonitoring::EncodeBatch(Events("old", 2)));
      fs->CrashAfter(crash_at);
      // Starts with the events of the file that was there beforehand, which must survive too. A
      // batch is added only after its write has returned success without a crash.
      std::vector<std::string> reported = {"1// ev_old{} 0", "1// ev_old{} 1"};
      {
        Harness h(Settings(store_path), nullptr, fs->Ops());
        for (const auto& batch : batches) {
          Result<> written = h.store->WriteRetentionFile(batch);
          // The process died during this write: nobody saw how it went.
          if (fs->Crashed()) break;
          // Without a crash there is no reason for a write to fail, so an error here is a failure
          // of the test and not one of the outcomes under study.
          ASSERT_TRUE(written.has_value()) << written.error().message;
          for (const EventMonitoring& event : batch) reported.push_back(event.Content);
        }
      }
      // The two arguments decide what becomes of file data and of names that had not been synced
      // when the process died.
      fs->Crash(outcome.loss, outcome.names);

      // Checked before the restart, because the new worker would set a half-written file aside and
      // so remove it from the listing.
      for (const auto& [path, data] : retention_files(*fs)) {
        EXPECT_TRUE(eventmonitoring::DecodeEvents(data).has_value())
            << "half-written " << path << ": " << data << "\n"
            << fs->Trace();
        EXPECT_EQ(fs->Mode(path), 0600u) << path;
      }

      auto sender = std::make_shared<FakeSender>();
      // A second store on the same simulated disk with nothing carried over in memory. The 1 ms
      // wait after a success lets it go through the files quickly.
      Harness restarted(Settings(store_path, 1000, "1ms"), sender, fs->Ops());
      {
        Worker worker(*restarted.store);
        // A file leaves the listing when it has been sent and removed. The worker is joined at the
        // end of this block, so the deliveries are complete when they are read.
        ASSERT_TRUE(WaitUntil([&] { return retention_files(*fs).empty(); })) << fs->Trace();
      }
      // A set, since the promise is about loss only: an event may arrive twice, and one from the
      // interrupted write may arrive although it was not reported as written.
      std::set<std::string> delivered;
      for (const auto& batch : sender->Delivered()) {
        for (const EventMonitoring& event : batch) delivered.insert(event.Content);
      }
      for (const std::string& content : reported) {
        EXPECT_TRUE(delivered.contains(content)) << "lost " << content << "\n" << fs->Trace();
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::retention
