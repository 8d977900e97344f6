// The engine source: creation and collect operation. Not built yet: the source is never
// created, so Collect never calls the collect operation.
#include "collector/collector.h"
#include "collector/sources.h"

namespace ostrel::collector {

Result<> Collector::initOstrelEngine(CollectData&, const configurator::CollectConfig&) {
  return {};
}

void Collector::collectOstrelEngine(const Context&) {}

}  // namespace ostrel::collector
