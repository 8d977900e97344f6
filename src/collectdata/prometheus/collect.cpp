#include "collectdata/prometheus/collect.h"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace ostrel::collectdata::prometheus {
namespace {

// Microseconds of a series' own time, or nothing when it has none or when the time cannot be
// written in microseconds (hundreds of millennia away: a broken exporter, dated now instead).
std::optional<int64_t> OwnTime(int64_t timestampMs) {
  int64_t micros = 0;
  if (timestampMs == 0 || __builtin_mul_overflow(timestampMs, int64_t{1000}, &micros)) {
    return std::nullopt;
  }
  return micros;
}

}  // namespace

void collectPrometheus(const Context& ctx, const CollectPrometheusInput& in) {
  Step step(ctx, kTracerName, "CollectPrometheus", in.memoryAlloc);
  for (Prometheus& scraper : in.scrapers) {
    Step endpoint(step.context(), kTracerName,
                  fmt::format("CollectPrometheus-{}", scraper.GetName()), in.memoryAlloc);
    auto metrics = scraper.Collect(endpoint.context());
    if (!metrics) {
      in.logger.Failure("Failed to get Prometheus metrics", metrics.error());
      continue;
    }
    for (Metrics& m : *metrics) {
      // The series' tags are its own from here on: the source's marks go in where no label
      // took their name, the base tags over everything.
      utils::Tags tags = std::move(m.Tags);
      tags.try_emplace(std::string(kCollectDataTag), kCollectDataValue);
      tags.try_emplace(std::string(kCollectDataSubTag), scraper.GetName());
      for (const auto& [name, value] : in.baseTags) tags.insert_or_assign(name, value);
      if (const auto micros = OwnTime(m.TimestampMs)) {
        (void)in.events.AddMetricWithTS(m.Name, m.Value, *micros, tags);
      } else {
        (void)in.events.AddMetric(m.Name, m.Value, tags);
      }
    }
  }
}

}  // namespace ostrel::collectdata::prometheus
