/*
 * Turns one cycle's counter readings into queued metrics. One tag map, started from the base tags,
 * serves them all: "process" is overwritten for each counter, while "state" and "command" are
 * added and then erased around the metrics that need them.
 */
#include "collectdata/processes/collect.h"

#include <optional>
#include <span>

#include <fmt/format.h>

namespace ostrel::collectdata::processes {

namespace {

// The total without a "state" tag, then the seven counted states.
template <typename Counts>
void QueueCounts(eventmanager::EventSink& events, utils::Tags& tags, const Counts& m) {
  (void)events.AddMetric(kCountMetric, m.Total, tags);
  const auto counts = process::CountsByState(m);
  // The first pair is skipped, since the total has already gone out above without a "state" tag.
  for (const auto& [state, count] : std::span(counts).subspan(1)) {
    tags["state"] = state;
    (void)events.AddMetric(kCountMetric, count, tags);
  }
  // Left in place, the last state would also mark the usage metrics and the next counter's total.
  tags.erase("state");
}

}  // namespace

void collectProcesses(const Context& ctx, const CollectProcessesInput& in) {
  Step step(ctx, kTracerName, "collectProcesses", in.memoryAlloc);
  std::optional<utils::Processes::Cycle> cycle;
  // Held until the function returns, so the host-wide counter and the entries share the cycle.
  if (in.cache != nullptr) cycle.emplace(*in.cache);
  utils::Tags tags = in.baseTags;

  if (in.processesInfo != nullptr) {
    Step count(step.context(), kTracerName, "collectProcessesCount", in.memoryAlloc);
    auto counts = in.processesInfo->Collect(count.context());
    if (!counts) {
      in.logger.Failure("Failed to get processes count metrics", counts.error());
    } else {
      tags["process"] = "_all";
      QueueCounts(in.events, tags, *counts);
    }
  }

  for (process::Process& p : in.processes) {
    const std::string name = p.GetName();
    Step entry(step.context(), kTracerName, fmt::format("CollectProcesses_{}", name),
               in.memoryAlloc);
    auto metrics = p.Collect(entry.context());
    if (!metrics) {
      in.logger.Failure(fmt::format("Error during collect process count metrics for {}", name),
                        metrics.error());
    } else {
      tags["process"] = name;
      QueueCounts(in.events, tags, *metrics);
      for (const auto& usage : metrics->ProcessUsage) {
        tags["command"] = usage.Command;
        (void)in.events.AddMetric(kMemUsageMetric, usage.MemoryPercent, tags);
        (void)in.events.AddMetric(kCPUUsageMetric, usage.CPUPercent, tags);
      }
      // The next entry's counts must not carry this entry's last command.
      tags.erase("command");
    }
  }
}

}  // namespace ostrel::collectdata::processes
