// Where the sources hand over what they read. In the running agent this is the event manager,
// which formats and queues each event; the sources' tests record instead (sink_testing.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "platform/error.h"
#include "utils/tags.h"

namespace ostrel::eventmanager {

class EventSink {
 public:
  virtual ~EventSink() = default;

  // One metric with the tags as given (the caller merges the base tags). With `forceQuote` a
  // value is written quoted even when it reads as a number (a version "2" stays a name). The
  // event manager reports its own refusals, so sources go on whatever the result.
  virtual Result<> AddMetric(std::string_view name, const eventmonitoring::MetricValue& value,
                             const utils::Tags& tags, bool forceQuote = false) = 0;
  // The same, dated by the source: `timestamp` in microseconds since the epoch (a scraped series
  // that carries its own time).
  virtual Result<> AddMetricWithTS(std::string_view name, const eventmonitoring::MetricValue& value,
                                   int64_t timestamp, const utils::Tags& tags,
                                   bool forceQuote = false) = 0;

  // One JSON log record of a followed file, dated `timestamp` in the zone `utcOffset` from UTC,
  // or without the offset in the host's own zone.
  virtual Result<> AddLogWithTSOstrelFormat(std::string_view name, std::string value,
                                            std::chrono::system_clock::time_point timestamp,
                                            std::chrono::seconds utcOffset, const utils::Tags& tags,
                                            const utils::Tags& metadata) = 0;
  virtual Result<> AddLogWithTSOstrelFormat(std::string_view name, std::string value,
                                            std::chrono::system_clock::time_point timestamp,
                                            const utils::Tags& tags,
                                            const utils::Tags& metadata) = 0;
};

}  // namespace ostrel::eventmanager
