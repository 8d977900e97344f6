// Where the agent's spans go: standard output, a Zipkin collector (JSON v2 over HTTP), a Jaeger
// collector (a Thrift batch over HTTP) or an OpenTelemetry collector (OTLP over gRPC). Each wire
// form is written from its published definition; no tracing runtime is linked into the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/tracing.h"

namespace ostrel::tracing {

// The service name every exporter reports for the agent's spans.
inline constexpr const char* kServiceName = "ostrel-agent";

// Bound on one export call to a collector: a collector that hangs costs the exporting thread
// this long at most, never the agent's work.
inline constexpr std::chrono::seconds kExportTimeout{10};

// Writes each span to `out` as an indented JSON object, followed by a newline.
std::shared_ptr<SpanExporter> NewStdoutExporter(std::FILE* out = stdout);
// The text NewStdoutExporter writes for one span (newline included).
std::string StdoutJSON(const SpanData& span);

// Posts the spans as a Zipkin v2 JSON list to `url`.
std::shared_ptr<SpanExporter> NewZipkinExporter(std::string url, std::string serviceName,
                                                std::shared_ptr<platform::HTTPClient> client);
// The request body of one Zipkin export.
std::string ZipkinJSON(std::span<const SpanData> spans, std::string_view serviceName);

struct JaegerOptions {
  std::string endpoint;  // the collector's URL, for example http://host:14268/api/traces
  std::string serviceName = kServiceName;
  // Spans held before sending; the spans that arrive while this many wait are dropped. 0: the
  // default bound (2048).
  int64_t bufferMax = 0;
  std::optional<platform::HTTPBasicAuth> auth;
  // How long a span may wait for companions before the buffer is sent.
  std::chrono::milliseconds interval{1000};
};

// Collects spans in a buffer of its own and posts them to the collector as one Thrift Batch
// (binary protocol) per round, from a thread of its own.
std::shared_ptr<SpanExporter> NewJaegerExporter(JaegerOptions options,
                                                std::shared_ptr<platform::HTTPClient> client);
// The request body of one Jaeger export: the Batch struct in Thrift's binary protocol.
std::string JaegerBatch(std::span<const SpanData> spans, std::string_view serviceName);

struct OtlpOptions {
  std::string address;  // host:port of the collector's gRPC endpoint, no TLS
  std::string serviceName = kServiceName;
  // Bound and period of the exporter's own buffer.
  int64_t bufferMax = 2048;
  std::chrono::milliseconds interval{1000};
};

// Sends spans with the unary Export call of the OTLP trace service, over cleartext HTTP/2, from
// a thread of its own.
std::shared_ptr<SpanExporter> NewOtlpExporter(OtlpOptions options,
                                              std::shared_ptr<platform::HTTPClient> client);
// The ExportTraceServiceRequest message of one export, protobuf-encoded.
std::string OtlpRequest(std::span<const SpanData> spans, std::string_view serviceName);

// What the ExportTraceServiceResponse `reply` says: nothing rejected, or an error
// "<n> spans rejected: <the collector's message>".
Result<void> OtlpReply(std::string_view reply);

// One unary gRPC call over cleartext HTTP/2: the message framed with gRPC's five-byte prefix,
// "te: trailers", and the outcome read from "grpc-status" (trailers, or the headers of a
// trailers-only reply). Returns the response message. Errors:
// "rpc error: code = <code> desc = <grpc-message>" for a non-zero status, or the transport's.
Result<std::string> GrpcUnaryCall(platform::HTTPClient& client, const std::string& address,
                                  const std::string& method, const std::string& message,
                                  std::chrono::milliseconds timeout);

// Hands each span to `exporter` through a BatchSpanProcessor: the caller returns at once and
// the spans leave from the processor's thread.
std::shared_ptr<SpanExporter> NewBufferedExporter(std::shared_ptr<SpanExporter> exporter,
                                                  BatchSpanProcessor::Options options);

// Lower-case hex of identifiers, as every text format writes them.
std::string Hex(std::span<const uint8_t> bytes);

}  // namespace ostrel::tracing
