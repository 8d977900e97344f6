// The queuing of the process counters' readings as metrics, once per collection cycle: the
// host-wide counts under "process" = "_all", then each configured entry's counts and the usage
// of each of its processes, in configuration order.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "collectdata/process/process.h"
#include "collectdata/processes/processes.h"
#include "collectdata/source.h"
#include "eventmanager/sink.h"
#include "platform/context.h"
#include "utils/logger/logger.h"
#include "utils/tags.h"

namespace ostrel::collectdata::processes {

inline constexpr std::string_view kTracerName = "ostrel-agent/collector/processes";
inline constexpr std::string_view kCountMetric = "system_process_count";
inline constexpr std::string_view kMemUsageMetric = "system_process_mem_usage_percent";
inline constexpr std::string_view kCPUUsageMetric = "system_process_cpu_usage_percent";

struct CollectProcessesInput {
  const utils::Tags& baseTags;
  // The host-wide counter; null when host-wide counts are not configured.
  Processes* processesInfo = nullptr;
  // The configured entries, in configuration order.
  std::span<process::Process> processes;
  // The process cache the counters look up in; the whole call is one of its cycles, so that the
  // entries select from one reading of the process list. Null: each lookup reads on its own.
  utils::Processes* cache = nullptr;
  // Where every metric goes, with the quote flag off. The event manager reports its own refusals.
  eventmanager::EventSink& events;
  logger::Logger& logger;
  // Empty: platform::HeapInUse.
  MemoryAllocReader memoryAlloc;
};

// One cycle's process metrics, under the span "collectProcesses" of the cycle's context, with
// one child span per counter. A failing counter is logged and queues nothing; the others go on.
void collectProcesses(const Context& ctx, const CollectProcessesInput& in);

// The process counters as the collector calls them: the host-wide one when
// `collect.processes.metrics` is true, one per `collect.processes.process` entry.
Result<std::unique_ptr<Source>> NewSource(const Setup& setup);

}  // namespace ostrel::collectdata::processes
