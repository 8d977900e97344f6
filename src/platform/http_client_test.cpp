#include "platform/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tracing.h"
#include "support/testsupport.h"

namespace ostrel::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;

}  // namespace

// Readable failure output for header lists.
void PrintTo(const HTTPHeader& header, std::ostream* os) {
  *os << header.name << ": " << header.value;
}

namespace {

// ---------------------------------------------------------------------------------------------
// A small HTTP/1.1 server on the loopback interface that records each request exactly as it
// arrived (request line, headers in order, body), answers through a handler, keeps connections
// open between requests and optionally speaks TLS.

struct ReceivedRequest {
  std::string line;
  std::vector<HTTPHeader> headers;
  std::string body;
  int peer_port = 0;

  std::vector<std::string> HeaderValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& h : headers) {
      if (strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) values.push_back(h.value);
    }
    return values;
  }
};

struct Reply {
  int status = 200;
  std::vector<HTTPHeader> headers;
  std::string body;
  // Sent in chunks of the chunked transfer coding, without a Content-Length: one chunk per
  // `body`, `chunks` times over, or with 0, until the client goes away.
  bool chunked = false;
  int chunks = 1;
};

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&, std::stop_token)>;

  explicit LoopbackServer(Handler handler, SSL_CTX* tls = nullptr)
      : handler_(std::move(handler)), tls_(tls) {
    // A client that gives up mid-answer must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listenFd_, 64) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback interface";
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~LoopbackServer() {
    stop_.request_stop();
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    if (listenFd_ >= 0) close(listenFd_);
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }

  int port() const { return port_; }
  std::string URL(std::string_view path = "/") const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
  }
  std::vector<ReceivedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& r : Requests()) lines.push_back(r.line);
    return lines;
  }

  // The status line's text the server writes after the code.
  static std::string Reason(int status) {
    static const std::map<int, std::string> reasons = {{200, "OK"},
                                                       {202, "Accepted"},
                                                       {302, "Found"},
                                                       {404, "Not Found"},
                                                       {500, "Internal Server Error"}};
    auto it = reasons.find(status);
    return it == reasons.end() ? "Status" : it->second;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      open_.insert(fd);
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  bool WaitReadable(int fd, SSL* ssl) {
    if (ssl != nullptr && SSL_pending(ssl) > 0) return true;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    return poll(fds, 2, 10'000) > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }

  static long Read(int fd, SSL* ssl, char* buffer, size_t size) {
    if (ssl != nullptr) return SSL_read(ssl, buffer, static_cast<int>(size));
    return recv(fd, buffer, size, 0);
  }

  static bool WriteAll(int fd, SSL* ssl, std::string_view data) {
    while (!data.empty()) {
      long n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                              : send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void Serve(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
    }
    if (ssl == nullptr || SSL_accept(ssl) == 1) ServeRequests(fd, ssl, ntohs(peer.sin_port));
    if (ssl != nullptr) SSL_free(ssl);
    std::lock_guard lock(mu_);
    open_.erase(fd);
    close(fd);
  }

  void ServeRequests(int fd, SSL* ssl, int peer_port) {
    std::string buffer;
    char chunk[16384];
    auto fill = [&] {
      if (!WaitReadable(fd, ssl)) return false;
      long n = Read(fd, ssl, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    };
    for (;;) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return;
      }
      ReceivedRequest request;
      request.peer_port = peer_port;
      std::string_view head(buffer.data(), end);
      size_t line_end = head.find("\r\n");
      request.line = std::string(head.substr(0, line_end));
      size_t content_length = 0;
      while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        std::string_view header = head.substr(0, line_end);
        size_t colon = header.find(':');
        std::string name(header.substr(0, colon));
        std::string_view value = header.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.push_back(HTTPHeader{name, std::string(value)});
        if (strcasecmp(name.c_str(), "Content-Length") == 0) {
          content_length = std::stoul(std::string(value));
        }
      }
      buffer.erase(0, end + 4);
      while (buffer.size() < content_length) {
        if (!fill()) return;
      }
      request.body = buffer.substr(0, content_length);
      buffer.erase(0, content_length);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }

      Reply reply = handler_(request, stop_.get_token());
      if (stop_.stop_requested()) return;
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, Reason(reply.status));
      for (const auto& h : reply.headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
      if (reply.chunked) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        if (!WriteAll(fd, ssl, out)) return;
        const std::string chunk = fmt::format("{:x}\r\n{}\r\n", reply.body.size(), reply.body);
        for (int i = 0; reply.chunks == 0 || i < reply.chunks; ++i) {
          if (stop_.stop_requested() || !WriteAll(fd, ssl, chunk)) return;
        }
        if (!WriteAll(fd, ssl, "0\r\n\r\n")) return;
        continue;
      }
      out += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
      if (!request.line.starts_with("HEAD ")) out += reply.body;
      if (!WriteAll(fd, ssl, out)) return;
    }
  }

  Handler handler_;
  SSL_CTX* tls_;
  int listenFd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // becomes readable when the server stops
  std::stop_source stop_;
  mutable std::mutex mu_;  // guards requests_, open_ and connections_
  std::vector<ReceivedRequest> requests_;
  std::set<int> open_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Answers "reply to <request line>", or the status named by a path "/status/<code>".
Reply Echo(const ReceivedRequest& request, std::stop_token) {
  Reply reply{200, {{"X-Reply", "yes"}}, "reply to " + request.line};
  if (size_t at = request.line.find("/status/"); at != std::string::npos) {
    reply.status = std::stoi(request.line.substr(at + 8, 3));
  }
  return reply;
}

// Holds the answer until the server stops: the client has to give up first.
Reply Stall(const ReceivedRequest&, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
  return Reply{};
}

// Headers as a comparable list, the Host header's port made stable.
std::vector<std::string> HeaderLines(const ReceivedRequest& request, int port) {
  std::vector<std::string> lines;
  for (const auto& h : request.headers) {
    std::string value = h.value;
    if (h.name == "Host" && value == fmt::format("127.0.0.1:{}", port)) value = "127.0.0.1:PORT";
    lines.push_back(h.name + ": " + value);
  }
  return lines;
}

class ScopedEnv {
 public:
  // A variable without a value is removed for the scope.
  explicit ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class ScopedProvider {
 public:
  explicit ScopedProvider(std::shared_ptr<tracing::Provider> provider) {
    tracing::SetProvider(std::move(provider));
  }
  ~ScopedProvider() { tracing::SetProvider(nullptr); }
};

Result<HTTPResponse> Get(HTTPClient& client, const std::string& url) {
  return client.Do(Context{}, HTTPRequest{.url = url});
}

// ---------------------------------------------------------------------------------------------

TEST(HTTPClientTest, SendsRequestsAsGiven) {
  LoopbackServer server(Echo);
  auto client = CreateHTTPClient({});
  const std::string big(2 << 20, 'x');
  struct Case {
    HTTPRequest request;
    std::string line;
    std::vector<std::string> headers;  // without the Host header every request has
    std::string body;
  };
  const Case cases[] = {
      {{.method = "GET", .url = "/a?x=1", .headers = {{"X-Custom", "v"}}},
       "GET /a?x=1 HTTP/1.1",
       {"X-Custom: v"},
       ""},
      {{.method = "", .url = "/default"}, "GET /default HTTP/1.1", {}, ""},
      {{.url = "/empty", .headers = {{"X-Empty", ""}}}, "GET /empty HTTP/1.1", {"X-Empty: "}, ""},
      {{.url = "/accept", .headers = {{"Accept", "application/json"}}},
       "GET /accept HTTP/1.1",
       {"Accept: application/json"},
       ""},
      {{.method = "POST",
        .url = "/json",
        .headers = {{"Content-Type", "application/json"}},
        .body = R"({"a":1})"},
       "POST /json HTTP/1.1",
       {"Content-Type: application/json", "Content-Length: 7"},
       R"({"a":1})"},
      {{.method = "POST", .url = "/nothing"}, "POST /nothing HTTP/1.1", {"Content-Length: 0"}, ""},
      {{.method = "POST", .url = "/big", .body = big},
       "POST /big HTTP/1.1",
       {fmt::format("Content-Length: {}", big.size())},
       big},
      {{.method = "PUT", .url = "/put", .body = "data"},
       "PUT /put HTTP/1.1",
       {"Content-Length: 4"},
       "data"},
      {{.method = "DELETE", .url = "/delete"}, "DELETE /delete HTTP/1.1", {}, ""},
      {{.method = "HEAD", .url = "/head"}, "HEAD /head HTTP/1.1", {}, ""},
      {{.url = "/auth", .basic_auth = HTTPBasicAuth{"user", "pass"}},
       "GET /auth HTTP/1.1",
       {"Authorization: Basic dXNlcjpwYXNz"},
       ""},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HTTPRequest request = c.request;
    request.url = server.URL(request.url);
    auto response = client->Do(Context{}, request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.line.starts_with("HEAD") ? "" : "reply to " + c.line);
    EXPECT_EQ(response->Header("x-reply"), "yes");

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), ++seen);
    const ReceivedRequest& got = requests.back();
    EXPECT_EQ(got.line, c.line);
    std::vector<std::string> want = c.headers;
    want.push_back("Host: 127.0.0.1:PORT");
    EXPECT_THAT(HeaderLines(got, server.port()), UnorderedElementsAreArray(want));
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(HTTPClientTest, AnyStatusIsAResponse) {
  LoopbackServer server(Echo);
  auto client = CreateHTTPClient({});
  for (int status : {202, 404, 500}) {
    SCOPED_TRACE(status);
    std::string path = fmt::format("/status/{}", status);
    auto response = Get(*client, server.URL(path));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, "reply to GET " + path + " HTTP/1.1");
    EXPECT_THAT(response->headers,
                ElementsAre(HTTPHeader{"X-Reply", "yes"},
                            HTTPHeader{"Content-Length", std::to_string(response->body.size())}));
  }
}

TEST(StatusLine, CodeAndRegisteredReason) {
  EXPECT_EQ(StatusLine(200), "200 OK");
  EXPECT_EQ(StatusLine(401), "401 Unauthorized");
  EXPECT_EQ(StatusLine(404), "404 Not Found");
  EXPECT_EQ(StatusLine(503), "503 Service Unavailable");
  // No registered phrase: the code alone, never a guess.
  EXPECT_EQ(StatusLine(299), "299");
  EXPECT_EQ(StatusLine(999), "999");
}

TEST(HTTPClientTest, FollowsRedirectsAndReturnsTheLastResponse) {
  LoopbackServer server([](const ReceivedRequest& r, std::stop_token) {
    if (r.line.starts_with("GET /old ")) return Reply{302, {{"Location", "/new"}}, "moved"};
    return Reply{200, {{"X-Final", "1"}}, "new"};
  });
  auto response = Get(*CreateHTTPClient({}), server.URL("/old"));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "new");
  EXPECT_THAT(response->headers,
              ElementsAre(HTTPHeader{"X-Final", "1"}, HTTPHeader{"Content-Length", "3"}));
  EXPECT_THAT(server.Lines(), ElementsAre("GET /old HTTP/1.1", "GET /new HTTP/1.1"));
}

// A body longer than the request's limit ends the transfer and fails the request, however it is
// sent: with a Content-Length, in chunks, or in chunks that never end. The client stays usable.
TEST(HTTPClientTest, ResponseBodyLimit) {
  const std::string kilobyte(1000, 'k');
  LoopbackServer server([&](const ReceivedRequest& r, std::stop_token) {
    if (r.line.starts_with("GET /length/")) {
      return Reply{200, {}, std::string(std::stoul(r.line.substr(12)), 'x')};
    }
    if (r.line.starts_with("GET /chunks/")) {
      return Reply{200, {}, kilobyte, true, std::stoi(r.line.substr(12))};
    }
    if (r.line.starts_with("GET /endless ")) return Reply{200, {}, kilobyte, true, 0};
    return Reply{200, {}, "small"};
  });
  auto client = CreateHTTPClient({});
  struct Case {
    std::string path;
    size_t limit;
    size_t want;  // body size; 0: refused
  };
  const Case cases[] = {
      {"/length/5000", 5000, 5000}, {"/length/5001", 5000, 0},  {"/length/100000", 5000, 0},
      {"/chunks/5", 5000, 5000},    {"/chunks/6", 5000, 0},     {"/chunks/6", 5999, 0},
      {"/chunks/6", 6000, 6000},    {"/endless", 64 * 1024, 0}, {"/endless", 1 << 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} limit {}", c.path, c.limit));
    const auto started = std::chrono::steady_clock::now();
    auto response = client->Do(
        Context{}, HTTPRequest{.url = server.URL(c.path), .max_response_bytes = c.limit});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    if (c.want > 0) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->body.size(), c.want);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().message,
                fmt::format(R"(Get "{}": response body larger than {} bytes)", server.URL(c.path),
                            c.limit));
    }
    auto after = Get(*client, server.URL("/after"));
    ASSERT_TRUE(after.has_value()) << after.error().message;
    EXPECT_EQ(after->body, "small");
  }
}

TEST(HTTPClientTest, ReusesTheConnection) {
  LoopbackServer server(Echo);
  auto client = CreateHTTPClient({});
  ASSERT_TRUE(Get(*client, server.URL("/1")).has_value());
  ASSERT_TRUE(Get(*client, server.URL("/2")).has_value());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].peer_port, requests[1].peer_port);
}

// A password in a URL shows as "***" in messages, even in a URL the client cannot parse (one
// whose password holds an unescaped "@" or ":"), where the request fails on the URL itself.
TEST(HTTPClientTest, PasswordsInURLsAreMasked) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:secret@127.0.0.1:1/x", "http://u:***@127.0.0.1:1/x"},
      {"http://u:Sec:ret@pw@127.0.0.1:1/x", "http://u:***@127.0.0.1:1/x"},
      {"http://u:a%40b@127.0.0.1:1/x?q=1", "http://u:***@127.0.0.1:1/x?q=1"},
      {"http://u@127.0.0.1:1/x", "http://u@127.0.0.1:1/x"},
      {"http://127.0.0.1:1/x", "http://127.0.0.1:1/x"},
      {"not a url: a@b", "not a url: a@b"},
  };
  auto client = CreateHTTPClient({});
  for (const auto& [url, shown] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(RedactedURL(url), shown);
    if (!url.starts_with("http")) continue;
    auto failed = Get(*client, url);
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().message, ::testing::StartsWith("Get \"" + shown + "\": "));
  }
}

TEST(HTTPClientTest, TransportFailuresNameTheRequest) {
  LoopbackServer stalled(Stall);
  int closed_port;
  {
    LoopbackServer gone(Echo);
    closed_port = gone.port();
  }
  auto client = CreateHTTPClient({});

  auto refused = Get(*client, fmt::format("http://127.0.0.1:{}/x", closed_port));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message,
              MatchesRegex(fmt::format(R"(Get "http://127\.0\.0\.1:{0}/x": Failed to connect to )"
                                       R"(127\.0\.0\.1 port {0} after [0-9]+ ms: .*)",
                                       closed_port)));

  auto timed_out = client->Do(Context{}, HTTPRequest{.method = "POST",
                                                     .url = stalled.URL("/slow"),
                                                     .timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_THAT(timed_out.error().message,
              MatchesRegex(R"(Post "http://127\.0\.0\.1:[0-9]+/slow": Operation timed out after )"
                           R"([0-9]+ milliseconds with 0 bytes received)"));

  // A peer that took the request and fell silent: given up after the stall limit, with no
  // bound on the exchange as a whole.
  auto started = std::chrono::steady_clock::now();
  auto stalled_out = client->Do(Context{}, HTTPRequest{.method = "POST",
                                                       .url = stalled.URL("/silent"),
                                                       .body = "batch",
                                                       .stall_timeout = std::chrono::seconds(1)});
  ASSERT_FALSE(stalled_out.has_value());
  EXPECT_THAT(stalled_out.error().message,
              MatchesRegex(R"(Post "http://127\.0\.0\.1:[0-9]+/silent": Operation too slow\. )"
                           R"(Less than 1 bytes/sec transferred the last 1 seconds)"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  auto bad_scheme = Get(*client, "ftp://127.0.0.1/file");
  ASSERT_FALSE(bad_scheme.has_value());
  EXPECT_EQ(bad_scheme.error().message,
            R"(Get "ftp://127.0.0.1/file": Protocol "ftp" not supported or disabled in libcurl)");

  auto quoted = Get(*client, "http://127.0.0.1:1/\"quoted\"\n");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_THAT(quoted.error().message,
              ::testing::StartsWith(R"(Get "http://127.0.0.1:1/\"quoted\"\n": )"));
}

TEST(HTTPClientTest, CancellationStopsTheRequest) {
  LoopbackServer server(Stall);
  auto client = CreateHTTPClient({});
  const std::string url = server.URL("/wait");
  const std::string canceled = fmt::format(R"(Get "{}": context canceled)", url);

  std::stop_source stop;
  std::jthread canceller([&] {
    // Cancel only once the server holds the request, so the transfer is really in flight.
    while (server.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto response = client->Do(Context{stop.get_token(), nullptr}, HTTPRequest{.url = url});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message, canceled);
  // Far below curl's own one-second tick and the 30 s the server would hold on.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // A context cancelled beforehand sends nothing at all.
  auto before = client->Do(Context{stop.get_token(), nullptr}, HTTPRequest{.url = url});
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message, canceled);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HTTPClientTest, ProxySetting) {
  LoopbackServer target(Echo);
  LoopbackServer proxy([](const ReceivedRequest& r, std::stop_token) {
    return Reply{200, {}, "via proxy: " + r.line};
  });
  const std::string proxy_address = fmt::format("127.0.0.1:{}", proxy.port());
  struct Case {
    std::string proxy_url;
    bool via_proxy;
  };
  const Case cases[] = {
      {"http://" + proxy_address, true},
      {"HTTP://" + proxy_address + "/", true},
      {"", false},
      {proxy_address, false},  // no scheme: not a URL
      {"://" + proxy_address, false},
      {"ftp://" + proxy_address, false},
      {"http://", false},
      {"http://[::1", false},
  };
  // The configured proxy wins over no_proxy from the environment, and an ignored proxy setting
  // does not fall back to the environment's proxy.
  ScopedEnv env({{"no_proxy", "*"}, {"http_proxy", "http://" + proxy_address}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy_url);
    size_t proxied_before = proxy.Requests().size();
    size_t direct_before = target.Requests().size();
    auto response = Get(*CreateHTTPClient({.ProxyURL = c.proxy_url}), target.URL("/p?q=1"));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    if (c.via_proxy) {
      EXPECT_EQ(response->body, fmt::format("via proxy: GET {} HTTP/1.1", target.URL("/p?q=1")));
      EXPECT_EQ(proxy.Requests().size(), proxied_before + 1);
      EXPECT_EQ(target.Requests().size(), direct_before);
    } else {
      EXPECT_EQ(response->body, "reply to GET /p?q=1 HTTP/1.1");
      EXPECT_EQ(proxy.Requests().size(), proxied_before);
      EXPECT_EQ(target.Requests().size(), direct_before + 1);
    }
  }

  // A host only the proxy knows: the request line carries the full URL and the Host header the
  // target's name.
  auto response = Get(*CreateHTTPClient({.ProxyURL = "http://" + proxy_address}),
                      "http://backend.invalid:8081/x");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "via proxy: GET http://backend.invalid:8081/x HTTP/1.1");
  EXPECT_THAT(proxy.Requests().back().HeaderValues("Host"), ElementsAre("backend.invalid:8081"));
}

TEST(HTTPClientTest, IgnoresProxyVariablesOfTheEnvironment) {
  LoopbackServer target(Echo);
  LoopbackServer proxy(Echo);
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  ScopedEnv env({{"http_proxy", proxy_url},
                 {"HTTP_PROXY", proxy_url},
                 {"https_proxy", proxy_url},
                 {"HTTPS_PROXY", proxy_url},
                 {"all_proxy", proxy_url},
                 {"ALL_PROXY", proxy_url}});
  auto response = Get(*CreateHTTPClient({}), target.URL("/direct"));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "reply to GET /direct HTTP/1.1");
  EXPECT_THAT(proxy.Requests(), IsEmpty());
}

TEST(HTTPClientTest, ProxyFromTheEnvironmentWhenAskedFor) {
  LoopbackServer target(Echo);
  LoopbackServer proxy([](const ReceivedRequest& r, std::stop_token) {
    return Reply{200, {}, "via proxy: " + r.line};
  });
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    bool via_proxy;
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", proxy_url}, {"no_proxy", std::nullopt}}, true},
      {"no_proxy names the host", {{"http_proxy", proxy_url}, {"no_proxy", "127.0.0.1"}}, false},
      {"no variable", {{"http_proxy", std::nullopt}, {"no_proxy", std::nullopt}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    const size_t before = proxy.Requests().size();
    auto response = Get(*CreateHTTPClient({.ProxyFromEnvironment = true}), target.URL("/p"));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    if (c.via_proxy) {
      EXPECT_EQ(response->body, fmt::format("via proxy: GET {} HTTP/1.1", target.URL("/p")));
      EXPECT_EQ(proxy.Requests().size(), before + 1);
    } else {
      EXPECT_EQ(response->body, "reply to GET /p HTTP/1.1");
      EXPECT_EQ(proxy.Requests().size(), before);
    }
  }
  // A configured proxy still wins over the environment's absence of one.
  ScopedEnv none({{"http_proxy", std::nullopt}});
  auto response = Get(*CreateHTTPClient({.ProxyURL = proxy_url, .ProxyFromEnvironment = true}),
                      target.URL("/q"));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, fmt::format("via proxy: GET {} HTTP/1.1", target.URL("/q")));
}

// A self-signed certificate for 127.0.0.1, an unrelated one, and files made from them.
class TLSFiles {
 public:
  TLSFiles() {
    Generate("server");
    Generate("other");
    testing::WriteFile(dir_ / "garbage.pem", "not a certificate\n");
    // A key block and a foreign certificate before the right one: only certificates count.
    testing::WriteFile(dir_ / "bundle.pem", testing::ReadFile(dir_ / "server.key") +
                                                testing::ReadFile(dir_ / "other.pem") +
                                                testing::ReadFile(dir_ / "server.pem"));
  }
  std::string Path(const std::string& name) const { return dir_ / name; }

  // A self-signed certificate for 127.0.0.1 whose validity ended a day ago: expired.pem and
  // expired.key.
  void GenerateExpired() {
    const std::string key = dir_ / "expired.key", request = dir_ / "expired.csr";
    auto made =
        testing::Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto signed_ = testing::Run({"openssl", "x509", "-req", "-in", request, "-signkey", key,
                                 "-days", "-1", "-out", dir_ / "expired.pem"});
    ASSERT_EQ(signed_.status, 0) << signed_.err;
  }

 private:
  void Generate(const std::string& name) {
    auto result = testing::Run(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", dir_ / (name + ".key"), "-out", dir_ / (name + ".pem"), "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(result.status, 0) << result.err;
  }

  testing::TempDir dir_;
};

TEST(HTTPClientTest, TrustedRoots) {
  TLSFiles files;
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(tls, files.Path("server.pem").c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(tls, files.Path("server.key").c_str(), SSL_FILETYPE_PEM),
            1);
  LoopbackServer server(Echo, tls);

  const std::string untrusted = "SSL certificate problem: self-signed certificate";
  struct Case {
    bool insecure;
    std::string ca;  // file name in the TLS directory
    std::string host;
    std::string error;  // empty when the request succeeds
  };
  const Case cases[] = {
      {false, "", "127.0.0.1", untrusted},
      {true, "", "127.0.0.1", ""},
      {true, "", "localhost", ""},
      {false, "server.pem", "127.0.0.1", ""},
      {true, "server.pem", "127.0.0.1", ""},
      {false, "bundle.pem", "127.0.0.1", ""},
      // With a CA file the connection is verified whatever SSLInsecure says, name included.
      {true, "server.pem", "localhost",
       "SSL: no alternative certificate subject name matches target host name 'localhost'"},
      {false, "other.pem", "127.0.0.1", untrusted},
      {true, "other.pem", "127.0.0.1", untrusted},
      {true, "missing.pem", "127.0.0.1", untrusted},
      {true, "garbage.pem", "127.0.0.1", untrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("insecure={} ca={} host={}", c.insecure, c.ca, c.host));
    HTTPConfig config{.SSLInsecure = c.insecure, .CertCA = c.ca.empty() ? "" : files.Path(c.ca)};
    const std::string url = fmt::format("https://{}:{}/tls", c.host, server.port());
    auto response = Get(*CreateHTTPClient(config), url);
    if (c.error.empty()) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->body, "reply to GET /tls HTTP/1.1");
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().message, fmt::format(R"(Get "{}": {})", url, c.error));
    }
  }
  SSL_CTX_free(tls);
}

TEST(HTTPClientTest, SystemRootsAreSearchedInTheirHashedDirectory) {
  TLSFiles files;
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(tls, files.Path("server.pem").c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(tls, files.Path("server.key").c_str(), SSL_FILETYPE_PEM),
            1);
  LoopbackServer server(Echo, tls);
  const std::string url = fmt::format("https://127.0.0.1:{}/tls", server.port());

  // A directory laid out as the system's: each root under "<subject hash>.0".
  testing::TempDir roots;
  auto hash = testing::Run({"openssl", "x509", "-hash", "-noout", "-in", files.Path("server.pem")});
  ASSERT_EQ(hash.status, 0) << hash.err;
  std::string name = hash.out;
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  name += ".0";
  struct Restore {
    ~Restore() { SetSystemRootsDirectoryForTesting(std::nullopt); }
  } restore;

  SetSystemRootsDirectoryForTesting(roots.path().string());
  auto before = Get(*CreateHTTPClient({}), url);
  ASSERT_FALSE(before.has_value());
  EXPECT_THAT(before.error().message, ::testing::HasSubstr("SSL certificate problem"));

  testing::WriteFile(roots / name, testing::ReadFile(files.Path("server.pem")));
  auto trusted = Get(*CreateHTTPClient({}), url);
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
  EXPECT_EQ(trusted->status, 200);
  // A CA file still replaces the system's roots altogether.
  auto other = Get(*CreateHTTPClient({.CertCA = files.Path("other.pem")}), url);
  ASSERT_FALSE(other.has_value());
  EXPECT_THAT(other.error().message, ::testing::HasSubstr("self-signed certificate"));
  SSL_CTX_free(tls);
}

// A TLS server context with a certificate and key of the TLS directory; freed with the guard.
struct ServerTLS {
  ServerTLS(const TLSFiles& files, const std::string& cert, const std::string& key)
      : ctx(SSL_CTX_new(TLS_server_method())) {
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, files.Path(cert).c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, files.Path(key).c_str(), SSL_FILETYPE_PEM), 1);
  }
  ~ServerTLS() { SSL_CTX_free(ctx); }
  ServerTLS(const ServerTLS&) = delete;
  ServerTLS& operator=(const ServerTLS&) = delete;

  SSL_CTX* ctx;
};

// The kind that callers act on, from real failures: a certificate of no trusted authority, and
// the certificate problems that are not that. Everything else is kNone.
TEST(HTTPClientTest, ErrorKinds) {
  TLSFiles files;
  ASSERT_NO_FATAL_FAILURE(files.GenerateExpired());
  ServerTLS good_tls(files, "server.pem", "server.key");
  ServerTLS expired_tls(files, "expired.pem", "expired.key");
  LoopbackServer tls(Echo, good_tls.ctx);
  LoopbackServer expired(Echo, expired_tls.ctx);
  LoopbackServer plain(Echo);
  int closed_port;
  {
    LoopbackServer gone(Echo);
    closed_port = gone.port();
  }
  std::stop_source cancelled;
  cancelled.request_stop();

  struct Case {
    std::string name;
    HTTPConfig config;
    HTTPRequest request;
    Context ctx;
    ErrorKind want;
  };
  const std::string tls_url = tls.URL("/tls");
  const std::string tls_by_name = fmt::format("https://localhost:{}/tls", tls.port());
  const std::vector<Case> cases = {
      {"self-signed, system roots", {}, {.url = tls_url}, {}, ErrorKind::kUnknownAuthority},
      {"self-signed, another CA file",
       {.CertCA = files.Path("other.pem")},
       {.url = tls_url},
       {},
       ErrorKind::kUnknownAuthority},
      {"unreadable CA file trusts nothing",
       {.CertCA = files.Path("missing.pem")},
       {.url = tls_url},
       {},
       ErrorKind::kUnknownAuthority},
      {"trusted certificate made out to another name",
       {.CertCA = files.Path("server.pem")},
       {.url = tls_by_name},
       {},
       ErrorKind::kNone},
      {"trusted certificate that expired",
       {.CertCA = files.Path("expired.pem")},
       {.url = expired.URL("/tls")},
       {},
       ErrorKind::kNone},
      {"nothing listening",
       {},
       {.url = fmt::format("http://127.0.0.1:{}/", closed_port)},
       {},
       ErrorKind::kNone},
      {"cancelled",
       {},
       {.url = plain.URL("/echo")},
       {cancelled.get_token(), nullptr},
       ErrorKind::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = CreateHTTPClient(c.config)->Do(c.ctx, c.request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, c.want) << response.error().message;
  }
  // Handles are reused: what one request's verification left behind must not describe the next.
  auto client = CreateHTTPClient({.CertCA = files.Path("server.pem")});
  auto unknown = client->Do(Context{}, HTTPRequest{.url = expired.URL("/tls")});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, ErrorKind::kUnknownAuthority) << unknown.error().message;
  auto mismatch = client->Do(Context{}, HTTPRequest{.url = tls_by_name});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, ErrorKind::kNone) << mismatch.error().message;
}

TEST(HTTPClientTest, TracesEachRequest) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  ScopedProvider installed(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  LoopbackServer server(Echo);
  auto client = CreateHTTPClient({});
  auto [parent, ctx] = tracing::GetTracer("test")->Start(Context{}, "Collect");

  using tracing::Attribute;
  struct Case {
    HTTPRequest request;
    std::vector<Attribute> attributes;
    std::string error;  // also the span's status description; empty for a response
    tracing::StatusCode status;
  };
  const std::string ok_url = server.URL("/ok");
  const std::string missing_url = server.URL("/status/404");
  const std::string secret_url = fmt::format("http://user:secret@127.0.0.1:{}/s", server.port());
  const std::string shown_url = fmt::format("http://user:***@127.0.0.1:{}/s", server.port());
  const std::string refused_url = "http://127.0.0.1:1/r";
  const Case cases[] = {
      // A relayed trace context is replaced by ours.
      {{.url = ok_url,
        .headers = {{"traceparent",
                     "00-" + std::string(32, '1') + "-" + std::string(16, '2') + "-01"}}},
       {{"http.method", std::string("GET")},
        {"http.url", ok_url},
        {"http.status_code", int64_t{200}}},
       "",
       tracing::StatusCode::kUnset},
      {{.method = "POST", .url = missing_url},
       {{"http.method", std::string("POST")},
        {"http.url", missing_url},
        {"http.status_code", int64_t{404}}},
       "",
       tracing::StatusCode::kError},
      {{.url = secret_url},
       {{"http.method", std::string("GET")},
        {"http.url", shown_url},
        {"http.status_code", int64_t{200}}},
       "",
       tracing::StatusCode::kUnset},
      {{.url = refused_url},
       {{"http.method", std::string("GET")}, {"http.url", refused_url}},
       "refused",
       tracing::StatusCode::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.url);
    exporter->Reset();
    size_t requests_before = server.Requests().size();
    auto response = client->Do(ctx, c.request);
    auto spans = exporter->Spans();
    ASSERT_EQ(spans.size(), 1u);
    const tracing::SpanData& span = spans[0];
    EXPECT_EQ(span.name, c.request.method);
    EXPECT_EQ(span.scope, "ostrel-agent/http");
    EXPECT_EQ(span.kind, tracing::SpanKind::kClient);
    EXPECT_EQ(span.context.trace_id, parent->context().trace_id);
    EXPECT_EQ(span.parent_span_id, parent->context().span_id);
    EXPECT_EQ(span.attributes, c.attributes);
    EXPECT_EQ(span.status, c.status);
    if (c.error.empty()) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_THAT(span.events, IsEmpty());
      EXPECT_EQ(span.status_description, "");
      auto requests = server.Requests();
      ASSERT_EQ(requests.size(), requests_before + 1);
      EXPECT_THAT(requests.back().HeaderValues("traceparent"),
                  ElementsAre(span.context.TraceParent()));
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(span.status_description, response.error().message);
      ASSERT_EQ(span.events.size(), 1u);
      EXPECT_EQ(span.events[0].name, "exception");
      EXPECT_EQ(span.events[0].attributes,
                std::vector<Attribute>({{"exception.message", response.error().message}}));
    }
  }
  // The password is hidden in messages too.
  auto failed = Get(*client, "http://user:secret@127.0.0.1:1/");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message,
              ::testing::StartsWith(R"(Get "http://user:***@127.0.0.1:1/": )"));
  parent->End();
}

TEST(HTTPClientTest, UnsampledRequestsCarryNoTraceContext) {
  LoopbackServer server(Echo);
  // The process-wide provider is the disabled one here.
  auto [parent, ctx] = tracing::GetTracer("test")->Start(Context{}, "Collect");
  ASSERT_TRUE(CreateHTTPClient({})->Do(ctx, HTTPRequest{.url = server.URL("/")}).has_value());
  EXPECT_THAT(server.Requests().at(0).HeaderValues("traceparent"), IsEmpty());
}

// With tracing on, a request carries the trace context whether or not its span is sampled; the
// exporters' own requests carry none and open no span.
TEST(HTTPClientTest, TraceContextFollowsTracingNotSampling) {
  LoopbackServer server(Echo);
  auto client = CreateHTTPClient({});
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  struct Case {
    std::string name;
    std::shared_ptr<tracing::Sampler> sampler;
    bool traced;
    std::string flags;  // of the traceparent sent; empty: none sent
    size_t spans;
  };
  const Case cases[] = {
      {"sampled", tracing::AlwaysOnSampler(), true, "-01", 1},
      {"unsampled", tracing::AlwaysOffSampler(), true, "-00", 0},
      {"untraced", tracing::AlwaysOnSampler(), false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exporter->Reset();
    ScopedProvider installed(tracing::NewSimpleProvider(c.sampler, exporter));
    auto [parent, ctx] = tracing::GetTracer("test")->Start(Context{}, "Collect");
    const size_t before = server.Requests().size();
    ASSERT_TRUE(client->Do(ctx, HTTPRequest{.url = server.URL("/"), .traced = c.traced}));
    std::vector<std::string> sent = server.Requests().at(before).HeaderValues("traceparent");
    if (c.flags.empty()) {
      EXPECT_THAT(sent, IsEmpty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      // Same trace as the parent, a span of its own.
      EXPECT_THAT(sent[0], ::testing::StartsWith("00-" + parent->context().TraceIdHex() + "-"));
      EXPECT_THAT(sent[0], ::testing::EndsWith(c.flags));
      EXPECT_THAT(sent[0], ::testing::Not(::testing::HasSubstr(parent->context().SpanIdHex())));
    }
    parent->End();
    std::vector<tracing::SpanData> spans = exporter->Spans();
    size_t requestSpans = 0;
    for (const auto& span : spans) requestSpans += span.name == "GET";
    EXPECT_EQ(requestSpans, c.spans);
  }
}

TEST(HTTPClientTest, ConcurrentRequestsOnOneClient) {
  LoopbackServer server(Echo);
  auto client = CreateHTTPClient({});
  constexpr int kThreads = 4;
  constexpr int kRequests = 25;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRequests; ++i) {
          std::string path = fmt::format("/t{}/{}", t, i);
          auto response = Get(*client, server.URL(path));
          if (response && response->body == "reply to GET " + path + " HTTP/1.1") ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kRequests);
  EXPECT_EQ(server.Requests().size(), size_t{kThreads * kRequests});
}

}  // namespace
}  // namespace ostrel::platform
