// An HTTP server of a test's own on a free port of 127.0.0.1, and a certificate for it to serve
// HTTPS with.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace ostrel::testing {

// The test sets its routes and options on server(), then Start binds the port, serves on a thread
// of its own and returns once the server listens (stop() only reaches a server that does). Stop,
// or the destructor, ends the serving and joins the thread.
class LoopbackServer {
 public:
  // A plain HTTP server, or the one given (an httplib::SSLServer for HTTPS).
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = nullptr);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Throws std::runtime_error when no loopback port can be bound.
  void Start();
  // Idempotent.
  void Stop();

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string host() const;
  // "<scheme>://127.0.0.1:<port><path>"
  std::string URL(std::string_view path = "", std::string_view scheme = "http") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// A self-signed certificate for 127.0.0.1 (subject and IP address), valid for an hour, made in
// memory: for an httplib::SSLServer(cert, key) that no client trusts unless told to.
struct SelfSigned {
  SelfSigned();
  ~SelfSigned();
  SelfSigned(const SelfSigned&) = delete;
  SelfSigned& operator=(const SelfSigned&) = delete;

  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

}  // namespace ostrel::testing
