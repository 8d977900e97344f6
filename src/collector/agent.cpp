// The agent source's collect operation.
#include <string>

#include "collector/collector.h"
#include "collector/sources.h"
#include "eventmanager/eventmanager.h"

namespace ostrel::collector {

// Opens no span: the agent reads no file and no network, and its cycle time already describes
// the cycle's span.
void Collector::collectAgent(const Context& ctx) {
  // The agent's Collect never fails.
  const collectdata::agent::Metrics metrics = *collectors_->agent->Collect(ctx);

  utils::Tags tags = utils::WithMorvaTag(baseTags_);

  // The event manager reports its own refusals; a collect operation goes on regardless.
  eventmanager::EventManager& events = *eventManager_;
  (void)events.AddMetric("ostrelagent_time", metrics.CollectTime, tags);
  (void)events.AddMetric("ostrelagent_tasks", metrics.Tasks, tags);
  (void)events.AddMetric("ostrelagent_uptime", metrics.Uptime, tags);
  // Quoted even when it looks like a number ("2"): a version is a name, not a figure.
  (void)events.AddMetric("ostrelagent_version", metrics.Version, tags, true);
  (void)events.AddMetric("ostrelagent_numgc", metrics.NumGC, tags);
  (void)events.AddMetric("ostrelagent_memory_total_bytes", metrics.Total, tags);
  (void)events.AddMetric("ostrelagent_memory_alloc_bytes", metrics.Alloc, tags);
  (void)events.AddMetric("ostrelagent_memory_system_bytes", metrics.Sys, tags);
}

}  // namespace ostrel::collector
