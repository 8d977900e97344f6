// The recorder the sources' tests hand their source instead of the event manager, and the
// exact comparison of what a source queued with what a test expects.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "eventmanager/sink.h"
#include "utils/tags.h"

namespace ostrel::eventmanager::testing {

// One metric as a source handed it over. A string_view value is kept as the string it shows (the
// source's buffer is gone by the time a test looks); both are the kind "string".
struct Metric {
  std::string name;
  eventmonitoring::MetricValue value;
  utils::Tags tags;
  bool quoted = false;  // the forceQuote flag
  // Microseconds since the epoch, when the source dated the metric itself (AddMetricWithTS);
  // none when the event manager dates it.
  std::optional<int64_t> timestamp;

  // Exact: the same name, tags and quote flag, and a value of the same kind with the same value.
  // An int32 5 is not an int64 5, and floats compare exactly (two NaNs are equal).
  friend bool operator==(const Metric& a, const Metric& b) {
    if (a.name != b.name || a.tags != b.tags || a.quoted != b.quoted ||
        a.timestamp != b.timestamp) {
      return false;
    }
    const eventmonitoring::MetricValue x = Owned(a.value);
    const eventmonitoring::MetricValue y = Owned(b.value);
    if (x.index() != y.index()) return false;
    return std::visit(
        [&]<typename T>(const T& v) -> bool {
          const T& w = std::get<T>(y);
          if constexpr (std::is_same_v<T, eventmonitoring::OtherValue>) {
            return v.kind == w.kind && v.text == w.text;
          } else if constexpr (std::is_same_v<T, std::monostate>) {
            return true;
          } else if constexpr (std::is_floating_point_v<T>) {
            return v == w || (std::isnan(v) && std::isnan(w));
          } else {
            return v == w;
          }
        },
        x);
  }

  static eventmonitoring::MetricValue Owned(const eventmonitoring::MetricValue& value) {
    if (const auto* view = std::get_if<std::string_view>(&value)) return std::string(*view);
    return value;
  }
};

// "name{a=1,b=} kind value": tags sorted, empty values shown (a tag left behind with an empty value
// must show), " quoted" when the flag is set, " @<µs>" when the source dated it.
inline std::string Describe(const Metric& m) {
  const std::map<std::string, std::string> sorted(m.tags.begin(), m.tags.end());
  std::string tags;
  for (const auto& [name, value] : sorted) {
    if (!tags.empty()) tags += ',';
    tags += name + '=' + value;
  }
  return fmt::format("{}{{{}}} {} {}{}{}", m.name, tags, eventmonitoring::KindName(m.value),
                     eventmonitoring::ValueText(m.value), m.quoted ? " quoted" : "",
                     m.timestamp ? fmt::format(" @{}", *m.timestamp) : "");
}

inline void PrintTo(const Metric& m, std::ostream* os) {
  *os << Describe(m);
}

// One JSON log record as a source handed it over.
struct LogRecord {
  std::string name;
  std::string message;
  std::chrono::system_clock::time_point timestamp;
  std::optional<std::chrono::seconds> utcOffset;  // none: the host's zone
  utils::Tags tags;
  utils::Tags metadata;

  bool operator==(const LogRecord&) const = default;
};

// Every metric recorded by any RecordingSink of this test program, in order, for the checks that
// look at all tests together once they have run (a source's README against what it queued).
class AllRecorded {
 public:
  static void Add(const Metric& metric) {
    std::lock_guard lock(mu());
    metrics().push_back(metric);
  }
  static std::vector<Metric> Get() {
    std::lock_guard lock(mu());
    return metrics();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<Metric>& metrics() {
    static std::vector<Metric> all;
    return all;
  }
};

// Keeps everything it is given, in order; refuses nothing. Safe from several threads.
class RecordingSink final : public EventSink {
 public:
  Result<> AddMetric(std::string_view name, const eventmonitoring::MetricValue& value,
                     const utils::Tags& tags, bool forceQuote = false) override {
    Metric metric{std::string(name), Metric::Owned(value), tags, forceQuote};
    AllRecorded::Add(metric);
    std::lock_guard lock(mu_);
    metrics_.push_back(std::move(metric));
    return {};
  }
  Result<> AddMetricWithTS(std::string_view name, const eventmonitoring::MetricValue& value,
                           int64_t timestamp, const utils::Tags& tags,
                           bool forceQuote = false) override {
    Metric metric{std::string(name), Metric::Owned(value), tags, forceQuote, timestamp};
    AllRecorded::Add(metric);
    std::lock_guard lock(mu_);
    metrics_.push_back(std::move(metric));
    return {};
  }
  Result<> AddLogWithTSOstrelFormat(std::string_view name, std::string value,
                                    std::chrono::system_clock::time_point timestamp,
                                    std::chrono::seconds utcOffset, const utils::Tags& tags,
                                    const utils::Tags& metadata) override {
    std::lock_guard lock(mu_);
    logs_.push_back({std::string(name), std::move(value), timestamp, utcOffset, tags, metadata});
    return {};
  }
  Result<> AddLogWithTSOstrelFormat(std::string_view name, std::string value,
                                    std::chrono::system_clock::time_point timestamp,
                                    const utils::Tags& tags, const utils::Tags& metadata) override {
    std::lock_guard lock(mu_);
    logs_.push_back({std::string(name), std::move(value), timestamp, std::nullopt, tags, metadata});
    return {};
  }

  std::vector<Metric> Metrics() const {
    std::lock_guard lock(mu_);
    return metrics_;
  }
  std::vector<LogRecord> Logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }

  // The metric lines the event manager would queue for the recorded metrics, without their
  // timestamps: "<name>{<tags>} <value>", value kinds it refuses left out as it leaves them out.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const Metric& m : Metrics()) {
      std::string line;
      if (!eventmonitoring::AppendMetricLine(line, 0, m.name, m.tags, m.value, m.quoted)) continue;
      lines.push_back(line.substr(line.find("// ") + 3));
    }
    return lines;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    metrics_.clear();
    logs_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Metric> metrics_;
  std::vector<LogRecord> logs_;
};

// Whether `got` is `want`, metric by metric and in order. The message names the first position
// where they part, with both metrics spelled out, and the counts when one list is longer.
inline ::testing::AssertionResult SameMetrics(const std::vector<Metric>& got,
                                              const std::vector<Metric>& want) {
  const size_t common = std::min(got.size(), want.size());
  size_t i = 0;
  while (i < common && got[i] == want[i]) ++i;
  if (i == common && got.size() == want.size()) return ::testing::AssertionSuccess();

  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "queued " << got.size() << " metrics, expected " << want.size() << "; ";
  if (i < common) {
    failure << "first difference at #" << i << ":\n  expected " << Describe(want[i])
            << "\n  queued   " << Describe(got[i]);
  } else if (got.size() > want.size()) {
    failure << "the first unexpected one, #" << i << ":\n  queued   " << Describe(got[i]);
  } else {
    failure << "the first missing one, #" << i << ":\n  expected " << Describe(want[i]);
  }
  return failure;
}

}  // namespace ostrel::eventmanager::testing
