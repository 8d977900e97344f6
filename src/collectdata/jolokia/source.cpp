// The Jolokia source as the collector calls it, and the queuing of its readings.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "collectdata/jolokia/jolokia.h"

namespace ostrel::collectdata::jolokia {
namespace {

constexpr std::string_view kMetricPrefix = "jmx_";

// The readings of one endpoint. Readings of one MBean share their tag maps, so the metric's tag
// map is rebuilt only when the shared map changes; "mbean" and "attribute" are set for each.
void Queue(const Readings& readings, const std::string& endpointName, const utils::Tags& baseTags,
           eventmanager::EventSink& events) {
  utils::Tags tags;
  const TagList* current = nullptr;
  std::string name(kMetricPrefix);
  for (const Metrics& m : readings) {
    if (m.AdditionalTags != current) {
      current = m.AdditionalTags;
      tags = baseTags;
      tags.insert_or_assign("_collectData", "jolokia");
      tags.insert_or_assign("name", endpointName);
    }
    tags.insert_or_assign("mbean", std::string(m.Mbean));
    tags.insert_or_assign("attribute", std::string(m.Attribute));
    // Written last, so a lifted key or a configured tag replaces any of the above.
    for (const auto& [key, value] : *current) tags.insert_or_assign(key, value);
    name.resize(kMetricPrefix.size());
    name.append(m.Name);
    (void)events.AddMetric(name, m.Value, tags);
  }
}

class JolokiaSource final : public Source {
 public:
  JolokiaSource(const Setup& setup, std::vector<std::unique_ptr<Jolokia>> clients)
      : kept_(setup), clients_(std::move(clients)) {}

  void Collect(const Context& ctx) override {
    collectJolokia(ctx, clients_, kept_.baseTags, *kept_.events, *kept_.logger, kept_.memoryAlloc);
  }

 private:
  const Kept kept_;
  const std::vector<std::unique_ptr<Jolokia>> clients_;
};

}  // namespace

void collectJolokia(const Context& ctx, std::span<const std::unique_ptr<Jolokia>> clients,
                    const utils::Tags& baseTags, eventmanager::EventSink& events,
                    logger::Logger& logger, const MemoryAllocReader& memoryAlloc) {
  Step step(ctx, kTracerName, "collectJolokia", memoryAlloc);
  for (const std::unique_ptr<Jolokia>& client : clients) {
    Step child(step.context(), kTracerName, fmt::format("collectJolokia-{}", client->GetName()),
               memoryAlloc);
    Result<Readings> readings = client->Collect(child.context());
    if (!readings) {
      logger.Failure("Failed to get Jolokia metrics", readings.error());
      continue;
    }
    Queue(*readings, client->GetName(), baseTags, events);
  }
}

Result<std::unique_ptr<Source>> NewSource(const Setup& setup) {
  std::vector<std::unique_ptr<Jolokia>> clients;
  for (const configurator::CollectJolokia& entry : setup.config.Jolokia) {
    auto client = std::make_unique<Jolokia>(entry, setup.logger);
    if (auto done = client->Init(); !done) return std::unexpected(done.error());
    clients.push_back(std::move(client));
  }
  return std::make_unique<JolokiaSource>(setup, std::move(clients));
}

}  // namespace ostrel::collectdata::jolokia
