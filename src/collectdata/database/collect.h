// The queuing of the configured databases' figures as metrics, once per collection cycle.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "collectdata/database/database.h"
#include "collectdata/source.h"
#include "eventmanager/sink.h"
#include "platform/context.h"
#include "utils/logger/logger.h"
#include "utils/tags.h"

namespace ostrel::collectdata::database {

inline constexpr std::string_view kTracerName = "ostrel-agent/collector/database";

struct CollectDatabaseInput {
  const utils::Tags& baseTags;
  // In configuration order.
  std::span<const std::unique_ptr<Database>> databases;
  // Every metric goes here with the quote flag off. The event manager reports its own refusals.
  eventmanager::EventSink& events;
  logger::Logger& logger;
  // Empty: platform::HeapInUse.
  MemoryAllocReader memoryAlloc;
};

// One cycle under the span "collectDatabase", with one child span "collectDatabase-<dbname>"
// per database. A database that cannot be reached logs "Failed to get database metric" and
// queues nothing; the others go on. Each database's metrics carry the base tags, its own tags
// over them, and "dbname".
void collectDatabase(const Context& ctx, const CollectDatabaseInput& in);

// The databases as the collector calls them, one per `collect.databases` entry, each connected
// (which does not contact the server); the first Connect error is returned unchanged.
Result<std::unique_ptr<Source>> NewSource(const Setup& setup);

}  // namespace ostrel::collectdata::database
