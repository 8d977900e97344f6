#include "cmd/tracer.h"

#include <cmath>

namespace ostrel::cmd {

Result<std::shared_ptr<tracing::SpanExporter>> getTraceExporter(
    const std::string& driver, const configurator::StringMap& /*options*/) {
  // The exporters (console, Zipkin, Jaeger, OTLP) are not part of this version yet.
  return Failf("The trace exporter {} is not available in this version of the agent", driver);
}

void initTracer(const configurator::TracerConfig& config, logger::Logger& log) {
  if (!config.Enable) {
    tracing::SetProvider(tracing::DisabledProvider());
    return;
  }
  log.Infof("Initialize tracer with driver {}", config.Exporter.Driver);
  std::shared_ptr<tracing::Sampler> sampler;
  if (config.Always) {
    log.Info("Tracer: Sampling is 100%");
    sampler = tracing::AlwaysOnSampler();
  } else {
    // Truncated toward zero: 0.29 shows 28, as 100 * 0.29 is just below 29 in binary.
    log.Infof("Tracer: Sampling is {}%",
              static_cast<int64_t>(std::trunc(100 * config.ProbabilitySample)));
    sampler = tracing::ProbabilitySampler(config.ProbabilitySample);
  }
  auto exporter = getTraceExporter(config.Exporter.Driver, config.Exporter.DriverOptions);
  if (!exporter) {
    log.Warning("Error initializing the tracing exporter");
    log.Info(exporter.error().message);
    return;
  }
  tracing::SetProvider(tracing::NewSimpleProvider(sampler, *exporter));
}

}  // namespace ostrel::cmd
