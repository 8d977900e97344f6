/*
 * Turns the tracer configuration into the process-wide span provider. initTracer picks the sampler
 * and the exporter, joins them in a provider and installs it through SetProvider. The
 * getTraceExporter functions check the driver's options and return an error for an unusable
 * address, which initTracer logs instead of passing on, so a bad tracing setup does not stop the
 * command.
 */
#include "cmd/tracer.h"

#include <charconv>
#include <cmath>

#include "platform/http_client.h"
#include "platform/quote.h"
#include "platform/tracing/exporters.h"

namespace ostrel::cmd {
namespace {

// A missing key and an empty value look the same to the caller; code that must tell them apart
// asks the map itself.
std::string Option(const configurator::StringMap& options, const std::string& key) {
  auto it = options.find(key);
  return it == options.end() ? std::string() : it->second;
}

// The exporters talk to the tracing backend directly: no proxy, the system's trusted roots.
std::shared_ptr<platform::HTTPClient> ExporterClient() {
  return platform::CreateHTTPClient({});
}

}  // namespace

Result<std::shared_ptr<tracing::SpanExporter>> getTraceExporterJaeger(
    const configurator::StringMap& options) {
  tracing::JaegerOptions jaeger;
  jaeger.endpoint = Option(options, "endpoint");
  if (!jaeger.endpoint.starts_with("http://") && !jaeger.endpoint.starts_with("https://")) {
    return Failf("The Jaeger collector endpoint {} is not an http or https URL",
                 platform::Quote(platform::RedactedURL(jaeger.endpoint)));
  }
  jaeger.serviceName = tracing::kServiceName;
  if (auto it = options.find("trace_buffer"); it != options.end()) {
    const std::string& text = it->second;
    int64_t value = 0;
    // The number counts only if the whole text was consumed: "500" gives 500, while "500k" stops
    // at the k and gives 0. A value too large for 64 bits also gives 0.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Validation rejects a text that is not an integer; here it counts as 0.
    jaeger.bufferMax = ec == std::errc() && end == text.data() + text.size() ? value : 0;
  }
  // The presence of a username decides whether credentials are sent: without a password the
  // password is empty, and a password alone is ignored.
  if (options.contains("username")) {
    jaeger.auth = platform::HTTPBasicAuth{Option(options, "username"), Option(options, "password")};
  }
  return tracing::NewJaegerExporter(std::move(jaeger), ExporterClient());
}

Result<std::shared_ptr<tracing::SpanExporter>> getTraceExporterOpentelemetry(
    const configurator::StringMap& options) {
  tracing::OtlpOptions otlp;
  otlp.address = Option(options, "address");
  // Searching from the right takes the last colon as the separator. "collector:4317" has it at
  // index 9 of 14 characters and passes; ":4317" has no host, and "collector:" has nothing after
  // index 9, so both are refused. The port is not checked to be a number.
  const size_t colon = otlp.address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == otlp.address.size()) {
    return Failf("The OpenTelemetry collector address {} is not host:port",
                 platform::Quote(otlp.address));
  }
  otlp.serviceName = tracing::kServiceName;
  return tracing::NewOtlpExporter(std::move(otlp), ExporterClient());
}

// Any driver other than stdout and jaeger is treated as OpenTelemetry. Zipkin must not reach this
// function; initTracer handles it beforehand.
Result<std::shared_ptr<tracing::SpanExporter>> getTraceExporter(
    const std::string& driver, const configurator::StringMap& options) {
  if (driver == "stdout") return tracing::NewStdoutExporter(stdout);
  if (driver == "jaeger") return getTraceExporterJaeger(options);
  return getTraceExporterOpentelemetry(options);
}

void initTracer(const configurator::TracerConfig& config, logger::Logger& log) {
  if (!config.Enable) {
    tracing::SetProvider(tracing::DisabledProvider());
    return;
  }
  log.Infof("Initialize tracer with driver {}", config.Exporter.Driver);
  std::shared_ptr<tracing::Sampler> sampler;
  // Always takes precedence, and ProbabilitySample is then not read.
  if (config.Always) {
    log.Info("Tracer: Sampling is 100%");
    sampler = tracing::AlwaysOnSampler();
  } else {
    // Truncated toward zero: 0.29 shows 28, as 100 * 0.29 is just below 29 in binary.
    log.Infof("Tracer: Sampling is {}%",
              static_cast<int64_t>(std::trunc(100 * config.ProbabilitySample)));
    // The sampler receives the exact probability; the truncated percentage is only for the log.
    sampler = tracing::ProbabilitySampler(config.ProbabilitySample);
  }
  if (config.Exporter.Driver == "zipkin") {
    // Zipkin alone goes through the batching processor; the other exporters are handed each
    // span as it ends (the Jaeger and OTLP ones buffer on their own).
    auto exporter =
        tracing::NewZipkinExporter(Option(config.Exporter.DriverOptions, "collector_url"),
                                   tracing::kServiceName, ExporterClient());
    tracing::SetProvider(tracing::NewBatchProvider(sampler, exporter, {}));
    return;
  }
  auto exporter = getTraceExporter(config.Exporter.Driver, config.Exporter.DriverOptions);
  // Returning here leaves the current provider in place, and the caller carries on.
  if (!exporter) {
    log.Warning("Error initializing the tracing exporter");
    log.Info(exporter.error().message);
    return;
  }
  tracing::SetProvider(tracing::NewSimpleProvider(sampler, *exporter));
}

}  // namespace ostrel::cmd
