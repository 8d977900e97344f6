#include "support/loopback_server.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace ostrel::testing {

LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> server)
    : server_(server ? std::move(server) : std::make_unique<httplib::Server>()) {}

LoopbackServer::~LoopbackServer() {
  Stop();
}

void LoopbackServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::host() const {
  return fmt::format("127.0.0.1:{}", port_);
}

std::string LoopbackServer::URL(std::string_view path, std::string_view scheme) const {
  return fmt::format("{}://{}{}", scheme, host(), path);
}

}  // namespace ostrel::testing
