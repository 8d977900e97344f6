#include "sender/morva/morva.h"

#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/url.h"

namespace ostrel::sender::morva {
namespace {

constexpr std::string_view kTokenContentType = "application/vnd.ostrel+json";
constexpr std::string_view kGatewayContentType = "application/json";

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

MORVA::MORVA(configurator::OutputConfig config, std::shared_ptr<logger::Logger> logger,
             std::shared_ptr<platform::HTTPClient> client)
    : config_(std::move(config)),
      logger_(logger ? std::move(logger) : logger::Discard()),
      httpClient_(std::move(client)) {}

Result<> MORVA::Init() {
  if (!httpClient_) {
    // A gateway agent usually serves a certificate of the site's own authority, which the
    // system's roots do not know: its CA file is what makes HTTPS to it work without giving up
    // verification. The platform is verified against the system's roots.
    httpClient_ = platform::CreateHTTPClient(
        platform::HTTPConfig{.SSLInsecure = config_.ProxySSLInsecure,
                             .ProxyURL = config_.ProxyURL,
                             .CertCA = TokenMode() ? "" : config_.Gateway.CertCA});
  }
  return {};
}

std::vector<platform::HTTPHeader> MORVA::Headers() const {
  if (TokenMode()) {
    return {{"Content-Type", std::string(kTokenContentType)}, {"X-Api-Key", config_.Token}};
  }
  std::vector<platform::HTTPHeader> headers = {{"Content-Type", std::string(kGatewayContentType)}};
  // The gateway reads its bearer token from "Authentication", not "Authorization".
  if (!config_.Gateway.AuthToken.empty()) {
    headers.push_back({"Authentication", fmt::format("Bearer {}", config_.Gateway.AuthToken)});
  }
  return headers;
}

Result<> MORVA::SendEvents(const Context& ctx,
                           const std::vector<eventmonitoring::EventMonitoring>& events) {
  platform::HTTPRequest request;
  request.method = "POST";
  // The batch can be large: it is encoded once, in place, as the request body. The encoder
  // writes any text (invalid UTF-8 becomes U+FFFD), so there is no encoding failure to report.
  eventmonitoring::AppendBatch(request.body, std::span(events));

  // No slash handling on purpose: a gateway URL ending in "/" gives "//morva", as it always has.
  request.url = TokenMode() ? config_.DataEndpoint : fmt::format("{}/morva", config_.Gateway.URL);
  if (Result<platform::URL> url = platform::ParseURL(request.url); !url) {
    logger_->Failure("Failed to build the request", url.error());
    return std::unexpected(url.error());
  }
  request.headers = Headers();

  // The caller's context goes along as it is: the client's span opens under the caller's span,
  // and no deadline of ours cuts a slow but working upload short. A platform that takes the
  // connection and falls silent, though, is given up: the send may run on the collector's
  // thread, and a stop waits for it. The batch then goes to retention like any failed one.
  request.connect_timeout = kConnectTimeout;
  request.stall_timeout = kStallTimeout;
  // The reply only says how the batch went.
  request.max_response_bytes = platform::kReplyMaxResponseBytes;
  Result<platform::HTTPResponse> response = httpClient_->Do(ctx, request);
  if (!response) {
    logger_->Failure("Failed to send data.", response.error());
    return std::unexpected(response.error());
  }

  const int status = response->status;
  if (status < 400) {
    logger_->Info("Data sent correctly");
    return {};
  }
  logger_->Error("Failed to send data.");
  if (status == 403) {
    // The platform says why it refuses a token in this header; the body adds the details.
    logger_->Debugf(R"(HTTP[{}] {} - {{ Header: {{ "x-amzn-errortype": "{}" }}, Body: "{}" }})",
                    status, platform::StatusLine(status), response->Header("x-amzn-errortype"),
                    response->body);
  } else {
    logger_->Debugf("HTTP[{}] {}", status, platform::StatusLine(status));
  }
  return Failf("Http status code {}", status);
}

PingResult MORVA::Ping() {
  platform::HTTPRequest request;
  request.method = "GET";
  // The ping path is the data path's sibling: ".../v1/observability" pings ".../v1/ping". The
  // replacement applies to gateway URLs too.
  request.url =
      ReplaceAll(TokenMode() ? config_.DataEndpoint : fmt::format("{}/ping", config_.Gateway.URL),
                 "observability", "ping");
  if (Result<platform::URL> url = platform::ParseURL(request.url); !url) {
    logger_->Failure("Failed to build the request", url.error());
    return {500, url.error()};
  }
  request.headers = Headers();
  request.max_response_bytes = platform::kReplyMaxResponseBytes;
  // A gateway relays its clients' pings here, on a thread that serves them and that a stop
  // waits for: an upstream that takes the connection and falls silent must not hold it.
  request.connect_timeout = kConnectTimeout;
  request.stall_timeout = kStallTimeout;

  // A ping is a diagnostic of its own, not part of any caller's trace.
  Result<platform::HTTPResponse> response = httpClient_->Do(Context{}, request);
  if (!response) {
    logger_->Failure("Failed to send data.", response.error());
    return {500, response.error()};
  }

  const int status = response->status;
  if (status < 400) {
    logger_->Info("Pinged correctly");
    return {200, std::nullopt};
  }
  logger_->Error("Failed to ping.");
  logger_->Debugf("HTTP[{}] {}", status, platform::StatusLine(status));
  return {status, Error{fmt::format("HTTP STATUS CODE {}", status)}};
}

}  // namespace ostrel::sender::morva
