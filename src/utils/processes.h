// The process cache: one snapshot of the host's process list, shared by every piece of the agent
// that looks processes up (the process counters and the platform components' sources), and
// taken again once it is older than its lifetime. A collection cycle with many lookups thus
// lists the proc root once, and so do the cycles that follow within the lifetime.
//
// The snapshot holds pids only; what a lookup compares (command line, owner) is read from the
// kernel at the time of the lookup, so a process that has exited since the snapshot is simply
// not found.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

  // Minus the lifetime.
  std::chrono::nanoseconds ttl() const { return ttl_; }
  const std::shared_ptr<const platform::ProcFS>& fs() const { return fs_; }
  const std::shared_ptr<platform::Clock>& clock() const { return clock_; }

 private:
  Result<void> loadCache();

  std::shared_ptr<const platform::ProcFS> fs_;
  std::shared_ptr<platform::Clock> clock_;
  std::vector<platform::ProcessHandle> cacheProcesses_;
  int64_t cacheTTL_ = 0;  // whole seconds since the epoch of the last load; 0 before the first
  std::chrono::nanoseconds ttl_;
};

std::shared_ptr<Processes> NewProcesses(std::string_view cacheTTL);

}  // namespace ostrel::utils
