/*
 * Turns a batch of finished spans into one binary Thrift message and posts it to a Jaeger
 * collector. NewJaegerExporter wraps the exporter in a buffer, which hands it spans in batches;
 * Export has JaegerBatch encode them and treats any status outside 2xx as an error. ThriftWriter
 * appends bytes in call order and keeps no record of open structs or lists, so the encoding
 * functions must themselves announce exact list counts and close each struct with Stop.
 */
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "platform/tracing/common.h"
#include "platform/tracing/exporters.h"

namespace ostrel::tracing {
namespace {

using internal::DurationMicros;
using internal::UnixMicros;

// Thrift's binary protocol, for the one fixed structure we send (jaeger.thrift's Batch): field
// headers of a type byte and a big-endian 16-bit id, big-endian integers, strings and binaries
// behind a 32-bit length, lists behind their element type and a 32-bit count, and a stop byte
// closing each struct.
class ThriftWriter {
 public:
  // The values are the type bytes that go on the wire, used both in field headers and as list
  // element types.
  enum Type : uint8_t {
    kStop = 0,
    kBool = 2,
    kDouble = 4,
    kI32 = 8,
    kI64 = 10,
    kString = 11,
    kStruct = 12,
    kList = 15
  };

  // Keeps a reference, so the string has to outlive the writer.
  explicit ThriftWriter(std::string& out) : out_(out) {}

  // Field(kI64, 8) gives the bytes 0a 00 08; the value must follow directly.
  void Field(Type type, int16_t id) {
    out_.push_back(static_cast<char>(type));
    Big(static_cast<uint16_t>(id), 2);
  }
  void Stop() { out_.push_back(static_cast<char>(kStop)); }
  // Comes after Field(kList, id). Three structs give 0c 00 00 00 03, and exactly three must
  // follow: a list has no end mark, so a wrong count makes the reader misread the rest.
  void List(Type element, size_t count) {
    out_.push_back(static_cast<char>(element));
    Big(static_cast<uint32_t>(count), 4);
  }
  void I32(int16_t id, int32_t v) {
    Field(kI32, id);
    Big(static_cast<uint32_t>(v), 4);
  }
  void I64(int16_t id, int64_t v) {
    Field(kI64, id);
    Big(static_cast<uint64_t>(v), 8);
  }
  void Bool(int16_t id, bool v) {
    Field(kBool, id);
    out_.push_back(v ? 1 : 0);
  }
  void Double(int16_t id, double v) {
    Field(kDouble, id);
    // Sends the bit pattern of the double, not a converted integer.
    Big(std::bit_cast<uint64_t>(v), 8);
  }
  void String(int16_t id, std::string_view v) {
    Field(kString, id);
    Big(static_cast<uint32_t>(v.size()), 4);
    out_.append(v);
  }

 private:
  // Appends the low `bytes` bytes of v, most significant first: 0x0102 with two bytes gives 01,
  // then 02, whatever the machine's own byte order.
  void Big(uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  std::string& out_;
};

// jaeger.thrift field ids and enums.
namespace jf {
// Batch
constexpr int16_t kProcess = 1;
// Ids count within their own struct, so the same number recurs for different fields. The reader
// finds fields by id, which makes gaps such as the one between 5 and 7 in Span harmless.
constexpr int16_t kSpans = 2;
// Process
constexpr int16_t kServiceName = 1;
// Span
constexpr int16_t kTraceIdLow = 1;
constexpr int16_t kTraceIdHigh = 2;
constexpr int16_t kSpanId = 3;
constexpr int16_t kParentSpanId = 4;
constexpr int16_t kOperationName = 5;
constexpr int16_t kFlags = 7;
constexpr int16_t kStartTime = 8;
constexpr int16_t kDuration = 9;
constexpr int16_t kTags = 10;
constexpr int16_t kLogs = 11;
// Tag
constexpr int16_t kKey = 1;
constexpr int16_t kVType = 2;
constexpr int16_t kVStr = 3;
constexpr int16_t kVDouble = 4;
constexpr int16_t kVBool = 5;
constexpr int16_t kVLong = 6;
// TagType
constexpr int32_t kTypeString = 0;
constexpr int32_t kTypeDouble = 1;
constexpr int32_t kTypeBool = 2;
constexpr int32_t kTypeLong = 3;
// Log
constexpr int16_t kTimestamp = 1;
constexpr int16_t kFields = 2;
}  // namespace jf

// Reads exactly eight bytes from p. Thrift has no unsigned integers, so an id whose first byte is
// 0x80 or more becomes negative with its bits unchanged.
int64_t BigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

// One Tag struct (without its field header: tags only appear as list elements).
void Tag(ThriftWriter& w, std::string_view key, const AttributeValue& value) {
  w.String(jf::kKey, key);
  // The type written first tells the reader which of the value fields carries the value, so the
  // two must agree in each overload.
  struct Visitor {
    ThriftWriter& w;
    void operator()(const std::string& s) const {
      w.I32(jf::kVType, jf::kTypeString);
      w.String(jf::kVStr, s);
    }
    void operator()(double d) const {
      w.I32(jf::kVType, jf::kTypeDouble);
      w.Double(jf::kVDouble, d);
    }
    void operator()(bool b) const {
      w.I32(jf::kVType, jf::kTypeBool);
      w.Bool(jf::kVBool, b);
    }
    void operator()(int64_t i) const {
      w.I32(jf::kVType, jf::kTypeLong);
      w.I64(jf::kVLong, i);
    }
  };
  std::visit(Visitor{w}, value);
  w.Stop();
}

void WriteSpan(ThriftWriter& w, const SpanData& span) {
  // The 16-byte trace id is split in two: bytes 8 to 15 are the low half, bytes 0 to 7 the high
  // half.
  w.I64(jf::kTraceIdLow, BigEndian64(span.context.trace_id.data() + 8));
  w.I64(jf::kTraceIdHigh, BigEndian64(span.context.trace_id.data()));
  w.I64(jf::kSpanId, BigEndian64(span.context.span_id.data()));
  w.I64(jf::kParentSpanId, BigEndian64(span.parent_span_id.data()));
  w.String(jf::kOperationName, span.name);
  w.I32(jf::kFlags, span.context.sampled ? 1 : 0);
  w.I64(jf::kStartTime, static_cast<int64_t>(UnixMicros(span.start)));
  w.I64(jf::kDuration, static_cast<int64_t>(DurationMicros(span)));

  // Attributes, then what Jaeger has no field for: the kind, the tracer, the error status.
  std::vector<Attribute> tags = span.attributes;
  if (span.kind != SpanKind::kInternal) {
    tags.push_back({"span.kind", std::string(internal::KindName(span.kind))});
  }
  if (!span.scope.empty()) tags.push_back({"otel.scope.name", span.scope});
  // An error is marked twice, as a status text and as a boolean `error` tag. The description goes
  // along just for errors and when there is one.
  if (span.status == StatusCode::kError) {
    tags.push_back({"otel.status_code", std::string("ERROR")});
    tags.push_back({"error", true});
    if (!span.status_description.empty()) {
      tags.push_back({"otel.status_description", span.status_description});
    }
  } else if (span.status == StatusCode::kOk) {
    tags.push_back({"otel.status_code", std::string("OK")});
  }
  // The count precedes the elements, which is why the extra tags were collected first. The list is
  // written even when empty, while logs are left out without events.
  w.Field(ThriftWriter::kList, jf::kTags);
  w.List(ThriftWriter::kStruct, tags.size());
  for (const Attribute& a : tags) Tag(w, a.key, a.value);

  if (!span.events.empty()) {
    w.Field(ThriftWriter::kList, jf::kLogs);
    w.List(ThriftWriter::kStruct, span.events.size());
    for (const SpanEvent& event : span.events) {
      w.I64(jf::kTimestamp, static_cast<int64_t>(UnixMicros(event.time)));
      w.Field(ThriftWriter::kList, jf::kFields);
      // One more than the attributes, for the event's name, which travels as a tag: an event with
      // one attribute announces 2.
      w.List(ThriftWriter::kStruct, event.attributes.size() + 1);
      Tag(w, "event", event.name);
      for (const Attribute& a : event.attributes) Tag(w, a.key, a.value);
      // Closes the Log struct; the Stop after the loop closes the Span.
      w.Stop();
    }
  }
  w.Stop();
}

class JaegerExporter final : public SpanExporter {
 public:
  JaegerExporter(JaegerOptions options, std::shared_ptr<platform::HTTPClient> client)
      : options_(std::move(options)), client_(std::move(client)) {}

  Result<void> Export(std::span<const SpanData> spans) override {
    if (spans.empty()) return {};
    // The request is not traced, since a span for it would itself have to be exported and cause
    // another request.
    platform::HTTPRequest request{
        .method = "POST",
        .url = options_.endpoint,
        .headers = {{"Content-Type", "application/x-thrift"}},
        .body = JaegerBatch(spans, options_.serviceName),
        .basic_auth = options_.auth,
        .timeout = kExportTimeout,
        .max_response_bytes = platform::kReplyMaxResponseBytes,
        .traced = false,
    };
    auto response = client_->Do(Context{}, request);
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status >= 300) {
      return Failf("Jaeger collector {} answered {}", options_.endpoint, response->status);
    }
    return {};
  }

 private:
  const JaegerOptions options_;
  std::shared_ptr<platform::HTTPClient> client_;
};

}  // namespace

std::string JaegerBatch(std::span<const SpanData> spans, std::string_view serviceName) {
  std::string out;
  ThriftWriter w(out);
  // The Batch struct has no header of its own, so the output starts with its first field. The
  // first Stop below ends the Process, the last one the Batch.
  w.Field(ThriftWriter::kStruct, jf::kProcess);
  w.String(jf::kServiceName, serviceName);
  w.Stop();
  w.Field(ThriftWriter::kList, jf::kSpans);
  w.List(ThriftWriter::kStruct, spans.size());
  for (const SpanData& span : spans) WriteSpan(w, span);
  w.Stop();
  return out;
}

std::shared_ptr<SpanExporter> NewJaegerExporter(JaegerOptions options,
                                                std::shared_ptr<platform::HTTPClient> client) {
  constexpr int64_t kDefaultBuffer = 2048;
  // A bufferMax of zero or less means the default. 100 gives a queue and a batch of 100; 0 gives a
  // queue of 2048 and batches of 512.
  const size_t bound =
      static_cast<size_t>(options.bufferMax > 0 ? options.bufferMax : kDefaultBuffer);
  // Takes the interval before options is moved into the exporter below.
  BatchSpanProcessor::Options buffer{
      .maxQueue = bound, .maxBatch = std::min<size_t>(bound, 512), .interval = options.interval};
  return NewBufferedExporter(
      std::make_shared<JaegerExporter>(std::move(options), std::move(client)), buffer);
}

}  // namespace ostrel::tracing
