// The process counters' collect operation.
#include "collectdata/processes/collect.h"
#include "collector/collector.h"
#include "collector/sources.h"
#include "eventmanager/eventmanager.h"

namespace ostrel::collector {

void Collector::collectProcesses(const Context& ctx) {
  eventmanager::EventManager& events = *eventManager_;
  collectdata::processes::collectProcesses(
      ctx,
      {
          .baseTags = baseTags_,
          .processesInfo = collectors_->processesInfo ? &*collectors_->processesInfo : nullptr,
          .processes = collectors_->processes,
          // The event manager reports its own refusals; the cycle goes on regardless.
          .addMetric = [&events](
                           std::string_view name, eventmonitoring::MetricValue value,
                           const utils::Tags& tags) { (void)events.AddMetric(name, value, tags); },
          .logger = *logger_,
          // The same reading as the cycle's span, so all spans of a cycle agree.
          .memoryAlloc = [this] { return MemoryAlloc(); },
      });
}

}  // namespace ostrel::collector
