// One scraper per `collect.prometheus` entry: fetches the endpoint once per cycle, reads the body
// as delimited protocol buffers or as the text format, whichever the response says it is, and
// returns one Metrics record per series.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collectdata/prometheus/exposition.h"
#include "configurator/configurator.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "utils/logger/logger.h"
#include "utils/tags.h"

namespace ostrel::collectdata::prometheus {

// Sent with every scrape: protocol buffers preferred, the text format accepted.
inline constexpr std::string_view kAcceptHeader =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;"
    "q=0.7,text/plain;version=0.0.4;q=0.3";

// The longest a scrape may take, from connecting to the last byte of the body. The sources of a
// cycle run one after the other, so an endpoint that never answers would otherwise hold up every
// later source, and the cycle itself.
inline constexpr std::chrono::milliseconds kScrapeTimeout{10000};
// The largest body taken; a larger one fails the scrape before it takes the agent's memory.
inline constexpr size_t kMaxBodyBytes = platform::kDefaultMaxResponseBytes;

// Bounds of one scrape; tests shorten them.
struct ScrapeLimits {
  std::chrono::milliseconds timeout = kScrapeTimeout;
  size_t maxBodyBytes = kMaxBodyBytes;
};

// One series.
struct Metrics {
  std::string Name;  // the family's name
  // "COUNTER", "GAUGE", "SUMMARY", "UNTYPED", "HISTOGRAM" (or "GAUGE_HISTOGRAM"); static text.
  std::string_view Type;
  int64_t TimestampMs = 0;  // 0 when the series carries no time
  double Value = 0;
  // The entry's configured tags, then the series' labels over them.
  utils::Tags Tags;
};

class Prometheus {
 public:
  // `client` replaces the one Init would create (tests).
  Prometheus(configurator::CollectPromConfig config, std::shared_ptr<logger::Logger> logger,
             std::shared_ptr<platform::HTTPClient> client = nullptr, ScrapeLimits limits = {});

  // Logs "Initialize Prometheus collect data for <url>" and, without a client, creates one that
  // skips certificate verification when `ssl_skip_verify` is set. Never fails.
  Result<> Init();

  // The entry's URL, which names the scraper in spans and tags.
  const std::string& GetName() const { return config_.URL; }

  // One scrape: a GET with our Accept header (and the bearer token when one is configured). A
  // transport failure, a status other than 200 ("HTTP[404]: 404 Not Found") or a body that does
  // not parse is returned as the error.
  Result<std::vector<Metrics>> Collect(const Context& ctx);

  // The series of a body, read as delimited MetricFamily messages when `contentType` says so
  // (application/vnd.google.protobuf with proto=io.prometheus.client.MetricFamily and
  // encoding=delimited), and as the text format otherwise. A text body that starts with a line
  // feed is read without it. Summary and histogram series come with the value 0, each after an INFO
  // line saying so.
  Result<std::vector<Metrics>> parse(std::string_view body, std::string_view contentType) const;

  // The configured tags, then the series' labels (a label replaces a configured tag).
  utils::Tags makeLabels(const Exposition& exposition, const Series& series) const;

  // The gauge value, else the counter value, else the untyped value, else 0; NaN becomes 0.
  static double getValue(const Series& series);

 private:
  const configurator::CollectPromConfig config_;
  const std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<platform::HTTPClient> httpClient_;
  const ScrapeLimits limits_;
};

Prometheus NewPrometheus(configurator::CollectPromConfig config,
                         std::shared_ptr<logger::Logger> logger);

}  // namespace ostrel::collectdata::prometheus
