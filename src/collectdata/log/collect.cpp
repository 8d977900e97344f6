#include "collectdata/log/collect.h"

namespace ostrel::collectdata::log {

utils::Tags mergeTags(const utils::Tags& first, const utils::Tags& second) {
  utils::Tags merged = first;
  for (const auto& [name, value] : second) merged[name] = value;
  return merged;
}

void collectLogs(const Context& ctx, Manager& manager, const utils::Tags& baseTags,
                 eventmanager::EventSink& events, logger::Logger& logger,
                 const MemoryAllocReader& memoryAlloc) {
  Step step(ctx, kTracerName, "collectLogs", memoryAlloc);
  auto lines = manager.Collect(step.context());  // never fails
  if (lines) {
    for (Line& line : *lines) {
      // Most lines capture no tag: the base tags are then the merge as they stand.
      utils::Tags merged;
      const utils::Tags& tags =
          line.Tags.empty() ? baseTags : (merged = mergeTags(line.Tags, baseTags));
      // A time written with a zone keeps it; the others are shown in the host's zone.
      Result<> added = line.UTCOffset
                           ? events.AddLogWithTSOstrelFormat(line.Name, std::move(line.MessageLine),
                                                             line.Timestamp, *line.UTCOffset, tags,
                                                             line.Metadata)
                           : events.AddLogWithTSOstrelFormat(line.Name, std::move(line.MessageLine),
                                                             line.Timestamp, tags, line.Metadata);
      if (!added) {
        logger.Failure("Error adding log lines to eventmanager", added.error(),
                       logger::Level::Info);
      }
    }
  }
}

}  // namespace ostrel::collectdata::log
