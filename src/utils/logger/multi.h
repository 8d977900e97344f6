// The backend the rest of the agent holds: the leveled fan-out over the local backend and, when
// cloud logging is on, the cloud backend, plus the hand-over of the event manager and the
// default tags to that cloud backend.
#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "utils/logger/cloud.h"
#include "utils/logger/logger.h"

namespace ostrel::logger {

class MultiLoggerBackend final : public LeveledBackend {
 public:
  // console receives the registration notices; it is not closed here.
  MultiLoggerBackend(std::shared_ptr<LeveledBackend> backends,
                     std::shared_ptr<EventManagerBackend> cloudBackend,
                     std::FILE* console = stdout);

  Result<> Log(Level level, int depth, const Record& record) override;
  Level GetLevel(std::string_view module) const override;
  void SetLevel(Level level, std::string_view module) override;
  bool IsEnabledFor(Level level, std::string_view module) const override;

  // Prints "EventManager register", and with a cloud backend also "EventManager registered",
  // and hands the event manager to it.
  void SetEventManager(std::shared_ptr<LogEventSink> eventManager);
  // Hands the tags to the cloud backend, if any.
  void SetDefaultTags(const utils::Tags& tags);

  // Fixed at construction, so readers need no lock.
  const std::shared_ptr<LeveledBackend> backends;           // local first, then cloud
  const std::shared_ptr<EventManagerBackend> cloudBackend;  // none when cloud logging is off

 private:
  std::FILE* const console_;
};

}  // namespace ostrel::logger
