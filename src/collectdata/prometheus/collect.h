// The queuing of every scraped series as a metric, once per collection cycle, endpoint after
// endpoint in configuration order.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "collectdata/prometheus/prometheus.h"
#include "collectdata/source.h"
#include "eventmanager/sink.h"
#include "platform/context.h"
#include "utils/logger/logger.h"
#include "utils/tags.h"

namespace ostrel::collectdata::prometheus {

inline constexpr std::string_view kTracerName = "ostrel-agent/collector/prometheus";
// The tags that say where a series comes from: the kind of source, and the endpoint's URL.
inline constexpr std::string_view kCollectDataTag = "_collectData";
inline constexpr std::string_view kCollectDataValue = "prometheus";
inline constexpr std::string_view kCollectDataSubTag = "_collectDataSub";

struct CollectPrometheusInput {
  const utils::Tags& baseTags;
  // The scrapers, in configuration order.
  std::span<Prometheus> scrapers;
  eventmanager::EventSink& events;
  logger::Logger& logger;
  // Empty: platform::HeapInUse.
  MemoryAllocReader memoryAlloc;
};

// One cycle under the span "CollectPrometheus", with a child span "CollectPrometheus-<url>" per
// endpoint. Each series is queued under its family's name with its value, tagged with
// "_collectData" = "prometheus", "_collectDataSub" = the URL, the configured tags, the labels and
// the base tags, each written over the ones before. A series with its own time is queued at that
// time; the others at the time of the cycle. An endpoint that fails logs "Failed to get
// Prometheus metrics" (and the reason at DEBUG), queues nothing, and the next one goes on.
void collectPrometheus(const Context& ctx, const CollectPrometheusInput& in);

// One scraper per `collect.prometheus` entry.
Result<std::unique_ptr<Source>> NewSource(const Setup& setup);

}  // namespace ostrel::collectdata::prometheus
