// The process counter: selects the processes of one configured entry (by executable name,
// command-line pattern, owner or pid file) and reports how many there are, how many are in each
// state, and the memory and processor usage of each. The scheduler builds one per configured
// entry; the platform components' sources build their own for the platform's daemons.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "configurator/configurator.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/procfs.h"
#include "utils/logger/logger.h"
#include "utils/processes.h"

namespace ostrel::collectdata::process {

struct ProcessUsage {
  std::string Command;      // the command line
  float MemoryPercent = 0;  // of the host's physical memory
  double CPUPercent = 0;    // average over the process's life; above 100 on several processors
  platform::ProcessTimes CPUTime;

  bool operator==(const ProcessUsage&) const = default;
};

struct Metrics {
  int64_t Total = 0;                                // selected processes, whatever their state
  int64_t Running = 0;                              // R
  int64_t Sleeping = 0;                             // S
  int64_t Stopped = 0;                              // T
  int64_t Idle = 0;                                 // I
  int64_t Zombie = 0;                               // Z
  int64_t Wait = 0;                                 // W
  int64_t Lock = 0;                                 // L
  std::vector<process::ProcessUsage> ProcessUsage;  // one per selected process, in their order

  bool operator==(const Metrics&) const = default;
};

// Adds one to the field of a counted state letter (R, S, T, I, Z, W, L) of any record with the
// seven fields; false, and nothing counted, for the other letters (D, t, X, P...).
template <typename Counts>
bool CountState(Counts& counts, char state) {
  switch (state) {
    case 'R':
      ++counts.Running;
      return true;
    case 'S':
      ++counts.Sleeping;
      return true;
    case 'T':
      ++counts.Stopped;
      return true;
    case 'I':
      ++counts.Idle;
      return true;
    case 'Z':
      ++counts.Zombie;
      return true;
    case 'W':
      ++counts.Wait;
      return true;
    case 'L':
      ++counts.Lock;
      return true;
    default:
      return false;
  }
}

// The eight counts of any record with the fields Total to Lock, each with the value the "state"
// tag takes for it ("all" for Total), in the order their metrics are queued.
template <typename Counts>
std::array<std::pair<std::string_view, int64_t>, 8> CountsByState(const Counts& m) {
  return {{{"all", m.Total},
           {"running", m.Running},
           {"sleeping", m.Sleeping},
           {"stopped", m.Stopped},
           {"idle", m.Idle},
           {"zombie", m.Zombie},
           {"wait", m.Wait},
           {"lock", m.Lock}}};
}

class IProcess {
 public:
  virtual ~IProcess() = default;
  // On error the metrics are all zero and the error says why nothing could be selected.
  virtual Result<Metrics> Collect(const Context& ctx) = 0;
  virtual std::string GetName() const = 0;
};

class Process final : public IProcess {
 public:
  // A null logger drops everything.
  Process(std::shared_ptr<utils::Processes> processes, configurator::CollectProcess config,
          std::shared_ptr<logger::Logger> logger);

  // Selects by the first non-empty selector of the entry, in this order: cmd_name, cmd_pattern,
  // user, pidfile. A lookup error fails the call. A pid file that cannot be read or parsed, or
  // names no running process, selects nothing and is no error: the daemon is simply not running.
  Result<Metrics> Collect(const Context& ctx) override;
  std::string GetName() const override { return config_.Name; }

  const configurator::CollectProcess& config() const { return config_; }

 private:
  Result<std::vector<platform::ProcessHandle>> Select();

  std::shared_ptr<utils::Processes> processes_;
  configurator::CollectProcess config_;
  std::shared_ptr<logger::Logger> logger_;
};

Process NewProcess(std::shared_ptr<utils::Processes> processes,
                   const configurator::CollectProcess& config,
                   std::shared_ptr<logger::Logger> logger);

// A pid file holds one number and a line break; a page leaves room for any padding. A path
// that names a device (/dev/zero) or a runaway file is refused past it instead of being read
// until memory runs out.
inline constexpr size_t kMaxPidFileBytes = 4096;

// The pid a pid file holds: the whole file, blanks trimmed at both ends, as a signed decimal
// 32-bit number. Errors: those of platform::ReadSmallFile (a file of more than
// kMaxPidFileBytes bytes: "read <path>: larger than 4096 bytes"), or
// "parse pid file <path>: \"<text>\" is not a 32-bit number".
Result<int32_t> GetPid(const std::string& path);

}  // namespace ostrel::collectdata::process
