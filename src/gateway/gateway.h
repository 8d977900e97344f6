// The local gateway: an HTTP(S) endpoint through which other agents, which cannot reach the
// platform themselves, post their batches and pings. It serves exactly two paths:
//
//   POST /morva   a batch body as a sender in gateway mode posts it; every valid event goes into
//                 this agent's event manager and leaves with its own batches
//   GET  /ping    relayed to this agent's own upstream; its verdict comes back
//
// Every reply is {"code":<status>,"message":"<text>"} and is written in the access log at info
// level; any other path gets a bare 404. Each connection carries one request and is closed after
// the reply.
//
// A relay stands between the network and the agent's memory, so it bounds what a client can
// make it hold or wait for (Limits): the size of a body (a larger one is refused with 413 before
// it is read), the time a request may take to arrive and a reply to be taken, and the number of
// connections served at once, each on a thread of its own, so that at most that many bodies are
// held at a time. Further connections wait in the kernel's listen queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "configurator/configurator.h"
#include "platform/context.h"
#include "platform/error.h"
#include "utils/logger/logger.h"

namespace ostrel::eventmanager {
class EventManager;
}

namespace ostrel::gateway {

struct Limits {
  // The largest request body taken; a larger one is answered 413 "Request body too large."
  size_t maxBodyBytes = size_t{16} << 20;
  // Connections served at once, one thread each: the one that runs the gateway, and others made
  // when needed and ended after a while without connections.
  size_t maxConnections = 8;
  // The request line and headers must all arrive within readTimeout of the connection, and no
  // silence while a body arrives may last longer; the whole request, body included, must have
  // arrived within requestTimeout. A request cut by either is answered 408 "Request timeout."
  std::chrono::milliseconds readTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
  // The longest wait for the client to take (part of) the reply.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
};

// The limits the `gateway` block asks for: zero or empty keys keep the defaults above (a value
// validation would refuse keeps its default too).
Limits LimitsOf(const configurator::GatewayConfig& config);

class Gateway {
 public:
  // The configuration is the one the agent started with: a reload reaches neither the port, nor
  // the TLS files, nor the token. Relayed events go to eventManager, pings to its sender.
  Gateway(configurator::GatewayConfig config, std::shared_ptr<logger::Logger> logger,
          std::shared_ptr<eventmanager::EventManager> eventManager);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Logs "Starting gateway" and serves on every interface at `listen_port` (IPv6 and IPv4 when
  // the host has both), over TLS when both `tls_cert` and `tls_key` are set, until ctx.stop is
  // requested. Then it logs "Stopping the gateway", stops accepting, cuts the requests still
  // arriving (503), lets those being handled finish and returns once every connection is
  // closed, so that nothing answered 201 can be queued after the event manager saved its queue.
  //
  // Missing TLS files ("The certicate file doesn't exists", "The key file doesn't exists"), files
  // that are no certificate and key, and a port that cannot be listened on are logged at error
  // level and end Run at once, without serving. Always returns success: the agent runs on
  // without a gateway.
  Result<> Run(const Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::gateway
