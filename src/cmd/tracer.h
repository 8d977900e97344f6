// Installing the process-wide trace provider from the `tracer` block.
#pragma once

#include <memory>

#include "configurator/configurator.h"
#include "platform/error.h"
#include "platform/tracing.h"
#include "utils/logger/logger.h"

namespace ostrel::cmd {

// Installs the provider the configuration asks for. Never fails: a problem is logged and the
// provider installed before stays. With tracing off, the disabled provider is installed.
void initTracer(const configurator::TracerConfig& config, logger::Logger& log);

// The span exporter of a driver: "stdout" writes each span to standard output, "jaeger" is
// getTraceExporterJaeger, every other name getTraceExporterOpentelemetry.
Result<std::shared_ptr<tracing::SpanExporter>> getTraceExporter(
    const std::string& driver, const configurator::StringMap& options);

// A Jaeger collector at the option "endpoint", with "trace_buffer" and basic authentication
// ("username", "password") when given.
Result<std::shared_ptr<tracing::SpanExporter>> getTraceExporterJaeger(
    const configurator::StringMap& options);

// An OpenTelemetry collector over gRPC without TLS at the option "address" (host:port).
Result<std::shared_ptr<tracing::SpanExporter>> getTraceExporterOpentelemetry(
    const configurator::StringMap& options);

}  // namespace ostrel::cmd
