/*
 * Sends finished spans to an OpenTelemetry collector as protobuf over a gRPC call made with the
 * ordinary HTTP client. Export builds the request with OtlpRequest, GrpcUnaryCall frames it,
 * checks the HTTP and gRPC status and unwraps the answer, and OtlpReply then looks in that answer
 * for rejected spans. Failures at each of these stages come back as a Result. Nested protobuf
 * messages are written through nested pbf_writer objects: a child fills in its length when it is
 * destroyed, and its parent must not be written to before that.
 */
#include <protozero/pbf_reader.hpp>
#include <protozero/pbf_writer.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "platform/tracing/common.h"
#include "platform/tracing/exporters.h"

namespace ostrel::tracing {
namespace {

using internal::UnixNanos;

// Field numbers of the published OTLP messages (opentelemetry/proto, trace v1).
namespace field {
// ExportTraceServiceRequest
constexpr uint32_t kResourceSpans = 1;
// ResourceSpans
constexpr uint32_t kResource = 1;
// The numbers hold within one message and are part of the wire format; changing one makes the
// collector read another field or skip it.
constexpr uint32_t kScopeSpans = 2;
// Resource
constexpr uint32_t kResourceAttributes = 1;
// ScopeSpans
constexpr uint32_t kScope = 1;
constexpr uint32_t kSpans = 2;
// InstrumentationScope
constexpr uint32_t kScopeName = 1;
// Span
constexpr uint32_t kTraceId = 1;
constexpr uint32_t kSpanId = 2;
constexpr uint32_t kParentSpanId = 4;
constexpr uint32_t kName = 5;
constexpr uint32_t kKind = 6;
constexpr uint32_t kStartTime = 7;
constexpr uint32_t kEndTime = 8;
constexpr uint32_t kAttributes = 9;
constexpr uint32_t kEvents = 11;
constexpr uint32_t kStatus = 15;
constexpr uint32_t kFlags = 16;
// Span.Event
constexpr uint32_t kEventTime = 1;
constexpr uint32_t kEventName = 2;
constexpr uint32_t kEventAttributes = 3;
// Status
constexpr uint32_t kStatusMessage = 2;
constexpr uint32_t kStatusCode = 3;
// KeyValue
constexpr uint32_t kKey = 1;
constexpr uint32_t kValue = 2;
// AnyValue
constexpr uint32_t kStringValue = 1;
constexpr uint32_t kBoolValue = 2;
constexpr uint32_t kIntValue = 3;
constexpr uint32_t kDoubleValue = 4;
// ExportTraceServiceResponse, ExportTracePartialSuccess
constexpr uint32_t kPartialSuccess = 1;
constexpr uint32_t kRejectedSpans = 1;
constexpr uint32_t kErrorMessage = 2;
}  // namespace field

// Span.flags: the W3C trace flags in the low byte, and "whether the parent is remote is known"
// (it never is remote here).
constexpr uint32_t kFlagSampled = 0x01;
constexpr uint32_t kFlagHasIsRemote = 0x100;

// Has no leading slash, because GrpcUnaryCall puts one between address and method.
constexpr const char* kExportMethod = "opentelemetry.proto.collector.trace.v1.TraceService/Export";

// Spells out the published numbers instead of casting, so the order of SpanKind is free to change.
// The 0 after the switch is reached just by a value outside the enumerators.
int32_t KindNumber(SpanKind kind) {
  switch (kind) {
    case SpanKind::kInternal:
      return 1;
    case SpanKind::kServer:
      return 2;
    case SpanKind::kClient:
      return 3;
    case SpanKind::kProducer:
      return 4;
    case SpanKind::kConsumer:
      return 5;
  }
  return 0;
}

// Maps by name for the same reason as KindNumber.
int32_t StatusNumber(StatusCode code) {
  switch (code) {
    case StatusCode::kUnset:
      return 0;
    case StatusCode::kOk:
      return 1;
    case StatusCode::kError:
      return 2;
  }
  return 0;
}

// Writes one KeyValue under field `tag` of the parent. The two writers are destroyed in reverse
// order, closing the value before the pair, and the parent is usable again on return.
void AddKeyValue(protozero::pbf_writer& parent, uint32_t tag, const Attribute& attribute) {
  protozero::pbf_writer kv(parent, tag);
  kv.add_string(field::kKey, attribute.key);
  protozero::pbf_writer any(kv, field::kValue);
  // Zero, false and the empty string are written too, since the field that is present is what
  // tells the collector the value's type.
  struct Visitor {
    protozero::pbf_writer& w;
    void operator()(const std::string& s) const { w.add_string(field::kStringValue, s); }
    void operator()(bool b) const { w.add_bool(field::kBoolValue, b); }
    void operator()(int64_t i) const { w.add_int64(field::kIntValue, i); }
    void operator()(double d) const { w.add_double(field::kDoubleValue, d); }
  };
  std::visit(Visitor{any}, attribute.value);
}

void AddSpan(protozero::pbf_writer& scope, const SpanData& span) {
  protozero::pbf_writer w(scope, field::kSpans);
  // Ids go out as raw bytes, not as the hex text that the JSON exporters use.
  w.add_bytes(field::kTraceId, reinterpret_cast<const char*>(span.context.trace_id.data()),
              span.context.trace_id.size());
  w.add_bytes(field::kSpanId, reinterpret_cast<const char*>(span.context.span_id.data()),
              span.context.span_id.size());
  // A root span has no parent field at all: an empty value is how OTLP says "none".
  if (span.parent_span_id != SpanId{}) {
    w.add_bytes(field::kParentSpanId, reinterpret_cast<const char*>(span.parent_span_id.data()),
                span.parent_span_id.size());
  }
  w.add_string(field::kName, span.name);
  w.add_enum(field::kKind, KindNumber(span.kind));
  // Times are fixed64 in the schema; written as a varint they would carry another wire type and
  // not be taken for this field.
  w.add_fixed64(field::kStartTime, UnixNanos(span.start));
  w.add_fixed64(field::kEndTime, UnixNanos(span.end));
  for (const Attribute& a : span.attributes) AddKeyValue(w, field::kAttributes, a);
  for (const SpanEvent& event : span.events) {
    // This writer ends with each turn of the loop, so one event is closed before the next begins.
    protozero::pbf_writer e(w, field::kEvents);
    e.add_fixed64(field::kEventTime, UnixNanos(event.time));
    e.add_string(field::kEventName, event.name);
    for (const Attribute& a : event.attributes) AddKeyValue(e, field::kEventAttributes, a);
  }
  // An unset status is expressed by leaving the message out.
  if (span.status != StatusCode::kUnset) {
    protozero::pbf_writer status(w, field::kStatus);
    if (!span.status_description.empty()) {
      status.add_string(field::kStatusMessage, span.status_description);
    }
    status.add_enum(field::kStatusCode, StatusNumber(span.status));
  }
  // A sampled span gives 0x101, an unsampled one 0x100.
  w.add_fixed32(field::kFlags, (span.context.sampled ? kFlagSampled : 0) | kFlagHasIsRemote);
}

class OtlpExporter final : public SpanExporter {
 public:
  OtlpExporter(OtlpOptions options, std::shared_ptr<platform::HTTPClient> client)
      : options_(std::move(options)), client_(std::move(client)) {}

  Result<void> Export(std::span<const SpanData> spans) override {
    // An empty batch succeeds without a call.
    if (spans.empty()) return {};
    auto reply = GrpcUnaryCall(*client_, options_.address, kExportMethod,
                               OtlpRequest(spans, options_.serviceName), kExportTimeout);
    if (!reply) return std::unexpected(reply.error());
    // A call that succeeded can still report rejected spans, so its reply decides the result.
    return OtlpReply(*reply);
  }

 private:
  const OtlpOptions options_;
  std::shared_ptr<platform::HTTPClient> client_;
};

const char* GrpcCodeName(int code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The code is the index into the table: 17 names for 0 to 16. Others, negative ones included,
  // read as Unknown.
  return code >= 0 && code < 17 ? kNames[code] : "Unknown";
}

// grpc-message is percent-encoded.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Two more characters must follow the percent sign; in "%4" it is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      unsigned value = 0;
      auto [p, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      // Both characters have to be hex digits: "%4g" stops after the 4 and is kept literally.
      // "a%20b" becomes "a b", with i moved past the two digits here and past the percent sign by
      // the loop.
      if (ec == std::errc() && p == text.data() + i + 3) {
        out.push_back(static_cast<char>(value));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string OtlpRequest(std::span<const SpanData> spans, std::string_view serviceName) {
  std::string out;
  protozero::pbf_writer request(out);
  protozero::pbf_writer resourceSpans(request, field::kResourceSpans);
  {
    // The block closes the Resource before the first ScopeSpans is opened on the same parent.
    protozero::pbf_writer resource(resourceSpans, field::kResource);
    AddKeyValue(resource, field::kResourceAttributes,
                Attribute{"service.name", std::string(serviceName)});
  }
  // One ScopeSpans per tracer name, in the order the names first appear.
  std::vector<std::string_view> scopes;
  // The collected names are views into the spans, which the caller keeps alive during the call.
  for (const SpanData& span : spans) {
    if (std::find(scopes.begin(), scopes.end(), span.scope) == scopes.end()) {
      scopes.push_back(span.scope);
    }
  }
  for (std::string_view name : scopes) {
    protozero::pbf_writer scopeSpans(resourceSpans, field::kScopeSpans);
    {
      protozero::pbf_writer scope(scopeSpans, field::kScope);
      scope.add_string(field::kScopeName, name.data(), name.size());
    }
    // Goes through the whole batch again for each name. Scopes A, B, A give A with spans 0 and 2,
    // then B with span 1, so order is kept within a scope.
    for (const SpanData& span : spans) {
      if (span.scope == name) AddSpan(scopeSpans, span);
    }
  }
  return out;
}

Result<void> OtlpReply(std::string_view reply) {
  // The reader throws on bytes that are not protobuf; thrown on the exporter's thread, that
  // would end the agent, for a reply from whatever answers at the collector's address.
  try {
    // A collector that takes only part of a batch says so in the reply.
    protozero::pbf_reader response(reply.data(), reply.size());
    // Matches on number and wire type together and skips other fields, so a field 1 sent as a
    // number is passed over.
    while (response.next(field::kPartialSuccess, protozero::pbf_wire_type::length_delimited)) {
      protozero::pbf_reader partial = response.get_message();
      int64_t rejected = 0;
      std::string message;
      while (partial.next()) {
        if (partial.tag_and_type() ==
            protozero::tag_and_type(field::kRejectedSpans, protozero::pbf_wire_type::varint)) {
          // If the field is repeated, the last value counts.
          rejected = partial.get_int64();
        } else if (partial.tag_and_type() ==
                   protozero::tag_and_type(field::kErrorMessage,
                                           protozero::pbf_wire_type::length_delimited)) {
          message = partial.get_string();
        } else {
          // protozero needs each field to be read or skipped before next() is called again.
          partial.skip();
        }
      }
      // A message with a count of zero is just a warning, so the batch counts as accepted.
      if (rejected > 0) return Failf("{} spans rejected: {}", rejected, message);
    }
  } catch (const protozero::exception&) {
    return Fail("the collector's reply does not decode");
  }
  return {};
}

Result<std::string> GrpcUnaryCall(platform::HTTPClient& client, const std::string& address,
                                  const std::string& method, const std::string& message,
                                  std::chrono::milliseconds timeout) {
  // The message behind gRPC's prefix: no compression, then the length as four big-endian bytes.
  std::string body(5, '\0');
  // A message of 300 bytes gets the prefix 00 00 00 01 2c; the first byte stays 0 for "not
  // compressed".
  const uint32_t length = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) body[1 + i] = static_cast<char>(length >> (24 - 8 * i));
  body += message;
  // The timeout is used twice: the client gives up after it, and grpc-timeout tells the server,
  // where "m" stands for milliseconds. The call is untraced so that exporting creates no spans of
  // its own.
  platform::HTTPRequest request{
      .method = "POST",
      .url = fmt::format("http://{}/{}", address, method),
      .headers = {{"Content-Type", "application/grpc"},
                  {"TE", "trailers"},
                  {"grpc-timeout", fmt::format("{}m", timeout.count())}},
      .body = std::move(body),
      .timeout = timeout,
      .max_response_bytes = platform::kReplyMaxResponseBytes,
      .traced = false,
      .http2 = true,
  };
  auto response = client.Do(Context{}, request);
  if (!response) return std::unexpected(response.error());
  const std::string status = response->Header("grpc-status");
  // A grpc-status takes precedence over the HTTP status. Without one, a status other than 200 is
  // reported itself, and a 200 is an error as well, because the outcome of the call is unknown.
  if (response->status != 200 && status.empty()) {
    return Failf("rpc error: code = Unknown desc = HTTP status {}", response->status);
  }
  if (status.empty()) return Fail("rpc error: code = Internal desc = no grpc-status in the reply");
  // from_chars leaves the variable alone when it finds no number, so an unreadable status stays 2,
  // Unknown, and is not mistaken for success.
  int code = 2;
  std::from_chars(status.data(), status.data() + status.size(), code);
  if (code != 0) {
    return Failf("rpc error: code = {} desc = {}", GrpcCodeName(code),
                 PercentDecoded(response->Header("grpc-message")));
  }
  const std::string& reply = response->body;
  // Ensures that the five prefix bytes exist, which the reads and the subtraction below depend on.
  if (reply.size() < 5) return Fail("rpc error: code = Internal desc = short reply");
  if (reply[0] != 0) return Fail("rpc error: code = Internal desc = compressed reply");
  uint32_t size = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended over the bits already gathered.
  for (int i = 1; i < 5; ++i) size = (size << 8) | static_cast<uint8_t>(reply[i]);
  // Subtracts from the known size rather than adding to the announced one, which could wrap
  // around. A 7-byte reply announcing 2 passes and yields its last two bytes; one announcing 3 is
  // refused.
  if (size > reply.size() - 5) return Fail("rpc error: code = Internal desc = truncated reply");
  return reply.substr(5, size);
}

std::shared_ptr<SpanExporter> NewOtlpExporter(OtlpOptions options,
                                              std::shared_ptr<platform::HTTPClient> client) {
  // Zero or a negative bufferMax becomes 1; the limit is applied before the cast, which would turn
  // a negative number into a huge one. The interval is read before options is moved.
  BatchSpanProcessor::Options buffer{
      .maxQueue = static_cast<size_t>(std::max<int64_t>(1, options.bufferMax)),
      .maxBatch = 512,
      .interval = options.interval};
  return NewBufferedExporter(std::make_shared<OtlpExporter>(std::move(options), std::move(client)),
                             buffer);
}

}  // namespace ostrel::tracing
