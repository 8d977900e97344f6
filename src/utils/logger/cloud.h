// The cloud backend: turns the agent's own log records into log events for the platform.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "utils/logger/formatter.h"
#include "utils/logger/logger.h"
#include "utils/tags.h"

namespace ostrel::logger {

// What the cloud backend needs from the event manager: queue one log event. The logger sits
// below the event manager, so it names only this much of it.
class LogEventSink {
 public:
  virtual ~LogEventSink() = default;
  virtual Result<> AddLog(std::string_view name, std::string message, utils::Tags tags) = 0;
};

// The log name of the events this backend queues.
inline constexpr std::string_view kCloudLogName = "ostrelagent_log";

// Formats each record with the shared line template and queues it through the event manager
// with the default tags plus `level`. Silent until both the event manager and the default tags
// are set, so the records of start-up stay in the local log.
//
// The event manager logs while it queues and sends; with cloud logging at INFO or DEBUG those
// records would come straight back here while this thread is still inside AddLog, and each
// would add another event without end. A record made by a thread that is already adding a
// cloud log event is therefore dropped by this backend (the local line is written as usual).
//
// The event manager and the tags are each swapped atomically: a record in flight sees either
// the old or the new value, never a half-set one.
class EventManagerBackend final : public Backend {
 public:
  explicit EventManagerBackend(std::shared_ptr<const Formatter> formatter);

  void SetEventManager(std::shared_ptr<LogEventSink> eventManager);
  // Keeps a copy of tags with "_morva" set to "tavo".
  void SetDefaultTags(const utils::Tags& tags);

  Result<> Log(Level level, int depth, const Record& record) override;

 private:
  const std::shared_ptr<const Formatter> formatter_;
  std::atomic<std::shared_ptr<LogEventSink>> eventManager_;
  std::atomic<std::shared_ptr<const utils::Tags>> defaultTags_;
};

}  // namespace ostrel::logger
