#include "collectdata/processes/collect.h"

#include <fmt/format.h>

#include "platform/heap.h"
#include "platform/tracing.h"

namespace ostrel::collectdata::processes {

namespace {

// The seven counted states in the order their metrics are queued.
template <typename Counts>
void QueueCounts(eventmanager::EventSink& events, utils::Tags& tags, const Counts& m) {
  (void)events.AddMetric(kCountMetric, m.Total, tags);
  const std::pair<const char*, int64_t> states[] = {
      {"running", m.Running}, {"sleeping", m.Sleeping}, {"stopped", m.Stopped}, {"idle", m.Idle},
      {"zombie", m.Zombie},   {"wait", m.Wait},         {"lock", m.Lock},
  };
  for (const auto& [state, count] : states) {
    tags["state"] = state;
    (void)events.AddMetric(kCountMetric, count, tags);
  }
  tags.erase("state");
}

}  // namespace

void collectProcesses(const Context& ctx, const CollectProcessesInput& in) {
  const auto tracer = tracing::GetTracer(kTracerName);
  const MemoryAllocReader memoryAlloc = in.memoryAlloc ? in.memoryAlloc : platform::HeapInUse;
  auto [span, spanCtx] = tracer->Start(ctx, "collectProcesses");
  utils::Tags tags = in.baseTags;

  if (in.processesInfo != nullptr) {
    auto [child, childCtx] = tracer->Start(spanCtx, "collectProcessesCount");
    auto counts = in.processesInfo->Collect(childCtx);
    if (!counts) {
      in.logger.Failure("Failed to get processes count metrics", counts.error());
    } else {
      tags["process"] = "_all";
      QueueCounts(in.events, tags, *counts);
    }
    child->SetAttribute("memory_alloc", memoryAlloc());
    child->End();
  }

  for (process::Process& p : in.processes) {
    const std::string name = p.GetName();
    auto [child, childCtx] = tracer->Start(spanCtx, fmt::format("CollectProcesses_{}", name));
    auto metrics = p.Collect(childCtx);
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
      tags.erase("command");
    }
    child->SetAttribute("memory_alloc", memoryAlloc());
    child->End();
  }

  span->SetAttribute("memory_alloc", memoryAlloc());
  span->End();
}

}  // namespace ostrel::collectdata::processes
