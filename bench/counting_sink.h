// An event sink for the benchmarks: counts what it is given and keeps none of it, so that a
// benchmark measures the reading and the tagging, not the queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "eventmanager/sink.h"

namespace ostrel::bench {

struct CountingSink final : eventmanager::EventSink {
  size_t metrics = 0;
  size_t logs = 0;

  Result<> AddMetric(std::string_view, const eventmonitoring::MetricValue&, const utils::Tags&,
                     bool) override {
    ++metrics;
    return {};
  }
  Result<> AddMetricWithTS(std::string_view, const eventmonitoring::MetricValue&, int64_t,
                           const utils::Tags&, bool) override {
    ++metrics;
    return {};
  }
  Result<> AddLogWithTSOstrelFormat(std::string_view, std::string,
                                    std::chrono::system_clock::time_point, std::chrono::seconds,
                                    const utils::Tags&, const utils::Tags&) override {
    ++logs;
    return {};
  }
  Result<> AddLogWithTSOstrelFormat(std::string_view, std::string,
                                    std::chrono::system_clock::time_point, const utils::Tags&,
                                    const utils::Tags&) override {
    ++logs;
    return {};
  }
};

}  // namespace ostrel::bench
