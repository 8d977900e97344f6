// Test helpers shared by the collector's source tests: a collector over a real event manager,
// and processes that stand in for the platform's daemons.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "collectdata/agent/agent.h"
#include "collectdata/system/system.h"
#include "collector/collector.h"
#include "eventmanager/eventmanager.h"
#include "support/testsupport.h"
#include "utils/logger/logger_testing.h"

extern char** environ;

namespace ostrel::collector::sourcetest {

using namespace std::chrono_literals;

// A process started with the given arguments that sleeps until the object goes away. Ready once
// its command line is the one asked for and it sleeps.
class FakeDaemon {
 public:
  FakeDaemon(const std::string& program, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A process group of its own, so that the destructor also reaches what a shell started, and
    // no output descriptor of ours: a leftover child holding the test runner's pipe would keep
    // the runner waiting for the pipe's end.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    std::string cmdline;
    for (const std::string& a : args) cmdline += a + '\0';
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      const std::string proc = fmt::format("/proc/{}/", pid_);
      const std::string stat = ostrel::testing::ReadFile(proc + "stat");
      const size_t close = stat.rfind(')');
      if (ostrel::testing::ReadFile(proc + "cmdline") == cmdline && close != std::string::npos &&
          stat.compare(close, 4, ") S ") == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  ~FakeDaemon() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A collector over a real event manager that never sends, on a host named web-01.
struct SourceHarness {
  std::shared_ptr<logger::testing::RecordingBackend> log =
      std::make_shared<logger::testing::RecordingBackend>();
  std::shared_ptr<logger::Logger> logger = std::make_shared<logger::Logger>(log);
  std::shared_ptr<eventmanager::EventManager> events = std::make_shared<eventmanager::EventManager>(
      configurator::OutputConfig{.SendInterval = "1h", .SendMaxEvents = 60000}, logger::Discard(),
      nullptr, nullptr, nullptr);
  configurator::CollectConfig config{.Interval = "1h", .Tags = {{"site", "paris"}}};
  std::unique_ptr<Collector> collector;

  Result<> Build() {
    collector =
        std::make_unique<Collector>(config, logger, events, "/var/lib/ostrel-agent", "2.0.3");
    collector->CustomizeSystem([](collectdata::system::System& system) {
      system.getHostInfo = [] {
        return Result<platform::HostInfo>(platform::HostInfo{
            .Hostname = "web-01", .OS = "linux", .Platform = "ubuntu", .PlatformFamily = "debian"});
      };
    });
    collector->CustomizeAgent([](collectdata::agent::Agent& agent) {
      agent.readMemory = [] { return collectdata::agent::MemoryStats{.Alloc = 4096}; };
    });
    return collector->Init();
  }

  // The queued lines without their timestamps, emptying the queue.
  std::vector<std::string> Take() {
    std::vector<std::string> lines;
    for (const auto& event : events->GetEvents(true)) {
      lines.push_back(event.Content.substr(event.Content.find("// ") + 3));
    }
    return lines;
  }
};

// The lines among `lines` whose metric name starts with `prefix`.
inline std::vector<std::string> LinesWithPrefix(const std::vector<std::string>& lines,
                                                std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

}  // namespace ostrel::collector::sourcetest
