// What a Prometheus endpoint exposes, read from either of its two wire forms: the text format
// 0.0.4 and length-delimited io.prometheus.client.MetricFamily protocol-buffer messages. Both
// readers fill the same model, so everything after the reading is shared.
//
// The model borrows: names and most label values are views into the body that was read, so the
// body must outlive the Exposition. Only label values that had to be unescaped are copied.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ostrel::collectdata::prometheus {

// The family types, numbered as the protocol-buffer enumeration numbers them.
enum class MetricType : int32_t {
  kCounter = 0,
  kGauge = 1,
  kSummary = 2,
  kUntyped = 3,
  kHistogram = 4,
  kGaugeHistogram = 5,
};

// "COUNTER", "GAUGE", "SUMMARY", "UNTYPED", "HISTOGRAM" or "GAUGE_HISTOGRAM".
std::string_view TypeName(MetricType type);

struct LabelPair {
  std::string_view name;
  std::string_view value;
};

// One series of a family: one label set. A summary or histogram series folds all its samples
// (quantiles or buckets, sum, count) and carries none of the three values.
struct Series {
  // Its labels: `labelCount` entries of Exposition::labels from `firstLabel` on.
  uint32_t firstLabel = 0;
  uint32_t labelCount = 0;
  std::optional<double> gauge;
  std::optional<double> counter;
  std::optional<double> untyped;
  // Milliseconds since the epoch; 0 when the series carries no time.
  int64_t timestampMs = 0;
};

struct Family {
  std::string_view name;
  MetricType type = MetricType::kUntyped;
  std::vector<Series> series;
};

struct Exposition {
  // In the order each name first appeared in the body.
  std::vector<Family> families;
  std::vector<LabelPair> labels;

  std::span<const LabelPair> Labels(const Series& series) const {
    return std::span<const LabelPair>(labels).subspan(series.firstLabel, series.labelCount);
  }
  // Keeps a text that exists nowhere in the body (an unescaped label value) for as long as the
  // exposition lives, and returns a view of it.
  std::string_view Keep(std::string text) { return owned_.emplace_back(std::move(text)); }

 private:
  // A deque never moves what it holds, so the views stay valid as it grows.
  std::deque<std::string> owned_;
};

// Reads a body of the text format 0.0.4 in one pass, as strictly as the format is written: a
// malformed line fails the whole body with "text format parsing error in line <n>: <reason>".
// The samples of a family, wherever they stand in the body, make one family; for a summary or
// histogram (declared by its TYPE line) the _sum, _count, quantile and _bucket samples fold into
// one series per label set.
Result<Exposition> ParseText(std::string_view body);

// Reads length-delimited MetricFamily messages until the body ends. Anything that is not a
// well-formed message (a cut varint, a length past the end, a known field with the wrong wire
// type, a label that is not valid UTF-8 or appears twice, a name that cannot be a metric or label
// name) fails the whole body with "delimited MetricFamily #<n> at byte <offset>: <reason>". A
// family of a name seen before replaces the earlier one.
Result<Exposition> ParseDelimited(std::string_view body);

// Whether the text can be a metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or a label name
// ([a-zA-Z_][a-zA-Z0-9_]*). Other names would break the metric lines we write.
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

// Whether the label names of one series are all different.
bool DistinctLabelNames(std::span<const LabelPair> labels);

}  // namespace ostrel::collectdata::prometheus
