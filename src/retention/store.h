// What the event manager needs from the retention store.
#pragma once

#include <vector>

#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "platform/error.h"

namespace ostrel::retention {

class EventStore {
 public:
  virtual ~EventStore() = default;

  // Keeps the events of a batch that could not be delivered.
  virtual void AddEvents(std::vector<eventmonitoring::EventMonitoring> events) = 0;
  // Writes the events to one retention file now (the event manager's queue at stop).
  virtual Result<> WriteRetentionFile(
      const std::vector<eventmonitoring::EventMonitoring>& events) = 0;
};

}  // namespace ostrel::retention
