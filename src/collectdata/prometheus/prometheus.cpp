/*
 * Turns one scrape into flat records. Init supplies the HTTP client, Collect sends the GET and
 * hands the body to parse, and parse runs the text or the delimited reader and flattens the
 * families it returns into one list. Init must run before Collect unless the constructor received
 * a client, because Collect uses httpClient_ without testing it. An error from the transport, the
 * status or the reader ends the scrape with no partial list.
 */
#include "collectdata/prometheus/prometheus.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "collectdata/prometheus/mediatype.h"
#include "platform/quote.h"

namespace ostrel::collectdata::prometheus {
namespace {

// Whether a response's Content-Type announces delimited MetricFamily messages. Anything else,
// a malformed header included, is the text format.
bool Delimited(std::string_view contentType) {
  // A header that repeats a parameter does not parse, so it ends here as text even when both
  // values are right.
  const auto media = ParseMediaType(contentType);
  return media && media->type == "application/vnd.google.protobuf" &&
         media->Parameter("encoding") == "delimited" &&
         media->Parameter("proto") == "io.prometheus.client.MetricFamily";
}

}  // namespace

Prometheus::Prometheus(configurator::CollectPromConfig config,
                       std::shared_ptr<logger::Logger> logger,
                       std::shared_ptr<platform::HTTPClient> client, ScrapeLimits limits)
    : config_(std::move(config)),
      logger_(logger ? std::move(logger) : logger::Discard()),
      httpClient_(std::move(client)),
      limits_(limits) {}

Prometheus NewPrometheus(configurator::CollectPromConfig config,
                         std::shared_ptr<logger::Logger> logger) {
  return Prometheus(std::move(config), std::move(logger));
}

Result<> Prometheus::Init() {
  logger_->Infof("Initialize Prometheus collect data for {}", platform::Quote(config_.URL));
  // A client passed to the constructor, or made by an earlier Init, is kept, and SslSkipVerify
  // then has no effect.
  if (!httpClient_) {
    // No proxy and no CA file: scrapes go straight to the endpoint, as configured.
    httpClient_ = platform::CreateHTTPClient({.SSLInsecure = config_.SslSkipVerify});
  }
  return {};
}

Result<std::vector<Metrics>> Prometheus::Collect(const Context& ctx) {
  platform::HTTPRequest request{
      .method = "GET",
      .url = config_.URL,
      .headers = {{"Accept", std::string(kAcceptHeader)}},
      .timeout = limits_.timeout,
      .max_response_bytes = limits_.maxBodyBytes,
  };
  // Without a token the header is left out altogether, not sent with an empty credential.
  if (!config_.BearerToken.empty()) {
    request.headers.push_back({"Authorization", "Bearer " + config_.BearerToken});
  }
  auto response = httpClient_->Do(ctx, request);
  if (!response) return std::unexpected(response.error());
  // Other 2xx codes fail too: a 204 is an error, not an empty list.
  if (response->status != 200) {
    return Failf("HTTP[{}]: {}", response->status, platform::StatusLine(response->status));
  }
  return parse(response->body, response->Header("Content-Type"));
}

Result<std::vector<Metrics>> Prometheus::parse(std::string_view body,
                                               std::string_view contentType) const {
  Result<Exposition> exposition;
  if (Delimited(contentType)) {
    // The delimited reader returns names and label values as views into the body, so the body must
    // stay alive until the records below have copied them.
    exposition = ParseDelimited(body);
  } else {
    // Some exporters start with an empty line. Only the text is read without it: a delimited
    // body whose first message is 10 bytes long starts with that byte too.
    if (body.starts_with('\n')) body.remove_prefix(1);
    exposition = ParseText(body);
  }
  if (!exposition) return std::unexpected(exposition.error());

  std::vector<Metrics> metrics;
  size_t count = 0;
  // Counting the series first lets the list be allocated once.
  for (const Family& family : exposition->families) count += family.series.size();
  metrics.reserve(count);
  for (const Family& family : exposition->families) {
    for (const Series& series : family.series) {
      double value = 0;
      if (family.type == MetricType::kSummary) {
        logger_->Info("Prometheus metric type summary not yet supported");
      } else if (family.type == MetricType::kHistogram) {
        logger_->Info("Prometheus metric type histogram not yet supported");
      } else {
        value = getValue(series);
      }
      metrics.push_back(Metrics{.Name = std::string(family.name),
                                .Type = TypeName(family.type),
                                .TimestampMs = series.timestampMs,
                                .Value = value,
                                .Tags = makeLabels(*exposition, series)});
    }
  }
  return metrics;
}

utils::Tags Prometheus::makeLabels(const Exposition& exposition, const Series& series) const {
  utils::Tags tags;
  tags.reserve(config_.Tags.size() + series.labelCount);
  for (const auto& [name, value] : config_.Tags) tags.emplace(name, value);
  for (const LabelPair& label : exposition.Labels(series)) {
    // Overwriting is what gives the scraped label precedence: a configured env=prod and a series
    // with env="dev" yield env=dev.
    tags.insert_or_assign(std::string(label.name), std::string(label.value));
  }
  return tags;
}

double Prometheus::getValue(const Series& series) {
  double value = 0;
  if (series.gauge) {
    value = *series.gauge;
  } else if (series.counter) {
    value = *series.counter;
  } else if (series.untyped) {
    value = *series.untyped;
  }
  // NaN is replaced only after the choice, so a NaN gauge beside a counter of 2 gives 0, not 2.
  // Infinities pass through unchanged.
  return std::isnan(value) ? 0 : value;
}

}  // namespace ostrel::collectdata::prometheus
