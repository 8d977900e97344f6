// The sources a collector builds in Init and the order a cycle calls them in. Private to the
// collector.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "collectdata/agent/agent.h"
#include "collectdata/source.h"
#include "collector/collector.h"
#include "configurator/configurator.h"
#include "utils/processes.h"

namespace ostrel::collector {

// One line of the collection order.
struct OrderedSource {
  // The configuration that asks for the source, as operators write it.
  std::string_view key;
  bool (*configured)(const configurator::CollectConfig& config);
  collectdata::SourceFactory build;
};

// The sources a cycle calls between the host (first) and the agent itself (last), in their order;
// Init builds the configured ones in the same order.
std::span<const OrderedSource> CollectionOrder();

// What Init builds. The sources live as long as the collector: a reload never rebuilds them.
struct CollectData {
  // The process cache, shared by every source that looks processes up.
  std::shared_ptr<utils::Processes> utilProcesses;
  // Always, called last in every cycle so that its cycle time covers the others.
  std::unique_ptr<collectdata::agent::AgentSource> agent;
  // The reading behind every span's "memory_alloc": the agent's own, so that all figures of a
  // cycle agree.
  collectdata::MemoryAllocReader memoryAlloc;
  // Always (its host reading also gives the base tags); called while `collect.system` is on.
  std::unique_ptr<collectdata::Source> system;
  // The configured sources, in the collection order.
  std::vector<std::unique_ptr<collectdata::Source>> sources;
};

}  // namespace ostrel::collector
