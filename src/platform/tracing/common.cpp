/*
 * Converts span fields to the integers and text that encoders write. The functions are stateless.
 * Both UnixMicros and RFC3339Nano go through UnixNanos, so its clamp at zero covers them too,
 * while DurationMicros subtracts the time points directly.
 */
#include "platform/tracing/common.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/tracing/exporters.h"

namespace ostrel::tracing {

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (uint8_t b : bytes) {
    // High nibble first, zeros kept: byte 10 gives "0a", so the length is always twice the
    // input's.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

namespace internal {

uint64_t UnixNanos(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Without the clamp, a negative count would wrap to a huge unsigned value.
  return ns.count() < 0 ? 0 : static_cast<uint64_t>(ns.count());
}

uint64_t UnixMicros(std::chrono::system_clock::time_point t) {
  return UnixNanos(t) / 1000;
}

uint64_t DurationMicros(const SpanData& span) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(span.end - span.start);
  // Also covers an end before the start; 1,999 ns truncates to 1.
  return us.count() < 1 ? 1 : static_cast<uint64_t>(us.count());
}

std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  const uint64_t ns = UnixNanos(t);
  const std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
  // Fills the local tm, where gmtime would share a static buffer between threads.
  gmtime_r(&seconds, &tm);
  // Padding keeps the fraction's scale: 250,000 ns prints as .000250000.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns % 1'000'000'000);
}

std::string ValueText(const AttributeValue& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value);
}

std::string_view KindName(SpanKind kind) {
  switch (kind) {
    case SpanKind::kServer:
      return "server";
    case SpanKind::kClient:
      return "client";
    case SpanKind::kProducer:
      return "producer";
    case SpanKind::kConsumer:
      return "consumer";
    // Shares the final return with values outside the enum.
    case SpanKind::kInternal:
      break;
  }
  return "internal";
}

}  // namespace internal

}  // namespace ostrel::tracing
