#include "receiver.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "platform/heap.h"
#include "utils/json.h"

namespace ostrel::receiver {
namespace {

// Headers written to the requests file, in this order, under the name the client sent.
constexpr std::string_view kLoggedHeaders[] = {
    "Content-Type",  "Content-Encoding", "X-Api-Key", "Authentication",
    "Authorization", "User-Agent",       "Accept",    "traceparent",
};

std::string JSONString(std::string_view text) {
  std::string out;
  utils::AppendJSONString(out, text);
  return out;
}

// One field of an event line: the tab separates fields and the line feed ends the line, so
// neither may appear raw, and the backslash is escaped so that the escapes read back unambiguously.
// Runs without such a byte are copied whole: under load, these lines are much of the receiver's
// work.
void AppendField(std::string& out, std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && c != '\r' && c != '\t') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out += '\\';
    out += c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
  }
  out.append(text.data() + run, text.size() - run);
}

std::string Reply(int code, std::string_view message) {
  return fmt::format("{{\"code\":{},\"message\":{}}}", code, JSONString(message));
}

// A stream shared by the server's threads; every write is whole and flushed at once, so a
// reader never sees half a batch.
class Sink {
 public:
  Sink(std::FILE* stream, bool owned) : stream_(stream), owned_(owned) {}
  ~Sink() {
    if (owned_) std::fclose(stream_);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void Write(std::string_view text) {
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::fflush(stream_);
  }

 private:
  std::mutex mu_;
  std::FILE* const stream_;
  const bool owned_;
};

Result<std::unique_ptr<Sink>> OpenSink(const std::string& path) {
  std::FILE* stream = std::fopen(path.c_str(), "a");
  if (stream == nullptr) return Failf("open {}: {}", path, std::strerror(errno));
  return std::make_unique<Sink>(stream, true);
}

}  // namespace

struct Receiver::Impl {
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::unique_ptr<Sink> events;
  std::unique_ptr<Sink> requests;
  std::atomic<int> refused{0};
  int port = 0;

  bool PlatformAuthorized(const httplib::Request& req) const {
    return options.token.empty() || req.get_header_value("X-Api-Key") == options.token;
  }

  // As a gateway agent checks: the first "Bearer " is dropped wherever it stands, and the bare
  // token is accepted too.
  bool GatewayAuthorized(const httplib::Request& req) const {
    if (options.gatewayToken.empty()) return true;
    std::string value = req.get_header_value("Authentication");
    if (value.empty()) return false;
    if (size_t at = value.find("Bearer "); at != std::string::npos) value.erase(at, 7);
    return value == options.gatewayToken;
  }

  static void Forbidden(httplib::Response& res, bool platform) {
    res.status = 403;
    if (platform) {
      res.set_header("x-amzn-errortype", "UnauthorizedException");
      res.set_content(R"({"message":"Unauthorized"})", "application/json");
    } else {
      res.set_content(Reply(403, "Forbidden."), "application/json");
    }
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    const bool gatewayBatch = path == "/morva";
    const bool platformBatch = !gatewayBatch && path.ends_with("/observability");
    if (gatewayBatch || platformBatch) {
      if (req.method != "POST") return Answer(res, 405, "Method not allowed.");
      return Batch(req, res, platformBatch);
    }
    if (path.ends_with("/ping")) {
      if (req.method != "GET") return Answer(res, 405, "Method not allowed.");
      const bool platform = path != "/ping" || req.has_header("X-Api-Key");
      if (!(platform ? PlatformAuthorized(req) : GatewayAuthorized(req))) {
        return Forbidden(res, platform);
      }
      return Answer(res, options.status.value_or(200), "Ping");
    }
    Answer(res, 404, "Not found.");
  }

  void Batch(const httplib::Request& req, httplib::Response& res, bool platform) {
    if (!(platform ? PlatformAuthorized(req) : GatewayAuthorized(req))) {
      return Forbidden(res, platform);
    }
    // Counted before decoding: a platform that is down refuses whatever comes.
    if (refused.fetch_add(1) < options.refuseFor ||
        (!options.outageFile.empty() && ::access(options.outageFile.c_str(), F_OK) == 0)) {
      return Answer(res, 503, "Service unavailable.");
    }
    // Read in place with buffers the thread keeps: under load, batches come one after another.
    thread_local eventmonitoring::BatchReader reader;
    auto batch = reader.Read(req.body);
    if (!batch) return Answer(res, 400, "Bad request content.");
    const int status = options.status.value_or(201);
    if (status < 400) {
      std::string lines;
      lines.reserve(req.body.size());  // about what the lines take
      for (const eventmonitoring::EventView& event : *batch) {
        AppendField(lines, event.Type);
        lines += '\t';
        AppendField(lines, event.ContentType);
        lines += '\t';
        AppendField(lines, event.Content);
        lines += '\n';
      }
      if (!lines.empty()) events->Write(lines);
    }
    Answer(res, status, status < 400 ? "Event will be proccessed." : "Refused.");
  }

  static void Answer(httplib::Response& res, int status, std::string_view message) {
    res.status = status;
    res.set_content(Reply(status, message), "application/json");
  }

  void LogRequest(const httplib::Request& req, const httplib::Response& res) {
    if (!requests) return;
    std::string line = fmt::format("{{\"method\":{},\"target\":{},\"headers\":{{",
                                   JSONString(req.method), JSONString(req.target));
    bool first = true;
    for (std::string_view name : kLoggedHeaders) {
      auto it = req.headers.find(std::string(name));
      if (it == req.headers.end()) continue;
      if (!first) line += ',';
      first = false;
      line += JSONString(it->first) + ":" + JSONString(it->second);
    }
    line += fmt::format("}},\"bodySize\":{},\"status\":{}}}\n", req.body.size(), res.status);
    requests->Write(line);
  }
};

Receiver::Receiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Receiver::~Receiver() = default;

Result<std::unique_ptr<Receiver>> Receiver::Create(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (options.output.empty()) {
    impl->events = std::make_unique<Sink>(stdout, false);
  } else {
    Result<std::unique_ptr<Sink>> sink = OpenSink(options.output);
    if (!sink) return std::unexpected(sink.error());
    impl->events = std::move(*sink);
  }
  if (!options.requests.empty()) {
    Result<std::unique_ptr<Sink>> sink = OpenSink(options.requests);
    if (!sink) return std::unexpected(sink.error());
    impl->requests = std::move(*sink);
  }

  if (!options.tlsCert.empty()) {
    auto server =
        std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(), options.tlsKey.c_str());
    if (!server->is_valid()) {
      return Failf("cannot load the TLS certificate {} and key {}", options.tlsCert,
                   options.tlsKey);
    }
    impl->server = std::move(server);
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }

  Impl* self = impl.get();
  auto handle = [self](const httplib::Request& req, httplib::Response& res) {
    self->Handle(req, res);
  };
  httplib::Server& server = *impl->server;
  // Replies go out as headers then body: without TCP_NODELAY the body waits for the client's
  // delayed acknowledgement, 40 ms a request on Linux, which would make the receiver, not the
  // agent, the bottleneck of every test that sends many batches.
  server.set_tcp_nodelay(true);
  server.Get(".*", handle);
  // Bodies are read into a buffer of their announced size: growing it as the bytes come would
  // copy a large batch over and over.
  server.Post(".*", [self](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& read) {
    std::string& body = const_cast<httplib::Request&>(req).body;
    const size_t length =
        std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
    body.reserve(std::min<size_t>(length, size_t{1} << 30));
    platform::PrefaultForWrite(body.data(), body.capacity());
    read([&](const char* data, size_t n) {
      body.append(data, n);
      return true;
    });
    self->Handle(req, res);
  });
  server.Put(".*", handle);
  server.Patch(".*", handle);
  server.Delete(".*", handle);
  server.Options(".*", handle);
  server.set_logger([self](const httplib::Request& req, const httplib::Response& res) {
    self->LogRequest(req, res);
  });
  // An idle kept-alive connection holds up a stop for this long.
  server.set_keep_alive_timeout(1);

  if (options.port == 0) {
    impl->port = server.bind_to_any_port(options.host);
    if (impl->port <= 0) return Failf("cannot listen on {}:0", options.host);
  } else {
    if (!server.bind_to_port(options.host, options.port)) {
      return Failf("cannot listen on {}:{}", options.host, options.port);
    }
    impl->port = options.port;
  }
  return std::unique_ptr<Receiver>(new Receiver(std::move(impl)));
}

std::string Receiver::Address() const {
  const std::string& host = impl_->options.host;
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, impl_->port);
  return fmt::format("{}:{}", host, impl_->port);
}

bool Receiver::Serve() {
  return impl_->server->listen_after_bind();
}

void Receiver::Stop() {
  impl_->server->stop();
}

}  // namespace ostrel::receiver
