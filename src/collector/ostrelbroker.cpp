// The broker source: creation and collect operation.
#include "collectdata/ostrelbroker/ostrelbroker.h"

#include "collector/collector.h"
#include "collector/sources.h"
#include "eventmanager/eventmanager.h"
#include "platform/clock.h"
#include "platform/tracing.h"

namespace ostrel::collector {

namespace {
constexpr std::string_view kBrokerTracerName = "ostrel-agent/collector/ostrelbroker";
}  // namespace

Result<> Collector::initOstrelBroker(CollectData& sources,
                                     const configurator::CollectConfig& config) {
  if (config.Ostrel.OstrelBrokerStatsFiles.empty()) return {};
  auto broker = std::make_shared<collectdata::ostrelbroker::OstrelBroker>(
      config.Ostrel.OstrelBrokerStatsFiles, logger_, platform::RealClock(), sources.utilProcesses,
      eventManager_);
  // The same memory reading as the cycle's own span, so that all spans of a cycle agree. The
  // agent source is made before the platform sources and lives as long as `sources`.
  const collectdata::agent::Agent& agent = *sources.agent;
  broker->SetMemoryReader([&agent] {
    return agent.readMemory ? agent.readMemory() : collectdata::agent::ReadMemoryStats();
  });
  if (auto done = broker->Init(); !done) return done;
  sources.ostrelbroker = std::move(broker);
  return {};
}

void Collector::collectOstrelBroker(const Context& ctx) {
  auto [span, spanCtx] = tracing::GetTracer(kBrokerTracerName)->Start(ctx, "collectOstrelBroker");
  utils::Tags tags = utils::WithMorvaTag(baseTags_);
  collectdata::agent::MemoryStats memory;
  collectors_->ostrelbroker->Collect(spanCtx, tags, memory);
  span->SetAttribute("memory_alloc", MemoryAlloc());
  span->End();
}

}  // namespace ostrel::collector
