// The host-wide process counter: how many processes the host has, and how many are in each
// state.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/context.h"
#include "platform/error.h"
#include "utils/logger/logger.h"
#include "utils/processes.h"

namespace ostrel::collectdata::processes {

struct Metrics {
  int64_t Total = 0;     // processes whose state could be read
  int64_t Running = 0;   // R
  int64_t Sleeping = 0;  // S
  int64_t Stopped = 0;   // T
  int64_t Idle = 0;      // I
  int64_t Zombie = 0;    // Z
  int64_t Wait = 0;      // W
  int64_t Lock = 0;      // L

  bool operator==(const Metrics&) const = default;
};

class Processes {
 public:
  // A null logger drops everything.
  Processes(std::shared_ptr<utils::Processes> processes, std::shared_ptr<logger::Logger> logger);

  // Counts the cache's snapshot. A process whose state cannot be read (it has exited since the
  // snapshot) is not counted at all; states other than the seven counted ones count in Total
  // only. A listing error of the cache is returned with all-zero counts.
  Result<Metrics> Collect(const Context& ctx);

 private:
  std::shared_ptr<utils::Processes> processes_;
  std::shared_ptr<logger::Logger> logger_;
};

Processes NewProcesses(std::shared_ptr<utils::Processes> processes,
                       std::shared_ptr<logger::Logger> logger);

}  // namespace ostrel::collectdata::processes
