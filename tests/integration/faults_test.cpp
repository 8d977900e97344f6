// The agent under faults of its surroundings, end to end: a platform that refuses everything
// while the agent's own log records travel to it, a kill at a bad moment, a store directory that
// cannot be written, a full file system, and a large backlog of retention files. Each test says
// what it saw: events collected, delivered, on disk and lost.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "background.h"
#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "support/receiver.h"
#include "support/testsupport.h"
#include "utils/helpers.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::Lines;
using testing::RunningReceiver;
using testing::TempDir;
using testing::WaitFor;

// Lines equal to `wanted`, or starting with it when it ends in "*".
size_t Count(const std::vector<std::string>& lines, std::string wanted) {
  const bool prefix = !wanted.empty() && wanted.back() == '*';
  if (prefix) wanted.pop_back();
  size_t n = 0;
  for (const auto& line : lines) n += prefix ? line.starts_with(wanted) : line == wanted;
  return n;
}

// The contents of the events in the retention files below `dir`.
std::multiset<std::string> OnDisk(const std::string& dir) {
  std::multiset<std::string> contents;
  auto files = utils::ListFiles(dir, "^[0-9]+-morva-data.json$");
  if (!files) return contents;
  for (const auto& file : *files) {
    auto events = eventmonitoring::DecodeEvents(testing::ReadIfExists(file));
    if (!events) continue;
    for (const auto& e : *events) contents.insert(e.Content);
  }
  return contents;
}

size_t RetentionFileCount(const std::string& dir) {
  auto files = utils::ListFiles(dir, "^[0-9]+-morva-data.json$");
  return files ? files->size() : 0;
}

// The contents of every event the receiver wrote.
std::multiset<std::string> Delivered(const std::string& eventsFile) {
  std::multiset<std::string> contents;
  for (const auto& line : Lines(testing::ReadIfExists(eventsFile))) {
    const size_t tab = line.find('\t', line.find('\t') + 1);
    if (tab != std::string::npos) contents.insert(line.substr(tab + 1));
  }
  return contents;
}

// How many of `wanted` (with their copies) are in `got`.
size_t Found(const std::multiset<std::string>& got, const std::multiset<std::string>& wanted) {
  size_t n = 0;
  for (auto it = wanted.begin(); it != wanted.end(); it = wanted.upper_bound(*it)) {
    n += std::min(got.count(*it), wanted.count(*it));
  }
  return n;
}

// Collection cycles whose agent metrics are among `contents`: each cycle reports its uptime once.
size_t Cycles(const std::multiset<std::string>& contents) {
  std::set<std::string> uptimes;
  for (const auto& c : contents) {
    if (c.find("// ostrelagent_uptime{") != std::string::npos) uptimes.insert(c);
  }
  return uptimes.size();
}

// A retention file of `n` events of its own, as an earlier run would have left it.
std::multiset<std::string> WriteStoredBatch(const std::string& path, const std::string& name,
                                            int n) {
  std::vector<eventmonitoring::EventMonitoring> events(n);
  std::multiset<std::string> contents;
  for (int i = 0; i < n; ++i) {
    events[i].Content = fmt::format("1700000000000000// {}{{}} {}", name, i);
    contents.insert(events[i].Content);
  }
  testing::WriteFile(path, eventmonitoring::EncodeBatch(events));
  return contents;
}

// One agent against one receiver, with short rounds and a refusing platform while
// `outage` exists.
struct Rig {
  TempDir dir;
  std::string store = dir / "store";
  std::string log = dir / "agent.log";
  std::string events = dir / "events";
  std::string outage = dir / "outage";
  std::unique_ptr<RunningReceiver> receiver;
  std::unique_ptr<BackgroundProcess> agent;

  Rig() {
    std::filesystem::create_directories(store);
    receiver = std::make_unique<RunningReceiver>(
        std::vector<std::string>{"--token", "tok", "--outage-file", outage, "--output", events});
  }
  void Configure(const std::string& collectInterval, int maxEvent = 20) {
    testing::WriteFile(dir / "agent.yml", fmt::format(R"(output:
  token: tok
  data_endpoint: {}
  send_interval: 200ms
  send_max_events: 1000
  retention:
    store_path: {}
    max_event: {}
    send_timeout: 1ms
    retry_timeout: 100ms
collect:
  hostname: test-host
  interval: {}
logger:
  level: info
  format: "%{{level}} %{{message}}"
  filename: {}
)",
                                                      receiver->URL("/v1/observability"), store,
                                                      maxEvent, collectInterval, log));
  }
  void Start() {
    agent = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        testing::AgentBinary(), "run", "-c", dir / "agent.yml", "--config-dir", dir / "none"});
  }
  void Outage(bool on) {
    if (on) {
      testing::WriteFile(outage, "");
    } else {
      std::filesystem::remove(outage);
    }
  }
  size_t Logged(const std::string& text) const {
    return Count(Lines(testing::ReadIfExists(log)), text);
  }
  std::string Log() const { return testing::ReadIfExists(log); }

  // Ends the outage, waits until the store is empty and both the `stored` events and `cycles`
  // collection cycles have arrived, stops the agent, and gives what arrived.
  std::multiset<std::string> Recover(const std::multiset<std::string>& stored, size_t cycles) {
    Outage(false);
    EXPECT_TRUE(WaitFor(
        [&] {
          const auto got = Delivered(events);
          return RetentionFileCount(store) == 0 && Found(got, stored) == stored.size() &&
                 Cycles(got) >= cycles;
        },
        30s))
        << Log();
    EXPECT_EQ(agent->Stop(SIGTERM, 10s), 0);
    return Delivered(events);
  }
};

// A tmpfs file system of its own at `dir`, unmounted at the end; mounting needs privileges.
class ScratchFileSystem {
 public:
  ScratchFileSystem(const std::string& dir, const std::string& options) : dir_(dir) {
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~ScratchFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  bool ReadOnly(bool on) {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | (on ? MS_RDONLY : 0), nullptr) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// With its own records sent to the platform at INFO and every event sent at once, a platform
// that refuses every batch turns each log record into a send that fails and a hand-over to the
// retention store, from whatever thread logged it, including the store's own worker. The agent
// must keep collecting, and stop promptly on SIGTERM.
TEST(FaultsTest, CloudLoggingDuringAnOutageNeitherDeadlocksNorHangsTheStop) {
  TempDir dir;
  RunningReceiver refusing({"--token", "tok", "--status", "503", "--output", dir / "refused"});
  const std::string store = dir / "store";
  const std::string log = dir / "agent.log";
  std::filesystem::create_directories(store);
  testing::WriteFile(dir / "agent.yml", fmt::format(R"(output:
  token: tok
  data_endpoint: {}
  send_interval: 300ms
  send_max_events: 1
  retention:
    store_path: {}
    max_event: 5
    send_timeout: 100ms
    retry_timeout: 100ms
collect:
  hostname: test-host
  interval: 200ms
logger:
  level: info
  send_to_cloud: true
  format: "%{{level}} %{{message}}"
  filename: {}
)",
                                                    refusing.URL("/v1/observability"), store, log));
  BackgroundProcess agent(
      {testing::AgentBinary(), "run", "-c", dir / "agent.yml", "--config-dir", dir / "none"});
  const auto logged = [&](const std::string& text) {
    return Count(Lines(testing::ReadIfExists(log)), text);
  };
  // Several rounds of every kind: the store's memory round, its file writes, the collector's
  // cycles, each of which fails its sends.
  ASSERT_TRUE(WaitFor(
      [&] {
        return logged("INFO Trying to send in memory retention queue") >= 3 &&
               logged("INFO Write retention file *") >= 3 && logged("INFO Collecting data") >= 5;
      },
      60s))
      << testing::ReadIfExists(log);
  const size_t cycles = logged("INFO Collecting data");
  ASSERT_TRUE(WaitFor([&] { return logged("INFO Collecting data") >= cycles + 3; }, 20s))
      << "the collector stalled\n"
      << testing::ReadIfExists(log);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.Stop(SIGTERM, 10s), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // About half a second here; a deadlock holds the stop for ever, so the bound leaves room for a
  // loaded host.
  EXPECT_LT(took, 3s) << testing::ReadIfExists(log);
  std::printf(
      "[ figures  ] %zu cycles, stopped in %lld ms\n", logged("INFO Collecting data"),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// The longest intervals a duration can hold: the timers wait for ever (until the stop) rather
// than overflowing their arithmetic and firing at once.
TEST(FaultsTest, LongestIntervalsWaitInsteadOfOverflowing) {
  TempDir dir;
  RunningReceiver receiver({"--token", "tok", "--output", dir / "events"});
  const std::string log = dir / "agent.log";
  testing::WriteFile(dir / "agent.yml",
                     fmt::format(R"(output:
  token: tok
  data_endpoint: {}
  send_interval: 2562047h
  retention:
    store_path: {}
    send_timeout: 2562047h
    retry_timeout: 2562047h
collect:
  hostname: test-host
  interval: 2562047h
logger:
  level: info
  format: "%{{level}} %{{message}}"
  filename: {}
)",
                                 receiver.URL("/v1/observability"), dir / "store", log));
  std::filesystem::create_directories(dir / "store");
  BackgroundProcess agent(
      {testing::AgentBinary(), "run", "-c", dir / "agent.yml", "--config-dir", dir / "none"});
  const auto logged = [&](const std::string& text) {
    return Count(Lines(testing::ReadIfExists(log)), text);
  };
  // The first cycle runs at once and is sent on request; nothing else fires.
  ASSERT_TRUE(WaitFor([&] { return logged("INFO Sending data, triggered by request") == 1; }, 20s))
      << testing::ReadIfExists(log) << agent.err();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(logged("INFO Collecting data"), 1u) << testing::ReadIfExists(log);
  EXPECT_EQ(logged("INFO Sending data, triggered by timeout"), 0u);
  EXPECT_EQ(agent.Stop(SIGTERM, 10s), 0);
  EXPECT_EQ(agent.err(), "");
}

// SIGKILL while the platform is down: what reached a retention file is delivered after the
// restart; what was still in memory (the event manager's queue, the store's buffer) is lost.
TEST(FaultsTest, KillLosesOnlyWhatWasInMemory) {
  Rig rig;
  rig.Outage(true);
  rig.Configure("100ms");
  rig.Start();
  ASSERT_TRUE(WaitFor([&] { return RetentionFileCount(rig.store) >= 3; }, 30s)) << rig.Log();
  rig.agent->Stop(SIGKILL);
  const size_t collected = rig.Logged("INFO Collecting data");
  const std::multiset<std::string> stored = OnDisk(rig.store);
  ASSERT_FALSE(stored.empty());

  rig.Outage(false);
  rig.Configure("1h");
  rig.Start();
  ASSERT_TRUE(WaitFor(
      [&] {
        return RetentionFileCount(rig.store) == 0 &&
               Found(Delivered(rig.events), stored) == stored.size();
      },
      30s))
      << rig.Log();
  EXPECT_EQ(rig.agent->Stop(SIGTERM, 10s), 0);
  const size_t storedCycles = Cycles(stored);
  std::printf(
      "[ figures  ] cycles collected before the kill %zu, on disk %zu (%zu events), delivered "
      "after the restart %zu events of them, lost %zu cycles (in memory at the kill)\n",
      collected, storedCycles, stored.size(), Found(Delivered(rig.events), stored),
      collected - storedCycles);
  EXPECT_GE(collected, storedCycles);
}

// The store directory turns read-only during an outage: the writes fail with the documented
// text, nothing already on disk is touched, the events wait in memory, and everything goes
// once the platform is back.
TEST(FaultsTest, ReadOnlyStoreKeepsWhatIsOnDiskAndDeliversLater) {
  Rig rig;
  ScratchFileSystem fs(rig.store, "size=4m");
  const std::string precious = rig.store + "/100-morva-data.json";
  std::multiset<std::string> before;
  bool chmodded = false;
  if (fs.mounted()) {
    before = WriteStoredBatch(precious, "precious", 50);
    ASSERT_TRUE(fs.ReadOnly(true));
  } else {
    // Without the right to mount, a directory without write permission (not for root).
    ASSERT_NE(::geteuid(), 0u) << fs.error();
    before = WriteStoredBatch(precious, "precious", 50);
    ASSERT_EQ(::chmod(rig.store.c_str(), 0555), 0);
    chmodded = true;
  }
  const std::string bytes = testing::ReadFile(precious);
  rig.Outage(true);
  rig.Configure("100ms", 5);
  rig.Start();
  ASSERT_TRUE(WaitFor([&] { return rig.Logged("ERROR Failed to write retention file") >= 3; }, 30s))
      << rig.Log();
  EXPECT_EQ(testing::ReadFile(precious), bytes);
  EXPECT_EQ(RetentionFileCount(rig.store), 1u);

  if (chmodded) {
    ASSERT_EQ(::chmod(rig.store.c_str(), 0755), 0);
  } else {
    ASSERT_TRUE(fs.ReadOnly(false));
  }
  const auto got = rig.Recover(before, rig.Logged("INFO Collecting data"));
  std::printf(
      "[ figures  ] stored before %zu events, delivered %zu of them; cycles collected %zu, "
      "delivered %zu, on disk at the end %zu files\n",
      before.size(), Found(got, before), rig.Logged("INFO Collecting data"), Cycles(got),
      RetentionFileCount(rig.store));
  EXPECT_EQ(Found(got, before), before.size());
}

// A full file system during an outage: the writes fail, no temporary file is left behind,
// nothing on disk is lost, and once space returns the buffer is written and then delivered.
TEST(FaultsTest, FullFileSystemLosesNothingAndRecoversWhenSpaceReturns) {
  Rig rig;
  ScratchFileSystem fs(rig.store, "size=256k");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << fs.error();
  const std::multiset<std::string> before =
      WriteStoredBatch(rig.store + "/100-morva-data.json", "precious", 200);
  // Fill what is left.
  {
    std::FILE* filler = std::fopen((rig.store + "/filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
  }
  rig.Outage(true);
  rig.Configure("100ms", 5);
  rig.Start();
  ASSERT_TRUE(WaitFor([&] { return rig.Logged("ERROR Failed to write retention file") >= 3; }, 30s))
      << rig.Log();
  EXPECT_EQ(RetentionFileCount(rig.store), 1u);
  for (const auto& entry : std::filesystem::directory_iterator(rig.store)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }

  // Space returns while the platform is still down: the buffer goes to disk.
  std::filesystem::remove(rig.store + "/filler");
  ASSERT_TRUE(WaitFor([&] { return RetentionFileCount(rig.store) >= 2; }, 30s)) << rig.Log();
  const auto got = rig.Recover(before, rig.Logged("INFO Collecting data"));
  std::printf(
      "[ figures  ] stored before %zu events, delivered %zu of them; cycles collected %zu, "
      "delivered %zu; failed writes %zu\n",
      before.size(), Found(got, before), rig.Logged("INFO Collecting data"), Cycles(got),
      rig.Logged("ERROR Failed to write retention file"));
}

// A large backlog: 10,000 retention files are counted at the start and drained, one per round.
TEST(FaultsTest, TenThousandRetentionFilesAreCountedAndDrained) {
  constexpr int kFiles = 10000;
  constexpr int kEvents = 10;
  Rig rig;
  for (int i = 0; i < kFiles; ++i) {
    (void)WriteStoredBatch(fmt::format("{}/{}-morva-data.json", rig.store, 1000000000 + i),
                           fmt::format("backlog{}", i), kEvents);
  }
  rig.Configure("1h");
  const auto start = std::chrono::steady_clock::now();
  rig.Start();
  const std::string counted =
      fmt::format("INFO Number of events in retention: {}", kFiles * kEvents);
  ASSERT_TRUE(WaitFor([&] { return rig.Logged(counted) == 1; }, 120s)) << rig.Log();
  const auto countTime = std::chrono::steady_clock::now() - start;
  // Polled slowly: listing 10,000 files is work of its own.
  long peakKiB = 0;
  const auto limit = std::chrono::steady_clock::now() + 600s;
  while (RetentionFileCount(rig.store) != 0) {
    const std::string status =
        testing::ReadIfExists(fmt::format("/proc/{}/status", rig.agent->pid()));
    const size_t at = status.find("VmHWM:");
    if (at != std::string::npos) peakKiB = std::atol(status.c_str() + at + 6);
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "not drained";
    std::this_thread::sleep_for(500ms);
  }
  const auto drainTime = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(rig.agent->Stop(SIGTERM, 10s), 0);
  const size_t delivered = [&] {
    size_t n = 0;
    for (const auto& c : Delivered(rig.events)) n += c.find("// backlog") != std::string::npos;
    return n;
  }();
  std::printf(
      "[ figures  ] %d files of %d events: counted in %lld ms, drained in %lld ms, %zu events "
      "delivered, peak RSS %ld KiB\n",
      kFiles, kEvents,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(countTime).count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(drainTime).count()),
      delivered, peakKiB);
  EXPECT_EQ(delivered, static_cast<size_t>(kFiles * kEvents));
}

}  // namespace
}  // namespace ostrel
