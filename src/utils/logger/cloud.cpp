#include "utils/logger/cloud.h"

namespace ostrel::logger {

namespace {

// Set while this thread is inside a sink's AddLog, for any cloud backend: a record made there
// comes from the event manager itself and must not become an event again.
thread_local bool addingCloudLog = false;

class AddingCloudLog {
 public:
  AddingCloudLog() { addingCloudLog = true; }
  ~AddingCloudLog() { addingCloudLog = false; }
  AddingCloudLog(const AddingCloudLog&) = delete;
  AddingCloudLog& operator=(const AddingCloudLog&) = delete;
};

}  // namespace

EventManagerBackend::EventManagerBackend(std::shared_ptr<const Formatter> formatter)
    : formatter_(std::move(formatter)) {}

void EventManagerBackend::SetEventManager(std::shared_ptr<LogEventSink> eventManager) {
  eventManager_.store(std::move(eventManager));
}

void EventManagerBackend::SetDefaultTags(const utils::Tags& tags) {
  defaultTags_.store(std::make_shared<utils::Tags>(utils::WithMorvaTag(tags)));
}

Result<> EventManagerBackend::Log(Level, int, const Record& record) {
  if (addingCloudLog) return {};
  const auto eventManager = eventManager_.load();
  const auto defaultTags = defaultTags_.load();
  if (!eventManager || !defaultTags) return {};

  const std::string_view levelTag = LevelTag(record.level);
  if (levelTag.empty()) {
    return Failf("The error level {} not exists", static_cast<int>(record.level));
  }
  // A map of its own for each event: the default tags are shared by records in flight.
  utils::Tags tags = *defaultTags;
  tags["level"] = std::string(levelTag);

  std::string line = formatter_->Format(record);
  AddingCloudLog guard;
  return eventManager->AddLog(kCloudLogName, std::move(line), std::move(tags));
}

}  // namespace ostrel::logger
