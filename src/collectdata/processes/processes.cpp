/*
 * Counts the processes of a shared cache's listing by state, for the whole host. Nothing is kept
 * between calls: each Collect asks the cache again and starts from zero.
 */
#include "collectdata/processes/processes.h"

#include "collectdata/process/process.h"

namespace ostrel::collectdata::processes {

Processes::Processes(std::shared_ptr<utils::Processes> processes,
                     std::shared_ptr<logger::Logger> logger)
    : processes_(std::move(processes)), logger_(logger ? std::move(logger) : logger::Discard()) {}

Processes NewProcesses(std::shared_ptr<utils::Processes> processes,
                       std::shared_ptr<logger::Logger> logger) {
  return Processes(std::move(processes), std::move(logger));
}

Result<Metrics> Processes::Collect(const Context&) {
  auto all = processes_->All();
  if (!all) return std::unexpected(all.error());
  Metrics m;
  for (const auto& p : *all) {
    auto state = p.State();
    if (!state) continue;
    // Raised apart from the states, so a process in D still adds to Total.
    ++m.Total;
    process::CountState(m, *state);
  }
  return m;
}

}  // namespace ostrel::collectdata::processes
