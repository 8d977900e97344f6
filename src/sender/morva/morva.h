// MORVA posts batches of events to the platform's ingestion service, or to another agent acting
// as a gateway, and tests the path there. It only sends and reports: queuing, retry and retention
// belong to its callers, which decide what a failure means.
//
// Two modes, fixed by the output settings the agent started with:
//   token mode (Token set):   POST to DataEndpoint as configured,
//                             Content-Type: application/vnd.ostrel+json, X-Api-Key: <token>
//   gateway mode (no Token):  POST to "<Gateway.URL>/morva", Content-Type: application/json and,
//                             only when Gateway.AuthToken is set, Authentication: Bearer <token>
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "configurator/configurator.h"
#include "platform/http_client.h"
#include "sender/morva/sender.h"
#include "utils/logger/logger.h"

namespace ostrel::sender::morva {

// Limits of one batch post: on making the connection, and on silence once it is made (a slow
// upload that keeps moving is never cut).
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kStallTimeout{60};

// Safe for concurrent SendEvents and Ping from several threads once Init has returned: the
// configuration is read-only, the HTTP client allows concurrent requests, and nothing else is
// kept between calls.
class MORVA final : public Sender {
 public:
  // The configuration is the one the agent started with; a reload does not reach a running
  // sender. A client given here is used instead of the one Init would make (for tests, or to
  // share a client).
  MORVA(configurator::OutputConfig config, std::shared_ptr<logger::Logger> logger,
        std::shared_ptr<platform::HTTPClient> client = nullptr);

  // Makes the HTTP client from ProxySSLInsecure and ProxyURL and, in gateway mode, Gateway.CertCA
  // as its only trusted roots (token mode trusts the system's roots), unless the sender already
  // has one. Never fails. Must return before the first SendEvents or Ping.
  Result<> Init();

  // Posts the events as one batch body {"version":"1.0.0","data":[...]}, encoded once straight
  // into the request. A reply below 400 is success; any other status gives "Http status code
  // <n>", a transport failure the client's error. Every failure is also logged.
  Result<> SendEvents(const Context& ctx,
                      const std::vector<eventmonitoring::EventMonitoring>& events) override;

  // GETs the ping URL with the mode's headers: "<Gateway.URL>/ping" in gateway mode, the data
  // endpoint in token mode, with every "observability" in it replaced by "ping" either way.
  // (200, none) for any status below 400; (status, "HTTP STATUS CODE <n>") above; (500, error)
  // when the request cannot be built or sent. Bounded like a batch post (kConnectTimeout,
  // kStallTimeout).
  PingResult Ping() override;

 private:
  bool TokenMode() const { return !config_.Token.empty(); }
  std::vector<platform::HTTPHeader> Headers() const;

  const configurator::OutputConfig config_;
  const std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<platform::HTTPClient> httpClient_;
};

}  // namespace ostrel::sender::morva
