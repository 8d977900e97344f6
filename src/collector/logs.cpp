// The log manager: its creation, its followers' lifetime and the collect operation.
#include "collectdata/log/collect.h"
#include "collectdata/log/manager.h"
#include "collector/collector.h"
#include "collector/sources.h"
#include "eventmanager/eventmanager.h"

namespace ostrel::collector {

Result<> Collector::initLogs(CollectData& sources, const configurator::CollectConfig& config) {
  // Always, even without entries: a cycle still runs the log collection.
  sources.logs = collectdata::log::NewManager(config.Logs, retentionPath_, logger_,
                                              {.memoryAlloc = [this] { return MemoryAlloc(); }});
  return {};
}

void Collector::runLogs(const Context& ctx) {
  if (collectors_ && collectors_->logs) collectors_->logs->Run(ctx);
}

void Collector::waitLogs() {
  if (collectors_ && collectors_->logs) collectors_->logs->Wait();
}

void Collector::collectLogs(const Context& ctx) {
  collectdata::log::collectLogs(ctx, *collectors_->logs, baseTags_, *eventManager_, *logger_,
                                [this] { return MemoryAlloc(); });
}

}  // namespace ostrel::collector
