// The queuing of the followed files' lines as JSON log events, once per collection cycle.
#pragma once

#include <string_view>

#include "collectdata/log/manager.h"
#include "eventmanager/sink.h"
#include "platform/context.h"
#include "utils/logger/logger.h"
#include "utils/tags.h"

namespace ostrel::collectdata::log {

inline constexpr std::string_view kTracerName = "ostrel-agent/collector/logs";

// A new map with every entry of `first`, then every entry of `second`: on a shared name the
// second's value wins (the base tags override captured tags of the same name).
utils::Tags mergeTags(const utils::Tags& first, const utils::Tags& second);

// Takes every file's lines from the manager and queues one "ostrellog/json" log event per line,
// in order, with the line's tags merged under the base tags, under the span "collectLogs". A
// line the event manager refuses logs "Error adding log lines to eventmanager" (info) and the
// reason (debug); the others go on.
void collectLogs(const Context& ctx, Manager& manager, const utils::Tags& baseTags,
                 eventmanager::EventSink& events, logger::Logger& logger,
                 const MemoryAllocReader& memoryAlloc);

// The followed files as the collector calls them: one follower per `collect.logs` entry, started
// with the collector's worker and waited for when it stops (they save their read offsets), and
// their lines taken at every cycle.
Result<std::unique_ptr<Source>> NewSource(const Setup& setup);

}  // namespace ostrel::collectdata::log
