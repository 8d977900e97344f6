// The Prometheus endpoints as the collector calls them.
#include <utility>
#include <vector>

#include "collectdata/prometheus/collect.h"

namespace ostrel::collectdata::prometheus {
namespace {

class PrometheusSource final : public Source {
 public:
  PrometheusSource(const Setup& setup, std::vector<Prometheus> scrapers)
      : kept_(setup), scrapers_(std::move(scrapers)) {}

  void Collect(const Context& ctx) override {
    // The events and logger pointers in kept_ are dereferenced on each call, so both must be set
    // and outlive the source.
    collectPrometheus(ctx, {.baseTags = kept_.baseTags,
                            .scrapers = scrapers_,
                            .events = *kept_.events,
                            .logger = *kept_.logger,
                            .memoryAlloc = kept_.memoryAlloc});
  }

 private:
  const Kept kept_;
  std::vector<Prometheus> scrapers_;
};

}  // namespace

// Builds one scraper per configured entry, in configuration order. The first Init error is
// returned as it is and drops the scrapers built so far, so a source never exists with only part
// of them.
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
