// The engine source: creation and collect operation.
#include "collectdata/ostrelengine/ostrelengine.h"

#include "collector/collector.h"
#include "collector/sources.h"
#include "eventmanager/eventmanager.h"
#include "platform/clock.h"

namespace ostrel::collector {

Result<> Collector::initOstrelEngine(CollectData& sources,
                                     const configurator::CollectConfig& config) {
  if (config.Ostrel.OstrelEngineStatsFile.empty()) return {};
  auto engine = collectdata::ostrelengine::NewOstrelEngine(config.Ostrel.OstrelEngineStatsFile,
                                                           logger_, platform::RealClock(),
                                                           sources.utilProcesses, eventManager_);
  if (auto done = engine->Init(); !done) return done;
  sources.ostrelengine = std::move(engine);
  return {};
}

// No span of its own: the reader's "Parse" span hangs straight under the cycle's.
void Collector::collectOstrelEngine(const Context& ctx) {
  utils::Tags tags = utils::WithMorvaTag(baseTags_);
  collectors_->ostrelengine->Collect(ctx, tags);
}

}  // namespace ostrel::collector
