// The exporters against independent receivers: an OTLP collector on grpc-js with the decoder of
// @opentelemetry/otlp-transformer, and a Jaeger collector decoding jaeger-client's jaeger.thrift
// with thriftrw, both run on Node.js on loopback (tests/tracing); and the reading of gRPC replies
// against an HTTP/2 endpoint that sends broken frames.
#include <simdjson.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tracing/common.h"
#include "platform/tracing/cycle_testing.h"
#include "platform/tracing/exporters.h"
#include "support/background.h"
#include "support/testsupport.h"

namespace ostrel::tracing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ByName;
using testing::FakeClock;
using testing::RunCycle;
using testing::Tee;

// The no-op deleter leaves ownership with the test, whose clock is a local variable. The clock
// therefore has to outlive every provider that holds this pointer, which is why the tests declare
// it first and drop the provider in an inner block.
std::shared_ptr<platform::Clock> Borrow(FakeClock& clock) {
  return std::shared_ptr<platform::Clock>(&clock, [](platform::Clock*) {});
}

// One receiver: `node <script> <args>` with the installed packages; its first line gives the
// port, every further line is one request it decoded.
class NodePeer {
 public:
  // Fatal gtest assertions cannot be used in a constructor, so a failed start is recorded with
  // ADD_FAILURE and leaves port_ at 0. Each test follows with ASSERT_GT(port(), 0), which stops it
  // before it calls a receiver that is not there.
  NodePeer(const std::string& script, std::vector<std::string> args = {}) {
    const std::string peers = ostrel::testing::Fixture("tracing_peers").dir;
    if (peers.empty()) {
      ADD_FAILURE() << "no tracing_peers fixture: run the tests through ctest, which installs "
                       "the receivers' packages first";
      return;
    }
    std::vector<std::string> argv = {"/usr/bin/env", "node",
                                     ostrel::testing::SourceRoot() + "/tests/tracing/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    // NODE_PATH lets node resolve the packages from the fixture's directory, as the script itself
    // lies in the source tree.
    process_ = std::make_unique<ostrel::testing::BackgroundProcess>(
        argv, std::map<std::string, std::string>{{"NODE_PATH", peers + "/node_modules"}});
    // Also ends when the process exits, so a script that dies at once fails the test without the
    // full 30 seconds. An exit makes `up` true as well, hence the second look at Lines() below.
    const bool up = ostrel::testing::WaitFor([&] { return !Lines().empty() || process_->Exited(); },
                                             milliseconds{30000});
    if (!up || Lines().empty()) {
      ADD_FAILURE() << script << " did not start: " << process_->err();
      return;
    }
    const std::string first = Lines()[0];
    const size_t colon = first.find(':');
    // The prefix is checked first because only it proves that a colon was found. In {"port":4317}
    // the colon is at index 7, parsing starts at 8 and stops by itself at the closing brace.
    if (!first.starts_with(R"({"port":)") ||
        std::from_chars(first.data() + colon + 1, first.data() + first.size(), port_).ec !=
            std::errc()) {
      ADD_FAILURE() << script << " did not give its port: " << first;
    }
  }
  ~NodePeer() {
    // process_ is null when the fixture was missing and nothing was started.
    if (process_) process_->Stop(SIGTERM, seconds{10});
  }

  int port() const { return port_; }
  // The requests decoded so far, waiting (bounded) for at least n.
  std::vector<std::string> Requests(size_t n) {
    // One line more than n, because the port line counts too. The result of the wait is ignored:
    // after a timeout the caller gets the requests that did arrive, possibly fewer than n, and has
    // to check the size. More than n are returned as well if they are there.
    ostrel::testing::WaitFor([&] { return Lines().size() >= n + 1; }, milliseconds{20000});
    std::vector<std::string> lines = Lines();
    // Drops the port line. Without output there is nothing to erase, and erasing from an empty
    // vector is undefined.
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }
  std::string err() const { return process_ ? process_->err() : ""; }

 private:
  // Splits the whole output again on each call and takes only lines that end in a newline, so a
  // request still being written is not handed out half done: "a\nb\nc" gives a and b, and c only
  // once its newline arrives.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    if (!process_) return lines;
    const std::string out = process_->out();
    size_t start = 0;
    for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
      lines.push_back(out.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

  std::unique_ptr<ostrel::testing::BackgroundProcess> process_;
  int port_ = 0;
};

// The conversion to string_view throws if the value is missing or no string, which gtest reports
// as a failure of the test. The view points into the parser's buffer, so the text is copied to
// outlive it.
std::string Str(simdjson::ondemand::value v) {
  std::string_view s = v.get_string();
  return std::string(s);
}

// The receivers give 64-bit times as strings, since present-day nanoseconds, about 1.7e18, exceed
// the 2^53 up to which a JavaScript number is exact. Comparing decimal text keeps every digit.
std::string Decimal(uint64_t v) {
  return std::to_string(v);
}

// What the receiver shows of one span, as plain values.
struct Seen {
  std::string scope;
  // parentSpanId is empty for a span without a parent.
  std::string traceId, spanId, parentSpanId, name;
  int64_t kind = 0;
  std::string start, end;
  std::map<std::string, std::string> attributes;  // "type:value"
  std::vector<std::string> events;                // "name@time:attributes"
  // Stays 0, the unset code, when the receiver shows a null status.
  int64_t statusCode = 0;
  std::string statusMessage;
};

// The tee keeps a copy of the spans that go to the real exporter. What the collector decoded is
// compared with that copy field by field, so the test needs no fixed ids or times.
TEST(OtlpPeerTest, CollectorReceivesTheCycle) {
  NodePeer collector("otlp_collector.js");
  ASSERT_GT(collector.port(), 0);
  FakeClock clock;
  auto tee = std::make_shared<Tee>(NewOtlpExporter(
      {.address = fmt::format("127.0.0.1:{}", collector.port()), .interval = milliseconds{100}},
      platform::CreateHTTPClient({})));
  {
    auto provider = NewSimpleProvider(AlwaysOnSampler(), tee, Borrow(clock));
    // The exporter's own call must not become a span: requests are traced through the
    // process-wide provider.
    SetProvider(provider);
    RunCycle(*provider, clock);
    // Takes the provider out of the process-wide slot, which would otherwise keep it, and with it
    // the borrowed clock, beyond the end of this test.
    SetProvider(nullptr);
  }
  const std::vector<std::string> requests = collector.Requests(1);
  // Exactly one request: the three spans of the cycle have to travel in the same batch.
  ASSERT_EQ(requests.size(), 1u) << collector.err();
  const std::vector<SpanData> spans = tee->copy.Spans();
  ASSERT_EQ(spans.size(), 3u);

  simdjson::ondemand::parser parser;
  // On-Demand parsing reads lazily from this buffer, so both the parser and the padded string must
  // live as long as the document is read.
  simdjson::padded_string json(requests[0]);
  simdjson::ondemand::document doc = parser.iterate(json);
  // The document is walked forward once, so the spans are first copied out as plain values and
  // compared afterwards.
  std::vector<Seen> seen;
  for (simdjson::ondemand::object resource : doc["resources"].get_array()) {
    simdjson::ondemand::object service = resource["attributes"]["service.name"];
    EXPECT_EQ(Str(service["value"]), "ostrel-agent");
    for (simdjson::ondemand::object scope : resource["scopes"].get_array()) {
      const std::string scopeName = Str(scope["name"]);
      for (simdjson::ondemand::object s : scope["spans"].get_array()) {
        Seen one;
        one.scope = scopeName;
        one.traceId = Str(s["traceId"]);
        one.spanId = Str(s["spanId"]);
        one.parentSpanId = Str(s["parentSpanId"]);
        one.name = Str(s["name"]);
        one.kind = s["kind"];
        one.start = Str(s["start"]);
        one.end = Str(s["end"]);
        for (auto field : s["attributes"].get_object()) {
          const std::string key(std::string_view(field.unescaped_key()));
          simdjson::ondemand::object value = field.value();
          const std::string type = Str(value["type"]);
          // Stays empty for a type not handled below. The attribute then reads, for example,
          // "array:" and fails the comparison of the maps.
          std::string text;
          // Integers arrive as strings too, for the same reason as the times.
          if (type == "string" || type == "int") {
            text = Str(value["value"]);
          } else if (type == "bool") {
            text = bool(value["value"]) ? "true" : "false";
          } else if (type == "double") {
            text = fmt::format("{}", double(value["value"]));
          }
          // The type prefix keeps values apart that look alike as text: the integer 1 is "int:1"
          // and the string is "string:1".
          one.attributes[key] = type + ":" + text;
        }
        for (simdjson::ondemand::object e : s["events"].get_array()) {
          std::string name = Str(e["name"]);
          std::string time = Str(e["time"]);
          // Assumes that each event is an exception; an event without this attribute makes the
          // lookup throw and so fails the test.
          std::string message = Str(e["attributes"]["exception.message"]["value"]);
          one.events.push_back(name + "@" + time + ":" + message);
        }
        simdjson::ondemand::value status = s["status"];
        bool noStatus = status.is_null();
        if (!noStatus) {
          one.statusCode = status["code"];
          one.statusMessage = Str(status["message"]);
        }
        seen.push_back(std::move(one));
      }
    }
  }
  // Checked before the loop, which would pass without complaint over fewer spans.
  ASSERT_EQ(seen.size(), 3u);
  for (const Seen& got : seen) {
    SCOPED_TRACE(got.name);
    // Pairs the spans by name, so their order in the request does not matter. This relies on the
    // three names of the cycle being distinct.
    const SpanData& want = ByName(spans, got.name);
    EXPECT_EQ(got.scope, want.scope);
    EXPECT_EQ(got.traceId, want.context.TraceIdHex());
    EXPECT_EQ(got.spanId, want.context.SpanIdHex());
    // An all-zero parent id marks a root span, which OTLP shows as an empty id and not as sixteen
    // zeros.
    EXPECT_EQ(got.parentSpanId, want.parent_span_id == SpanId{} ? "" : Hex(want.parent_span_id));
    EXPECT_EQ(got.start, Decimal(internal::UnixNanos(want.start)));
    EXPECT_EQ(got.end, Decimal(internal::UnixNanos(want.end)));
    if (got.name == "GET") {
      EXPECT_EQ(got.kind, 3);  // SPAN_KIND_CLIENT
      // Comparing whole maps also proves that the exporter adds no attribute of its own.
      EXPECT_EQ(got.attributes, (std::map<std::string, std::string>{
                                    {"http.method", "string:GET"},
                                    {"http.url", "string:http://127.0.0.1:1/metrics"},
                                    {"ratio", "double:0.5"},
                                    {"retry", "bool:false"}}));
      EXPECT_THAT(got.events, ::testing::ElementsAre(
                                  "exception@" + Decimal(internal::UnixNanos(want.events[0].time)) +
                                  ":connection refused"));
      EXPECT_EQ(got.statusCode, 2);  // STATUS_CODE_ERROR
      EXPECT_EQ(got.statusMessage, "connection refused");
    } else {
      EXPECT_EQ(got.kind, 1);  // SPAN_KIND_INTERNAL
      // The expected number is read from the copy and not written out here. std::get throws unless
      // the attribute was recorded as an integer, so the type is checked as well.
      const int64_t memory = std::get<int64_t>(*want.FindAttribute("memory_alloc"));
      EXPECT_EQ(
          got.attributes,
          (std::map<std::string, std::string>{{"memory_alloc", fmt::format("int:{}", memory)}}));
      EXPECT_THAT(got.events, ::testing::IsEmpty());
      EXPECT_EQ(got.statusCode, 0);
    }
  }
  // The chain is Collect, collectSystem, GET. It is checked on the copies, but the received parent
  // ids were found equal to these above, so it holds for the receiver too.
  EXPECT_EQ(ByName(spans, "collectSystem").parent_span_id,
            ByName(spans, "Collect").context.span_id);
  EXPECT_EQ(ByName(spans, "GET").parent_span_id, ByName(spans, "collectSystem").context.span_id);
}

// The call's outcome comes from grpc-status: a collector that refuses is an error with its code
// and message, and one that is not there is a transport error.
TEST(OtlpPeerTest, RefusedAndUnreachableCallsAreErrors) {
  NodePeer collector("otlp_collector.js", {"unavailable"});
  ASSERT_GT(collector.port(), 0);
  auto client = platform::CreateHTTPClient({});
  // A request without spans is enough, as only the outcome of the call matters here.
  const std::string request = OtlpRequest({}, kServiceName);
  auto refused = GrpcUnaryCall(*client, fmt::format("127.0.0.1:{}", collector.port()),
                               "opentelemetry.proto.collector.trace.v1.TraceService/Export",
                               request, seconds{10});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "rpc error: code = Unavailable desc = collector down");

  // The service has no such method. The description is the server library's own wording, so only
  // the code and the form of the message are checked.
  auto unknown = GrpcUnaryCall(*client, fmt::format("127.0.0.1:{}", collector.port()),
                               "opentelemetry.proto.collector.trace.v1.TraceService/Nope", request,
                               seconds{10});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().message,
              ::testing::StartsWith("rpc error: code = Unimplemented desc = "));

  // Nothing is expected to listen on port 1, so there is no gRPC status to report; the error has
  // to name the address that was tried.
  auto down = GrpcUnaryCall(*client, "127.0.0.1:1",
                            "opentelemetry.proto.collector.trace.v1.TraceService/Export", request,
                            seconds{10});
  ASSERT_FALSE(down.has_value());
  EXPECT_THAT(down.error().message, ::testing::HasSubstr("127.0.0.1 port 1"));
}

// The reply read frame by frame from an endpoint that sends what no gRPC library would: each
// fault of the frames is an error with its reason, and only a whole message with status 0 is
// a success.
TEST(OtlpPeerTest, BrokenRepliesAreErrorsWithTheirReason) {
  NodePeer endpoint("grpc_frames.js");
  ASSERT_GT(endpoint.port(), 0);
  auto client = platform::CreateHTTPClient({});
  const struct {
    // Serves as the last part of the called path, by which the endpoint picks its reply, and as
    // the label of a failure.
    std::string answer;
    std::string want;  // empty: a success with an empty message
  } cases[] = {
      {"ok", ""},
      {"no-status", "rpc error: code = Internal desc = no grpc-status in the reply"},
      {"http-503", "rpc error: code = Unknown desc = HTTP status 503"},
      {"unavailable", "rpc error: code = Unavailable desc = collector down: 100% busy"},
      {"short", "rpc error: code = Internal desc = short reply"},
      {"compressed", "rpc error: code = Internal desc = compressed reply"},
      {"truncated", "rpc error: code = Internal desc = truncated reply"},
  };
  // The percent sign in the "unavailable" case is deliberate: gRPC percent-encodes grpc-message on
  // the wire, so the text has to come through decoding and formatting unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto reply = GrpcUnaryCall(*client, fmt::format("127.0.0.1:{}", endpoint.port()),
                               "frames/" + c.answer, "request", seconds{10});
    if (c.want.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(*reply, "");
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().message, c.want);
    }
  }
}

TEST(OtlpPeerTest, AcceptedCallReturnsTheReply) {
  NodePeer collector("otlp_collector.js");
  ASSERT_GT(collector.port(), 0);
  auto client = platform::CreateHTTPClient({});
  SpanData span;
  span.name = "only";
  // An all-zero trace or span id counts as invalid, so one byte of each is set. Setting the last
  // byte gives a trace id of 31 zeros and a 1, the text looked for at the end.
  span.context.trace_id[15] = 1;
  span.context.span_id[7] = 2;
  span.scope = "s";
  // Calls in a row on the one client, as the exporter makes them, every few seconds.
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    auto reply =
        GrpcUnaryCall(*client, fmt::format("127.0.0.1:{}", collector.port()),
                      "opentelemetry.proto.collector.trace.v1.TraceService/Export",
                      OtlpRequest(std::span<const SpanData>(&span, 1), kServiceName), seconds{10});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(*reply, "");  // an empty ExportTraceServiceResponse: nothing rejected
  }
  // Three calls must give three decoded requests: none lost on the reused client and none sent
  // twice.
  auto requests = collector.Requests(3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0], ::testing::HasSubstr(R"("traceId":"00000000000000000000000000000001")"));
}

// The Jaeger form of a span: 64-bit halves of the trace id, the parent's id, microsecond times,
// typed tags (with the kind, the tracer and the error status), the exception as a log.
TEST(JaegerPeerTest, CollectorReceivesTheCycle) {
  // The argument is the user and password the collector asks for; the exporter below has to send
  // the same pair.
  NodePeer collector("jaeger_collector.js", {"agent:s3cret"});
  ASSERT_GT(collector.port(), 0);
  FakeClock clock;
  auto tee = std::make_shared<Tee>(NewJaegerExporter(
      {.endpoint = fmt::format("http://127.0.0.1:{}/api/traces", collector.port()),
       .auth = platform::HTTPBasicAuth{"agent", "s3cret"},
       .interval = milliseconds{100}},
      platform::CreateHTTPClient({})));
  {
    auto provider = NewSimpleProvider(AlwaysOnSampler(), tee, Borrow(clock));
    // Installed process-wide as well, so that a post which the exporter let be traced would show
    // up as an extra span in the count below.
    SetProvider(provider);
    RunCycle(*provider, clock);
    SetProvider(nullptr);
  }
  const std::vector<std::string> requests = collector.Requests(1);
  ASSERT_EQ(requests.size(), 1u) << collector.err();
  const std::vector<SpanData> spans = tee->copy.Spans();
  ASSERT_EQ(spans.size(), 3u);

  simdjson::ondemand::parser parser;
  simdjson::padded_string json(requests[0]);
  simdjson::ondemand::document doc = parser.iterate(json);
  EXPECT_EQ(Str(doc["method"]), "POST");
  EXPECT_EQ(Str(doc["url"]), "/api/traces");
  EXPECT_EQ(Str(doc["contentType"]), "application/x-thrift");
  EXPECT_EQ(Str(doc["process"]["serviceName"]), "ostrel-agent");
  bool noTags = doc["process"]["tags"].is_null();
  EXPECT_TRUE(noTags);
  // The spans are compared while they are read, so they are counted to prove at the end that the
  // loop saw all three.
  size_t count = 0;
  for (simdjson::ondemand::object s : doc["spans"].get_array()) {
    const std::string name = Str(s["operationName"]);
    SCOPED_TRACE(name);
    const SpanData& want = ByName(spans, name);
    ++count;
    const std::string trace = want.context.TraceIdHex();
    // Sixteen hex digits are 64 bits. The id 4bf92f3577b34da6a3ce929d0e0e4736 splits into the high
    // half 4bf92f3577b34da6 and the low half a3ce929d0e0e4736.
    EXPECT_EQ(Str(s["traceIdHigh"]), trace.substr(0, 16));
    EXPECT_EQ(Str(s["traceIdLow"]), trace.substr(16));
    EXPECT_EQ(Str(s["spanId"]), want.context.SpanIdHex());
    // Unlike in the OTLP test, a root span shows its parent as sixteen zeros, because the Thrift
    // field holds a plain number.
    EXPECT_EQ(Str(s["parentSpanId"]), Hex(want.parent_span_id));
    // Flag 1 marks the span as sampled.
    EXPECT_EQ(int64_t(s["flags"]), 1);
    EXPECT_EQ(Str(s["startTime"]), Decimal(internal::UnixMicros(want.start)));
    // Both ends become whole microseconds before the subtraction, which can differ by one from
    // converting the exact length: with truncation, 1.9 and 3.1 µs give 3 - 1 = 2, while their
    // distance of 1.2 gives 1.
    EXPECT_EQ(Str(s["duration"]),
              Decimal(internal::UnixMicros(want.end) - internal::UnixMicros(want.start)));
    std::map<std::string, std::string> tags;
    for (simdjson::ondemand::object t : s["tags"].get_array()) {
      const std::string key = Str(t["key"]);
      // thriftrw gives the TagType by its name.
      const std::string type = Str(t["vType"]);
      std::string text;
      if (type == "STRING") {
        text = "STRING:" + Str(t["vStr"]);
      } else if (type == "DOUBLE") {
        text = fmt::format("DOUBLE:{}", double(t["vDouble"]));
      } else if (type == "BOOL") {
        text = bool(t["vBool"]) ? "BOOL:true" : "BOOL:false";
      } else if (type == "LONG") {
        text = "LONG:" + Str(t["vLong"]);
      } else {
        // Kept as text, so that the comparison of the maps fails and shows the type that came.
        text = "unexpected type " + type;
      }
      tags[key] = text;
    }
    std::vector<std::string> logs;
    for (simdjson::ondemand::object l : s["logs"].get_array()) {
      // A log becomes one line, the time and then key=value for each field in the order received,
      // so the order of the fields is compared too. Each field has to be a string.
      std::string line = Str(l["timestamp"]);
      for (simdjson::ondemand::object f : l["fields"].get_array()) {
        line += " " + Str(f["key"]) + "=" + Str(f["vStr"]);
      }
      logs.push_back(line);
    }
    if (name == "GET") {
      // Four tags are the span's own attributes; the other five are added by the exporter from the
      // kind, the scope and the error status.
      EXPECT_EQ(tags, (std::map<std::string, std::string>{
                          {"http.method", "STRING:GET"},
                          {"http.url", "STRING:http://127.0.0.1:1/metrics"},
                          {"ratio", "DOUBLE:0.5"},
                          {"retry", "BOOL:false"},
                          {"span.kind", "STRING:client"},
                          {"otel.scope.name", "STRING:ostrel-agent/http"},
                          {"otel.status_code", "STRING:ERROR"},
                          {"otel.status_description", "STRING:connection refused"},
                          {"error", "BOOL:true"}}));
      EXPECT_THAT(logs,
                  ::testing::ElementsAre(Decimal(internal::UnixMicros(want.events[0].time)) +
                                         " event=exception exception.message=connection refused"));
    } else {
      const int64_t memory = std::get<int64_t>(*want.FindAttribute("memory_alloc"));
      // Equality of the maps also proves that an internal span without a status gets neither a
      // span.kind nor any status tag.
      EXPECT_EQ(tags, (std::map<std::string, std::string>{
                          {"memory_alloc", fmt::format("LONG:{}", memory)},
                          {"otel.scope.name", "STRING:" + want.scope}}));
      EXPECT_THAT(logs, ::testing::IsEmpty());
    }
  }
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(ByName(spans, "collectSystem").parent_span_id,
            ByName(spans, "Collect").context.span_id);
}

// The credentials travel as HTTP basic authentication: wrong ones are refused by the collector.
TEST(JaegerPeerTest, WrongCredentialsAreRefused) {
  NodePeer collector("jaeger_collector.js", {"agent:s3cret"});
  ASSERT_GT(collector.port(), 0);
  auto inner = NewJaegerExporter(
      {.endpoint = fmt::format("http://127.0.0.1:{}/api/traces", collector.port()),
       .auth = platform::HTTPBasicAuth{"agent", "wrong"},
       .interval = milliseconds{50}},
      platform::CreateHTTPClient({}));
  SpanData span;
  span.name = "x";
  // Success here says nothing about the collector's answer: the post happens later, so the refusal
  // can be seen only on the collector's side.
  ASSERT_TRUE(inner->Export(std::span<const SpanData>(&span, 1)).has_value());  // only queued
  auto requests = collector.Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  // The whole line is compared: the collector reports the refusal and no decoded spans.
  EXPECT_EQ(requests[0], R"({"unauthorized":true})");
}

// "trace_buffer" bounds what the exporter holds: once that many spans wait they are sent,
// without waiting for the period.
TEST(JaegerPeerTest, AFullBufferIsSentAtOnce) {
  NodePeer collector("jaeger_collector.js");
  ASSERT_GT(collector.port(), 0);
  // With a period of an hour, only a full buffer or the end of the exporter can cause a send while
  // the test runs.
  auto exporter = NewJaegerExporter(
      {.endpoint = fmt::format("http://127.0.0.1:{}/api/traces", collector.port()),
       .bufferMax = 2,
       .interval = std::chrono::hours{1}},
      platform::CreateHTTPClient({}));
  // Two spans fill the buffer and the third stays behind alone.
  std::vector<SpanData> spans(3);
  for (size_t i = 0; i < spans.size(); ++i) {
    spans[i].name = fmt::format("s{}", i);
    spans[i].context.span_id[7] = static_cast<uint8_t>(i + 1);
  }
  ASSERT_TRUE(exporter->Export(std::span<const SpanData>(spans.data(), 2)).has_value());
  auto requests = collector.Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], ::testing::HasSubstr(R"("operationName":"s0")"));
  EXPECT_THAT(requests[0], ::testing::HasSubstr(R"("operationName":"s1")"));
  // The third waits for the period (an hour) or the end: it leaves with the exporter.
  ASSERT_TRUE(exporter->Export(std::span<const SpanData>(spans.data() + 2, 1)).has_value());
  EXPECT_EQ(collector.Requests(1).size(), 1u);
  // Drops the only reference, so the exporter's destruction has to send the span that still waits.
  exporter.reset();
  requests = collector.Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1], ::testing::HasSubstr(R"("operationName":"s2")"));
}

}  // namespace
}  // namespace ostrel::tracing
