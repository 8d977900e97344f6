// Endpoints for the scraper's tests, on the loopback interface: a small HTTP(S) server that
// answers each path as the test says and keeps every request as it arrived, and a port that takes
// connections and never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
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

using ostrel::testing::SelfSigned;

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
