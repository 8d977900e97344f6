// The process counters' collect operation.
#include "collectdata/processes/collect.h"
#include "collector/collector.h"
#include "collector/sources.h"
#include "eventmanager/eventmanager.h"

namespace ostrel::collector {

void Collector::collectProcesses(const Context& ctx) {
  collectdata::processes::collectProcesses(
      ctx, {
               .baseTags = baseTags_,
               .processesInfo = collectors_->processesInfo ? &*collectors_->processesInfo : nullptr,
               .processes = collectors_->processes,
               .events = *eventManager_,
               .logger = *logger_,
               // The same reading as the cycle's span, so all spans of a cycle agree.
               .memoryAlloc = [this] { return MemoryAlloc(); },
           });
}

}  // namespace ostrel::collector
