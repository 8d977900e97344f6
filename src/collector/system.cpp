// The system source's collect operation.
#include "collector/collector.h"
#include "collector/sources.h"
#include "eventmanager/eventmanager.h"

namespace ostrel::collector {

void Collector::collectSystem(const Context& ctx) {
  collectdata::system::collectSystem(ctx, *collectors_->system, baseTags_, *eventManager_);
}

}  // namespace ostrel::collector
