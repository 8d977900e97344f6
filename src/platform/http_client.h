// Every outgoing HTTP request of the agent goes through an HTTPClient made by CreateHTTPClient:
// one place decides proxies, trusted roots and tracing for the sender, the scrapers, the Lua
// "http" module and the updater alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace ostrel::platform {

// Settings of one outgoing client.
struct HTTPConfig {
  // Skip verification of the server's TLS certificate (ignored when CertCA is set).
  bool SSLInsecure = false;
  // Every request goes through this proxy ("http://host:port", also https://, socks4://,
  // socks4a://, socks5://, socks5h://). Empty, or a text that is not such a URL: no proxy, and
  // the proxy variables of the environment are never used.
  std::string ProxyURL;
  // Without a usable ProxyURL, take the proxy from the environment as libcurl reads it:
  // http_proxy in lower case only (libcurl ignores HTTP_PROXY, which a CGI program could get
  // from a request's "Proxy" header), https_proxy, all_proxy and no_proxy in either case. For
  // requests that follow the process's default settings rather than the agent's configuration.
  bool ProxyFromEnvironment = false;
  // PEM file whose certificates become the only trusted roots. An unreadable file, or one with
  // no certificate, leaves no trusted root, so every TLS connection then fails verification.
  std::string CertCA;
};

// Bounds on the body of one response (HTTPRequest::max_response_bytes). A peer that answers with
// more, by mistake or malice, fails the request instead of taking the agent's memory.
//
// The default, for scrapes: a Prometheus endpoint of a large host or a Jolokia bulk read stays
// well below it.
inline constexpr size_t kDefaultMaxResponseBytes = size_t{64} << 20;
// For replies that only tell how a request went (batch posts, pings): a status line and a short
// explanation.
inline constexpr size_t kReplyMaxResponseBytes = size_t{64} << 10;

struct HTTPHeader {
  std::string name;
  std::string value;

  bool operator==(const HTTPHeader&) const = default;
};

struct HTTPBasicAuth {
  std::string user;
  std::string password;
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order, as given. The client adds Host and, with a body or for POST, PUT and
  // PATCH, Content-Length; it adds no Accept, Content-Type, User-Agent or Expect of its own.
  // With tracing on, a traced request also gets our "traceparent" (flags 01 when its span is
  // sampled, 00 when not), replacing any given here.
  std::vector<HTTPHeader> headers;
  std::string body;
  std::optional<HTTPBasicAuth> basic_auth;
  // Bound on the whole exchange; none by default.
  std::optional<std::chrono::milliseconds> timeout;
  // Bound on making the connection (TCP and TLS); libcurl's own is five minutes.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Gives up once no byte has moved either way for this many whole seconds: a peer that took
  // the connection and went silent. Unlike `timeout`, it never cuts a slow transfer that keeps
  // moving. None by default.
  std::optional<std::chrono::seconds> stall_timeout;
  // The longest response body taken. A longer one, whether announced by its Content-Length or
  // counted as it arrives (chunked, or up to the connection's end), ends the transfer and fails
  // the request with "response body larger than <max_response_bytes> bytes".
  size_t max_response_bytes = kDefaultMaxResponseBytes;
  // False for the trace exporters' own requests: traced, each would be a span to export, whose
  // export would be another span, without end. No span, no trace context header.
  bool traced = true;
  // HTTP/2 without upgrade or TLS ("prior knowledge"), as gRPC over cleartext requires. The
  // response's trailers are appended to its headers.
  bool http2 = false;
};

struct HTTPResponse {
  int status = 0;
  // The URL of the final request, after redirects.
  std::string url;
  // Of the final response (after redirects), in the order received.
  std::vector<HTTPHeader> headers;
  std::string body;

  // Value of the first header with that name, compared without regard to case; empty if none.
  std::string Header(std::string_view name) const;
};

// Safe for concurrent use; connections are kept open and reused between requests.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;

  // Performs the request and reads the whole response. Any status code is a response; an error
  // means no response: "<Method> \"<url>\": <reason>", for example
  //   Get "http://127.0.0.1:1/": Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't ...
  //   Post "https://x/": context canceled          (ctx.stop requested)
  //   Get "http://x/metrics": response body larger than 67108864 bytes
  // A password in the URL shows as "***" in messages and spans. Up to 10 redirects are followed.
  // The error's kind is kUnknownAuthority when the server's certificate chains to no trusted
  // root, and kNone for every other failure.
  // The request runs in a client span named after the method, on the tracer "ostrel-agent/http",
  // under ctx.span (unless request.traced is false).
  virtual Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& request) = 0;

  // Performs the requests together, over as many connections, on the calling thread, and
  // returns when every one has ended: the outcome of each, in request order, as Do gives it.
  // Each request bounds itself (its `timeout`); a cancellation ends them all. This default, for
  // clients that stand in for the real one, performs them one after the other.
  virtual std::vector<Result<HTTPResponse>> DoAll(const Context& ctx,
                                                  std::span<const HTTPRequest> requests);
};

// `url` as it may appear in messages, logs and spans: a password in it shows as "***". A text
// that is not a URL is returned as it is.
std::string RedactedURL(const std::string& url);

// "<code> <reason>" as a status line reads, e.g. "403 Forbidden"; only the code for codes
// without a registered reason phrase.
std::string StatusLine(int status);

// The factory of every outgoing client. Never fails: a bad proxy URL or an unreadable CA file
// degrade as described on HTTPConfig.
std::shared_ptr<HTTPClient> CreateHTTPClient(HTTPConfig config);

// Without CertCA, verified connections trust the system's roots, searched in its hashed
// directory. Clients created after this call search `dir` instead; nullopt restores the system's.
void SetSystemRootsDirectoryForTesting(std::optional<std::string> dir);

}  // namespace ostrel::platform
