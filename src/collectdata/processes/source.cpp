// The process counters as the collector calls them.
#include <optional>
#include <utility>
#include <vector>

#include "collectdata/processes/collect.h"

namespace ostrel::collectdata::processes {
namespace {

class ProcessesSource final : public Source {
 public:
  explicit ProcessesSource(const Setup& setup) : kept_(setup), cache_(setup.processes) {
    const configurator::CollectProcesses& config = setup.config.Processes;
    if (config.Metrics) processesInfo_ = NewProcesses(setup.processes, setup.logger);
    for (const configurator::CollectProcess& entry : config.Process) {
      processes_.push_back(process::NewProcess(setup.processes, entry, setup.logger));
    }
  }

  void Collect(const Context& ctx) override {
    collectProcesses(ctx, {.baseTags = kept_.baseTags,
                           .processesInfo = processesInfo_ ? &*processesInfo_ : nullptr,
                           .processes = processes_,
                           .cache = cache_.get(),
                           .events = *kept_.events,
                           .logger = *kept_.logger,
                           .memoryAlloc = kept_.memoryAlloc});
  }

 private:
  const Kept kept_;
  // The cache every counter looks up in.
  const std::shared_ptr<utils::Processes> cache_;
  // The host-wide counter, when `collect.processes.metrics` is true.
  std::optional<Processes> processesInfo_;
  // One counter per `collect.processes.process` entry, in configuration order.
  std::vector<process::Process> processes_;
};

}  // namespace

Result<std::unique_ptr<Source>> NewSource(const Setup& setup) {
  return std::make_unique<ProcessesSource>(setup);
}

}  // namespace ostrel::collectdata::processes
