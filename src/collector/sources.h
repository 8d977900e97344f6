// The source objects a collector creates in Init, shared by the collector's files (one per
// source's collect operation). Private to the collector.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "collectdata/agent/agent.h"
#include "collectdata/process/process.h"
#include "collectdata/processes/processes.h"
#include "collectdata/system/system.h"
#include "collector/collector.h"
#include "utils/processes.h"

namespace ostrel::collector {

// One field per kind of source; a field stays empty when its source is not configured. The
// sources live as long as the collector: a reload never rebuilds them.
struct CollectData {
  std::optional<collectdata::agent::Agent> agent;  // always
  // Always: its host reading also gives the base tags.
  std::optional<collectdata::system::System> system;

  // Still to come, each created in Init under its configuration condition and collected in
  // Collect at its place in the order: the web server (ostrelweb), the map server (ostrelmap),
  // the engine (ostrelengine), the broker (ostrelbroker), the databases, the Jolokia endpoints,
  // the Prometheus endpoints, the Lua scripts (externallua), and the log manager (logs, always).

  // The host-wide process-state counter, when `collect.processes.metrics` is true.
  std::optional<collectdata::processes::Processes> processesInfo;
  // One counter per `collect.processes.process` entry, in configuration order.
  std::vector<collectdata::process::Process> processes;

  // The process cache, shared by every source that looks processes up. Always.
  std::shared_ptr<utils::Processes> utilProcesses;
};

}  // namespace ostrel::collector
