/*
 * Tests the backend that turns log records into events for an event manager, first alone and then
 * wired behind a Logger. The direct tests build a fresh backend, give it a RecordingSink and
 * default tags, call Log and read back what the sink captured. The Pipeline tests take the longer
 * path through Logger, MultiLoggerBackend and FanOutBackend to a local and a cloud backend that
 * share one formatter. A record yields an event once both the event manager and the tags are set,
 * so tests that expect events set both first.
 */
#include "utils/logger/cloud.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/logger/backends.h"
#include "utils/logger/logger_testing.h"
#include "utils/logger/multi.h"

namespace ostrel::logger {
namespace {

using testing::CapturedStream;
using testing::RecordingSink;

// Id, time and module keep their defaults, which is enough because the layouts used with it print
// no more than level and message.
Record MakeRecord(Level level, std::string message) {
  Record r;
  r.level = level;
  r.message = std::move(message);
  return r;
}

// The backend comes without event manager and tags, so each test chooses what to set and in which
// order.
std::shared_ptr<EventManagerBackend> MakeCloud() {
  return std::make_shared<EventManagerBackend>(
      std::make_shared<Formatter>("[%{level}] %{message}"));
}

TEST(EventManagerBackendTest, SilentUntilEventManagerAndTagsAreSet) {
  struct Case {
    std::string name;
    bool eventManager, tags;
    size_t want;
  };
  const Case cases[] = {
      {"neither", false, false, 0},
      {"event manager only", true, false, 0},
      {"tags only", false, true, 0},
      {"both", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cloud = MakeCloud();
    auto sink = std::make_shared<RecordingSink>();
    if (c.eventManager) cloud->SetEventManager(sink);
    if (c.tags) cloud->SetDefaultTags({{"hostname", "h1"}});
    // Log reports success in all four rows: a backend that is not set up yet drops the record and
    // does not treat that as a failure.
    EXPECT_TRUE(cloud->Log(Level::Error, 0, MakeRecord(Level::Error, "boom")));
    EXPECT_EQ(sink->events().size(), c.want);
  }
}

TEST(EventManagerBackendTest, QueuesTheFormattedLineWithTheTags) {
  auto cloud = MakeCloud();
  auto sink = std::make_shared<RecordingSink>();
  cloud->SetEventManager(sink);
  // The "_morva" entry clashes with one the backend sets itself. The expected tags below show that
  // the backend's value replaces the caller's.
  utils::Tags base = {{"hostname", "h1"}, {"os", "linux"}, {"_morva", "other"}};
  cloud->SetDefaultTags(base);
  // The backend keeps its own copy: later changes to the caller's map do not reach it.
  base["hostname"] = "changed";

  ASSERT_TRUE(cloud->Log(Level::Notice, 0, MakeRecord(Level::Notice, "disk full")));
  ASSERT_TRUE(cloud->Log(Level::Debug, 0, MakeRecord(Level::Debug, "two\n")));

  const auto events = sink->events();
  // Stops on a wrong count, because the checks below index both events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "ostrelagent_log");
  EXPECT_EQ(events[0].message, "[NOTICE] disk full");
  EXPECT_EQ(
      events[0].tags,
      (utils::Tags{{"hostname", "h1"}, {"os", "linux"}, {"_morva", "tavo"}, {"level", "notice"}}));
  // The trailing newline survives: the formatted line is queued as it is, without trimming.
  EXPECT_EQ(events[1].message, "[DEBUG] two\n");
  EXPECT_EQ(events[1].tags.at("level"), "debug");
  // The replacement of "_morva" happens in the backend's copy, so the caller's map still holds its
  // own value.
  EXPECT_EQ(base.at("_morva"), "other");
}

TEST(EventManagerBackendTest, LevelOutsideTheTableFails) {
  auto cloud = MakeCloud();
  auto sink = std::make_shared<RecordingSink>();
  cloud->SetEventManager(sink);
  cloud->SetDefaultTags({});
  // The level argument is a valid Error while the record carries 7, outside the 0 to 5 of Level.
  // The failure names 7, so the backend goes by the record's level.
  auto result = cloud->Log(Level::Error, 0, MakeRecord(static_cast<Level>(7), "odd"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "The error level 7 not exists");
  EXPECT_TRUE(sink->events().empty());
}

TEST(EventManagerBackendTest, AddLogFailureIsReturned) {
  auto cloud = MakeCloud();
  auto sink = std::make_shared<RecordingSink>();
  sink->result = Fail("queue refused the event");
  cloud->SetEventManager(sink);
  // An empty map counts as set. With no tags set at all the record would be dropped with success,
  // and the sink's error would not come back.
  cloud->SetDefaultTags({});
  // Log is called on the backend directly because Logger::Log discards the result, which would
  // hide the error.
  auto result = cloud->Log(Level::Error, 0, MakeRecord(Level::Error, "m"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "queue refused the event");
}

TEST(EventManagerBackendTest, ReplacedEventManagerGetsLaterRecords) {
  auto cloud = MakeCloud();
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  cloud->SetDefaultTags({{"a", "1"}});
  cloud->SetEventManager(first);
  ASSERT_TRUE(cloud->Log(Level::Error, 0, MakeRecord(Level::Error, "one")));
  cloud->SetEventManager(second);
  // The tags change along with the event manager. The event already in the first sink must keep
  // "1", and the later one must carry "2".
  cloud->SetDefaultTags({{"a", "2"}});
  ASSERT_TRUE(cloud->Log(Level::Error, 0, MakeRecord(Level::Error, "two")));
  ASSERT_EQ(first->events().size(), 1u);
  ASSERT_EQ(second->events().size(), 1u);
  EXPECT_EQ(first->events()[0].tags.at("a"), "1");
  EXPECT_EQ(second->events()[0].tags.at("a"), "2");
}

// Local and cloud backends behind one logger, as the agent builds them.
struct Pipeline {
  // The streams are declared before backend and logger, so they are destroyed after them. The
  // backends write to these streams and must not outlive them.
  CapturedStream local;
  CapturedStream console;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<MultiLoggerBackend> backend;
  Logger logger;

  Pipeline(Level localLevel, Level cloudLevel) {
    auto formatter = std::make_shared<Formatter>("[%{level}] %{message}");
    auto cloud = std::make_shared<EventManagerBackend>(formatter);
    // The cloud backend is passed twice: inside the fan-out, wrapped with a level, to receive
    // records, and on its own so that SetEventManager and SetDefaultTags can reach it.
    backend = std::make_shared<MultiLoggerBackend>(
        std::make_shared<FanOutBackend>(std::vector<std::shared_ptr<LeveledBackend>>{
            std::make_shared<ModuleLeveled>(
                std::make_shared<LocalBackend>(BorrowStream(local.get()), formatter), localLevel),
            std::make_shared<ModuleLeveled>(cloud, cloudLevel)}),
        cloud, console.get());
    // Until this call the logger has no backend and drops what it is given.
    logger.SetBackend(backend);
  }
};

TEST(EventManagerBackendTest, RecordsLoggedInsideAddLogAreNotSentAgain) {
  // Both levels are Debug so that no level check stops the nested Debugf. With a stricter cloud
  // level the test would pass even without the guard.
  Pipeline p(Level::Debug, Level::Debug);
  p.backend->SetEventManager(p.sink);
  p.backend->SetDefaultTags({});
  int calls = 0;
  // The event manager logs while it queues; without the guard this recurses without end.
  p.sink->onAddLog = [&] {
    ++calls;
    p.logger.Debugf("queued event {}", calls);
  };
  // This call writes "[INFO] first" locally, then queues the event. The callback raises calls to 1
  // and logs "queued event 1", which goes to the local log and not to the sink.
  p.logger.Info("first");
  p.logger.Info("second");

  const auto events = p.sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "[INFO] first");
  EXPECT_EQ(events[1].message, "[INFO] second");
  // The records made inside AddLog still reach the local log.
  EXPECT_EQ(p.local.Text(),
            "[INFO] first\n[DEBUG] queued event 1\n[INFO] second\n[DEBUG] queued event 2\n");
}

TEST(EventManagerBackendTest, ConcurrentRecordsCarryTheirOwnLevel) {
  Pipeline p(Level::Debug, Level::Debug);
  p.backend->SetEventManager(p.sink);
  p.backend->SetDefaultTags({{"hostname", "h1"}});
  constexpr int kRecords = 500;
  std::thread warnings([&] {
    for (int i = 0; i < kRecords; ++i) p.logger.Warning("w");
  });
  std::thread infos([&] {
    for (int i = 0; i < kRecords; ++i) p.logger.Info("i");
  });
  // Both threads use p by reference, so they must end before the events are read and before p is
  // destroyed.
  warnings.join();
  infos.join();

  const auto events = p.sink->events();
  // 2 * 500 = 1000 events: the guard against nested records must not swallow a record that another
  // thread logs at the same moment.
  ASSERT_EQ(events.size(), 2u * kRecords);
  int warningCount = 0;
  for (const auto& e : events) {
    const bool warning = e.message == "[WARNING] w";
    ASSERT_TRUE(warning || e.message == "[INFO] i") << e.message;
    // The message tells which thread logged the record, and the level tag must agree with it. A
    // level written into tags shared between threads would show up here as a mismatch.
    EXPECT_EQ(e.tags, (utils::Tags{{"hostname", "h1"},
                                   {"_morva", "tavo"},
                                   {"level", warning ? "warning" : "info"}}));
    warningCount += warning;
  }
  EXPECT_EQ(warningCount, kRecords);
}

TEST(MultiLoggerBackendTest, SetEventManagerPrintsAndRegisters) {
  struct Case {
    bool cloud;
    std::string want;
  };
  const Case cases[] = {
      {false, "EventManager register\n"},
      {true, "EventManager register\nEventManager registered\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cloud);
    CapturedStream console;
    auto local = std::make_shared<ModuleLeveled>(
        std::make_shared<LocalBackend>(BorrowStream(console.get()),
                                       std::make_shared<Formatter>("%{message}")),
        Level::Debug);
    // A null cloud backend is a valid setup. The calls below must then work with the local backend
    // alone.
    auto cloud = c.cloud ? MakeCloud() : nullptr;
    std::vector<std::shared_ptr<LeveledBackend>> backends{local};
    if (cloud) backends.push_back(std::make_shared<ModuleLeveled>(cloud, Level::Debug));
    MultiLoggerBackend multi(std::make_shared<FanOutBackend>(backends), cloud, console.get());
    auto sink = std::make_shared<RecordingSink>();
    multi.SetEventManager(sink);
    // Compared before the Log call below, because the local backend writes to the same console and
    // would add its "m" line.
    EXPECT_EQ(console.Text(), c.want);

    multi.SetDefaultTags({{"hostname", "h1"}});
    ASSERT_TRUE(multi.Log(Level::Error, 0, MakeRecord(Level::Error, "m")));
    EXPECT_EQ(sink->events().size(), c.cloud ? 1u : 0u);
  }
}

TEST(MultiLoggerBackendTest, LevelsForwardToTheFanOut) {
  Pipeline p(Level::Info, Level::Warning);
  // The two branches have different levels, Info (4) and Warning (3), and the answer is the more
  // verbose one.
  EXPECT_EQ(p.backend->GetLevel("agent"), Level::Info);
  // Info counts as enabled because the local branch takes it, although the cloud branch stops at
  // Warning. Debug (5) is beyond both.
  EXPECT_TRUE(p.backend->IsEnabledFor(Level::Info, "agent"));
  EXPECT_FALSE(p.backend->IsEnabledFor(Level::Debug, "agent"));
  // The level is set for the empty module name, and "agent" reads it back although it was not
  // named.
  p.backend->SetLevel(Level::Debug, "");
  EXPECT_EQ(p.backend->GetLevel("agent"), Level::Debug);
  // Asks the fan-out itself, to show that the new level was stored there and not just in the outer
  // backend.
  EXPECT_EQ(p.backend->backends->GetLevel("agent"), Level::Debug);
}

}  // namespace
}  // namespace ostrel::logger
