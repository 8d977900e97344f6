// The process cache: one snapshot of the host's process list, shared by every piece of the agent
// that looks processes up (the process counters and the platform components' sources), and
// taken again once it is older than its lifetime. A collection cycle with many lookups thus
// lists the proc root once, and so do the cycles that follow within the lifetime.
//
// The snapshot holds pids only; what a lookup compares (command line, owner) is read from the
// kernel at the time of the lookup, so a process that has exited since the snapshot is simply
// not found. Within a cycle (see Processes::Cycle) the lookups share one such reading: the
// command lines are read once for all the entries of a cycle, not once per entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/procfs.h"

namespace ostrel::utils {

// Concurrency: none. The cache is used from the collector's task only, by sources called one
// after the other, so it has no lock.
class Processes {
 public:
  // `cacheTTL` is the lifetime as a duration text ("30s", "1m"); an empty, signed or unparsable
  // text means one minute. Null `fs` or `clock` mean the host's proc root (from the
  // environment) and the real clock.
  Processes(std::string_view cacheTTL, std::shared_ptr<const platform::ProcFS> fs = nullptr,
            std::shared_ptr<platform::Clock> clock = nullptr);

  // Every lookup first renews the snapshot when it has expired, and returns the listing error
  // if that fails. Results keep the snapshot's ascending pid order.

  // The processes whose first argument's last path element is `name` exactly. Kernel threads
  // (no arguments) never match.
  Result<std::vector<platform::ProcessHandle>> FindByCommandName(std::string_view name);
  // The processes whose command line (arguments joined by spaces) contains a match of the RE2
  // `pattern`, anywhere. A pattern that does not compile is the error.
  Result<std::vector<platform::ProcessHandle>> FindByCommandPattern(const std::string& pattern);
  // The processes whose real user's name is `user`.
  Result<std::vector<platform::ProcessHandle>> FindByUser(std::string_view user);
  // The whole snapshot.
  Result<std::vector<platform::ProcessHandle>> All();

  // While one is alive, the lookups share one reading of the snapshot's command lines (and one
  // of their owners), taken by the first lookup that needs it: a cycle with many entries reads
  // each process's cmdline once. Outside a cycle every lookup reads afresh. Cycles may nest;
  // the reading goes with the outermost one, and with the snapshot it was taken from.
  class Cycle {
   public:
    explicit Cycle(Processes& processes) : processes_(processes) {
      // What a lookup outside any cycle read is not this cycle's reading.
      if (processes_.cycles_++ == 0) processes_.dropReadings();
    }
    ~Cycle() {
      if (--processes_.cycles_ == 0) processes_.dropReadings();
    }
    Cycle(const Cycle&) = delete;
    Cycle& operator=(const Cycle&) = delete;

   private:
    Processes& processes_;
  };

  // Minus the lifetime.
  std::chrono::nanoseconds ttl() const { return ttl_; }
  const std::shared_ptr<const platform::ProcFS>& fs() const { return fs_; }
  const std::shared_ptr<platform::Clock>& clock() const { return clock_; }

 private:
  // What the lookups compare, for one process of the snapshot.
  struct CommandLineReading {
    bool read = false;                      // false: cmdline could not be read
    std::string line;                       // the arguments joined (ProcessHandle::CommandLine)
    std::optional<std::string> executable;  // as ProcessHandle::Executable; none without arguments
  };

  Result<void> loadCache();
  // The readings of the snapshot, in its order: from the cycle's reading when there is one,
  // otherwise read now (and kept only while a cycle is alive).
  const std::vector<CommandLineReading>& commandLines();
  const std::vector<std::optional<std::string>>& owners();
  void dropReadings();

  std::shared_ptr<const platform::ProcFS> fs_;
  std::shared_ptr<platform::Clock> clock_;
  std::vector<platform::ProcessHandle> cacheProcesses_;
  int64_t cacheTTL_ = 0;  // whole seconds since the epoch of the last load; 0 before the first
  std::chrono::nanoseconds ttl_;
  int cycles_ = 0;
  std::optional<std::vector<CommandLineReading>> commandLines_;
  std::optional<std::vector<std::optional<std::string>>> owners_;
};

std::shared_ptr<Processes> NewProcesses(std::string_view cacheTTL);

}  // namespace ostrel::utils
