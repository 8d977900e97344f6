// The agent's figures as the collector queues them.
#include <utility>

#include "collectdata/agent/agent.h"

namespace ostrel::collectdata::agent {

AgentSource::AgentSource(Agent agent, utils::Tags baseTags,
                         std::shared_ptr<eventmanager::EventSink> events)
    : agent_(std::move(agent)), baseTags_(std::move(baseTags)), events_(std::move(events)) {}

void AgentSource::Collect(const Context& ctx) {
  // The agent's Collect never fails.
  const Metrics metrics = *agent_.Collect(ctx);
  const utils::Tags tags = utils::WithMorvaTag(baseTags_);

  // The event manager reports its own refusals; a collection goes on regardless.
  eventmanager::EventSink& events = *events_;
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

}  // namespace ostrel::collectdata::agent
