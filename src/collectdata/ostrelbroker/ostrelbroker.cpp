/*
 * Turns the broker's statistics files and the daemon's process counts into metrics on the event
 * sink. Init builds the readers and the process counter that Collect walks, so a Collect before
 * Init queues nothing. Collect shares one tag map across the whole pass: each stage sets its tags,
 * queues its values and erases the tags again. A file or count that fails is logged and passed
 * over, so one bad input costs no more than its own metrics.
 */
#include "collectdata/ostrelbroker/ostrelbroker.h"

#include <utility>

#include <fmt/format.h>

namespace ostrel::collectdata::ostrelbroker {

namespace status = parser::ostrelbroker::status;

OstrelBroker::OstrelBroker(std::vector<std::string> statFile,
                           std::shared_ptr<logger::Logger> logger,
                           std::shared_ptr<platform::Clock> clock,
                           std::shared_ptr<utils::Processes> processes,
                           std::shared_ptr<eventmanager::EventSink> eventManager)
    : logger_(logger ? std::move(logger) : logger::Discard()),
      processes_(std::move(processes)),
      statFile_(std::move(statFile)),
      clock_(clock ? std::move(clock) : platform::RealClock()),
      eventManager_(std::move(eventManager)) {}

Result<> OstrelBroker::Init() {
  logger_->Info("Initializing Ostrel Broker data collector");
  // Emptied first, so that a second Init replaces the readers instead of doubling every file's
  // metrics; readers put in by a test are dropped too.
  readers_.clear();
  for (const std::string& path : statFile_) {
    readers_.push_back(std::make_shared<status::Status>(path));
  }
  processCollector_.clear();
  processCollector_.push_back(std::make_shared<process::Process>(
      processes_,
      configurator::CollectProcess{.Name = std::string(kDaemonName),
                                   .CommandName = std::string(kDaemonName)},
      logger_));
  return {};
}

agent::MemoryStats OstrelBroker::ReadMemory() const {
  return readMemory_ ? readMemory_() : agent::ReadMemoryStats();
}

void OstrelBroker::Collect(const Context& ctx, utils::Tags& tags, agent::MemoryStats& memory) {
  // Each step's "memory_alloc" is the reading taken after its last file that could be read: a
  // file's step gets one only when it was read, and the "Collect" step keeps the last one.
  const MemoryAllocReader read = [this] { return ReadMemory().Alloc; };
  Step step(ctx, kTracerName, "Collect", read);
  // The event manager reports its own refusals; the collection goes on regardless.
  const auto add = [this, &tags](std::string_view name, eventmonitoring::MetricValue value) {
    (void)eventManager_->AddMetric(name, value, tags);
  };

  for (const auto& reader : readers_) {
    const std::string module = reader->GetName();
    Step file(step.context(), kTracerName, fmt::format("collectOstrelBroker-{}", module), read);
    Result<status::Information> info = reader->Parse();
    if (!info) {
      logger_->Failure(fmt::format("Error getting broker {} information", module), info.error());
      file.EndWithoutMemory();
      continue;
    }

    // Set after the parse has succeeded, so the early exit above leaves no tag behind.
    tags["broker_module"] = module;
    add(kVersionMetric, info->Version);
    for (const status::Endpoint& endpoint : info->Endpoint) {
      // Each endpoint overwrites the previous name, so one erase after the loop is enough.
      tags["module_endpoint"] = endpoint.Name;
      add(kEventProcessingSpeedMetric, endpoint.EventProcessingSpeed);
      add(kLastConnectionAttemptMetric, endpoint.LastConnectionAttempt);
      add(kLastConnectionSuccessMetric, endpoint.LastConnectionSuccess);
      add(kLastEventAtMetric, endpoint.LastEventAt);
      add(kQueuedEventsMetric, endpoint.QueuedEvents);
      add(kUnacknowledgedEventsMetric, endpoint.UnacknowledgedEvents);
      add(kFileExpectedTerminateAtMetric, endpoint.FileExpectedTerminateAt);
      add(kFilePercentProcessedMetric, endpoint.FilePercentProcessed);
      add(kDisconnectedMetric, int64_t{endpoint.Disconnected ? 1 : 0});
    }
    // Must go before the next file, whose version metric would otherwise carry this file's last
    // endpoint.
    tags.erase("module_endpoint");
    tags.erase("broker_module");

    memory = ReadMemory();
    file.End(memory.Alloc);
  }

  for (const auto& counter : processCollector_) {
    const std::string name = counter->GetName();
    tags["proc"] = name;
    Result<process::Metrics> counts = counter->Collect(step.context());
    if (!counts) {
      logger_->Failure(fmt::format("Error during collect process count metrics for {}", name),
                       counts.error());
    } else {
      for (const auto& [state, count] : process::CountsByState(*counts)) {
        tags["state"] = state;
        add(kProcessesCountMetric, count);
      }
    }
    // Also reached when counting failed; erasing a key that was not set does nothing.
    tags.erase("state");
    tags.erase("proc");
  }

  // If no file could be read, this is still the value the caller passed in.
  step.End(memory.Alloc);
}

}  // namespace ostrel::collectdata::ostrelbroker
