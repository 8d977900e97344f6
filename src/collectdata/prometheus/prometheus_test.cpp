/*
 * Tests the scraper at two levels: some cases fetch from a local endpoint through the real HTTP
 * client, others hand a body straight to parse or call the helpers. The Scraper fixture joins a
 * scraper to a recording log backend and runs Init, so each test starts with a usable client and
 * one line already logged. Records are compared whole, through the equality operator defined here
 * for Metrics.
 */
#include "collectdata/prometheus/prometheus.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectdata/prometheus/encode_testing.h"
#include "collectdata/prometheus/endpoint_testing.h"
#include "collectdata/prometheus/mediatype.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::collectdata::prometheus {

// Readable failure output.
void PrintTo(const Metrics& m, std::ostream* os) {
  // Copying the tags into an ordered map gives failure messages a fixed order, whatever order the
  // tag container iterates in.
  const std::map<std::string, std::string> sorted(m.Tags.begin(), m.Tags.end());
  *os << m.Name << " " << m.Type << " " << m.Value << " @" << m.TimestampMs << " {";
  for (const auto& [k, v] : sorted) *os << k << "=" << v << ",";
  *os << "}";
}
// Stands in the namespace of Metrics, outside the anonymous one, so that argument-dependent lookup
// finds it from inside GoogleTest's templates and the vector comparison.
bool operator==(const Metrics& a, const Metrics& b) {
  // NaN does not equal itself, so a pair of NaN values is matched explicitly. Without that a
  // record holding NaN would differ from its own copy.
  return a.Name == b.Name && a.Type == b.Type && a.TimestampMs == b.TimestampMs &&
         (a.Value == b.Value || (std::isnan(a.Value) && std::isnan(b.Value))) && a.Tags == b.Tags;
}

namespace {

using logger::Level;
using logger::testing::LogLine;
using logger::testing::RecordingBackend;
using testing::Answer;
using testing::Endpoint;
using ::testing::HasSubstr;
using testing::SelfSigned;
using testing::SilentPort;
using ::testing::StartsWith;

// The text of the header, as every scrape must send it.
constexpr std::string_view kAccept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;"
    "q=0.7,text/plain;version=0.0.4;q=0.3";
constexpr std::string_view kProtobufType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

// Passes a null client, so Init creates the real one from the configuration under test.
struct Scraper {
  explicit Scraper(configurator::CollectPromConfig config, ScrapeLimits limits = {})
      : backend(std::make_shared<RecordingBackend>()),
        prometheus(std::move(config), std::make_shared<logger::Logger>(backend), nullptr, limits) {
    // GoogleTest's ASSERT macros return from the enclosing function and cannot be used in a
    // constructor, hence EXPECT.
    EXPECT_TRUE(prometheus.Init().has_value());
  }
  // Must be declared before prometheus: members are initialized in declaration order, and the
  // logger given to prometheus is built from this pointer.
  std::shared_ptr<RecordingBackend> backend;
  Prometheus prometheus;
};

TEST(Prometheus, InitNamesTheEndpoint) {
  Scraper s({.Name = "node", .URL = "http://127.0.0.1:9100/metrics"});
  // The whole log is compared, so an additional line from Init would fail the test as well.
  EXPECT_EQ(s.backend->Lines(),
            (std::vector<LogLine>{
                {Level::Info,
                 "Initialize Prometheus collect data for \"http://127.0.0.1:9100/metrics\""}}));
  EXPECT_EQ(s.prometheus.GetName(), "http://127.0.0.1:9100/metrics");
}

TEST(Prometheus, SendsOneGetWithTheAcceptHeaderAndTheBearerToken) {
  Endpoint endpoint;
  endpoint.Serve("/metrics", {.body = "up 1\n"});
  struct Case {
    std::string token;
    // A list, so that an absent header (no entries) can be told from one sent with an empty value
    // (one empty entry).
    std::vector<std::string> authorization;
  };
  const Case cases[] = {{"", {}}, {"s3cr3t.t0ken", {"Bearer s3cr3t.t0ken"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    Scraper s({.Name = "app", .URL = endpoint.URL(), .BearerToken = c.token});
    // Both cases share the endpoint and its request log, so the count is taken relative to this
    // point: the first case goes from 0 to 1, the second from 1 to 2.
    const size_t before = endpoint.Requests().size();
    auto metrics = s.prometheus.Collect(Context{});
    ASSERT_TRUE(metrics.has_value()) << metrics.error().message;
    const auto requests = endpoint.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const testing::Received& got = requests.back();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.target, "/metrics");
    EXPECT_EQ(got.Values("accept"), std::vector<std::string>{std::string(kAccept)});
    EXPECT_EQ(got.Values("authorization"), c.authorization);
  }
}

TEST(Prometheus, StatusOtherThan200FailsWithTheStatusLine) {
  Endpoint endpoint;
  endpoint.Serve("/private", {.status = 401, .body = "who are you?\n"});
  // The body is valid text format on purpose: a scraper that parsed before looking at the status
  // would return a record here instead of the error.
  endpoint.Serve("/broken", {.status = 500, .body = "up 1\n"});
  endpoint.Serve("/empty", {.status = 204, .body = ""});
  // "/missing" is not registered with the endpoint above, which is how the 404 comes about.
  const std::map<std::string, std::string> cases = {
      {"/missing", "HTTP[404]: 404 Not Found"},
      {"/private", "HTTP[401]: 401 Unauthorized"},
      {"/broken", "HTTP[500]: 500 Internal Server Error"},
      {"/empty", "HTTP[204]: 204 No Content"},
  };
  for (const auto& [path, error] : cases) {
    Scraper s({.URL = endpoint.URL(path)});
    auto metrics = s.prometheus.Collect(Context{});
    ASSERT_FALSE(metrics.has_value()) << path;
    EXPECT_EQ(metrics.error().message, error);
  }
}

TEST(Prometheus, SslSkipVerifyDecidesOnASelfSignedCertificate) {
  SelfSigned tls;
  Endpoint endpoint(&tls);
  endpoint.Serve("/metrics", {.body = "up 1\n"});

  // Two scrapers are needed because the setting is read when Init creates the client; one scraper
  // could not switch between the cases.
  Scraper insecure({.URL = endpoint.URL(), .SslSkipVerify = true});
  auto accepted = insecure.prometheus.Collect(Context{});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  ASSERT_EQ(accepted->size(), 1u);
  EXPECT_EQ((*accepted)[0].Name, "up");

  Scraper verified({.URL = endpoint.URL(), .SslSkipVerify = false});
  auto refused = verified.prometheus.Collect(Context{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().message,
      fmt::format("Get \"{}\": SSL certificate problem: self-signed certificate", endpoint.URL()));
  // The kind is checked apart from the text, so a failure for another reason than the unknown
  // issuer does not pass.
  EXPECT_EQ(refused.error().kind, ErrorKind::kUnknownAuthority);
}

// An endpoint that takes the connection and never answers gives up at the time limit, so the
// sources after it still run in the cycle.
TEST(Prometheus, AStalledEndpointGivesUpAtTheTimeLimit) {
  SilentPort silent;
  // Only the time is shortened; the body bound keeps its default.
  Scraper s({.URL = silent.URL()}, {.timeout = std::chrono::milliseconds(300)});
  const auto start = std::chrono::steady_clock::now();
  auto metrics = s.prometheus.Collect(Context{});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(metrics.has_value());
  // Only the beginning is compared, because what follows "after" depends on the time measured.
  EXPECT_THAT(metrics.error().message,
              StartsWith(fmt::format("Get \"{}\": Operation timed out after ", silent.URL())));
  // The HTTP client keeps its clock in whole milliseconds, so it may give up a fraction of a
  // millisecond before our clock says 300.
  EXPECT_GE(took, std::chrono::milliseconds(299));
  // Three seconds leaves room for a slow machine yet stays well under the default limit of 10
  // seconds, so a scraper that ignored the 300 ms would fail here.
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(Prometheus, ABodyOverTheBoundFailsTheScrape) {
  Endpoint endpoint;
  std::string body;
  // Ten lines of 11 bytes (i from 0 to 9) and ninety of 12 bytes make 1190 bytes. The first
  // scraper below is therefore bounded at 1189 and the second at 1190.
  for (int i = 0; i < 100; ++i) body += fmt::format("m{{i=\"{}\"}} 1\n", i);
  endpoint.Serve("/metrics", {.body = body});
  Scraper small({.URL = endpoint.URL()}, {.maxBodyBytes = body.size() - 1});
  auto refused = small.prometheus.Collect(Context{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, fmt::format("Get \"{}\": response body larger than {} bytes",
                                                 endpoint.URL(), body.size() - 1));
  // The bound is inclusive: a body of exactly that size is still accepted.
  Scraper fits({.URL = endpoint.URL()}, {.maxBodyBytes = body.size()});
  auto taken = fits.prometheus.Collect(Context{});
  ASSERT_TRUE(taken.has_value()) << taken.error().message;
  EXPECT_EQ(taken->size(), 100u);
}

// The response's Content-Type decides: delimited protocol buffers only with the media type and
// both parameters; text in every other case. The body here reads only as protocol buffers.
TEST(Prometheus, ContentTypeChoosesTheReader) {
  // The 2 passed to MetricMessage is the field number of gauge in a Metric, and the 1 is its
  // value.
  const std::string body = testing::Delimited(
      {testing::FamilyMessage("up", MetricType::kGauge, {testing::MetricMessage({}, 2, 1)})});
  // Expecting this exact error for the refused headers shows that the body went to the text
  // reader; a failure inside the delimited reader would read differently.
  const std::string asText = "text format parsing error in line 1: invalid metric name";
  struct Case {
    std::string contentType;
    bool protobuf;
  };
  // The type and the parameter names match in any letter case, in any order, and values may be
  // quoted. Values themselves are case-sensitive, so "metricfamily" is refused. A repeated
  // encoding makes the whole header malformed, which also means text.
  const Case cases[] = {
      {std::string(kProtobufType), true},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       true},
      {"Application/Vnd.Google.Protobuf; Encoding=delimited; "
       "PROTO=io.prometheus.client.MetricFamily",
       true},
      {"application/vnd.google.protobuf; proto=\"io.prometheus.client.MetricFamily\"; "
       "encoding=\"delimited\"",
       true},
      {"application/vnd.google.protobuf; encoding=delimited", false},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily", false},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=text",
       false},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.Metric; encoding=delimited",
       false},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.metricfamily; "
       "encoding=delimited",
       false},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; encoding=delimited",
       false},
      {"application/vnd.google.protobuf; proto; encoding=delimited", false},
      {"application/octet-stream; proto=io.prometheus.client.MetricFamily; encoding=delimited",
       false},
      {"text/plain; version=0.0.4", false},
      {"", false},
  };
  // Only parse is called on this scraper, so the URL is not contacted.
  Scraper s({.URL = "http://127.0.0.1:1/metrics"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    auto metrics = s.prometheus.parse(body, c.contentType);
    if (c.protobuf) {
      ASSERT_TRUE(metrics.has_value()) << metrics.error().message;
      ASSERT_EQ(metrics->size(), 1u);
      // The fields are given by position: name, type, timestamp, value, tags. The 0 is the time
      // and the 1 the value.
      EXPECT_EQ((*metrics)[0], (Metrics{"up", "GAUGE", 0, 1, {}}));
    } else {
      ASSERT_FALSE(metrics.has_value());
      EXPECT_EQ(metrics.error().message, asText);
    }
  }
}

TEST(ParseMediaType, ReadsTypeAndParameters) {
  // One header with many liberties at once: a leading space, capitals in the type and a name,
  // spaces around a semicolon, a backslash escape inside quotes and a trailing semicolon. The
  // escape resolves, so utf\-8 is read as utf-8.
  auto media = ParseMediaType(" Text/Plain ; Version=0.0.4;charset=\"utf\\-8\" ;");
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(media->type, "text/plain");
  EXPECT_EQ(media->parameters, (std::vector<std::pair<std::string, std::string>>{
                                   {"version", "0.0.4"}, {"charset", "utf-8"}}));
  // The last entry fails because names are compared without regard to case, which makes a and A
  // duplicates.
  for (std::string_view bad : {"", "text", "text/", "/plain", "text/plain; version",
                               "text/plain; version=", "text/plain; =1", "text/plain x",
                               "text/plain; a=\"open", "text/plain; a=1; A=2"}) {
    EXPECT_FALSE(ParseMediaType(bad).has_value()) << bad;
  }
}

// The reading of one body into records, with the cases the scraper must get right.
TEST(Prometheus, ParseMakesOneRecordPerSeries) {
  Scraper s({.URL = "http://127.0.0.1:1/metrics", .Tags = {{"env", "prod"}, {"team", "ops"}}});
  // Ten sample lines become eight records. The quantile and sum lines of rpc with path="/a" merge
  // into one series, and so do the three lat lines, whose time comes from lat_sum, the only one to
  // carry it. The free line has no TYPE and is read as untyped.
  const std::string body =
      "\n# TYPE requests_total counter\nrequests_total{code=\"200\"} 1027\n"
      "requests_total{code=\"500\",env=\"dev\"} 3 1395066363000\n"
      "# TYPE temp gauge\ntemp NaN\ntemp{room=\"b\"} +Inf\n"
      "# TYPE rpc summary\nrpc{quantile=\"0.5\",path=\"/a\"} 1\nrpc_sum{path=\"/a\"} 2\n"
      "rpc{quantile=\"0.5\",path=\"/b\"} 1\n"
      "# TYPE lat histogram\nlat_bucket{le=\"+Inf\"} 4\nlat_count 4\nlat_sum 1.5 1700000000000\n"
      "free 12.5\n";
  auto metrics = s.prometheus.parse(body, "text/plain; version=0.0.4");
  ASSERT_TRUE(metrics.has_value()) << metrics.error().message;
  const double inf = std::numeric_limits<double>::infinity();
  const utils::Tags base = {{"env", "prod"}, {"team", "ops"}};
  // Assignment overwrites, so the expected tags follow the same precedence as makeLabels: the
  // label env="dev" replaces the configured prod.
  auto with = [&](std::initializer_list<std::pair<const std::string, std::string>> labels) {
    utils::Tags tags = base;
    for (const auto& [k, v] : labels) tags[k] = v;
    return tags;
  };
  // The order counts too: records follow the families, and the series within each, as the body
  // lists them.
  EXPECT_EQ(
      *metrics,
      (std::vector<Metrics>{
          {"requests_total", "COUNTER", 0, 1027, with({{"code", "200"}})},
          {"requests_total", "COUNTER", 1395066363000, 3, with({{"code", "500"}, {"env", "dev"}})},
          {"temp", "GAUGE", 0, 0, base},
          {"temp", "GAUGE", 0, inf, with({{"room", "b"}})},
          {"rpc", "SUMMARY", 0, 0, with({{"path", "/a"}})},
          {"rpc", "SUMMARY", 0, 0, with({{"path", "/b"}})},
          {"lat", "HISTOGRAM", 1700000000000, 0, base},
          {"free", "UNTYPED", 0, 12.5, base},
      }));
  // One line for each summary or histogram series, and nothing else.
  EXPECT_EQ(
      s.backend->Lines(),
      (std::vector<LogLine>{
          {Level::Info, "Initialize Prometheus collect data for \"http://127.0.0.1:1/metrics\""},
          {Level::Info, "Prometheus metric type summary not yet supported"},
          {Level::Info, "Prometheus metric type summary not yet supported"},
          {Level::Info, "Prometheus metric type histogram not yet supported"},
      }));
}

TEST(Prometheus, ALeadingLineFeedIsDroppedOnce) {
  Scraper s({.URL = "http://127.0.0.1:1/metrics"});
  // The empty content type selects the text reader, the only path on which the line feed is
  // dropped.
  auto once = s.prometheus.parse("\na 1\n", "");
  ASSERT_TRUE(once.has_value()) << once.error().message;
  EXPECT_EQ(*once, (std::vector<Metrics>{{"a", "UNTYPED", 0, 1, {}}}));
  // A second line feed is an empty line.
  auto twice = s.prometheus.parse("\n\na 1\n", "");
  ASSERT_TRUE(twice.has_value()) << twice.error().message;
  // parse removes just one line feed, so equal results show that the text reader skips the
  // remaining empty line itself.
  EXPECT_EQ(*twice, *once);
}

// A delimited body whose first message is 10 bytes long starts with the byte of a line feed:
// it is the message's length, not an empty line.
TEST(Prometheus, ADelimitedBodyKeepsItsFirstByte) {
  Scraper s({.URL = "http://127.0.0.1:1/metrics"});
  const std::string first = testing::FamilyMessage("abcdef", MetricType::kGauge, {});
  // Six letters of name plus two bytes of tag and length make 8, and the type field adds 2. The
  // assertion guards the setup: with another length the body would not begin with a line feed and
  // the test would prove nothing.
  ASSERT_EQ(first.size(), 10u);
  const std::string body =
      testing::Delimited({first, testing::FamilyMessage("a", MetricType::kUntyped,
                                                        {testing::MetricMessage({}, 5, 1)})});
  ASSERT_EQ(body[0], '\n');
  auto metrics = s.prometheus.parse(body, kProtobufType);
  ASSERT_TRUE(metrics.has_value()) << metrics.error().message;
  // The first family has no series and so yields no record. Had its length byte been dropped, the
  // reader would have taken the next byte for the length.
  EXPECT_EQ(*metrics, (std::vector<Metrics>{{"a", "UNTYPED", 0, 1, {}}}));
}

TEST(Prometheus, GetValueTakesGaugeThenCounterThenUntyped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Series series;
    double want;
  };
  // Presence decides, not the value: each member is optional, and the first one set is taken even
  // when a later one holds a usable number.
  const Case cases[] = {
      {Series{.gauge = 1, .counter = 2, .untyped = 3}, 1},
      {Series{.counter = 2, .untyped = 3}, 2},
      {Series{.untyped = 3}, 3},
      {Series{}, 0},
      {Series{.gauge = nan, .counter = 2}, 0},  // the gauge is there, and NaN
      {Series{.counter = -inf}, -inf},
      {Series{.untyped = inf}, inf},
  };
  for (const Case& c : cases) EXPECT_EQ(Prometheus::getValue(c.series), c.want);
}

TEST(Prometheus, MakeLabelsGivesEverySeriesItsOwnMap) {
  Scraper s({.URL = "http://127.0.0.1:1/metrics", .Tags = {{"env", "prod"}}});
  Exposition exposition;
  // The labels of all series lie in one array, and a series names its stretch by start and count.
  // Here dev covers entries 0 and 1, while plain covers only entry 1 and so keeps the configured
  // env.
  exposition.labels = {{"env", "dev"}, {"code", "200"}};
  const Series dev{.firstLabel = 0, .labelCount = 2};
  const Series plain{.firstLabel = 1, .labelCount = 1};
  utils::Tags first = s.prometheus.makeLabels(exposition, dev);
  EXPECT_EQ(first, (utils::Tags{{"env", "dev"}, {"code", "200"}}));
  // Changing the returned map must not reach the configured tags; the next call still has to see
  // env=prod.
  first["env"] = "changed";
  EXPECT_EQ(s.prometheus.makeLabels(exposition, plain),
            (utils::Tags{{"env", "prod"}, {"code", "200"}}));
}

}  // namespace
}  // namespace ostrel::collectdata::prometheus
