/*
 * Posts each batch of spans to a Zipkin collector as one JSON array, on the thread that calls
 * Export. ZipkinJSON builds the body, and Export turns a transport failure or a status outside 200
 * to 299 into an error, without a retry. The exporter changes none of its members after
 * construction, so it needs no lock of its own.
 */
#include <fmt/format.h>

#include "platform/tracing/common.h"
#include "platform/tracing/exporters.h"
#include "utils/json.h"
#include "utils/tags.h"

namespace ostrel::tracing {
namespace {

using internal::DurationMicros;
using internal::UnixMicros;
using internal::ValueText;

// An event becomes an annotation: its name alone, or, with attributes, {"<name>":{attributes}}.
std::string AnnotationValue(const SpanEvent& event) {
  // With attributes, an exception event gives {"exception":{"exception.message":"connection
  // refused"}}. The values are all written as strings, whatever their type.
  if (event.attributes.empty()) return event.name;
  std::string value = "{";
  utils::AppendJSONKey(value, event.name);
  value.push_back('{');
  bool first = true;
  for (const Attribute& a : event.attributes) {
    if (!first) value.push_back(',');
    first = false;
    utils::AppendJSONKey(value, a.key);
    utils::AppendJSONString(value, ValueText(a.value));
  }
  value += "}}";
  return value;
}

class ZipkinExporter final : public SpanExporter {
 public:
  ZipkinExporter(std::string url, std::string serviceName,
                 std::shared_ptr<platform::HTTPClient> client)
      : url_(std::move(url)), serviceName_(std::move(serviceName)), client_(std::move(client)) {}

  Result<void> Export(std::span<const SpanData> spans) override {
    if (spans.empty()) return {};
    // The request is marked as not traced: a span for it would need another export, which would
    // make the next span, and so on.
    platform::HTTPRequest request{
        .method = "POST",
        .url = url_,
        .headers = {{"Content-Type", "application/json"}},
        .body = ZipkinJSON(spans, serviceName_),
        .timeout = kExportTimeout,
        .max_response_bytes = platform::kReplyMaxResponseBytes,
        .traced = false,
    };
    auto response = client_->Do(Context{}, request);
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status >= 300) {
      return Failf("Zipkin collector {} answered {}", url_, response->status);
    }
    return {};
  }

 private:
  const std::string url_;
  const std::string serviceName_;
  std::shared_ptr<platform::HTTPClient> client_;
};

}  // namespace

std::string ZipkinJSON(std::span<const SpanData> spans, std::string_view serviceName) {
  std::string out = "[";
  for (const SpanData& span : spans) {
    // The text starts as "[", so a size above 1 means that a span is already there.
    if (out.size() > 1) out.push_back(',');
    out += fmt::format(R"({{"traceId":"{}","id":"{}")", span.context.TraceIdHex(),
                       span.context.SpanIdHex());
    // An all-zero parent marks a root span, which leaves parentId out.
    if (span.parent_span_id != SpanId{}) {
      out += fmt::format(R"(,"parentId":"{}")", Hex(span.parent_span_id));
    }
    out += ",\"name\":";
    utils::AppendJSONString(out, span.name);
    // Zipkin has no internal kind: such spans go without one.
    if (span.kind != SpanKind::kInternal) {
      out += R"(,"kind":")";
      // Upper-cases by ASCII distance: 'c' is 99, and 99 - 97 + 65 = 67 is 'C'. This holds only
      // while KindName returns nothing but lower-case letters.
      for (char c : internal::KindName(span.kind)) out += static_cast<char>(c - 'a' + 'A');
      out += '"';
    }
    out += fmt::format(R"(,"timestamp":{},"duration":{},"localEndpoint":{{"serviceName":)",
                       UnixMicros(span.start), DurationMicros(span));
    utils::AppendJSONString(out, serviceName);
    out.push_back('}');
    if (!span.events.empty()) {
      out += ",\"annotations\":[";
      for (size_t i = 0; i < span.events.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += fmt::format(R"({{"timestamp":{},"value":)", UnixMicros(span.events[i].time));
        // The annotation may itself be JSON text; it is escaped once more here because it travels
        // as a string.
        utils::AppendJSONString(out, AnnotationValue(span.events[i]));
        out.push_back('}');
      }
      out.push_back(']');
    }
    utils::Tags tags;
    for (const Attribute& a : span.attributes) tags[a.key] = ValueText(a.value);
    // Set after the span's attributes, so the scope and status tags replace an attribute with the
    // same key.
    if (!span.scope.empty()) tags["otel.scope.name"] = span.scope;
    if (span.status == StatusCode::kError) {
      tags["otel.status_code"] = "ERROR";
      // The tag is set even when the description is empty, since Zipkin takes its presence as the
      // mark of a failed span.
      tags["error"] = span.status_description;
    } else if (span.status == StatusCode::kOk) {
      tags["otel.status_code"] = "OK";
    }
    out += ",\"tags\":";
    utils::AppendJSONStringMap(out, tags);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::shared_ptr<SpanExporter> NewZipkinExporter(std::string url, std::string serviceName,
                                                std::shared_ptr<platform::HTTPClient> client) {
  return std::make_shared<ZipkinExporter>(std::move(url), std::move(serviceName),
                                          std::move(client));
}

}  // namespace ostrel::tracing
