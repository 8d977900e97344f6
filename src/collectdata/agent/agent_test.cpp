#include "collectdata/agent/agent.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collectdata/readme_testing.h"
#include "eventmanager/sink_testing.h"

namespace ostrel::collectdata::agent {
namespace {

// The README's Metrics table, held to what these tests queue.
[[maybe_unused]] const bool kReadmeChecked =
    collectdata::readme::CheckAfterTests("src/collectdata/agent");

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;
using eventmanager::testing::RecordingSink;
using eventmanager::testing::SameMetrics;

class ManualClock final : public platform::Clock {
 public:
  SysTime Now() const override { return now; }
  SysTime now = SysTime(std::chrono::seconds(1'700'000'000));
};

TEST(Seconds, WholeSecondsPlusTheRemainingNanoseconds) {
  struct Case {
    std::chrono::nanoseconds in;
    double want;
  };
  const Case cases[] = {
      {0ns, 0.0},      {1500ms, 1.5},   {250ms, 0.25}, {2s + 1ns, 2.000000001},
      {90min, 5400.0}, {-1500ms, -1.5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Seconds(c.in), c.want) << c.in.count() << "ns";
  }
}

TEST(Agent, MeasuresTheCycleFromStartTimerAndTheUptimeFromCreation) {
  auto clock = std::make_shared<ManualClock>();
  const SysTime created = clock->now;
  Agent agent = NewAgent("2.0.3", clock);
  EXPECT_EQ(agent.daemonStart, created);

  agent.readMemory = [] { return MemoryStats{.Alloc = 10, .Total = 30, .Sys = 50, .NumGC = 2}; };
  agent.numTasks = [] { return int64_t{7}; };

  clock->now = created + 10s;
  agent.StartTimer();
  clock->now = created + 11500ms;
  auto got = agent.Collect(Context{});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Metrics{.Alloc = 10,
                           .Total = 30,
                           .Sys = 50,
                           .NumGC = 2,
                           .Tasks = 7,
                           .Uptime = 11.5,
                           .CollectTime = 1.5,
                           .Version = "2.0.3"}));

  // The next cycle starts its own timer; the uptime keeps counting from creation.
  clock->now = created + 20s;
  agent.StartTimer();
  clock->now = created + 20250ms;
  got = agent.Collect(Context{});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->CollectTime, 0.25);
  EXPECT_EQ(got->Uptime, 20.25);
}

TEST(Agent, BeforeAnyCycleTheCycleTimeCountsFromCreation) {
  auto clock = std::make_shared<ManualClock>();
  Agent agent = NewAgent("1", clock);
  agent.readMemory = [] { return MemoryStats{}; };
  agent.numTasks = [] { return int64_t{1}; };
  clock->now += 3s;
  auto got = agent.Collect(Context{});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->CollectTime, 3.0);
  EXPECT_EQ(got->Uptime, 3.0);
}

TEST(AgentSource, QueuesTheEightFiguresWithTheBaseTagsAndTheMark) {
  auto clock = std::make_shared<ManualClock>();
  const SysTime created = clock->now;
  Agent agent = NewAgent("2", clock);
  agent.readMemory = [] { return MemoryStats{.Alloc = 10, .Total = 30, .Sys = 50, .NumGC = 2}; };
  agent.numTasks = [] { return int64_t{7}; };
  auto sink = std::make_shared<RecordingSink>();
  AgentSource source(std::move(agent), {{"hostname", "web-01"}, {"env", "prod"}}, sink);

  clock->now = created + 10s;
  source.StartTimer();
  clock->now = created + 11500ms;
  source.Collect(Context{});

  const utils::Tags tags = {{"hostname", "web-01"}, {"env", "prod"}, {"_morva", "tavo"}};
  EXPECT_TRUE(
      SameMetrics(sink->Metrics(), {
                                       {"ostrelagent_time", 1.5, tags},
                                       {"ostrelagent_tasks", int64_t{7}, tags},
                                       {"ostrelagent_uptime", 11.5, tags},
                                       // A version that reads as a number stays a name.
                                       {"ostrelagent_version", std::string("2"), tags, true},
                                       {"ostrelagent_numgc", uint32_t{2}, tags},
                                       {"ostrelagent_memory_total_bytes", uint64_t{30}, tags},
                                       {"ostrelagent_memory_alloc_bytes", uint64_t{10}, tags},
                                       {"ostrelagent_memory_system_bytes", uint64_t{50}, tags},
                                   }));
  // The reading behind every span's "memory_alloc".
  EXPECT_EQ(source.MemoryAlloc(), 10u);
}

TEST(Agent, WithoutReplacementsReadsThisProcess) {
  auto clock = std::make_shared<ManualClock>();
  Agent agent = NewAgent("x", clock);
  auto got = agent.Collect(Context{});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Tasks, CountTasks());
  EXPECT_GT(got->Alloc, 0u);
  EXPECT_GE(got->Total, got->Alloc);
  EXPECT_EQ(got->NumGC, 0u);
}

// Waits until CountTasks gives `want`: a joined thread may still be counted for a moment while
// the kernel finishes its exit.
int64_t AwaitTasks(int64_t want) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int64_t n = CountTasks();
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    n = CountTasks();
  }
  return n;
}

TEST(CountTasks, CountsTheLiveThreadsOfTheProcess) {
  // A runtime may start helper threads of its own with the first thread the process creates
  // (ThreadSanitizer does), and a joined thread may still be counted for a moment: take the
  // baseline once the count has settled.
  std::thread([] {}).join();
  int64_t before = CountTasks();
  while (true) {
    std::this_thread::sleep_for(20ms);
    const int64_t now = CountTasks();
    if (now == before) break;
    before = now;
  }
  ASSERT_GE(before, 1);

  std::atomic<int> started = 0;
  std::atomic<bool> release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      ++started;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  }
  while (started < 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(CountTasks(), before + 3);

  release = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(AwaitTasks(before), before);
}

// Keeps the compiler from pairing the allocation with its free and dropping both.
void* volatile sink;

TEST(ReadMemoryStats, FollowsTheAllocatorAndKeepsARunningTotal) {
  constexpr uint64_t kBlock = 16 << 20;
  const MemoryStats before = ReadMemoryStats();

  sink = std::malloc(kBlock);
  ASSERT_NE(sink, nullptr);
  const MemoryStats held = ReadMemoryStats();
  std::free(sink);
  sink = nullptr;
  const MemoryStats after = ReadMemoryStats();

  EXPECT_GE(held.Alloc, before.Alloc + kBlock);
  EXPECT_GE(held.Sys, held.Alloc);
  EXPECT_LE(after.Alloc + kBlock, held.Alloc);

  // The total counts the block, and keeps it after the free.
  EXPECT_GE(held.Total, before.Total + kBlock);
  EXPECT_GE(after.Total, held.Total);
  for (const MemoryStats& m : {before, held, after}) {
    EXPECT_GE(m.Total, m.Alloc);
    EXPECT_EQ(m.NumGC, 0u);
  }
}

// Allocations made and freed between two readings count all the same, whatever allocated them:
// malloc, calloc, realloc, new.
TEST(ReadMemoryStats, TotalCountsWhatWasFreedBeforeAnyReading) {
  const MemoryStats before = ReadMemoryStats();
  uint64_t bytes = 0;
  for (int i = 0; i < 64; ++i) {
    sink = std::malloc(1 << 20);
    std::free(sink);
    sink = std::calloc(1 << 10, 1 << 10);
    std::free(sink);
    bytes += 2 << 20;
  }
  for (int i = 0; i < 10000; ++i) {
    std::unique_ptr<char[]> small(new char[64]);
    sink = small.get();
    bytes += 64;
  }
  sink = std::malloc(16);
  sink = std::realloc(sink, 1 << 20);
  std::free(sink);
  sink = nullptr;
  bytes += 1 << 20;
  const MemoryStats after = ReadMemoryStats();
  EXPECT_GE(after.Total - before.Total, bytes);
  // Freed, so no longer in use.
  EXPECT_LT(after.Alloc, before.Alloc + (1 << 20));
}

}  // namespace
}  // namespace ostrel::collectdata::agent
