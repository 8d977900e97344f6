// Endpoints for the scraper's tests, on the loopback interface: a small HTTP(S) server that
// answers each path as the test says and keeps every request as it arrived, a port that takes
// connections and never answers, and a self-signed certificate.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/loopback_server.h"

namespace ostrel::collectdata::prometheus::testing {

struct Answer {
  int status = 200;
  std::string contentType = "text/plain; version=0.0.4; charset=utf-8";
  std::string body;
};

struct Received {
  std::string method;
  std::string target;
  // Every header the client sent, by lower-case name.
  std::multimap<std::string, std::string> headers;

  std::vector<std::string> Values(const std::string& lowerName) const {
    std::vector<std::string> values;
    auto [from, to] = headers.equal_range(lowerName);
    for (auto it = from; it != to; ++it) values.push_back(it->second);
    return values;
  }
};

// A self-signed certificate for 127.0.0.1, made in memory.
struct SelfSigned {
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    if (key == nullptr || X509_sign(cert, key, EVP_sha256()) == 0) {
      throw std::runtime_error("cannot make a test certificate");
    }
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  SelfSigned(const SelfSigned&) = delete;
  SelfSigned& operator=(const SelfSigned&) = delete;

  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// Answers GET <path> with what Serve set for the path, 404 for any other.
class Endpoint {
 public:
  explicit Endpoint(const SelfSigned* tls = nullptr)
      : scheme_(tls ? "https" : "http"),
        loopback_(tls ? std::make_unique<httplib::SSLServer>(tls->cert, tls->key)
                      : std::make_unique<httplib::Server>()) {
    loopback_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Received received{req.method, req.target, {}};
      for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Added by the server library, not sent by the client.
        if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" ||
            lower == "local_port") {
          continue;
        }
        received.headers.emplace(lower, value);
      }
      Answer answer{.status = 404, .contentType = "text/plain", .body = "404 page not found\n"};
      {
        std::lock_guard lock(mu_);
        received_.push_back(std::move(received));
        if (auto it = answers_.find(req.path); it != answers_.end()) answer = it->second;
      }
      res.status = answer.status;
      res.set_content(answer.body, answer.contentType);
    });
    loopback_.Start();
  }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  void Serve(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
  }
  std::string URL(const std::string& path = "/metrics") const {
    return loopback_.URL(path, scheme_);
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::string scheme_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Received> received_;
  // Last: it stops serving before what the handler uses goes.
  ostrel::testing::LoopbackServer loopback_;
};

// A port that takes connections (the kernel completes them) but never reads or answers: an
// exporter that hangs.
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on the loopback interface");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  std::string URL() const { return fmt::format("http://127.0.0.1:{}/metrics", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace ostrel::collectdata::prometheus::testing
