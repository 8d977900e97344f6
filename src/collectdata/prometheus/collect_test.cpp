/*
 * Scrapes a test HTTP endpoint through real scrapers and compares what collectPrometheus queues
 * and logs with exact expectations. A test serves its answers, builds a Cycle from the entries
 * that point at them, calls Run and then looks at the sink and the log; Tags spells out the tags a
 * series should end up with. The answers are in the text format or in delimited protocol buffers,
 * and the tests go from one good series through tags, times and broken bodies to the spans.
 */
#include "collectdata/prometheus/collect.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/prometheus/encode_testing.h"
#include "collectdata/prometheus/endpoint_testing.h"
#include "collectdata/readme_testing.h"
#include "eventmanager/sink_testing.h"
#include "platform/tracing.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collectdata::prometheus {
namespace {

// The README's Metrics table, held to what these tests queue.
[[maybe_unused]] const bool kReadmeChecked =
    collectdata::readme::CheckAfterTests("src/collectdata/prometheus");

using eventmanager::testing::Metric;
using eventmanager::testing::RecordingSink;
using eventmanager::testing::SameMetrics;
using logger::Level;
using logger::testing::LogLine;
using logger::testing::RecordingBackend;
using testing::Answer;
using testing::Endpoint;

const utils::Tags kBase = {{"hostname", "web-01"}, {"os", "linux"}, {"osfamily", "debian"}};
// The content type that has an answer read as length-delimited protocol buffers. Answers that
// leave the type out are read as text in these tests.
constexpr std::string_view kProtobufType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

// The scrapers of some entries, their log and what they queue.
struct Cycle {
  // Init has to succeed for each scraper before Run. A failure is recorded by EXPECT and does not
  // stop the construction, so the test goes on and shows its other failures as well.
  explicit Cycle(std::vector<configurator::CollectPromConfig> entries) {
    for (auto& entry : entries) {
      scrapers.emplace_back(std::move(entry), logger);
      EXPECT_TRUE(scrapers.back().Init().has_value());
    }
    initLines = backend->Lines().size();  // the Init lines are not what these tests look at
  }
  void Run(
      const Context& ctx = {}, MemoryAllocReader memoryAlloc = [] { return uint64_t{1}; }) {
    collectPrometheus(ctx, {.baseTags = kBase,
                            .scrapers = scrapers,
                            .events = sink,
                            .logger = *logger,
                            .memoryAlloc = std::move(memoryAlloc)});
  }
  // The lines logged since the constructor ended, which are those of the runs.
  std::vector<LogLine> Log() const {
    // Held in a local so that both iterators below come from the same vector.
    auto lines = backend->Lines();
    return {lines.begin() + static_cast<long>(initLines), lines.end()};
  }

  // Members are initialized in the order they are declared, and logger is constructed from
  // backend, so backend has to come first.
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::shared_ptr<logger::Logger> logger = std::make_shared<logger::Logger>(backend);
  std::vector<Prometheus> scrapers;
  RecordingSink sink;
  size_t initLines = 0;
};

// Here extra is written over everything, the base tags included, while collectPrometheus lets the
// base tags win. A test where a label clashes with a base tag therefore leaves that label out of
// extra.
utils::Tags Tags(const std::string& url,
                 std::initializer_list<std::pair<const std::string, std::string>> extra = {}) {
  utils::Tags tags = kBase;
  tags["_collectData"] = "prometheus";
  tags["_collectDataSub"] = url;
  for (const auto& [k, v] : extra) tags[k] = v;
  return tags;
}

TEST(CollectPrometheus, QueuesEachSeriesUnderItsFamilyWithItsLabels) {
  Endpoint endpoint;
  endpoint.Serve("/metrics", {.body = "# HELP requests_total The requests.\n"
                                      "# TYPE requests_total counter\n"
                                      "requests_total{code=\"200\"} 1027\n"});
  Cycle cycle({{.Name = "app", .URL = endpoint.URL()}});
  cycle.Run();
  EXPECT_TRUE(SameMetrics(cycle.sink.Metrics(),
                          {{"requests_total", 1027.0, Tags(endpoint.URL(), {{"code", "200"}})}}));
  // The same metric in the sink's text form: the tags sorted by name, the value with six decimals.
  // The doubled braces are how fmt writes a single one.
  EXPECT_EQ(cycle.sink.Lines(),
            std::vector<std::string>{fmt::format(
                "requests_total{{_collectData=prometheus,_collectDataSub={},code=200,hostname=web-"
                "01,os=linux,osfamily=debian}} 1027.000000",
                endpoint.URL())});
  EXPECT_EQ(cycle.Log(), std::vector<LogLine>{});
}

TEST(CollectPrometheus, ASeriesWithItsOwnTimeIsQueuedAtThatTime) {
  Endpoint endpoint;
  // Times are given in milliseconds and queued in microseconds, so -1500 becomes -1500000 and a
  // time before 1970 is kept. The last two lie on either side of the limit: 9223372036854775 times
  // 1000 still fits into 64 signed bits, whose maximum ends in 775807, and one millisecond more
  // does not.
  endpoint.Serve("/metrics", {.body = "a 1 1395066363000\nb 2\nc 3 -1500\n"
                                      "far 4 9223372036854775\ntoo_far 5 9223372036854776\n"});
  Cycle cycle({{.URL = endpoint.URL()}});
  cycle.Run();
  const utils::Tags tags = Tags(endpoint.URL());
  EXPECT_TRUE(SameMetrics(cycle.sink.Metrics(),
                          {
                              {"a", 1.0, tags, false, 1395066363000000},
                              {"b", 2.0, tags},  // dated by the event manager
                              {"c", 3.0, tags, false, -1500000},
                              {"far", 4.0, tags, false, 9223372036854775000},
                              // Beyond what microseconds can hold: dated now rather than wrapped.
                              {"too_far", 5.0, tags},
                          }));
}

TEST(CollectPrometheus, TagPrecedence) {
  Endpoint endpoint;
  // The second series of "a" has no label of its own and follows one that has, so it would show a
  // label leaking from one series into the next.
  endpoint.Serve("/metrics", {.body = "a{env=\"dev\"} 1\na 2\n"
                                      "b{hostname=\"container-7\",os=\"plan9\"} 3\n"
                                      "c{_collectData=\"custom\",_collectDataSub=\"mine\"} 4\n"});
  // The configured "osfamily" clashes with a base tag. Each expectation below carries the base
  // value "debian", so the configured "mine" must not show up anywhere.
  Cycle cycle({{.URL = endpoint.URL(), .Tags = {{"env", "prod"}, {"osfamily", "mine"}}}});
  cycle.Run();
  const std::string url = endpoint.URL();
  EXPECT_TRUE(SameMetrics(
      cycle.sink.Metrics(),
      {
          // A label replaces a configured tag of its name, for its series only.
          {"a", 1.0, Tags(url, {{"env", "dev"}})},
          {"a", 2.0, Tags(url, {{"env", "prod"}})},
          // Base tags replace labels and configured tags of their names.
          {"b", 3.0, Tags(url, {{"env", "prod"}})},
          // Labels replace the marks of the source.
          {"c", 4.0,
           Tags(url, {{"env", "prod"}, {"_collectData", "custom"}, {"_collectDataSub", "mine"}})},
      }));
}

// A summary gives one series for each set of labels, with the value 0: the quantile is not among
// the tags, and rpc_count does not become a metric of its own. A gauge that is NaN is queued as 0
// too.
TEST(CollectPrometheus, SummariesAndHistogramsAreQueuedAsZero) {
  Endpoint endpoint;
  endpoint.Serve("/metrics",
                 {.body = "# TYPE rpc summary\n"
                          "rpc{path=\"/a\",quantile=\"0.5\"} 7\nrpc_count{path=\"/a\"} 9\n"
                          "rpc{path=\"/b\",quantile=\"0.5\"} 8\n"
                          "# TYPE temp gauge\ntemp NaN\n"});
  Cycle cycle({{.URL = endpoint.URL()}});
  cycle.Run();
  const std::string url = endpoint.URL();
  EXPECT_TRUE(SameMetrics(cycle.sink.Metrics(), {
                                                    {"rpc", 0.0, Tags(url, {{"path", "/a"}})},
                                                    {"rpc", 0.0, Tags(url, {{"path", "/b"}})},
                                                    {"temp", 0.0, Tags(url)},
                                                }));
  // The line is logged for each series and not once for the family, so the paths /a and /b give
  // two. The NaN gauge gives none.
  EXPECT_EQ(cycle.Log(), (std::vector<LogLine>{
                             {Level::Info, "Prometheus metric type summary not yet supported"},
                             {Level::Info, "Prometheus metric type summary not yet supported"},
                         }));
}

// Every kind of broken body fails its endpoint with the reason at DEBUG; the endpoints around it
// still report.
TEST(CollectPrometheus, ABrokenBodyFailsOnlyItsEndpoint) {
  using testing::Delimited;
  using testing::FamilyMessage;
  using testing::Message;
  using testing::MetricMessage;
  // A whole family that parses. It serves as the message before a cut one, as the content behind a
  // wrong length, and as the body of the last endpoint.
  const std::string good = FamilyMessage("ok", MetricType::kGauge, {MetricMessage({}, 2, 1)});
  // The error is the complete DEBUG line, so a change of wording in the parsers shows up here.
  struct Case {
    std::string what;
    Answer answer;
    std::string error;
  };
  const std::string proto(kProtobufType);
  // In the first case 0x80 announces a further length byte that never comes; it is message #2 and
  // its offset is the size of the good one before it. In the second, 0x40 claims 64 bytes, more
  // than the good family has. Several text bodies start with a correct "ok 1": that series must
  // not be queued either, because a body counts as a whole or not at all.
  const Case cases[] = {
      {"a varint cut by the end of the body",
       {.contentType = proto, .body = Delimited({good}) + "\x80"},
       fmt::format("delimited MetricFamily #2 at byte {}: the body ends inside the length of the "
                   "message",
                   Delimited({good}).size())},
      {"a length past the end",
       {.contentType = proto, .body = "\x40" + good},
       fmt::format("delimited MetricFamily #1 at byte 0: length 64 runs past the end of the body "
                   "({} bytes left)",
                   good.size())},
      {"a wrong wire type",
       {.contentType = proto, .body = Delimited({Message().Varint(1, 7).str()})},
       "delimited MetricFamily #1 at byte 0: field 1 (name) is varint, not length-delimited"},
      {"a label that is not UTF-8 (protocol buffers)",
       {.contentType = proto,
        .body = Delimited(
            {FamilyMessage("m", MetricType::kGauge, {MetricMessage({{"x", "\xfe"}}, 2, 1)})})},
       "delimited MetricFamily #1 at byte 0: invalid label value \"\\xfe\""},
      {"duplicate labels (protocol buffers)",
       {.contentType = proto,
        .body = Delimited({FamilyMessage("m", MetricType::kGauge,
                                         {MetricMessage({{"x", "1"}, {"x", "2"}}, 2, 1)})})},
       "delimited MetricFamily #1 at byte 0: duplicate label names for metric \"m\""},
      {"a label that is not UTF-8 (text)",
       {.body = "ok 1\nm{x=\"\xfe\"} 1\n"},
       "text format parsing error in line 2: invalid label value \"\\xfe\""},
      {"a line without a value",
       {.body = "ok 1\nm{x=\"1\"}\n"},
       "text format parsing error in line 2: expected float as value, got \"\""},
      {"duplicate labels (text)",
       {.body = "m{x=\"1\",x=\"1\"} 1\n"},
       "text format parsing error in line 1: duplicate label names for metric \"m\""},
      {"a last line without its line feed",
       {.body = "ok 1\nm 1"},
       "text format parsing error in line 2: unexpected end of input stream"},
  };
  Endpoint endpoint;
  endpoint.Serve("/first", {.body = "first 1\n"});
  // The neighbours use one format each, so a broken body is shown to disturb neither a text answer
  // nor a protocol buffers one.
  endpoint.Serve("/last", {.contentType = proto, .body = Delimited({good})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes the place of the previous case's answer, while the two good paths stay as they are.
    endpoint.Serve("/broken", c.answer);
    // The broken endpoint is in the middle, which shows both that earlier metrics are kept and
    // that later endpoints are still scraped.
    Cycle cycle({{.URL = endpoint.URL("/first")},
                 {.URL = endpoint.URL("/broken")},
                 {.URL = endpoint.URL("/last")}});
    cycle.Run();
    EXPECT_TRUE(SameMetrics(cycle.sink.Metrics(), {
                                                      {"first", 1.0, Tags(endpoint.URL("/first"))},
                                                      {"ok", 1.0, Tags(endpoint.URL("/last"))},
                                                  }));
    // Exactly one failure is logged, the general message followed by the reason, so the two good
    // endpoints must stay silent.
    EXPECT_EQ(cycle.Log(), (std::vector<LogLine>{{Level::Error, "Failed to get Prometheus metrics"},
                                                 {Level::Debug, c.error}}));
  }
}

// Two ways to fail before there is a body to parse: no connection, and an answer with an error
// status. The good endpoint comes last, so it reports only if both failures are passed over.
TEST(CollectPrometheus, AnUnreachableEndpointIsLoggedAndTheNextGoesOn) {
  Endpoint endpoint;
  endpoint.Serve("/metrics", {.body = "up 1\n"});
  // Nothing is expected to listen on this port. Init accepts the entry all the same, as Cycle
  // checks, so the failure first appears in the run.
  const std::string gone = "http://127.0.0.1:1/metrics";
  Cycle cycle({{.URL = gone}, {.URL = endpoint.URL("/missing")}, {.URL = endpoint.URL()}});
  cycle.Run();
  EXPECT_TRUE(SameMetrics(cycle.sink.Metrics(), {{"up", 1.0, Tags(endpoint.URL())}}));
  const auto log = cycle.Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], (LogLine{Level::Error, "Failed to get Prometheus metrics"}));
  EXPECT_EQ(log[1].level, Level::Debug);
  // Only the beginning is compared; the text after "Failed to connect" is left open.
  EXPECT_THAT(log[1].message, ::testing::StartsWith("Get \"" + gone + "\": Failed to connect"));
  EXPECT_EQ(log[2], (LogLine{Level::Error, "Failed to get Prometheus metrics"}));
  // A path that is not served counts as a failure with its status as the reason, not as an
  // endpoint without series.
  EXPECT_EQ(log[3], (LogLine{Level::Debug, "HTTP[404]: 404 Not Found"}));
}

// Sets the tracing provider for the length of one test; the destructor resets it on each way out,
// a failed ASSERT included.
class ScopedProvider {
 public:
  explicit ScopedProvider(std::shared_ptr<tracing::Provider> provider) {
    tracing::SetProvider(std::move(provider));
  }
  ~ScopedProvider() { tracing::SetProvider(nullptr); }
};

TEST(CollectPrometheus, OneSpanWithAChildPerEndpoint) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  // Has to be in place before the "Collect" span is started, so that this span and the ones below
  // it are recorded by the same provider.
  ScopedProvider scoped(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  auto [cycleSpan, cycleCtx] =
      tracing::GetTracer("ostrel-agent/collector")->Start(Context{}, "Collect");

  Endpoint endpoint;
  endpoint.Serve("/metrics", {.body = "up 1\n"});
  Cycle cycle({{.URL = endpoint.URL()}, {.URL = endpoint.URL("/missing")}});
  // Counts the readings of the memory figure. The spans take theirs when they end, so the two
  // endpoints get 1000 and 2000, and the parent, which started first, gets 3000.
  uint64_t reads = 0;
  cycle.Run(cycleCtx, [&] { return 1000 * ++reads; });
  cycleSpan->End();

  // The HTTP client's own spans hang under the endpoints' spans; these are ours.
  std::vector<tracing::SpanData> ours;
  // The "Collect" span has ended by now and may be in the exporter too, but its scope lacks the
  // "/prometheus" at the end, so the comparison leaves it out.
  for (const auto& span : exporter->Spans()) {
    if (span.scope == "ostrel-agent/collector/prometheus") ours.push_back(span);
  }
  // The missing path answers with a failure and still has its span: two children and their parent.
  ASSERT_EQ(ours.size(), 3u);
  const std::string names[] = {"CollectPrometheus-" + endpoint.URL(),
                               "CollectPrometheus-" + endpoint.URL("/missing"),
                               "CollectPrometheus"};
  const int64_t alloc[] = {1000, 2000, 3000};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(ours[i].name, names[i]);
    EXPECT_EQ(ours[i].context.trace_id, cycleSpan->context().trace_id);
    // The endpoints' spans hang under "CollectPrometheus", which comes last because it ends last,
    // and that one hangs under the caller's span.
    const auto& parent = i < 2 ? ours[2].context.span_id : cycleSpan->context().span_id;
    EXPECT_EQ(ours[i].parent_span_id, parent);
    const tracing::AttributeValue* value = ours[i].FindAttribute("memory_alloc");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, tracing::AttributeValue(alloc[i]));
  }
}

}  // namespace
}  // namespace ostrel::collectdata::prometheus
