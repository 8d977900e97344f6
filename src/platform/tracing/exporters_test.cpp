/*
 * Checks the stdout, Zipkin and OTLP exporters by what leaves them: text in a file, HTTP bodies at
 * a loopback collector, or the outcome of decoding a reply. In the two cycle tests RunCycle
 * produces the spans and Tee wraps the exporter; its copy is what the output is compared with, so
 * ids and times are taken from the spans instead of being written down. The other tests hand a
 * self-made span or reply straight to the code. JSON is read with simdjson's On-Demand API, whose
 * input buffer and parser must stay alive until the values have been copied out.
 */
#include "platform/tracing/exporters.h"

#include <simdjson.h>
#include <protozero/pbf_writer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tracing/common.h"
#include "platform/tracing/cycle_testing.h"
#include "support/loopback_server.h"
#include "support/testsupport.h"

namespace ostrel::tracing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ByName;
using testing::FakeClock;
using testing::RunCycle;
using testing::Tee;

// The deleter does nothing because the clock lives on the test's stack. The clock must therefore
// outlive whatever holds the pointer, which is why the tests declare it before the provider.
std::shared_ptr<platform::Clock> Borrow(FakeClock& clock) {
  return std::shared_ptr<platform::Clock>(&clock, [](platform::Clock*) {});
}

// The view points into the parser's own buffer, which the next iterate() reuses, so the text is
// copied. A value that is not a string throws and fails the test.
std::string String(simdjson::ondemand::value value) {
  std::string_view text = value.get_string();
  return std::string(text);
}

TEST(StdoutExporterTest, EachSpanIsOneIndentedJSONObject) {
  FakeClock clock;
  ostrel::testing::TempDir dir;
  std::FILE* out = std::fopen((dir / "out").c_str(), "w+");
  ASSERT_NE(out, nullptr);
  auto tee = std::make_shared<Tee>(NewStdoutExporter(out));
  {
    // The block destroys the provider before fclose, so nothing it still does on the way out can
    // reach a closed FILE.
    auto provider = NewSimpleProvider(AlwaysOnSampler(), tee, Borrow(clock));
    RunCycle(*provider, clock);
  }
  std::fclose(out);
  const std::string text = ostrel::testing::ReadFile(dir / "out");
  const std::vector<SpanData> spans = tee->copy.Spans();
  ASSERT_EQ(spans.size(), 3u);

  // Every span on its own, each an object indented with tabs, in the order they ended.
  std::string expected;
  // The objects are joined without a separator: StdoutJSON itself has to end with the newline that
  // the search below relies on.
  for (const SpanData& span : spans) expected += StdoutJSON(span);
  EXPECT_EQ(text, expected);
  EXPECT_THAT(text, ::testing::HasSubstr("{\n\t\"Name\": \"GET\",\n\t\"SpanContext\": {\n\t\t"));

  simdjson::ondemand::parser parser;
  size_t offset = 0;
  for (const SpanData& span : spans) {
    SCOPED_TRACE(span.name);
    // Nested closing braces are indented, so a brace alone on its line ends a whole span. With
    // offset 0 and a match at 100, the object is characters 0 to 101 and the next one starts at
    // 103, past the final newline.
    const size_t end = text.find("\n}\n", offset);
    ASSERT_NE(end, std::string::npos);
    // simdjson reads a little past the end of its input, which padded_string allows for. The
    // document refers to this buffer, so both live for the same iteration.
    simdjson::padded_string json(text.substr(offset, end + 2 - offset));
    offset = end + 3;
    simdjson::ondemand::document doc = parser.iterate(json);
    EXPECT_EQ(String(doc["Name"]), span.name);
    EXPECT_EQ(String(doc["SpanContext"]["TraceID"]), span.context.TraceIdHex());
    EXPECT_EQ(String(doc["SpanContext"]["SpanID"]), span.context.SpanIdHex());
    EXPECT_EQ(String(doc["SpanContext"]["TraceFlags"]), "01");
    // This holds for the root too: its Parent is printed with the hex of the empty id, whereas the
    // Zipkin test expects no parentId there.
    EXPECT_EQ(String(doc["Parent"]["SpanID"]), Hex(span.parent_span_id));
    EXPECT_EQ(String(doc["StartTime"]), internal::RFC3339Nano(span.start));
    EXPECT_EQ(String(doc["EndTime"]), internal::RFC3339Nano(span.end));
    EXPECT_EQ(String(doc["InstrumentationScope"]["Name"]), span.scope);
    size_t attributes = 0;
    for (auto attribute : doc["Attributes"].get_array()) {
      // Stops the test before an extra attribute would index past the vector; the count after the
      // loop catches missing ones.
      ASSERT_LT(attributes, span.attributes.size());
      EXPECT_EQ(String(attribute["Key"]), span.attributes[attributes].key);
      ++attributes;
    }
    EXPECT_EQ(attributes, span.attributes.size());
  }
  // The last object must end exactly where the text ends, so trailing output fails as well.
  EXPECT_EQ(offset, text.size());
}

TEST(StdoutExporterTest, ValuesAndTimes) {
  SpanData span;
  span.name = "n";
  // The single nanosecond shows that all nine decimals survive: 1,700,000,000 s is 22:13:20 UTC,
  // and the expected text ends in .000000001Z.
  span.start =
      std::chrono::system_clock::time_point{seconds{1'700'000'000}} + std::chrono::nanoseconds{1};
  span.end = span.start;
  span.attributes = {{"s", std::string("a\"<b")},
                     {"i", int64_t{-7}},
                     {"d", 0.1},
                     {"b", true},
                     {"inf", std::numeric_limits<double>::infinity()}};
  const std::string text = StdoutJSON(span);
  for (const char* want : {
           "\"StartTime\": \"2023-11-14T22:13:20.000000001Z\"",
           "\"Type\": \"STRING\",\n\t\t\t\t\"Value\": \"a\\\"\\u003cb\"",
           "\"Type\": \"INT64\",\n\t\t\t\t\"Value\": -7\n",
           "\"Type\": \"FLOAT64\",\n\t\t\t\t\"Value\": 0.1\n",
           "\"Type\": \"BOOL\",\n\t\t\t\t\"Value\": true\n",
           "\"Type\": \"FLOAT64\",\n\t\t\t\t\"Value\": null\n",
           "\"Events\": [],",
           "\"Code\": \"Unset\"",
       }) {
    EXPECT_THAT(text, ::testing::HasSubstr(want));
  }
}

// A Zipkin collector's /api/v2/spans: records each body and answers 202, or what `status` says.
class ZipkinCollector {
 public:
  ZipkinCollector() {
    httplib::Server& http = loopback_.server();
    // The handler runs while the test thread waits or reads, so it touches the records under mu_.
    // The route is registered before Start, so the first request already finds it.
    http.Post("/api/v2/spans", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      contentTypes_.push_back(req.get_header_value("Content-Type"));
      traceparents_ += req.has_header("traceparent") ? 1 : 0;
      res.status = status_;
      changed_.notify_all();
    });
    loopback_.Start();
  }
  std::string URL() const { return loopback_.URL("/api/v2/spans"); }
  // Returns once n bodies have arrived or the timeout has passed, and then gives whatever is
  // there. Running out of time is not reported, so callers have to check the size.
  std::vector<std::string> WaitBodies(size_t n, milliseconds timeout = milliseconds{10000}) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return bodies_.size() >= n; });
    return bodies_;
  }
  std::vector<std::string> ContentTypes() {
    std::lock_guard lock(mu_);
    return contentTypes_;
  }
  int Traceparents() {
    std::lock_guard lock(mu_);
    return traceparents_;
  }
  // Applies to requests handled after the call, so a test sets it before it exports.
  void SetStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }

 private:
  // Guards the bodies, content types, header count and status below.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> bodies_;
  std::vector<std::string> contentTypes_;
  int traceparents_ = 0;
  int status_ = 202;
  // Last: it stops serving before what the handler uses goes.
  ostrel::testing::LoopbackServer loopback_;
};

// The collector receives the cycle's spans in one batch once the period is over, with every
// field of the v2 model: identifiers, parent links, kind, microsecond times, the local endpoint,
// tags (attributes, scope, error status) and the exception as an annotation.
TEST(ZipkinExporterTest, CollectorReceivesTheCycle) {
  ZipkinCollector collector;
  FakeClock clock;
  auto tee = std::make_shared<Tee>(
      NewZipkinExporter(collector.URL(), kServiceName, platform::CreateHTTPClient({})));
  auto provider = NewBatchProvider(
      AlwaysOnSampler(), tee, {.maxQueue = 2048, .maxBatch = 512, .interval = milliseconds{200}},
      Borrow(clock));
  // The exporter's own request must not become a span of the cycle: with tracing on, requests
  // are traced through the process-wide provider.
  SetProvider(provider);
  RunCycle(*provider, clock);
  const std::vector<std::string> bodies = collector.WaitBodies(1);
  // Done before the first assertion: a failing ASSERT leaves the test at once, and the
  // process-wide provider would then keep using a clock that went with this stack frame.
  SetProvider(nullptr);
  provider.reset();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(collector.ContentTypes(), ::testing::ElementsAre("application/json"));
  EXPECT_EQ(collector.Traceparents(), 0);
  const std::vector<SpanData> spans = tee->copy.Spans();
  ASSERT_EQ(spans.size(), 3u);

  simdjson::ondemand::parser parser;
  simdjson::padded_string json(bodies[0]);
  simdjson::ondemand::document doc = parser.iterate(json);
  size_t seen = 0;
  // The fields are first gathered into locals, because the span to compare with is found by name
  // and the name may come after other fields.
  for (simdjson::ondemand::object zs : doc.get_array()) {
    std::string name;
    std::string traceId;
    std::string id;
    std::string parentId;
    std::string kind;
    uint64_t timestamp = 0;
    uint64_t duration = 0;
    std::string service;
    std::map<std::string, std::string> tags;
    std::vector<std::pair<uint64_t, std::string>> annotations;
    for (auto field : zs) {
      const std::string key(std::string_view(field.unescaped_key()));
      simdjson::ondemand::value value = field.value();
      if (key == "name")
        name = String(value);
      else if (key == "traceId")
        traceId = String(value);
      else if (key == "id")
        id = String(value);
      else if (key == "parentId")
        parentId = String(value);
      else if (key == "kind")
        kind = String(value);
      else if (key == "timestamp")
        timestamp = value.get_uint64();
      else if (key == "duration")
        duration = value.get_uint64();
      else if (key == "localEndpoint")
        service = String(value["serviceName"]);
      else if (key == "tags") {
        for (auto tag : value.get_object()) {
          tags[std::string(std::string_view(tag.unescaped_key()))] = String(tag.value());
        }
      } else if (key == "annotations") {
        for (auto a : value.get_array()) {
          uint64_t at = a["timestamp"];
          annotations.emplace_back(at, String(a["value"]));
        }
      } else {
        // An unknown field fails the test, so adding one to the exporter means adding it here too.
        ADD_FAILURE() << "unexpected field " << key;
      }
    }
    SCOPED_TRACE(name);
    const SpanData& span = ByName(spans, name);
    ++seen;
    EXPECT_EQ(traceId, span.context.TraceIdHex());
    EXPECT_EQ(id, span.context.SpanIdHex());
    // A missing parentId leaves the local empty, which is what a root span must give.
    EXPECT_EQ(parentId, span.parent_span_id == SpanId{} ? "" : Hex(span.parent_span_id));
    EXPECT_EQ(timestamp, internal::UnixMicros(span.start));
    // The duration is the difference of two converted times, not a converted difference; the two
    // can be a microsecond apart where the conversion drops a fraction.
    EXPECT_EQ(duration, internal::UnixMicros(span.end) - internal::UnixMicros(span.start));
    EXPECT_EQ(service, "ostrel-agent");
    // operator[] yields an empty string for a missing tag, so absence shows up as a mismatch.
    EXPECT_EQ(tags["otel.scope.name"], span.scope);
    if (name == "GET") {
      EXPECT_EQ(kind, "CLIENT");
      EXPECT_EQ(tags["http.url"], "http://127.0.0.1:1/metrics");
      // Zipkin tags are strings, so the number and the boolean are expected as text.
      EXPECT_EQ(tags["ratio"], "0.5");
      EXPECT_EQ(tags["retry"], "false");
      EXPECT_EQ(tags["otel.status_code"], "ERROR");
      EXPECT_EQ(tags["error"], "connection refused");
      ASSERT_EQ(annotations.size(), 1u);
      EXPECT_EQ(annotations[0].first, internal::UnixMicros(span.events[0].time));
      EXPECT_EQ(annotations[0].second,
                R"({"exception":{"exception.message":"connection refused"}})");
    } else {
      EXPECT_EQ(kind, "");  // internal spans have no Zipkin kind
      EXPECT_EQ(tags["memory_alloc"], name == "Collect" ? "654321" : "123456");
      // Uses count because operator[] would insert the key and could not tell a missing tag from
      // an empty one.
      EXPECT_EQ(tags.count("otel.status_code"), 0u);
      EXPECT_THAT(annotations, ::testing::IsEmpty());
    }
  }
  // Without this an empty array would pass, as the checks above run once per element.
  EXPECT_EQ(seen, 3u);
  // The tree: Collect at the root, collectSystem under it, GET under collectSystem.
  EXPECT_EQ(ByName(spans, "Collect").parent_span_id, SpanId{});
  EXPECT_EQ(ByName(spans, "collectSystem").parent_span_id,
            ByName(spans, "Collect").context.span_id);
  EXPECT_EQ(ByName(spans, "GET").parent_span_id, ByName(spans, "collectSystem").context.span_id);
}

TEST(ZipkinExporterTest, RefusedBatchIsAnError) {
  ZipkinCollector collector;
  collector.SetStatus(400);
  auto exporter = NewZipkinExporter(collector.URL(), kServiceName, platform::CreateHTTPClient({}));
  SpanData span;
  span.name = "x";
  auto result = exporter->Export(std::span<const SpanData>(&span, 1));
  ASSERT_FALSE(result.has_value());
  // The message must name both the collector's URL and its status, since it is what tells an
  // operator which endpoint refused.
  EXPECT_EQ(result.error().message,
            fmt::format("Zipkin collector {} answered 400", collector.URL()));
  // No reply arrives at all here. Just the failure is checked, because its text comes from the
  // HTTP client.
  auto unreachable = NewZipkinExporter("http://127.0.0.1:1/api/v2/spans", kServiceName,
                                       platform::CreateHTTPClient({}))
                         ->Export(std::span<const SpanData>(&span, 1));
  EXPECT_FALSE(unreachable.has_value());
}

// The collector's ExportTraceServiceResponse: a partial success with rejected spans is an
// error; whatever else it holds, a reply that does not decode is an error too, never an
// exception on the exporter's thread.
TEST(OtlpExporterTest, ReplyOutcomes) {
  auto partial = [](int64_t rejected, std::string_view message) {
    std::string reply;
    protozero::pbf_writer response(reply);
    protozero::pbf_writer success(response, 1);  // partial_success
    // A zero count or an empty message is left out, as proto3 does with default values.
    if (rejected != 0) success.add_int64(1, rejected);
    if (!message.empty()) success.add_string(2, message.data(), message.size());
    return reply;
  };
  struct Case {
    std::string name;
    std::string reply;
    std::string error;  // empty: accepted
  };
  // In the raw replies 0x0a announces field 1 with a length (1 << 3 | 2) and 0x08 field 1 as a
  // varint (1 << 3 | 0). The explicit sizes make the byte counts independent of any terminator. In
  // the last case 0x0b covers the key and ten bytes that all say another one follows.
  const Case cases[] = {
      {"empty reply", "", ""},
      {"nothing rejected, a warning", partial(0, "spans were late"), ""},
      {"some rejected", partial(3, "too old"), "3 spans rejected: too old"},
      // Field 1 says 127 bytes follow; there are none.
      {"truncated", std::string("\x0a\x7f", 2), "the collector's reply does not decode"},
      // Fields of another type than the published one are not what they seem: skipped.
      {"partial_success as a number", std::string("\x08\x05", 2), ""},
      {"rejected_spans as bytes", std::string("\x0a\x03\x0a\x01\x05", 5), ""},
      // A varint of eleven bytes.
      {"overlong varint", std::string("\x0a\x0b\x08") + std::string(10, '\xff'),
       "the collector's reply does not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the macro, whose statement has a scope of its own.
    Result<void> result;
    ASSERT_NO_THROW(result = OtlpReply(c.reply));
    if (c.error.empty()) {
      // The streamed part is evaluated just when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(result.has_value()) << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace ostrel::tracing
