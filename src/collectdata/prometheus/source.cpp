// The Prometheus endpoints as the collector calls them.
#include <utility>
#include <vector>

#include "collectdata/prometheus/collect.h"

namespace ostrel::collectdata::prometheus {
namespace {

class PrometheusSource final : public Source {
 public:
  PrometheusSource(const Setup& setup, std::vector<Prometheus> scrapers)
      : baseTags_(setup.baseTags),
        events_(setup.events),
        logger_(setup.logger ? setup.logger : logger::Discard()),
        memoryAlloc_(setup.memoryAlloc),
        scrapers_(std::move(scrapers)) {}

  void Collect(const Context& ctx) override {
    collectPrometheus(ctx, {.baseTags = baseTags_,
                            .scrapers = scrapers_,
                            .events = *events_,
                            .logger = *logger_,
                            .memoryAlloc = memoryAlloc_});
  }

 private:
  const utils::Tags baseTags_;
  const std::shared_ptr<eventmanager::EventSink> events_;
  const std::shared_ptr<logger::Logger> logger_;
  const MemoryAllocReader memoryAlloc_;
  std::vector<Prometheus> scrapers_;
};

}  // namespace

Result<std::unique_ptr<Source>> NewSource(const Setup& setup) {
  std::vector<Prometheus> scrapers;
  for (const configurator::CollectPromConfig& entry : setup.config.Prometheus) {
    Prometheus scraper = NewPrometheus(entry, setup.logger);
    if (auto done = scraper.Init(); !done) return std::unexpected(done.error());
    scrapers.push_back(std::move(scraper));
  }
  return std::make_unique<PrometheusSource>(setup, std::move(scrapers));
}

}  // namespace ostrel::collectdata::prometheus
