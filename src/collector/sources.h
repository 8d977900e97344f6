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

namespace ostrel::collectdata::ostrelengine {
class OstrelEngine;
}
namespace ostrel::collectdata::ostrelbroker {
class OstrelBroker;
}
namespace ostrel::collectdata::log {
class Manager;
}

namespace ostrel::collector {

// One field per kind of source; a field stays empty when its source is not configured. The
// sources live as long as the collector: a reload never rebuilds them.
struct CollectData {
  std::optional<collectdata::agent::Agent> agent;  // always
  // Always: its host reading also gives the base tags.
  std::optional<collectdata::system::System> system;

  // Held by shared_ptr so that this header needs only their names; each is created in the
  // collector's file of its source.
  // When `collect.ostrel.ostrelengine_stats_file` is set.
  std::shared_ptr<collectdata::ostrelengine::OstrelEngine> ostrelengine;
  // When `collect.ostrel.ostrelbroker_stats_files` is not empty.
  std::shared_ptr<collectdata::ostrelbroker::OstrelBroker> ostrelbroker;
  // The log manager: always (it may follow no file).
  std::shared_ptr<collectdata::log::Manager> logs;

  // Still to come, each created in Init under its configuration condition and collected in
  // Collect at its place in the order: the web server (ostrelweb), the map server (ostrelmap),
  // the databases, the Jolokia endpoints, the Prometheus endpoints, the Lua scripts
  // (externallua).

  // The host-wide process-state counter, when `collect.processes.metrics` is true.
  std::optional<collectdata::processes::Processes> processesInfo;
  // One counter per `collect.processes.process` entry, in configuration order.
  std::vector<collectdata::process::Process> processes;

  // The process cache, shared by every source that looks processes up. Always.
  std::shared_ptr<utils::Processes> utilProcesses;
};

}  // namespace ostrel::collector
