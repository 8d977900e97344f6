#include "platform/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>

#include "platform/file.h"
#include "platform/quote.h"
#include "platform/tracing.h"

namespace ostrel::platform {
namespace {

constexpr std::string_view kTracerName = "ostrel-agent/http";
// Idle connections worth keeping: enough for the few workers that share one client.
constexpr size_t kMaxIdleHandles = 8;
constexpr long kMaxRedirects = 10;

// The system's trusted roots as a hashed directory (<subject hash>.0 files), when there is one.
// libcurl's defaults name both the system's bundle file and that directory; with the bundle,
// OpenSSL parses every root of the system (some 140 certificates, over 3 MiB of heap) into each
// connection cache, while the directory is searched for the one root a chain needs. Both hold
// the same roots where a distribution provides both. Empty: keep libcurl's defaults.
std::mutex rootsDirectoryMutex;
std::optional<std::string> rootsDirectoryOverride;  // guarded by rootsDirectoryMutex

bool IsHashedDirectory(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".0") return true;
  }
  return false;
}

std::string SystemRootsDirectory() {
  {
    std::lock_guard lock(rootsDirectoryMutex);
    if (rootsDirectoryOverride) return *rootsDirectoryOverride;
  }
  static const std::string dir = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->age < CURLVERSION_SEVENTH || info->capath == nullptr) {
      return std::string();
    }
    std::string capath = info->capath;
    return IsHashedDirectory(capath) ? capath : std::string();
  }();
  return dir;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string UrlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// The proxy URL when it names a proxy curl can use: a scheme of a proxy protocol and a host.
// Anything else is ignored, as if no proxy had been configured.
std::optional<std::string> UsableProxy(const std::string& text) {
  if (text.empty()) return std::nullopt;
  UrlHandle url(curl_url());
  if (!url) return std::nullopt;
  // Proxy schemes such as socks5 are not transfer protocols, so the parser must accept any.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  static constexpr std::string_view kSchemes[] = {"http",    "https",  "socks4",
                                                  "socks4a", "socks5", "socks5h"};
  bool known = std::any_of(std::begin(kSchemes), std::end(kSchemes),
                           [&](std::string_view s) { return EqualsIgnoreCase(s, scheme); });
  if (!known || UrlPart(url.get(), CURLUPART_HOST).empty()) return std::nullopt;
  return text;
}

// Whatever stands between the first ":" after "://" and the last "@" masked: for a URL the
// parser refuses, such as one whose password holds an unescaped "@" or ":". A text that is not
// a URL at all may lose more than a password this way, never less.
std::string MaskedUserinfo(const std::string& text) {
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  const size_t start = scheme + 3;
  const size_t colon = text.find(':', start);
  const size_t at = text.rfind('@');
  if (colon == std::string::npos || at == std::string::npos || at < colon) return text;
  return text.substr(0, colon + 1) + "***" + text.substr(at);
}

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using RootStore = std::unique_ptr<X509_STORE, StoreDeleter>;

// A CA file holds a few certificates of 1-2 KiB each; even a copy of a whole system bundle (some
// 150 roots) is about 200 KiB.
constexpr size_t kMaxCAFileBytes = size_t{16} << 20;

// Every CERTIFICATE block of the PEM file, as a store of trusted roots. Other blocks (keys,
// blocks with headers) and certificates that do not parse are skipped; a file that cannot be
// read, or is larger than kMaxCAFileBytes, gives an empty store, which trusts nothing.
RootStore LoadRoots(const std::string& path) {
  RootStore store(X509_STORE_new());
  std::string pem = ReadWholeFile(path, kMaxCAFileBytes).value_or("");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) break;
    if (std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, length)) {
        X509_STORE_add_cert(store.get(), cert);
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  // The end of the data is reported as an error; leaving it queued would let a later TLS
  // failure on this thread be described with it.
  ERR_clear_error();
  return store;
}

CURLcode InstallRoots(CURL*, void* ssl_ctx, void* store_pointer) {
  auto* store = static_cast<X509_STORE*>(store_pointer);
  // The context takes ownership of one reference and drops the roots curl loaded before.
  X509_STORE_up_ref(store);
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// Where the body goes, and how much of it is taken.
struct BodySink {
  std::string* body;
  size_t limit;
  bool exceeded = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > sink->limit - sink->body->size()) {
    // Taking less than offered makes curl end the transfer with a write error.
    sink->exceeded = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<HTTPHeader>*>(user);
  std::string_view line(data, size * count);
  // Each status line starts a new response (an interim 1xx or a redirect): only the headers of
  // the last one describe the response returned.
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers->push_back(HTTPHeader{std::string(TrimSpace(line.substr(0, colon))),
                                  std::string(TrimSpace(line.substr(colon + 1)))});
  }
  return size * count;
}

// Verification results meaning that the chain ends at no trusted root.
bool UnknownAuthority(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return true;
    default:
      return false;
  }
}

// The kind of a transfer that ended with `code`, read from the handle before it is reused. A
// failed verification is an unknown authority only when the certificate's chain is what failed
// (of the server, or of an HTTPS proxy); a name mismatch is checked by curl after the chain was
// accepted and leaves the verification result at X509_V_OK.
ErrorKind KindOf(CURL* easy, CURLcode code) {
  if (code != CURLE_PEER_FAILED_VERIFICATION) return ErrorKind::kNone;
  long server = X509_V_OK;
  long proxy = X509_V_OK;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &server);
  curl_easy_getinfo(easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxy);
  return UnknownAuthority(server) || UnknownAuthority(proxy) ? ErrorKind::kUnknownAuthority
                                                             : ErrorKind::kNone;
}

// The operation word of error messages: "Get", "Post".
std::string Operation(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

struct CurlHandles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  char error[CURL_ERROR_SIZE] = {};

  CurlHandles() = default;
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;
  ~CurlHandles() {
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Waker {
  CURLM* multi;
  void operator()() const { curl_multi_wakeup(multi); }
};

class CurlHTTPClient final : public HTTPClient {
 public:
  explicit CurlHTTPClient(HTTPConfig config) : config_(std::move(config)) {
    proxy_ = UsableProxy(config_.ProxyURL);
    if (!config_.CertCA.empty()) roots_ = LoadRoots(config_.CertCA);
    systemRoots_ = SystemRootsDirectory();
  }

  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& request) override {
    const std::string method = request.method.empty() ? "GET" : request.method;
    Traced traced = StartSpan(ctx, method, request);
    Result<HTTPResponse> result = Perform(ctx.stop, method, request, traced.context);
    if (traced.span) EndSpan(*traced.span, result);
    return result;
  }

 private:
  // One request on its way: its curl handle with everything the transfer writes into.
  struct Transfer {
    const HTTPRequest* request = nullptr;
    std::string method;
    std::unique_ptr<CurlHandles> handles;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    HTTPResponse response;
    BodySink sink{nullptr, 0};
    CURLcode result = CURLE_OK;
    bool done = false;
    // Set when the transfer was cut short as a whole: cancelled, or the multi handle failed.
    std::string outcome;
  };

  // The span of each request, around Perform.
  struct Traced {
    std::shared_ptr<tracing::Span> span;
    tracing::SpanContext context;
  };

  // None for an untraced request (a trace exporter's own): no span, no trace context.
  Traced StartSpan(const Context& ctx, const std::string& method, const HTTPRequest& request) {
    if (!request.traced) return {};
    auto [span, span_ctx] =
        tracing::GetTracer(kTracerName)->Start(ctx, method, tracing::SpanKind::kClient);
    if (span->IsRecording()) {
      span->SetAttribute("http.method", method);
      span->SetAttribute("http.url", RedactedURL(request.url));
    }
    tracing::SpanContext context = span->context();
    return {std::move(span), context};
  }

  static void EndSpan(tracing::Span& span, const Result<HTTPResponse>& result) {
    if (result) {
      span.SetAttribute("http.status_code", result->status);
      // A client span fails with a 4xx or 5xx answer; the code says why, so no description.
      if (result->status >= 400) span.SetStatusError("");
    } else {
      span.RecordError(result.error().message);
      span.SetStatusError(result.error().message);
    }
    span.End();
  }

 public:
  std::vector<Result<HTTPResponse>> DoAll(const Context& ctx,
                                          std::span<const HTTPRequest> requests) override {
    std::vector<Traced> spans;
    std::vector<Transfer> transfers(requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      Transfer& t = transfers[i];
      t.request = &requests[i];
      t.method = requests[i].method.empty() ? "GET" : requests[i].method;
      spans.push_back(StartSpan(ctx, t.method, requests[i]));
    }
    std::vector<Result<HTTPResponse>> results;
    results.reserve(requests.size());
    if (ctx.stop.stop_requested()) {
      for (Transfer& t : transfers) results.push_back(Failed(t, "context canceled"));
    } else {
      Drive(ctx.stop, transfers, spans);
      for (Transfer& t : transfers) results.push_back(Finish(t));
    }
    for (size_t i = 0; i < results.size(); ++i) {
      if (spans[i].span) EndSpan(*spans[i].span, results[i]);
    }
    return results;
  }

 private:
  Result<HTTPResponse> Perform(const std::stop_token& stop, const std::string& method,
                               const HTTPRequest& request, const tracing::SpanContext& trace) {
    Transfer t;
    t.request = &request;
    t.method = method;
    if (stop.stop_requested()) return Failed(t, "context canceled");
    const Traced traced{nullptr, trace};
    Drive(stop, std::span<Transfer>(&t, 1), std::span<const Traced>(&traced, 1));
    return Finish(t);
  }

  // "<Method> \"<url>\": <reason>".
  static Result<HTTPResponse> Failed(const Transfer& t, std::string_view reason,
                                     ErrorKind kind = ErrorKind::kNone) {
    return Fail(kind, fmt::format("{} {}: {}", Operation(t.method),
                                  Quote(RedactedURL(t.request->url)), reason));
  }

  // Runs the transfers together on the multi handle of the first one until each has ended or
  // `stop` is requested; the outcome of each is left in its Transfer for Finish.
  void Drive(const std::stop_token& stop, std::span<Transfer> transfers,
             std::span<const Traced> spans) {
    for (size_t i = 0; i < transfers.size(); ++i) {
      Transfer& t = transfers[i];
      t.handles = Acquire();
      if (!t.handles->easy || !t.handles->multi) {
        t.handles.reset();
        continue;
      }
      Setup(t, spans[i].context);
    }
    CURLM* multi = nullptr;
    for (Transfer& t : transfers) {
      if (!t.handles) continue;
      if (multi == nullptr) multi = t.handles->multi;
      curl_multi_add_handle(multi, t.handles->easy);
    }
    if (multi == nullptr) return;

    // The multi interface lets a cancellation interrupt a transfer at once, rather than at
    // curl's next progress tick.
    std::optional<std::string> multi_error;
    bool cancelled = false;
    {
      std::optional<std::stop_callback<Waker>> wake;
      if (stop.stop_possible()) wake.emplace(stop, Waker{multi});
      for (;;) {
        if (stop.stop_requested()) {
          cancelled = true;
          break;
        }
        int running = 0;
        CURLMcode code = curl_multi_perform(multi, &running);
        if (code == CURLM_OK && running > 0) {
          code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
          if (code == CURLM_OK) continue;
        }
        if (code != CURLM_OK) multi_error = curl_multi_strerror(code);
        break;
      }
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      for (Transfer& t : transfers) {
        if (t.handles && message->easy_handle == t.handles->easy) {
          t.result = message->data.result;
          t.done = true;
        }
      }
    }
    for (Transfer& t : transfers) {
      if (!t.handles) continue;
      // Removing an unfinished transfer closes its connection; finished ones stay in the cache.
      curl_multi_remove_handle(multi, t.handles->easy);
      if (cancelled) {
        t.outcome = "context canceled";
      } else if (multi_error) {
        t.outcome = *multi_error;
      } else if (!t.done) {
        t.outcome = "transfer not completed";
      }
    }
  }

  void Setup(Transfer& t, const tracing::SpanContext& trace) {
    const HTTPRequest& request = *t.request;
    const std::string& method = t.method;
    CURL* easy = t.handles->easy;
    curl_easy_reset(easy);
    t.handles->error[0] = '\0';
    t.headers.reset(BuildHeaders(request, trace));

    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.handles->error);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // One protocol version everywhere keeps header names as servers write them; HTTP/2 only
    // where a protocol needs it (gRPC).
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     static_cast<long>(request.http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE
                                                     : CURL_HTTP_VERSION_1_1));
    // The libcurl of Debian 12 (7.88) fails a second request on a kept cleartext HTTP/2
    // connection with "Error in the HTTP2 framing layer" before sending it, so a trace exporter
    // reusing its connection lost every export after the first. These calls come seconds apart:
    // each gets a connection of its own, closed after it.
    if (request.http2) {
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // An empty proxy turns off the proxy variables of the environment, and an empty no-proxy
    // list keeps no_proxy from bypassing the configured proxy.
    if (proxy_ || !config_.ProxyFromEnvironment) {
      curl_easy_setopt(easy, CURLOPT_PROXY, proxy_ ? proxy_->c_str() : "");
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    }
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (roots_) {
      // A CA file always means verified connections, whatever SSLInsecure says.
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, InstallRoots);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, roots_.get());
    } else if (config_.SSLInsecure) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    } else if (!systemRoots_.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, systemRoots_.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, systemRoots_.c_str());
    }

    if (method == "GET" && request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      }
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers.get());
    if (request.basic_auth) {
      curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(easy, CURLOPT_USERNAME, request.basic_auth->user.c_str());
      curl_easy_setopt(easy, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
    }
    if (request.timeout) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    }
    if (request.connect_timeout) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(request.connect_timeout->count()));
    }
    if (request.stall_timeout) {
      // Less than one byte a second, on average over the period, counts as no movement.
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(std::max<int64_t>(1, request.stall_timeout->count())));
    }
    t.sink = BodySink{&t.response.body, request.max_response_bytes};
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t.sink);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t.response.headers);
  }

  // The response of a driven transfer, or why there is none; gives its handles back.
  Result<HTTPResponse> Finish(Transfer& t) {
    if (!t.handles) return Failed(t, "out of memory");
    CURL* easy = t.handles->easy;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr) {
      t.response.url = effective;
    }
    std::string detail =
        t.handles->error[0] != '\0' ? t.handles->error : curl_easy_strerror(t.result);
    const ErrorKind kind = KindOf(easy, t.result);
    Release(std::move(t.handles));

    if (!t.outcome.empty()) return Failed(t, t.outcome);
    if (t.sink.exceeded) {
      return Failed(
          t, fmt::format("response body larger than {} bytes", t.request->max_response_bytes));
    }
    if (t.result != CURLE_OK) return Failed(t, detail, kind);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }

  // Caller's headers as given, our trace context, and blanks that stop curl from adding
  // headers of its own that the caller did not ask for.
  static curl_slist* BuildHeaders(const HTTPRequest& request, const tracing::SpanContext& trace) {
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
    bool has_accept = false;
    bool has_content_type = false;
    // With tracing on, every span has an identity, sampled or not; the disabled provider's spans
    // have none, and then no trace context is written.
    const bool propagate = trace.IsValid();
    for (const HTTPHeader& h : request.headers) {
      // A traced request carries our own trace context, never a relayed one.
      if (propagate && EqualsIgnoreCase(h.name, "traceparent")) continue;
      has_accept = has_accept || EqualsIgnoreCase(h.name, "Accept");
      has_content_type = has_content_type || EqualsIgnoreCase(h.name, "Content-Type");
      // "Name;" is curl's way to send a header with an empty value; "Name:" would remove it.
      add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (propagate) add("traceparent: " + trace.TraceParent());
    if (!has_accept) add("Accept:");
    if (!has_content_type) add("Content-Type:");
    add("Expect:");
    return list;
  }

  std::unique_ptr<CurlHandles> Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto handles = std::move(idle_.back());
        idle_.pop_back();
        return handles;
      }
    }
    return std::make_unique<CurlHandles>();
  }

  void Release(std::unique_ptr<CurlHandles> handles) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handles));
  }

  const HTTPConfig config_;
  std::optional<std::string> proxy_;
  RootStore roots_;          // set when CertCA is; shared read-only by every connection
  std::string systemRoots_;  // the system's hashed root directory; empty: libcurl's defaults
  std::mutex mu_;            // guards idle_
  // Each entry keeps its own connection cache; the most recently used comes back first, so a
  // sequential caller keeps reusing one open connection.
  std::vector<std::unique_ptr<CurlHandles>> idle_;
};

}  // namespace

std::vector<Result<HTTPResponse>> HTTPClient::DoAll(const Context& ctx,
                                                    std::span<const HTTPRequest> requests) {
  std::vector<Result<HTTPResponse>> results;
  results.reserve(requests.size());
  for (const HTTPRequest& request : requests) results.push_back(Do(ctx, request));
  return results;
}

std::string RedactedURL(const std::string& text) {
  if (text.find('@') == std::string::npos) return text;
  UrlHandle url(curl_url());
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return MaskedUserinfo(text);
  }
  char* password = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PASSWORD, &password, 0) != CURLUE_OK) return text;
  curl_free(password);
  if (curl_url_set(url.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) {
    return MaskedUserinfo(text);
  }
  std::string redacted = UrlPart(url.get(), CURLUPART_URL);
  return redacted.empty() ? MaskedUserinfo(text) : redacted;
}

std::string HTTPResponse::Header(std::string_view name) const {
  for (const HTTPHeader& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

void SetSystemRootsDirectoryForTesting(std::optional<std::string> dir) {
  std::lock_guard lock(rootsDirectoryMutex);
  rootsDirectoryOverride = std::move(dir);
}

std::shared_ptr<HTTPClient> CreateHTTPClient(HTTPConfig config) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlHTTPClient>(std::move(config));
}

}  // namespace ostrel::platform
