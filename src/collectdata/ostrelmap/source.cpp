// The map server source as the collector calls it, and the queuing of its figures.
#include <string>
#include <utility>

#include "collectdata/ostrelmap/ostrelmap.h"

namespace ostrel::collectdata::ostrelmap {
namespace {

// Adapts the map to the Source interface. The const unique_ptr cannot be reseated, but the map
// behind it can still change as it collects, which is why Collect can hand it on as a plain
// reference.
class MapSource final : public Source {
 public:
  MapSource(std::unique_ptr<OstrelMap> map, const Setup& setup)
      : map_(std::move(map)), kept_(setup) {}

  void Collect(const Context& ctx) override {
    collectOstrelMap(ctx, *map_, kept_.baseTags, *kept_.events, kept_.memoryAlloc);
  }

 private:
  const std::unique_ptr<OstrelMap> map_;
  const Kept kept_;
};

}  // namespace

void collectOstrelMap(const Context& ctx, OstrelMap& map, const utils::Tags& baseTags,
                      eventmanager::EventSink& events, const MemoryAllocReader& memoryAlloc) {
  // The step is built first because the map collects under its context. It lives until the
  // function returns, so the queuing falls within it too.
  Step step(ctx, kTracerName, "collectOstrelMap", memoryAlloc);
  Result<Metrics> collected = map.Collect(step.context());
  Metrics m;
  // On failure m keeps its defaults, and the four database metrics below are still queued from
  // them.
  if (collected) m = std::move(*collected);
  const utils::Tags tags = utils::WithMorvaTag(baseTags);

  (void)events.AddMetric("ostrelmap_db_version", m.Database.Version, tags);
  (void)events.AddMetric("ostrelmap_db_uptime_seconds", m.Database.Stats.Uptime, tags);
  (void)events.AddMetric("ostrelmap_db_queries_total", m.Database.Stats.Queries, tags);
  (void)events.AddMetric("ostrelmap_db_size_bytes", m.Database.Size.TotalSize, tags);

  std::string name;
  for (const jolokia::Metrics& reading : m.JMX) {
    const std::string_view group = Group(reading.Mbean);
    // Without a group there is no middle part for the metric name, so the reading is dropped.
    if (group.empty()) continue;
    // "mbean" and "attribute" first, so that a base tag or a lifted key of the same name
    // replaces them.
    utils::Tags metricTags = {{"mbean", std::string(reading.Mbean)},
                              {"attribute", std::string(reading.Attribute)}};
    for (const auto& [key, value] : tags) metricTags.insert_or_assign(key, value);
    // Applied last, so a lifted key also replaces a base tag: a lifted "hostname" would win over
    // the one in the base tags.
    for (const auto& [key, value] : *reading.AdditionalTags) {
      metricTags.insert_or_assign(key, value);
    }
    name = "ostrelmap_";
    name.append(group).append("_").append(reading.Name);
    (void)events.AddMetric(name, reading.Value, metricTags);
  }
}

Result<std::unique_ptr<Source>> NewSource(const Setup& setup) {
  auto map = std::make_unique<OstrelMap>(setup.config.Ostrel.OstrelMAP, setup.logger);
  // Init runs before the map is wrapped, so a caller gets either a prepared source or the error.
  if (auto done = map->Init(); !done) return std::unexpected(done.error());
  return std::make_unique<MapSource>(std::move(map), setup);
}

}  // namespace ostrel::collectdata::ostrelmap
