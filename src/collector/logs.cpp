// The log manager: creation, its followers' lifetime and the collect operation. Not built yet:
// no file is followed.
#include "collector/collector.h"
#include "collector/sources.h"

namespace ostrel::collector {

Result<> Collector::initLogs(CollectData&, const configurator::CollectConfig&) {
  return {};
}

void Collector::runLogs(const Context&) {}

void Collector::waitLogs() {}

void Collector::collectLogs(const Context&) {}

}  // namespace ostrel::collector
