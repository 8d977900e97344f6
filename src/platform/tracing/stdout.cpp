/*
 * Writes ended spans to a stdio stream as tab-indented JSON, one object and a newline per span.
 * Export renders the whole batch through StdoutJSON before it takes the lock, so only the write
 * and the flush are serialized. StdoutJSON drives one Indented writer, which tracks the depth and
 * whether a comma is due but does not check the nesting: every Open needs its Close, and each
 * value inside a bracket needs a Next before it.
 */
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "platform/tracing/common.h"
#include "platform/tracing/exporters.h"
#include "utils/json.h"

namespace ostrel::tracing {
namespace {

using internal::RFC3339Nano;

// A JSON object written member by member with one tab of indentation per level, the way an
// operator reads it on a terminal.
class Indented {
 public:
  explicit Indented(std::string& out) : out_(out) {}

  void Open(char bracket) {
    out_.push_back(bracket);
    ++depth_;
    first_ = true;
  }
  void Close(char bracket) {
    --depth_;
    // An empty container closes on the same line, as "[]".
    if (!first_) NewLine();
    out_.push_back(bracket);
    // The container just closed is itself an element of its parent, so the next one there needs a
    // comma. That is why a single flag does, without a stack.
    first_ = false;
  }
  // Starts a member (with its key) or an array element (without).
  void Next(std::string_view key = {}) {
    if (!first_) out_.push_back(',');
    NewLine();
    first_ = false;
    if (!key.empty()) {
      utils::AppendJSONString(out_, key);
      out_.append(": ");
    }
  }
  void String(std::string_view key, std::string_view value) {
    Next(key);
    utils::AppendJSONString(out_, value);
  }
  // The text goes out unescaped, so it must already be valid JSON: a number, true, false or null.
  void Raw(std::string_view key, std::string_view text) {
    Next(key);
    out_.append(text);
  }

 private:
  void NewLine() {
    out_.push_back('\n');
    out_.append(depth_, '\t');
  }
  // Borrowed: the string has to outlive the writer.
  std::string& out_;
  int depth_ = 0;
  bool first_ = true;
};

std::string_view StatusName(StatusCode code) {
  // There is no default, so a compiler can warn about a status code added later.
  switch (code) {
    case StatusCode::kOk:
      return "Ok";
    case StatusCode::kError:
      return "Error";
    case StatusCode::kUnset:
      break;
  }
  return "Unset";
}

// Each attribute carries its type beside its value: retry=false becomes {"Key": "retry", "Value":
// {"Type": "BOOL", "Value": false}}. An empty list is written as [].
void Attributes(Indented& w, std::string_view key, const std::vector<Attribute>& attributes) {
  w.Next(key);
  w.Open('[');
  for (const Attribute& a : attributes) {
    w.Next();
    w.Open('{');
    w.String("Key", a.key);
    w.Next("Value");
    w.Open('{');
    struct Typed {
      Indented& w;
      void operator()(const std::string& s) const {
        w.String("Type", "STRING");
        w.String("Value", s);
      }
      void operator()(int64_t i) const {
        w.String("Type", "INT64");
        w.Raw("Value", fmt::format("{}", i));
      }
      void operator()(double d) const {
        w.String("Type", "FLOAT64");
        // JSON has no infinities or NaN.
        w.Raw("Value", std::isfinite(d) ? fmt::format("{}", d) : "null");
      }
      void operator()(bool b) const {
        w.String("Type", "BOOL");
        w.Raw("Value", b ? "true" : "false");
      }
    };
    std::visit(Typed{w}, a.value);
    w.Close('}');
    w.Close('}');
  }
  w.Close(']');
}

void Identity(Indented& w, std::string_view key, const TraceId& trace, const SpanId& span) {
  w.Next(key);
  w.Open('{');
  w.String("TraceID", Hex(trace));
  w.String("SpanID", Hex(span));
  w.Close('}');
}

class StdoutExporter final : public SpanExporter {
 public:
  explicit StdoutExporter(std::FILE* out) : out_(out) {}

  Result<void> Export(std::span<const SpanData> spans) override {
    std::string text;
    for (const SpanData& span : spans) text += StdoutJSON(span);
    // One write per export keeps the spans of concurrent exports from interleaving.
    std::lock_guard lock(mu_);
    // A short write counts as a failure. The flush makes the spans visible at once on a buffered
    // stream and brings up errors that buffering would hide.
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::fflush(out_) != 0) {
      return Fail("writing the spans to standard output failed");
    }
    return {};
  }

 private:
  std::mutex mu_;  // guards writes to out_
  // Not closed here; it must stay open as long as the exporter is used.
  std::FILE* out_;
};

}  // namespace

std::string StdoutJSON(const SpanData& span) {
  std::string out;
  Indented w(out);
  w.Open('{');
  w.String("Name", span.name);
  w.Next("SpanContext");
  w.Open('{');
  w.String("TraceID", span.context.TraceIdHex());
  w.String("SpanID", span.context.SpanIdHex());
  w.String("TraceFlags", span.context.sampled ? "01" : "00");
  w.Close('}');
  // A parent shares its child's trace id. A root span therefore shows its own trace id here, with
  // a SpanID of sixteen zeros.
  Identity(w, "Parent", span.context.trace_id, span.parent_span_id);
  w.String("SpanKind", internal::KindName(span.kind));
  w.String("StartTime", RFC3339Nano(span.start));
  w.String("EndTime", RFC3339Nano(span.end));
  Attributes(w, "Attributes", span.attributes);
  w.Next("Events");
  w.Open('[');
  for (const SpanEvent& event : span.events) {
    w.Next();
    w.Open('{');
    w.String("Name", event.name);
    w.String("Time", RFC3339Nano(event.time));
    Attributes(w, "Attributes", event.attributes);
    w.Close('}');
  }
  w.Close(']');
  w.Next("Status");
  w.Open('{');
  w.String("Code", StatusName(span.status));
  w.String("Description", span.status_description);
  w.Close('}');
  w.Next("InstrumentationScope");
  w.Open('{');
  w.String("Name", span.scope);
  w.Close('}');
  Attributes(w, "Resource", {Attribute{"service.name", std::string(kServiceName)}});
  w.Close('}');
  out.push_back('\n');
  return out;
}

std::shared_ptr<SpanExporter> NewStdoutExporter(std::FILE* out) {
  return std::make_shared<StdoutExporter>(out);
}

}  // namespace ostrel::tracing
