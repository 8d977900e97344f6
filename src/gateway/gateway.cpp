#include "gateway/gateway.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/select.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "eventmanager/eventmanager.h"
#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "gateway/connection.h"
#include "platform/duration.h"
#include "utils/helpers.h"
#include "utils/json.h"

namespace ostrel::gateway {

namespace {

namespace em = eventmonitoring;
using httplib::Request;
using httplib::Response;
using Routed = httplib::Server::HandlerResponse;

constexpr std::string_view kMorvaPath = "/morva";
constexpr std::string_view kPingPath = "/ping";

// Room for the framing of a chunked body beyond its content.
constexpr size_t kBodyFraming = 64 << 10;
// Bodies up to this size are decoded with buffers the thread keeps (a few MiB at most).
constexpr size_t kKeptReaderMaxBytes = 256 << 10;

using Digest = std::array<unsigned char, 32>;

Digest SHA256(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

std::chrono::milliseconds DurationOr(const std::string& text, std::chrono::milliseconds fallback) {
  if (text.empty()) return fallback;
  auto d = platform::ParseDuration(text);
  if (!d || d->count() <= 0) return fallback;
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(*d));
}

// Control bytes of a client's request line, written \xNN, so that a request cannot forge or
// hide lines of the log, nor send escape sequences to the terminal that shows it.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What the handlers of one request need to know about its connection. The HTTP library calls
// them on the thread that serves the connection, with no way to reach it, hence the thread-local
// pointer, set for the duration of one connection.
struct Exchange {
  Connection* conn = nullptr;
  bool chunked = false;
  uint64_t contentLength = 0;
  // Whether everything the client sent has been read: when not, closing must give it time to
  // read the reply first.
  bool inputDone = false;
};
thread_local Exchange* tExchange = nullptr;

// The HTTP library's view of a connection.
class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(Connection& conn) : conn_(conn) {}
  bool is_readable() const override { return conn_.Readable(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override { return conn_.Read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override { return conn_.Write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.PeerIP();
    port = conn_.PeerPort();
  }
  // Not used by the gateway; saves a system call per request.
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  // The library only asks in order to refuse descriptors that select() cannot watch; this
  // stream waits with poll(), which has no such limit.
  socket_t socket() const override { return conn_.Fd() < FD_SETSIZE ? conn_.Fd() : -1; }

 private:
  Connection& conn_;
};

// The HTTP library's request parsing, routing and reply writing, applied to one connection at a
// time. Its own listener and thread pool are not used: the gateway's bound what a client may hold.
class HTTPCore final : public httplib::Server {
 public:
  void ServeOne(httplib::Stream& stream) {
    bool closed = false;
    // One request, and "Connection: close" on the reply.
    (void)process_request(stream, true, closed, nullptr);
  }
};

std::string ReplyBody(int code, std::string_view message) {
  std::string body = fmt::format("{{\"code\":{},", code);
  utils::AppendJSONKey(body, "message");
  utils::AppendJSONString(body, message);
  body += '}';
  return body;
}

// The reply to a connection cut before its request line was read, which the library leaves
// unanswered.
std::string RawReply(int code, std::string_view reason, std::string_view message) {
  const std::string body = ReplyBody(code, message);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: "
      "{}\r\n\r\n{}",
      code, reason, body.size(), body);
}

}  // namespace

Limits LimitsOf(const configurator::GatewayConfig& config) {
  Limits limits;
  if (config.MaxBodySize > 0) limits.maxBodyBytes = static_cast<size_t>(config.MaxBodySize);
  if (config.MaxConnections > 0) limits.maxConnections = static_cast<size_t>(config.MaxConnections);
  limits.readTimeout = DurationOr(config.ReadTimeout, limits.readTimeout);
  limits.writeTimeout = DurationOr(config.WriteTimeout, limits.writeTimeout);
  limits.requestTimeout = DurationOr(config.RequestTimeout, limits.requestTimeout);
  return limits;
}

struct Gateway::Impl {
  Impl(configurator::GatewayConfig c, std::shared_ptr<logger::Logger> l,
       std::shared_ptr<eventmanager::EventManager> events)
      : config(std::move(c)),
        logger(l ? std::move(l) : logger::Discard()),
        eventManager(std::move(events)),
        limits(LimitsOf(config)),
        tokenDigest(SHA256(config.AuthToken)) {
    connLimits.readTimeout = limits.readTimeout;
    connLimits.requestTimeout = limits.requestTimeout;
    connLimits.writeTimeout = limits.writeTimeout;
    connLimits.bodyBytes = 2 * limits.maxBodyBytes + kBodyFraming;
    Install();
  }

  void Install();
  Routed Route(const Request& req, Response& res);
  bool RefusedBeforeBody(const Request& req, Response& res);
  void morvaGateway(const Request& req, Response& res, const httplib::ContentReader& reader);
  void ping(const Request& req, Response& res);
  bool auth(const Request& req) const;
  void sendResponse(const Request& req, Response& res, int code, std::string_view message);
  void accessLog(const Request& req, int code);
  void ServeConnection(const Accepted& accepted);

  const configurator::GatewayConfig config;
  const std::shared_ptr<logger::Logger> logger;
  const std::shared_ptr<eventmanager::EventManager> eventManager;
  const Limits limits;
  const Digest tokenDigest;
  ConnectionLimits connLimits;
  HTTPCore http;
  std::shared_ptr<SSL_CTX> tls;
  int stopFd = -1;
};

void Gateway::Impl::Install() {
  http.set_payload_max_length(limits.maxBodyBytes);
  // Everything is decided here, before the library reads a body: the path, the method, the
  // token and the announced size. Only a batch post that passes reaches the body reader below.
  http.set_pre_routing_handler(
      [this](const Request& req, Response& res) { return Route(req, res); });
  http.Post(std::string(kMorvaPath),
            [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
              morvaGateway(req, res, reader);
            });
  // A client that asks before sending its body hears a refusal before it sends a byte of it.
  http.set_expect_100_continue_handler([this](const Request& req, Response& res) {
    if (req.path == kMorvaPath && RefusedBeforeBody(req, res)) return res.status;
    return 100;
  });
  // The library's own refusals (a request it cannot parse, a head cut short): a request cut by
  // a deadline or by the stop is told so, with the gateway's reply body.
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([this](const Request& req, Response& res) {
        Exchange* x = tExchange;
        if (res.body.empty() && x != nullptr) {
          std::optional<std::pair<int, std::string_view>> reply;
          switch (x->conn->ReadFailure()) {
            case Connection::Failure::kTimeout:
              reply.emplace(408, "Request timeout.");
              break;
            case Connection::Failure::kStopped:
              reply.emplace(503, "The gateway is stopping.");
              break;
            case Connection::Failure::kTooLarge:
              reply.emplace(431, "Request header fields too large.");
              break;
            default:
              break;
          }
          // Only the gateway's two paths have access-log lines.
          if (reply && (req.path == kMorvaPath || req.path == kPingPath)) {
            sendResponse(req, res, reply->first, reply->second);
          } else if (reply) {
            res.status = reply->first;
            res.body = ReplyBody(reply->first, reply->second);
          }
        }
        if (res.body.empty()) return Routed::Unhandled;
        // Handled: the library then sizes the body (Content-Length), as for a routed reply.
        const_cast<Request&>(req).ranges.clear();
        return Routed::Handled;
      }));
}

Routed Gateway::Impl::Route(const Request& req, Response& res) {
  Exchange* x = tExchange;
  // The replies are the gateway's own: no part of them is served by range.
  const_cast<Request&>(req).ranges.clear();
  x->chunked = !req.get_header_value("Transfer-Encoding").empty();
  x->contentLength = 0;
  if (!x->chunked && req.has_header("Content-Length")) {
    const std::string value = req.get_header_value("Content-Length");
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), x->contentLength);
    if (ec != std::errc() || end != value.data() + value.size()) x->contentLength = 1;  // unread
  }
  x->inputDone = !x->chunked && x->contentLength == 0;
  x->conn->StartBody();

  if (req.path == kMorvaPath) {
    return RefusedBeforeBody(req, res) ? Routed::Handled : Routed::Unhandled;
  }
  if (req.path == kPingPath) {
    ping(req, res);
    return Routed::Handled;
  }
  // Nothing else is served on this port.
  res.status = 404;
  return Routed::Handled;
}

bool Gateway::Impl::RefusedBeforeBody(const Request& req, Response& res) {
  if (req.method != "POST") {
    sendResponse(req, res, 405, "Method not allowed.");
    return true;
  }
  if (!auth(req)) {
    sendResponse(req, res, 403, "Forbidden.");
    return true;
  }
  // The body is read as it was sent: a compressed one is no batch (and could inflate far past
  // the size limit).
  const std::string encoding = req.get_header_value("Content-Encoding");
  const std::string transfer = req.get_header_value("Transfer-Encoding");
  std::optional<std::string> bad;
  if (!encoding.empty() && !EqualsIgnoringCase(encoding, "identity")) {
    bad = fmt::format("unsupported Content-Encoding \"{}\"", Printable(encoding));
  } else if (!transfer.empty() && !EqualsIgnoringCase(transfer, "chunked")) {
    bad = fmt::format("unsupported Transfer-Encoding \"{}\"", Printable(transfer));
  } else if (transfer.empty() && req.has_header("Content-Length")) {
    const std::string value = req.get_header_value("Content-Length");
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc::result_out_of_range) {
      length = UINT64_MAX;
    } else if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
      bad = fmt::format("invalid Content-Length \"{}\"", Printable(value));
    }
    for (size_t i = 1; !bad && i < req.get_header_value_count("Content-Length"); ++i) {
      if (req.get_header_value("Content-Length", i) != value) bad = "conflicting Content-Length";
    }
    if (!bad && length > limits.maxBodyBytes) {
      sendResponse(req, res, 413, "Request body too large.");
      return true;
    }
  }
  if (bad) {
    logger->Error("Failed to decode proxy body");
    logger->Debug(*bad);
    sendResponse(req, res, 400, "Bad request content.");
    return true;
  }
  return false;
}

void Gateway::Impl::morvaGateway(const Request& req, Response& res,
                                 const httplib::ContentReader& reader) {
  Exchange* x = tExchange;
  std::string body;
  if (!x->inputDone) {
    if (!x->chunked) body.reserve(static_cast<size_t>(x->contentLength));
    bool tooLarge = false;
    const bool read = reader([&](const char* data, size_t n) {
      if (n > limits.maxBodyBytes - body.size()) {
        tooLarge = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (!read) {
      switch (tooLarge ? Connection::Failure::kTooLarge : x->conn->ReadFailure()) {
        case Connection::Failure::kTooLarge:
          sendResponse(req, res, 413, "Request body too large.");
          return;
        case Connection::Failure::kTimeout:
          sendResponse(req, res, 408, "Request timeout.");
          return;
        case Connection::Failure::kStopped:
          sendResponse(req, res, 503, "The gateway is stopping.");
          return;
        default:
          // Cut short, or chunks that do not parse.
          logger->Error("Failed to decode proxy body");
          logger->Debug("the body could not be read whole");
          sendResponse(req, res, 400, "Bad request content.");
          return;
      }
    }
    x->inputDone = true;
  }

  // A thread keeps its reader, whose buffers grow to several times the largest body read, for
  // bodies of ordinary size only; a larger one gets a reader of its own, freed with it.
  thread_local em::BatchReader kept;
  std::optional<em::BatchReader> own;
  em::BatchReader& reader = body.size() <= kKeptReaderMaxBytes ? kept : own.emplace();
  auto batch = reader.Read(body);
  if (!batch) {
    logger->Error("Failed to decode proxy body");
    logger->Debug(batch.error().message);
    sendResponse(req, res, 400, "Bad request content.");
    return;
  }
  // Events that are no valid event are dropped without a word, as the platform would refuse
  // them; the envelope's version is not looked at.
  std::vector<em::EventMonitoring> events;
  events.reserve(batch->size());
  for (const em::EventView& view : *batch) {
    auto event = em::MakeEvent(view.Type, std::string(view.Version), view.ContentType,
                               std::string(view.Content));
    if (event) events.push_back(std::move(*event));
  }
  own.reset();
  std::string().swap(body);
  // One block: the batch stays whole and in order in the batch it leaves with.
  eventManager->AddEvents(std::move(events));
  sendResponse(req, res, 201, "Event will be proccessed.");
}

void Gateway::Impl::ping(const Request& req, Response& res) {
  if (req.method != "GET") {
    sendResponse(req, res, 405, "Method not allowed.");
    return;
  }
  if (!auth(req)) {
    sendResponse(req, res, 403, "Forbidden.");
    return;
  }
  const sender::PingResult result = eventManager->Ping();
  if (result.error) {
    sendResponse(req, res, result.status, "An error occured: " + result.error->message);
  } else {
    sendResponse(req, res, result.status, "Ping");
  }
}

bool Gateway::Impl::auth(const Request& req) const {
  if (config.AuthToken.empty()) return true;
  std::string value = req.get_header_value("Authentication");
  if (value.empty()) return false;
  if (size_t at = value.find("Bearer "); at != std::string::npos) value.erase(at, 7);
  // Digests of equal size compared in constant time: the time taken tells nothing about how
  // much of the token a guess got right, nor about its length.
  const Digest given = SHA256(value);
  return CRYPTO_memcmp(given.data(), tokenDigest.data(), given.size()) == 0;
}

void Gateway::Impl::sendResponse(const Request& req, Response& res, int code,
                                 std::string_view message) {
  std::string body = ReplyBody(code, message);
  accessLog(req, code);
  res.status = code;
  res.body = std::move(body);
}

void Gateway::Impl::accessLog(const Request& req, int code) {
  if (!logger->IsEnabledFor(logger::Level::Info)) return;
  const Exchange* x = tExchange;
  const std::string& peer =
      x != nullptr ? x->conn->Peer() : fmt::format("{}:{}", req.remote_addr, req.remote_port);
  logger->Infof("[HTTP] {} - \"{} {} {}\" {}", peer, Printable(req.method), Printable(req.target),
                Printable(req.version), code);
}

void Gateway::Impl::ServeConnection(const Accepted& accepted) {
  Connection conn(accepted, tls.get(), stopFd, connLimits);
  if (!conn.Handshake()) {
    logger->Debugf("TLS handshake with {} failed: {}", conn.Peer(), conn.HandshakeError());
    return;
  }
  Exchange exchange{.conn = &conn};
  tExchange = &exchange;
  ConnectionStream stream(conn);
  http.ServeOne(stream);
  tExchange = nullptr;
  if (!conn.WroteAnything()) {
    // Cut before its request line was whole: the library has nothing to answer to.
    std::string reply;
    switch (conn.ReadFailure()) {
      case Connection::Failure::kTimeout:
        reply = RawReply(408, "Request Timeout", "Request timeout.");
        break;
      case Connection::Failure::kStopped:
        reply = RawReply(503, "Service Unavailable", "The gateway is stopping.");
        break;
      case Connection::Failure::kTooLarge:
        reply = RawReply(414, "URI Too Long", "Request line too long.");
        break;
      default:
        break;
    }
    if (!reply.empty()) conn.Write(reply.data(), reply.size());
  }
  conn.Finish(!exchange.inputDone);
}

Gateway::Gateway(configurator::GatewayConfig config, std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<eventmanager::EventManager> eventManager)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(logger), std::move(eventManager))) {
}

Gateway::~Gateway() = default;

Result<> Gateway::Run(const Context& ctx) {
  Impl& g = *impl_;
  logger::Logger& log = *g.logger;
  log.Info("Starting gateway");

  const std::string& cert = g.config.TLSCertFile;
  const std::string& key = g.config.TLSKeyFile;
  if (!cert.empty() && !key.empty()) {
    if (!utils::FileExists(cert)) {
      log.Error("The certicate file doesn't exists");
      return {};
    }
    if (!utils::FileExists(key)) {
      log.Error("The key file doesn't exists");
      return {};
    }
    auto tls = LoadTLS(cert, key);
    if (!tls) {
      log.Errorf("The gateway cannot use its TLS certificate and key: {}", tls.error().message);
      return {};
    }
    g.tls = std::move(*tls);
  } else if (!cert.empty() || !key.empty()) {
    log.Warning(
        "The gateway serves plain HTTP: gateway.tls_cert and gateway.tls_key must both be set "
        "for HTTPS");
  }

  const int64_t port = g.config.ListenPort;
  auto listener = Listener::Open(port, g.limits.maxConnections);
  if (!listener) {
    log.Errorf("The gateway cannot listen on port {}: {}", port, listener.error().message);
    return {};
  }
  g.stopFd = (*listener)->StopFd();
  // Runs on whichever thread asks the agent to stop, maybe under its locks: it only signals.
  std::stop_callback onStop(ctx.stop, [&] { (*listener)->Stop(); });
  Result<> served = (*listener)->Serve([&](const Accepted& c) { g.ServeConnection(c); },
                                       [&] { log.Info("Stopping the gateway"); });
  if (!served) log.Errorf("The gateway stopped accepting connections: {}", served.error().message);
  return {};
}

}  // namespace ostrel::gateway
