// Pieces shared by the exporters' encoders.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/tracing.h"

namespace ostrel::tracing::internal {

// Time since the Unix epoch in whole units (negative times, which the agent never makes, give 0).
uint64_t UnixNanos(std::chrono::system_clock::time_point t);
uint64_t UnixMicros(std::chrono::system_clock::time_point t);

// A span's length in whole microseconds, at least 1: collectors read 0 as "unknown".
uint64_t DurationMicros(const SpanData& span);

// "2023-11-14T22:13:20.000000001Z": UTC with nanoseconds.
std::string RFC3339Nano(std::chrono::system_clock::time_point t);

// The kind in lower case: "server", "client", "producer", "consumer", "internal".
std::string_view KindName(SpanKind kind);

// An attribute's value as text, the way non-OTLP formats carry it: "true"/"false", decimal
// integers, the shortest decimal that reads back as the same double.
std::string ValueText(const AttributeValue& value);

}  // namespace ostrel::tracing::internal
