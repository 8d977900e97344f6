/*
 * Runs the sender against a real HTTP or HTTPS server on the loopback interface and compares what
 * arrives there, what the sender returns and what it logs with exact expected values. FakePlatform
 * records the requests and gives back the answer set last, Fixture pairs a sender with a captured
 * log, and the config helpers pick token or gateway mode. Table tests build a new sender for each
 * case, so no log lines carry over from one case to the next. CountingClient replaces the network
 * where a test needs the request itself or proof that none was made. Log and error wording is
 * compared literally, so rewording it in the sender means changing it here too.
 */
#include "sender/morva/morva.h"
#include "utils/logger/logger_testing.h"

#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tracing.h"
#include "support/loopback_server.h"
#include "support/testsupport.h"

namespace ostrel::sender::morva {
namespace {

using eventmonitoring::ContentKind;
using eventmonitoring::EventMonitoring;
using eventmonitoring::EventType;
using logger::Level;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Header = std::pair<std::string, std::string>;

// ---------------------------------------------------------------------------------------------
// Log capture.

using logger::testing::LogLine;
using RecordingBackend = logger::testing::RecordingBackend;

// ---------------------------------------------------------------------------------------------
// The platform as the sender sees it: a real HTTP(S) server on the loopback interface that keeps
// every request as it arrived and answers what the test tells it.

struct Seen {
  std::string method;
  // The target as the request line carried it, still percent-encoded and with its query. A request
  // sent through a proxy shows an absolute URL here.
  std::string target;
  std::vector<Header> headers;  // names as sent, sorted without regard to case
  std::string body;
};

// The default is a bare 201, which the sender counts as success, so tests that only look at the
// request need not call Reply.
struct Answer {
  int status = 201;
  std::vector<Header> headers;
  std::string body;
};

// The handler runs on the server's threads and captures this, so the object has to stay where it
// was built; the mutex member already rules out copying and moving it. What the handler shares
// with the test is reached under mu_.
class FakePlatform {
 public:
  // TLS tests hand in an SSLServer holding their certificate; the others pass nothing and talk
  // plain HTTP.
  explicit FakePlatform(std::unique_ptr<httplib::Server> server = nullptr)
      : loopback_(std::move(server)) {
    httplib::Server& http = loopback_.server();
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen{req.method, req.target, {}, req.body};
      for (const auto& [name, value] : req.headers) {
        // Added by the server library itself, not sent by the client.
        static const std::set<std::string> kLocal = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                     "LOCAL_PORT"};
        // Left in, these would break the exact header comparisons, and the client's port changes
        // from one connection to the next.
        if (!kLocal.contains(name)) seen.headers.emplace_back(name, value);
      }
      Answer answer;
      {
        // The request is stored before its reply goes out, so once a send or ping has its answer,
        // the request is already in requests() and no test has to wait for it.
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(seen));
        answer = answer_;
      }
      // The answer was copied under the lock, so the reply is built without holding it and
      // concurrent requests do not queue here.
      res.status = answer.status;
      for (const auto& [name, value] : answer.headers) res.set_header(name, value);
      if (!answer.body.empty()) res.set_content(answer.body, "application/json");
    };
    // The pattern matches every path, so a request to a wrong target is still recorded and fails
    // as a mismatch in the test instead of getting a 404 from the server library.
    http.Get(".*", handle);
    http.Post(".*", handle);
    // In seconds: a connection that a client keeps open but idle occupies a server thread no
    // longer than this.
    http.set_keep_alive_timeout(1);
    // Comes after the handlers and the timeout are set, because requests may arrive as soon as the
    // server listens.
    loopback_.Start();
  }

  // Holds for every later request until the next call; it is a single setting, not a queue of
  // answers.
  void Reply(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // Returns a copy, so the caller can walk through it while the server goes on recording.
  std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int port() const { return loopback_.port(); }
  std::string host() const { return loopback_.host(); }
  std::string URL(std::string_view path, std::string_view scheme = "http") const {
    return loopback_.URL(path, scheme);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  Answer answer_;
  // Last: it stops serving before what the handler uses goes.
  ostrel::testing::LoopbackServer loopback_;
};

// A sender over the real client of the factory, as the agent builds it, with its log captured.
struct Fixture {
  explicit Fixture(configurator::OutputConfig config)
      : backend(std::make_shared<RecordingBackend>()),
        sender(std::move(config), std::make_shared<logger::Logger>(backend)) {
    // ASSERT_ macros cannot be used in a constructor, so a failing Init is recorded as a test
    // failure and the test carries on.
    EXPECT_TRUE(sender.Init().has_value());
  }
  // Declared before sender because members are initialised in declaration order and the sender's
  // logger is built from it.
  std::shared_ptr<RecordingBackend> backend;
  MORVA sender;
};

// A non-empty Token is what selects token mode; passing an empty one here would give a gateway
// mode sender.
configurator::OutputConfig TokenConfig(std::string endpoint, std::string token = "tok-123") {
  configurator::OutputConfig config;
  config.Token = std::move(token);
  config.DataEndpoint = std::move(endpoint);
  return config;
}

// Token stays empty, which selects gateway mode. An empty auth means that no Authentication header
// is sent.
configurator::OutputConfig GatewayConfig(std::string url, std::string auth = "") {
  configurator::OutputConfig config;
  config.Gateway.URL = std::move(url);
  config.Gateway.AuthToken = std::move(auth);
  // Never used in gateway mode.
  config.DataEndpoint = "http://127.0.0.1:1/v1/observability";
  return config;
}

// The log event's content is itself JSON, so its quotes have to be escaped when the batch is
// encoded. Any change here needs the same change in kTwoEventsBody.
std::vector<EventMonitoring> TwoEvents() {
  return {
      {EventType::kMetric, ContentKind::kWarp10Plain, "1.0.0",
       "1700000000000000// cpu_load{host=a} 1.500000"},
      {EventType::kLog, ContentKind::kOstrelLogJson, "1.0.0",
       R"({"loggroup":"/var/log/x","message":"hi"})"},
  };
}

// Compared byte for byte, so key order and the absence of spaces count. These are raw literals:
// each \" is a backslash and a quote in the body, which shows that the log content travels as an
// escaped string and not as a nested object.
constexpr std::string_view kTwoEventsBody =
    R"({"version":"1.0.0","data":[)"
    R"({"type":"metric","version":"1.0.0","contentType":"warp10/plaintext",)"
    R"("content":"1700000000000000// cpu_load{host=a} 1.500000"},)"
    R"({"type":"log","version":"1.0.0","contentType":"ostrellog/json",)"
    R"("content":"{\"loggroup\":\"/var/log/x\",\"message\":\"hi\"}"}]})";

// A loopback port with nobody listening on it.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0, so bind picks a free one and getsockname reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot reserve a loopback port");
  }
  // The socket was bound but never listened, and from here on only its number is used.
  close(fd);
  // The kernel reports the port in network byte order; ntohs turns it into the number that belongs
  // in a URL.
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------------------------
// What goes on the wire.

TEST(MORVASendTest, PostsTheBatchWithTheModesURLAndHeaders) {
  FakePlatform platform;
  const std::string body(kTwoEventsBody);
  const std::string length = std::to_string(body.size());
  struct Case {
    std::string name;
    configurator::OutputConfig config;
    std::string target;
    // Listed in the order the server keeps them, by name without regard to case. Whole vectors are
    // compared, so an extra header, such as a User-Agent added by the client, fails the case just
    // as a missing one does.
    std::vector<Header> headers;
  };
  // The URLs are taken as text. The query's %20 must arrive as it was written, and a gateway URL
  // ending in "/" joined with "/morva" gives "//morva", because the sender does not tidy up the
  // slash.
  const std::vector<Case> cases = {
      {"token mode posts to the data endpoint unchanged",
       TokenConfig(platform.URL("/v1/observability?tenant=a%20b"), "tok-123"),
       "/v1/observability?tenant=a%20b",
       {{"Content-Length", length},
        {"Content-Type", "application/vnd.ostrel+json"},
        {"Host", platform.host()},
        {"X-Api-Key", "tok-123"}}},
      {"gateway mode without auth token",
       GatewayConfig(platform.URL("")),
       "/morva",
       {{"Content-Length", length},
        {"Content-Type", "application/json"},
        {"Host", platform.host()}}},
      {"gateway mode with auth token",
       GatewayConfig(platform.URL("/relay"), "s3cret"),
       "/relay/morva",
       {{"Authentication", "Bearer s3cret"},
        {"Content-Length", length},
        {"Content-Type", "application/json"},
        {"Host", platform.host()}}},
      {"gateway URL ending in a slash",
       GatewayConfig(platform.URL("/")),
       "//morva",
       {{"Content-Length", length},
        {"Content-Type", "application/json"},
        {"Host", platform.host()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by all cases, so only the growth of the count shows that a case made
    // exactly one request; the third case, for instance, goes from 2 to 3.
    const size_t before = platform.requests().size();
    Fixture f(c.config);
    ASSERT_TRUE(f.sender.SendEvents(Context{}, TwoEvents()).has_value());
    const std::vector<Seen> seen = platform.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().headers, c.headers);
    EXPECT_EQ(seen.back().body, body);
    // The whole log is compared: a successful send writes this one line and nothing else.
    EXPECT_EQ(f.backend->Lines(), (std::vector<LogLine>{{Level::Info, "Data sent correctly"}}));
  }
}

TEST(MORVASendTest, ReportsEachReplyStatus) {
  FakePlatform platform;
  // The limit is 64 * 1024 = 65536 bytes. The message holds the full URL, whose port is known only
  // once the server runs, so it has to be built here.
  const std::string kTooLong = fmt::format(R"(Post "{}": response body larger than 65536 bytes)",
                                           platform.URL("/v1/observability"));
  struct Case {
    Answer answer;
    // No value means that the send must succeed.
    std::optional<std::string> error;
    std::vector<LogLine> log;
  };
  // Only a 403 logs the reply's x-amzn-errortype header and body, with "" standing for a missing
  // header; the 400 case sends "bad" and logs only the status. 599 has no standard reason phrase,
  // so the number stands alone. The last two cases sit on either side of the size limit: 65536
  // bytes pass, while 65537 fail the send although the status is 201.
  const std::vector<Case> cases = {
      {{201, {}, R"({"code":201})"}, std::nullopt, {{Level::Info, "Data sent correctly"}}},
      {{202, {}, ""}, std::nullopt, {{Level::Info, "Data sent correctly"}}},
      {{400, {}, "bad"},
       "Http status code 400",
       {{Level::Error, "Failed to send data."}, {Level::Debug, "HTTP[400] 400 Bad Request"}}},
      {{403, {{"x-amzn-ErrorType", "UnauthorizedException"}}, R"({"message":"Unauthorized"})"},
       "Http status code 403",
       {{Level::Error, "Failed to send data."},
        {Level::Debug,
         R"(HTTP[403] 403 Forbidden - { Header: { "x-amzn-errortype": "UnauthorizedException" }, Body: "{"message":"Unauthorized"}" })"}}},
      {{403, {}, "denied"},
       "Http status code 403",
       {{Level::Error, "Failed to send data."},
        {Level::Debug,
         R"(HTTP[403] 403 Forbidden - { Header: { "x-amzn-errortype": "" }, Body: "denied" })"}}},
      {{403, {}, ""},
       "Http status code 403",
       {{Level::Error, "Failed to send data."},
        {Level::Debug,
         R"(HTTP[403] 403 Forbidden - { Header: { "x-amzn-errortype": "" }, Body: "" })"}}},
      {{413, {}, "too big"},
       "Http status code 413",
       {{Level::Error, "Failed to send data."},
        {Level::Debug, "HTTP[413] 413 Request Entity Too Large"}}},
      {{429, {}, ""},
       "Http status code 429",
       {{Level::Error, "Failed to send data."}, {Level::Debug, "HTTP[429] 429 Too Many Requests"}}},
      {{503, {}, ""},
       "Http status code 503",
       {{Level::Error, "Failed to send data."},
        {Level::Debug, "HTTP[503] 503 Service Unavailable"}}},
      {{599, {}, ""},
       "Http status code 599",
       {{Level::Error, "Failed to send data."}, {Level::Debug, "HTTP[599] 599"}}},
      // A reply only says how the batch went: 64 KiB is plenty, more fails the send.
      {{201, {}, std::string(64 * 1024, 'r')},
       std::nullopt,
       {{Level::Info, "Data sent correctly"}}},
      {{201, {}, std::string(64 * 1024 + 1, 'r')},
       kTooLong,
       {{Level::Error, "Failed to send data."}, {Level::Debug, kTooLong}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.status);
    platform.Reply(c.answer);
    Fixture f(TokenConfig(platform.URL("/v1/observability")));
    Result<> sent = f.sender.SendEvents(Context{}, TwoEvents());
    if (c.error) {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().message, *c.error);
    } else {
      // The message is streamed only when the expectation fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(sent.has_value()) << sent.error().message;
    }
    EXPECT_EQ(f.backend->Lines(), c.log);
  }
}

TEST(MORVASendTest, TransportFailureIsReturnedAndLogged) {
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/observability", ClosedPort());
  Fixture f(TokenConfig(url));
  Result<> sent = f.sender.SendEvents(Context{}, TwoEvents());
  ASSERT_FALSE(sent.has_value());
  // Only the start is fixed; the rest is the transport's own description of the failure.
  EXPECT_THAT(sent.error().message, StartsWith(fmt::format("Post \"{}\": ", url)));
  // The debug line has to repeat the returned error word for word, so that a caller's report can
  // be matched with the log.
  EXPECT_EQ(f.backend->Lines(), (std::vector<LogLine>{{Level::Error, "Failed to send data."},
                                                      {Level::Debug, sent.error().message}}));
}

TEST(MORVASendTest, CancelledCallerStopsTheSend) {
  FakePlatform platform;
  Fixture f(TokenConfig(platform.URL("/v1/observability")));
  std::stop_source stop;
  // Stopping before the send, not during it, keeps the outcome independent of timing: the client
  // has to notice the stop before anything reaches the server.
  stop.request_stop();
  // The second member of the context is the caller's span; there is none here.
  Result<> sent = f.sender.SendEvents(Context{stop.get_token(), nullptr}, TwoEvents());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message,
            fmt::format("Post \"{}\": context canceled", platform.URL("/v1/observability")));
  EXPECT_TRUE(platform.requests().empty());
}

// A client that must never be reached, and counts the attempts.
class CountingClient final : public platform::HTTPClient {
 public:
  // Answers 204, which counts as success, so a test can also let a send go through and look at the
  // request that would have gone out.
  Result<platform::HTTPResponse> Do(const Context&, const platform::HTTPRequest& request) override {
    ++calls;
    last = request;
    return platform::HTTPResponse{.status = 204};
  }
  std::atomic<int> calls{0};
  // Overwritten by each call and, unlike calls, not protected; the tests that use this client send
  // from a single thread.
  platform::HTTPRequest last;
};

// The URL is parsed while the request is being built, so a space in the host name ends both
// SendEvents and Ping before the client is called. SendEvents returns the parse error itself, and
// Ping pairs it with status 500.
TEST(MORVATest, UnparsableURLFailsBeforeAnyRequest) {
  struct Case {
    std::string name;
    configurator::OutputConfig config;
  };
  const std::vector<Case> cases = {
      {"token endpoint", TokenConfig("http://bad host/v1/observability")},
      {"gateway URL", GatewayConfig("http://bad host")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<CountingClient>();
    auto backend = std::make_shared<RecordingBackend>();
    MORVA sender(c.config, std::make_shared<logger::Logger>(backend), client);
    // Init succeeds even with such a URL; the failure only appears with the first request.
    ASSERT_TRUE(sender.Init().has_value());

    Result<> sent = sender.SendEvents(Context{}, TwoEvents());
    ASSERT_FALSE(sent.has_value());
    // Just the beginning is checked, because the rest of the URL depends on the mode and the call:
    // the data endpoint's path, "/morva" or "/ping".
    EXPECT_THAT(sent.error().message, StartsWith("parse \"http://bad host"));
    EXPECT_THAT(sent.error().message, HasSubstr("invalid character \" \" in host name"));

    PingResult ping = sender.Ping();
    EXPECT_EQ(ping.status, 500);
    ASSERT_TRUE(ping.error.has_value());
    EXPECT_THAT(ping.error->message, StartsWith("parse \"http://bad host"));

    EXPECT_EQ(client->calls, 0);
    // Two lines for each failed call, first those of SendEvents and then those of Ping.
    EXPECT_EQ(backend->Lines(), (std::vector<LogLine>{
                                    {Level::Error, "Failed to build the request"},
                                    {Level::Debug, sent.error().message},
                                    {Level::Error, "Failed to build the request"},
                                    {Level::Debug, ping.error->message},
                                }));
  }
}

// Were Init to replace the given client, the send would go to port 1 of the loopback interface and
// calls would stay at 0.
TEST(MORVATest, InitKeepsAGivenClient) {
  auto client = std::make_shared<CountingClient>();
  MORVA sender(TokenConfig("http://127.0.0.1:1/v1/observability"), logger::Discard(), client);
  ASSERT_TRUE(sender.Init().has_value());
  ASSERT_TRUE(sender.SendEvents(Context{}, TwoEvents()).has_value());
  EXPECT_EQ(client->calls, 1);
  EXPECT_EQ(client->last.url, "http://127.0.0.1:1/v1/observability");
}

// A gateway relays pings on a thread that a stop waits for: the ping has the same bounds as a
// post, so a silent upstream cannot hold that thread.
TEST(MORVATest, PingIsBoundedLikeAPost) {
  auto client = std::make_shared<CountingClient>();
  MORVA sender(GatewayConfig("http://127.0.0.1:1"), logger::Discard(), client);
  ASSERT_TRUE(sender.Init().has_value());
  ASSERT_TRUE(sender.SendEvents(Context{}, TwoEvents()).has_value());
  // Copied before Ping runs, because the client keeps only its latest request.
  const platform::HTTPRequest post = client->last;
  // The client answers 204 and Ping reports 200: the exact status of a good reply is not passed
  // on.
  EXPECT_EQ(sender.Ping().status, 200);
  const platform::HTTPRequest ping = client->last;
  EXPECT_EQ(ping.url, "http://127.0.0.1:1/ping");
  // The 30 seconds are compared as 30000 milliseconds. Checking the post against the constants
  // matters, because comparing only ping with post would also pass if neither had a limit.
  EXPECT_EQ(post.connect_timeout, std::optional<std::chrono::milliseconds>(kConnectTimeout));
  EXPECT_EQ(post.stall_timeout, std::optional<std::chrono::seconds>(kStallTimeout));
  EXPECT_EQ(ping.connect_timeout, post.connect_timeout);
  EXPECT_EQ(ping.stall_timeout, post.stall_timeout);
}

// Names under .invalid are reserved and do not resolve, so this send can only succeed if the
// client connects to the proxy and leaves the host name to it.
TEST(MORVATest, InitRoutesThroughTheConfiguredProxy) {
  FakePlatform proxy;
  configurator::OutputConfig config = TokenConfig("http://platform.invalid/v1/observability");
  config.ProxyURL = proxy.URL("");
  Fixture f(config);
  ASSERT_TRUE(f.sender.SendEvents(Context{}, TwoEvents()).has_value());
  const std::vector<Seen> seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A request for a plain HTTP URL names the absolute URL when it goes to a proxy; sent directly,
  // the target would be just the path.
  EXPECT_EQ(seen[0].target, "http://platform.invalid/v1/observability");
  EXPECT_EQ(seen[0].body, kTwoEventsBody);
}

// ---------------------------------------------------------------------------------------------
// TLS: ProxySSLInsecure decides whether a certificate nobody vouches for is accepted.

using ostrel::testing::SelfSigned;

// Two senders use the same server and certificate and differ only in the flag, so the flag alone
// explains why one gets through and the other does not.
TEST(MORVATest, ProxySSLInsecureAcceptsAnUntrustedServerCertificate) {
  SelfSigned tls;
  FakePlatform platform(std::make_unique<httplib::SSLServer>(tls.cert, tls.key));
  const std::string url = platform.URL("/v1/observability", "https");

  configurator::OutputConfig config = TokenConfig(url);
  config.ProxySSLInsecure = true;
  Fixture insecure(config);
  EXPECT_TRUE(insecure.sender.SendEvents(Context{}, TwoEvents()).has_value());
  EXPECT_EQ(insecure.sender.Ping().status, 200);

  Fixture verified(TokenConfig(url));
  Result<> sent = verified.sender.SendEvents(Context{}, TwoEvents());
  ASSERT_FALSE(sent.has_value());
  EXPECT_THAT(sent.error().message, StartsWith(fmt::format("Post \"{}\": ", url)));
  EXPECT_THAT(sent.error().message, HasSubstr("certificate"));

  // Both requests come from the insecure sender. The other one gave up in the TLS handshake, so
  // its batch never reached the handler.
  const std::vector<Seen> seen = platform.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/observability");
  EXPECT_EQ(seen[1].target, "/v1/ping");
}

// In gateway mode the gateway's CA file holds the only trusted roots: a gateway serving a
// certificate of the site's own authority is reached, verified, without skipping verification.
// Token mode keeps the system's roots whatever the file says.
TEST(MORVATest, GatewayModeTrustsTheGatewaysCAFile) {
  SelfSigned tls;
  SelfSigned other;
  testing::TempDir dir;
  // ASSERT_ needs a function that returns void, which this lambda is. A failure leaves the lambda
  // only, and the test goes on.
  auto writePEM = [](const std::string& path, X509* cert) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(PEM_write_X509(f, cert), 1);
    std::fclose(f);
  };
  // A self-signed certificate is its own issuer, so the one the gateway serves can double as its
  // CA file.
  writePEM(dir / "gateway.pem", tls.cert);
  writePEM(dir / "other.pem", other.cert);
  FakePlatform gateway(std::make_unique<httplib::SSLServer>(tls.cert, tls.key));
  const std::string url = gateway.URL("", "https");

  configurator::OutputConfig trusting = GatewayConfig(url);
  trusting.Gateway.CertCA = dir / "gateway.pem";
  // ProxySSLInsecure is not set, so success here comes from checking the certificate against the
  // file and not from skipping the check.
  Fixture verified(trusting);
  EXPECT_TRUE(verified.sender.SendEvents(Context{}, TwoEvents()).has_value());
  EXPECT_EQ(verified.sender.Ping().status, 200);

  struct Case {
    std::string name;
    configurator::OutputConfig config;
  };
  configurator::OutputConfig wrongCA = GatewayConfig(url);
  wrongCA.Gateway.CertCA = dir / "other.pem";
  configurator::OutputConfig noCA = GatewayConfig(url);
  configurator::OutputConfig tokenMode = TokenConfig(url + "/v1/observability");
  // This is the right file, but on a token mode sender, where it must have no effect; if it were
  // read, the send would succeed and the case would fail.
  tokenMode.Gateway.CertCA = dir / "gateway.pem";
  const Case refused[] = {{"another CA", wrongCA}, {"no CA file", noCA}, {"token mode", tokenMode}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Fixture f(c.config);
    Result<> sent = f.sender.SendEvents(Context{}, TwoEvents());
    ASSERT_FALSE(sent.has_value());
    EXPECT_THAT(sent.error().message, HasSubstr("certificate"));
  }
  // Only the trusting sender's post and ping arrived; the three refused senders add nothing.
  const std::vector<Seen> seen = gateway.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/morva");
  EXPECT_EQ(seen[1].target, "/ping");
}

// ---------------------------------------------------------------------------------------------
// Tracing: the post runs under the caller's span, a ping starts a trace of its own.

class TracingOn {
 public:
  TracingOn() : exporter(std::make_shared<tracing::InMemoryExporter>()) {
    tracing::SetProvider(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  }
  // The provider is set for the whole process. Removing it in the destructor also covers an
  // ASSERT_ that leaves the test early, so later tests do not inherit this exporter.
  ~TracingOn() { tracing::SetProvider(nullptr); }
  std::shared_ptr<tracing::InMemoryExporter> exporter;
};

TEST(MORVATest, PostJoinsTheCallersTraceAndPingStartsItsOwn) {
  FakePlatform platform;
  TracingOn tracing;
  Fixture f(TokenConfig(platform.URL("/v1/observability")));
  tracing::SpanContext parent;
  // W3C trace context treats an all-zero trace or span id as invalid, so both are filled with
  // arbitrary non-zero bytes.
  parent.trace_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  parent.span_id = {0xa, 0xb, 0xc, 0xd, 0xe, 0xf, 1, 2};
  parent.sampled = true;
  // The stop token is empty, so nothing cancels the send; the span is the one the post has to
  // continue.
  Context ctx{{}, std::make_shared<tracing::Span>(parent)};

  ASSERT_TRUE(f.sender.SendEvents(ctx, TwoEvents()).has_value());
  ASSERT_EQ(f.sender.Ping().status, 200);

  const std::vector<tracing::SpanData> spans = tracing.exporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "POST");
  // The same trace id with the caller's span id as parent makes the post a child of the caller's
  // span.
  EXPECT_EQ(spans[0].context.trace_id, parent.trace_id);
  EXPECT_EQ(spans[0].parent_span_id, parent.span_id);
  EXPECT_EQ(spans[1].name, "GET");
  EXPECT_NE(spans[1].context.trace_id, parent.trace_id);
  // An all-zero parent id marks a root span.
  EXPECT_EQ(spans[1].parent_span_id, tracing::SpanId{});

  const std::vector<Seen> seen = platform.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Names are compared exactly, so the header has to be sent in lower case. If it is missing, the
  // result is an empty string and the comparison below fails.
  const auto traceparent = [](const Seen& s) {
    for (const auto& [name, value] : s.headers) {
      if (name == "traceparent") return value;
    }
    return std::string();
  };
  // The header names the span of the request itself and not the caller's, so that whatever the
  // receiver records hangs below the request.
  EXPECT_EQ(traceparent(seen[0]), spans[0].context.TraceParent());
  EXPECT_EQ(traceparent(seen[1]), spans[1].context.TraceParent());
}

// ---------------------------------------------------------------------------------------------
// Ping.

TEST(MORVAPingTest, RequestsThePingURLWithTheModesHeaders) {
  FakePlatform platform;
  // A 204 shows that Ping turns a good status into 200 instead of handing it through.
  platform.Reply({204, {}, ""});
  struct Case {
    std::string name;
    configurator::OutputConfig config;
    std::string target;
    // There is no Content-Length, because a GET carries no body, yet Content-Type is still sent
    // since the headers depend on the mode and not on the method.
    std::vector<Header> headers;
  };
  // The replacement works on the whole URL as text, query included:
  // "/observability/v1/observability?q=observability" becomes "/ping/v1/ping?q=ping". In gateway
  // mode it also reaches the configured part, so "/observability-relay" is asked for as
  // "/ping-relay/ping".
  const std::vector<Case> cases = {
      {"token mode, default-like endpoint",
       TokenConfig(platform.URL("/v1/observability")),
       "/v1/ping",
       {{"Content-Type", "application/vnd.ostrel+json"},
        {"Host", platform.host()},
        {"X-Api-Key", "tok-123"}}},
      {"token mode, every occurrence replaced",
       TokenConfig(platform.URL("/observability/v1/observability?q=observability")),
       "/ping/v1/ping?q=ping",
       {{"Content-Type", "application/vnd.ostrel+json"},
        {"Host", platform.host()},
        {"X-Api-Key", "tok-123"}}},
      {"token mode, endpoint without the word is requested itself",
       TokenConfig(platform.URL("/ingest"), "other"),
       "/ingest",
       {{"Content-Type", "application/vnd.ostrel+json"},
        {"Host", platform.host()},
        {"X-Api-Key", "other"}}},
      {"gateway mode without auth token",
       GatewayConfig(platform.URL("")),
       "/ping",
       {{"Content-Type", "application/json"}, {"Host", platform.host()}}},
      {"gateway URL with the word observability",
       GatewayConfig(platform.URL("/observability-relay"), "s3cret"),
       "/ping-relay/ping",
       {{"Authentication", "Bearer s3cret"},
        {"Content-Type", "application/json"},
        {"Host", platform.host()}}},
      {"gateway URL ending in a slash",
       GatewayConfig(platform.URL("/")),
       "//ping",
       {{"Content-Type", "application/json"}, {"Host", platform.host()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = platform.requests().size();
    Fixture f(c.config);
    PingResult ping = f.sender.Ping();
    EXPECT_EQ(ping.status, 200);
    EXPECT_FALSE(ping.error.has_value());
    const std::vector<Seen> seen = platform.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().headers, c.headers);
    EXPECT_EQ(seen.back().body, "");
    EXPECT_EQ(f.backend->Lines(), (std::vector<LogLine>{{Level::Info, "Pinged correctly"}}));
  }
}

TEST(MORVAPingTest, ReportsEachReplyStatus) {
  FakePlatform platform;
  const std::string kTooLong =
      fmt::format(R"(Get "{}": response body larger than 65536 bytes)", platform.URL("/v1/ping"));
  struct Case {
    Answer answer;
    // What Ping returns, which can differ from the reply's own status: 202 becomes 200, and an
    // oversized 200 reply becomes 500.
    int status;
    std::optional<std::string> error;
    std::vector<LogLine> log;
  };
  // The first log line tells two kinds of failure apart: "Failed to ping." when a reply came with
  // 400 or more, "Failed to send data." when no usable reply came. Unlike a post, a ping answered
  // with 403 logs neither header nor body.
  const std::vector<Case> cases = {
      {{200, {}, "pong"}, 200, std::nullopt, {{Level::Info, "Pinged correctly"}}},
      {{204, {}, ""}, 200, std::nullopt, {{Level::Info, "Pinged correctly"}}},
      {{202, {}, ""}, 200, std::nullopt, {{Level::Info, "Pinged correctly"}}},
      {{403, {{"x-amzn-ErrorType", "UnauthorizedException"}}, "no"},
       403,
       "HTTP STATUS CODE 403",
       {{Level::Error, "Failed to ping."}, {Level::Debug, "HTTP[403] 403 Forbidden"}}},
      {{404, {}, ""},
       404,
       "HTTP STATUS CODE 404",
       {{Level::Error, "Failed to ping."}, {Level::Debug, "HTTP[404] 404 Not Found"}}},
      {{503, {}, ""},
       503,
       "HTTP STATUS CODE 503",
       {{Level::Error, "Failed to ping."}, {Level::Debug, "HTTP[503] 503 Service Unavailable"}}},
      {{200, {}, std::string(64 * 1024 + 1, 'p')},
       500,
       kTooLong,
       {{Level::Error, "Failed to send data."}, {Level::Debug, kTooLong}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.status);
    platform.Reply(c.answer);
    Fixture f(TokenConfig(platform.URL("/v1/observability")));
    PingResult ping = f.sender.Ping();
    EXPECT_EQ(ping.status, c.status);
    // Comparing optionals also demands that a successful ping carries no error at all.
    EXPECT_EQ(ping.error, c.error ? std::optional<Error>(Error{*c.error}) : std::nullopt);
    EXPECT_EQ(f.backend->Lines(), c.log);
  }
}

TEST(MORVAPingTest, UnreachableHostGives500AndTheTransportError) {
  const int port = ClosedPort();
  Fixture f(TokenConfig(fmt::format("http://127.0.0.1:{}/v1/observability", port)));
  PingResult ping = f.sender.Ping();
  EXPECT_EQ(ping.status, 500);
  ASSERT_TRUE(ping.error.has_value());
  // The error names the rewritten ping URL and not the configured data endpoint.
  EXPECT_THAT(ping.error->message,
              StartsWith(fmt::format("Get \"http://127.0.0.1:{}/v1/ping\": ", port)));
  EXPECT_EQ(f.backend->Lines(), (std::vector<LogLine>{{Level::Error, "Failed to send data."},
                                                      {Level::Debug, ping.error->message}}));
}

// ---------------------------------------------------------------------------------------------
// Concurrency.

TEST(MORVATest, ConcurrentSendsAllArrive) {
  FakePlatform platform;
  // A single sender is shared by all the threads.
  Fixture f(TokenConfig(platform.URL("/v1/observability")));
  constexpr int kThreads = 4;
  constexpr int kBatches = 10;
  std::vector<std::string> want;
  {
    // The enclosing block ends before any result is read: a jthread joins in its destructor, so by
    // then every send has returned.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it; f may be a reference because
      // it outlives the joined threads.
      threads.emplace_back([&f, t] {
        for (int b = 0; b < kBatches; ++b) {
          // Each thread and batch gets a text of its own, for example "1// t2b7{} 1" for t = 2 and
          // b = 7, so a lost, repeated or mixed-up body cannot go unnoticed. The doubled braces
          // print as single ones.
          std::vector<EventMonitoring> batch = {{EventType::kMetric, ContentKind::kWarp10Plain,
                                                 "1.0.0", fmt::format("1// t{}b{}{{}} 1", t, b)}};
          EXPECT_TRUE(f.sender.SendEvents(Context{}, batch).has_value());
        }
      });
      // The expected bodies are gathered on the test's own thread, so want needs no lock while the
      // others send.
      for (int b = 0; b < kBatches; ++b) {
        want.push_back(
            fmt::format(R"({{"version":"1.0.0","data":[{{"type":"metric","version":"1.0.0",)"
                        R"("contentType":"warp10/plaintext","content":"1// t{}b{}{{}} 1"}}]}})",
                        t, b));
      }
    }
  }
  std::vector<std::string> got;
  for (const Seen& s : platform.requests()) got.push_back(s.body);
  // The order in which batches of different threads arrive is not fixed, so both lists are sorted
  // before they are compared.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // 4 * 10 = 40 equal lines, so the order in which the threads logged does not matter.
  EXPECT_EQ(f.backend->Lines(),
            std::vector<LogLine>(kThreads * kBatches, {Level::Info, "Data sent correctly"}));
}

}  // namespace
}  // namespace ostrel::sender::morva
