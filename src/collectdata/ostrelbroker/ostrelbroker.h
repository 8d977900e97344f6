// The broker source: once per collection cycle it reads each of the broker's statistics files
// (one per broker module) and queues one set of metrics per endpoint, then counts the broker
// daemon's processes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collectdata/agent/agent.h"
#include "collectdata/process/process.h"
#include "collectdata/source.h"
#include "eventmanager/sink.h"
#include "parser/ostrelbroker/status/status.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "utils/logger/logger.h"
#include "utils/processes.h"
#include "utils/tags.h"

namespace ostrel::collectdata::ostrelbroker {

inline constexpr std::string_view kTracerName = "ostrel-agent/collectdata/ostrelbroker";
// Tracer and span of the collector's step around one collection, parent of the "Collect" span.
inline constexpr std::string_view kStepTracerName = "ostrel-agent/collector/ostrelbroker";
inline constexpr std::string_view kStepSpanName = "collectOstrelBroker";
// The broker daemon, matched by its executable's name.
inline constexpr std::string_view kDaemonName = "quarn";

// The metric names, in the order each endpoint's metrics are queued after the module's version.
inline constexpr std::string_view kVersionMetric = "ostrelbroker_version";
inline constexpr std::string_view kEventProcessingSpeedMetric =
    "ostrelbroker_endpoint_event_processing_speed";
inline constexpr std::string_view kLastConnectionAttemptMetric =
    "ostrelbroker_endpoint_last_connection_attempt";
inline constexpr std::string_view kLastConnectionSuccessMetric =
    "ostrelbroker_endpoint_last_connection_success";
inline constexpr std::string_view kLastEventAtMetric = "ostrelbroker_endpoint_last_event_at";
inline constexpr std::string_view kQueuedEventsMetric = "ostrelbroker_endpoint_queued_events";
inline constexpr std::string_view kUnacknowledgedEventsMetric =
    "ostrelbroker_endpoint_unacknowledged_events";
inline constexpr std::string_view kFileExpectedTerminateAtMetric =
    "ostrelbroker_endpoint_file_expected_terminate_at";
inline constexpr std::string_view kFilePercentProcessedMetric =
    "ostrelbroker_endpoint_file_percent_processed";
inline constexpr std::string_view kDisconnectedMetric = "ostrelbroker_endpoint_disconnected";
inline constexpr std::string_view kProcessesCountMetric = "ostrelbroker_processes_count";

// Concurrency: none. The source is called from the collector's task only, one call at a time.
class OstrelBroker {
 public:
  // `statFile`: the statistics files, in configuration order. `processes`: the shared process
  // cache. A null logger drops everything; a null clock is the real one.
  OstrelBroker(std::vector<std::string> statFile, std::shared_ptr<logger::Logger> logger,
               std::shared_ptr<platform::Clock> clock, std::shared_ptr<utils::Processes> processes,
               std::shared_ptr<eventmanager::EventSink> eventManager);

  // One reader per file, in configuration order, and the counter of the broker daemon's
  // processes. Never fails.
  Result<> Init();

  // One collection under the span "Collect" (child of ctx's span): each file's version and
  // endpoint metrics, then the daemon's process counts. A file that cannot be read or decoded
  // is logged and skipped; the other files and the counts still go out. `tags` are the
  // caller's; the item tags added here ("broker_module", "module_endpoint", "proc", "state")
  // are removed again, so the map comes back as it came. `memory` receives the last memory
  // reading, taken after each file that was read.
  void Collect(const Context& ctx, utils::Tags& tags, agent::MemoryStats& memory);

  // The readers and counters Init made, so that tests can replace them before Collect.
  std::vector<std::shared_ptr<parser::ostrelbroker::status::IStatus>>& readers() {
    return readers_;
  }
  std::vector<std::shared_ptr<process::IProcess>>& processCollectors() { return processCollector_; }
  // Where the memory figures of the spans come from; empty means agent::ReadMemoryStats.
  void SetMemoryReader(std::function<agent::MemoryStats()> readMemory) {
    readMemory_ = std::move(readMemory);
  }

  const std::vector<std::string>& statFile() const { return statFile_; }

 private:
  agent::MemoryStats ReadMemory() const;

  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<utils::Processes> processes_;
  std::vector<std::shared_ptr<process::IProcess>> processCollector_;
  std::vector<std::string> statFile_;
  std::shared_ptr<platform::Clock> clock_;
  std::shared_ptr<eventmanager::EventSink> eventManager_;
  // One reader per path of statFile_, in the same order.
  std::vector<std::shared_ptr<parser::ostrelbroker::status::IStatus>> readers_;
  std::function<agent::MemoryStats()> readMemory_;
};

// The broker as the collector calls it, over `collect.ostrel.ostrelbroker_stats_files`, with the
// base tags and "_morva", under the step "collectOstrelBroker". The broker's Init runs here.
Result<std::unique_ptr<Source>> NewSource(const Setup& setup);

}  // namespace ostrel::collectdata::ostrelbroker
