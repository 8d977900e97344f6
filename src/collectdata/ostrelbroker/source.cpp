// The broker as the collector calls it.
#include <utility>

#include "collectdata/ostrelbroker/ostrelbroker.h"

namespace ostrel::collectdata::ostrelbroker {
namespace {

// Adapts the shared broker to the Source interface: each collection opens a step and gives the
// broker that step's context, a fresh tag map and a fresh memory record, so nothing written to
// those locals carries over to the next cycle.
class BrokerSource final : public Source {
 public:
  BrokerSource(std::shared_ptr<OstrelBroker> broker, utils::Tags baseTags,
               MemoryAllocReader memoryAlloc)
      : broker_(std::move(broker)),
        baseTags_(std::move(baseTags)),
        memoryAlloc_(std::move(memoryAlloc)) {}

  void Collect(const Context& ctx) override {
    // The step is a named local so that it outlives the broker's call, which runs on the context
    // taken from it.
    Step step(ctx, kStepTracerName, kStepSpanName, memoryAlloc_);
    utils::Tags tags = utils::WithMorvaTag(baseTags_);
    agent::MemoryStats memory;
    broker_->Collect(step.context(), tags, memory);
  }

 private:
  const std::shared_ptr<OstrelBroker> broker_;
  const utils::Tags baseTags_;
  const MemoryAllocReader memoryAlloc_;
};

}  // namespace

Result<std::unique_ptr<Source>> NewSource(const Setup& setup) {
  auto broker =
      std::make_shared<OstrelBroker>(setup.config.Ostrel.OstrelBrokerStatsFiles, setup.logger,
                                     setup.clock, setup.processes, setup.events);
  // The collector's reader, so that the file spans agree with every other span of the cycle.
  broker->SetMemoryReader(
      [read = OrHeapInUse(setup.memoryAlloc)] { return agent::MemoryStats{.Alloc = read()}; });
  // Init runs before any source is built, so a failure reaches the caller as the broker's own
  // error.
  if (auto done = broker->Init(); !done) return std::unexpected(done.error());
  return std::make_unique<BrokerSource>(std::move(broker), setup.baseTags, setup.memoryAlloc);
}

}  // namespace ostrel::collectdata::ostrelbroker
